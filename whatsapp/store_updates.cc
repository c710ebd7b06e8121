#include "whatsapp/store_updates.h"

#include <optional>
#include <vector>

namespace ferrylink::whatsapp {

namespace {

// The mapping between two ids of one person, in either order.
std::optional<LIDMapping> MappingOf(const JID& a, const JID& b) {
  if (a.server == kHiddenUserServer && b.server == kDefaultUserServer) return LIDMapping{a.ToNonAD(), b.ToNonAD()};
  if (a.server == kDefaultUserServer && b.server == kHiddenUserServer) return LIDMapping{b.ToNonAD(), a.ToNonAD()};
  return std::nullopt;
}

void Check(Logger& log, std::string_view what, const base::Error& err) {
  if (err) log.Warnf("{}: {}", what, err.message());
}

void FromMessage(Device& device, Logger& log, const events::MessageInfo& info) {
  if (info.is_from_me || info.sender.IsEmpty()) return;
  base::Context ctx = base::Background();
  if (!info.push_name.empty()) {
    PushNameEntry entry{info.sender, info.push_name};
    Check(log, "store push name", device.Contacts().PutPushNames(ctx, {&entry, 1}));
  }
  if (!info.verified_business_name.empty()) {
    Check(log, "store business name", device.Contacts().PutBusinessName(ctx, info.sender, info.verified_business_name));
  }
  if (auto m = MappingOf(info.sender, info.sender_alt)) {
    Check(log, "store id mapping", device.LIDs().PutLIDMappings(ctx, {&*m, 1}));
  }
}

void FromHistory(Device& device, Logger& log, const waproto::HistorySync& data) {
  std::vector<PushNameEntry> names;
  for (const waproto::Pushname& p : data.pushnames()) {
    auto jid = ParseJID(p.id());
    if (jid && !p.pushname().empty()) names.push_back({jid->ToNonAD(), p.pushname()});
  }
  std::vector<LIDMapping> mappings;
  auto add = [&](const std::string& x, const std::string& y) {
    auto a = ParseJID(x);
    auto b = ParseJID(y);
    if (!a || !b) return;
    if (auto m = MappingOf(*a, *b)) mappings.push_back(*m);
  };
  for (const waproto::PhoneNumberToLIDMapping& m : data.phone_number_to_lid_mappings()) add(m.pn_jid(), m.lid_jid());
  for (const waproto::Conversation& c : data.conversations()) {
    if (!c.pn_jid().empty()) add(c.id(), c.pn_jid());
    if (!c.lid_jid().empty()) add(c.id(), c.lid_jid());
  }
  base::Context ctx = base::Background();
  if (!names.empty()) Check(log, "store push names", device.Contacts().PutPushNames(ctx, names));
  if (!mappings.empty()) Check(log, "store id mappings", device.LIDs().PutLIDMappings(ctx, mappings));
}

void FromContact(Device& device, Logger& log, const events::Contact& ev) {
  if (!ev.action) return;
  base::Context ctx = base::Background();
  Check(log, "store contact",
        device.Contacts().PutContactName(ctx, ev.jid, ev.action->first_name(), ev.action->full_name()));
  if (ev.action->lid_jid().empty()) return;
  auto lid = ParseJID(ev.action->lid_jid());
  if (!lid) return;
  if (auto m = MappingOf(ev.jid, *lid)) Check(log, "store id mapping", device.LIDs().PutLIDMappings(ctx, {&*m, 1}));
}

}  // namespace

void UpdateStores(Device& device, Logger& log, const Event& ev) {
  if (auto* m = std::get_if<events::Message>(&ev)) {
    FromMessage(device, log, m->info);
  } else if (auto* h = std::get_if<events::HistorySync>(&ev)) {
    FromHistory(device, log, h->data);
  } else if (auto* p = std::get_if<events::PushName>(&ev)) {
    PushNameEntry entry{p->jid, p->push_name};
    if (!p->push_name.empty()) {
      Check(log, "store push name", device.Contacts().PutPushNames(base::Background(), {&entry, 1}));
    }
  } else if (auto* c = std::get_if<events::Contact>(&ev)) {
    FromContact(device, log, *c);
  } else if (std::holds_alternative<events::LoggedOut>(ev)) {
    Check(log, "delete logged-out device", device.Delete(base::Background()));
  }
}

void UpdateStoresFromContacts(Device& device, Logger& log, std::span<const events::Contact* const> changes) {
  std::vector<ContactNameEntry> names;
  std::vector<LIDMapping> mappings;
  for (const events::Contact* c : changes) {
    if (!c->action) continue;
    names.push_back({c->jid, c->action->first_name(), c->action->full_name()});
    if (c->action->lid_jid().empty()) continue;
    auto lid = ParseJID(c->action->lid_jid());
    if (!lid) continue;
    if (auto m = MappingOf(c->jid, *lid)) mappings.push_back(*m);
  }
  base::Context ctx = base::Background();
  if (!names.empty()) Check(log, "store contacts", device.Contacts().PutContactNames(ctx, names));
  if (!mappings.empty()) Check(log, "store id mappings", device.LIDs().PutLIDMappings(ctx, mappings));
}

}  // namespace ferrylink::whatsapp
