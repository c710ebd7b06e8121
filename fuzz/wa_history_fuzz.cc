// Feeds arbitrary bytes as one history-sync chunk (waproto::HistorySync, as
// a hostile phone or service may send it) through the adapter's conversion,
// on a fake library client whose device is a paired in-memory session, and
// applies the batch to an in-memory store. What must hold for any input:
//   - every chat of the batch has an id that parses back to itself, without
//     a device part;
//   - every message follows the update of its own chat, has an id, and is
//     of one of the four kinds;
//   - the store takes the batch whole, names only the batch's chats, and
//     stores no more messages than the batch holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "internal/store/store.h"
#include "internal/wa/client.h"
#include "testing/fake_wa_client.h"
#include "testing/null_updates.h"

namespace {

using namespace ferrylink;

void Require(bool ok) {
  if (!ok) std::abort();
}

// Keeps the last batch; nothing else reaches it.
class BatchReceiver final : public ferrylink::testing::NullUpdates {
 public:
  ferrylink::base::Error OnHistorySync(const model::HistoryBatch& b) override {
    batch = b;
    ++batches;
    return {};
  }

  model::HistoryBatch batch;
  int batches = 0;
};

// The adapter on a paired in-memory session that knows one hidden-user id's
// phone number, and an in-memory store; made once for the whole run.
struct Env {
  Env() {
    base::Context ctx = base::Background();
    auto c = wa::Open(ctx, receiver, wa::Options{.SessionPath = ":memory:", .NewLibraryClient = lib.Factory()});
    Require(c.has_value());
    client = std::move(*c);
    testing::FakeClient& fake = lib.newest();
    whatsapp::DeviceInfo info = fake.device().Info();
    info.id = *whatsapp::ParseJID("15550000001:3@s.whatsapp.net");
    info.lid = *whatsapp::ParseJID("100000000000001:3@lid");
    info.secret = "secret";
    Require(!fake.device().Save(ctx, info));
    whatsapp::LIDMapping mapping{*whatsapp::ParseJID("200000000000001@lid"),
                                 *whatsapp::ParseJID("15550000002@s.whatsapp.net")};
    Require(!fake.device().LIDs().PutLIDMappings(ctx, std::span(&mapping, 1)));
    auto s = store::Store::Open(ctx, ":memory:");
    Require(s.has_value());
    store = std::move(*s);
  }

  BatchReceiver receiver;
  testing::FakeLibrary lib;
  std::shared_ptr<wa::Client> client;
  std::unique_ptr<store::Store> store;
};

Env* env = nullptr;

void CheckBatch(const model::HistoryBatch& batch) {
  for (const model::ChatUpdate& c : batch.Chats) {
    auto id = whatsapp::ParseJID(c.ChatID);
    Require(id.has_value() && id->String() == c.ChatID && id->device == 0);
  }
  // Messages come in chat order: walking the chats forward, each message's
  // chat is the current one or a later one.
  std::size_t at = 0;
  for (const model::Message& m : batch.Messages) {
    while (at < batch.Chats.size() && batch.Chats[at].ChatID != m.ChatID) ++at;
    Require(at < batch.Chats.size());
    Require(!m.MessageID.empty());
    Require(m.Kind == "text" || m.Kind == "media" || m.Kind == "reaction" || m.Kind == "system");
  }
}

}  // namespace

// protobuf's own records go through the adapter's logger, which drops them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  env = new Env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  waproto::HistorySync chunk;
  if (!chunk.ParseFromArray(data, static_cast<int>(size))) return 0;
  int before = env->receiver.batches;
  env->lib.newest().Raise(whatsapp::events::HistorySync{std::move(chunk)});
  Require(env->receiver.batches == before + 1);
  const model::HistoryBatch& batch = env->receiver.batch;
  CheckBatch(batch);

  base::Context ctx = base::Background();
  auto applied = env->store->ApplyHistory(ctx, batch);
  Require(applied.has_value());
  Require(applied->inserted >= 0 && static_cast<std::size_t>(applied->inserted) <= batch.Messages.size());
  std::set<std::string> named;
  for (const model::ChatUpdate& c : batch.Chats) named.insert(c.ChatID);
  for (const std::string& id : applied->chat_ids) Require(named.contains(id));
  // Each input on an empty store, so that the run's memory stays flat.
  Require(!env->store->Reset(ctx));
  return 0;
}
