// Feeds arbitrary bytes as one service event (waproto::Event, the body of an
// event frame from a hostile service) through what the client does with
// it: the typed event (EventFromWire, with app-state changes and message
// envelopes), the updates of the device's stores, and, for a history chunk,
// every record as the message event a live delivery would raise
// (ParseWebMessage). What must hold for any input:
//   - reading fails with an error or gives a typed event in which every id
//     formats to a text that parses back to the same id;
//   - message content carries no envelope any more;
//   - a history record fails with a "parse web message" error or gives a
//     message of the chunk's chat with the record's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "whatsapp/logger.h"
#include "whatsapp/message.h"
#include "whatsapp/store.h"
#include "whatsapp/store_updates.h"
#include "whatsapp/wire_event.h"

namespace {

using namespace ferrylink;
using namespace ferrylink::whatsapp;

void Require(bool ok) {
  if (!ok) std::abort();
}

// A device that keeps nothing: the store updates run their reading of the
// event without a database.
class NullDevice final : public Device, public ContactStore, public LIDStore {
 public:
  DeviceInfo Info() const override { return {.id = JID{"15550000001", 1, "s.whatsapp.net"}}; }
  std::optional<JID> ID() const override { return JID{"15550000001", 1, "s.whatsapp.net"}; }
  JID LID() const override { return {}; }
  base::Error Save(const base::Context&, const DeviceInfo&) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }
  ContactStore& Contacts() override { return *this; }
  LIDStore& LIDs() override { return *this; }

  base::Result<ContactInfo> GetContact(const base::Context&, const JID&) override { return ContactInfo{}; }
  base::Error PutContactName(const base::Context&, const JID& jid, const std::string&, const std::string&) override {
    Require(!jid.IsEmpty());
    return {};
  }
  base::Error PutPushNames(const base::Context&, std::span<const PushNameEntry> names) override {
    for (const PushNameEntry& n : names) Require(!n.jid.IsEmpty() && !n.push_name.empty());
    return {};
  }
  base::Error PutBusinessName(const base::Context&, const JID&, const std::string&) override { return {}; }
  base::Result<JID> GetPNForLID(const base::Context&, const JID&) override { return JID{}; }
  base::Result<JID> GetLIDForPN(const base::Context&, const JID&) override { return JID{}; }
  base::Error PutLIDMappings(const base::Context&, std::span<const LIDMapping> mappings) override {
    for (const LIDMapping& m : mappings) {
      Require(m.lid.server == kHiddenUserServer && m.pn.server == kDefaultUserServer);
      Require(m.lid.device == 0 && m.pn.device == 0);
    }
    return {};
  }
};

void CheckID(const JID& jid) {
  if (jid.IsEmpty()) return;
  auto back = ParseJID(jid.String());
  Require(back.has_value() && *back == jid);
}

bool HasEnvelope(const waproto::Message& m) {
  return m.device_sent_message().has_message() || m.ephemeral_message().has_message() ||
         m.view_once_message().has_message() || m.view_once_message_v2().has_message() ||
         m.edited_message().has_message();
}

void CheckMessage(const events::Message& m) {
  CheckID(m.info.chat);
  CheckID(m.info.sender);
  CheckID(m.info.sender_alt);
  Require(m.info.sender.device == 0 && m.info.sender_alt.device == 0);
  Require(!m.info.id.empty());
  if (m.content) Require(!HasEnvelope(*m.content));
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Every id of the event, and what else the reading promises.
void CheckEvent(const Event& ev) {
  std::visit(Overload{
                 [](const events::Message& e) { CheckMessage(e); },
                 [](const events::PushName& e) { CheckID(e.jid); },
                 [](const events::GroupInfo& e) { CheckID(e.jid); },
                 [](const events::JoinedGroup& e) { CheckID(e.jid); },
                 [](const events::DeleteForMe& e) {
                   CheckID(e.jid);
                   CheckID(e.sender);
                   Require(!e.message_id.empty());
                 },
                 [](const events::Receipt& e) {
                   CheckID(e.chat);
                   CheckID(e.sender);
                 },
                 [](const events::Presence& e) { CheckID(e.from); },
                 [](const events::ChatPresence& e) {
                   CheckID(e.chat);
                   CheckID(e.sender);
                 },
                 [](const auto& e) {
                   if constexpr (requires { e.jid; }) CheckID(e.jid);
                 },
             },
             ev);
}

void CheckHistory(const waproto::HistorySync& chunk) {
  const std::optional<JID> owners[] = {std::nullopt, JID{"15550000001", 1, "s.whatsapp.net"}};
  for (const waproto::Conversation& conv : chunk.conversations()) {
    auto chat = ParseJID(conv.id());
    if (!chat) continue;
    for (const waproto::HistorySyncMsg& m : conv.messages()) {
      for (const auto& own : owners) {
        auto msg = ParseWebMessage(*chat, m.message(), own);
        if (!msg) {
          Require(msg.error().message().starts_with("parse web message"));
          continue;
        }
        CheckMessage(*msg);
        Require(msg->info.chat == *chat && msg->info.id == m.message().key().id());
        Require(msg->content.has_value() == m.message().has_message());
      }
    }
  }
}

}  // namespace

// protobuf reports some refused inputs (strings that are not UTF-8) on
// standard error by itself; the target looks at results, not at that.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  waproto::Event wire;
  if (!wire.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto ev = EventFromWire(std::move(wire));
  if (!ev) {
    Require(!ev.error().message().empty());
    return 0;
  }
  CheckEvent(*ev);
  NullDevice device;
  (void)UpdateStores(device, *ev);
  if (auto* h = std::get_if<events::HistorySync>(&*ev)) CheckHistory(h->data);
  return 0;
}
