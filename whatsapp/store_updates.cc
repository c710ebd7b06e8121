/*
 * Turns events into store writes: UpdateStores picks the step for the event's type, and
 * UpdateStoresFromContacts gathers many contact changes into two batches. Names are written before
 * id mappings, so when a mapping write fails the names are already stored and are simply put again
 * when the event returns. Ids that do not parse are skipped rather than reported, because an error
 * would bring the same event back with the same bad id. No state is kept here between calls.
 */
#include "whatsapp/store_updates.h"

#include <optional>
#include <vector>

namespace ferrylink::whatsapp {

namespace {

// The mapping between two ids of one person, in either order.
std::optional<LIDMapping> MappingOf(const JID& a, const JID& b) {
  // The hidden-user id always lands in lid, whichever side it came from, and both lose their
  // device part because the store keys mappings without it. Two ids of the same kind, or an empty
  // one, give no mapping.
  if (a.server == kHiddenUserServer && b.server == kDefaultUserServer) return LIDMapping{a.ToNonAD(), b.ToNonAD()};
  if (a.server == kDefaultUserServer && b.server == kHiddenUserServer) return LIDMapping{b.ToNonAD(), a.ToNonAD()};
  return std::nullopt;
}

base::Error FromMessage(Device& device, const events::MessageInfo& info) {
  // The names in a message describe its sender, so the account's own messages teach nothing about
  // a contact.
  if (info.is_from_me || info.sender.IsEmpty()) return {};
  base::Context ctx = base::Background();
  if (!info.push_name.empty()) {
    PushNameEntry entry{info.sender, info.push_name};
    if (base::Error err = device.Contacts().PutPushNames(ctx, {&entry, 1})) {
      return base::Error::Wrap("store push name", err);
    }
  }
  if (!info.verified_business_name.empty()) {
    if (base::Error err = device.Contacts().PutBusinessName(ctx, info.sender, info.verified_business_name)) {
      return base::Error::Wrap("store business name", err);
    }
  }
  if (auto m = MappingOf(info.sender, info.sender_alt)) {
    // Wrap gets the result unchecked, here and in the other returns of this form, so it has to
    // pass success through as no error.
    return base::Error::Wrap("store id mapping", device.LIDs().PutLIDMappings(ctx, {&*m, 1}));
  }
  return {};
}

base::Error FromHistory(Device& device, const waproto::HistorySync& data) {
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
    // A conversation's id may be of either kind, so both partners are tried and MappingOf drops
    // the one of the same kind. With a phone-number id and both fields set, the pn_jid pair gives
    // nothing and the lid_jid pair gives the mapping.
    if (!c.pn_jid().empty()) add(c.id(), c.pn_jid());
    if (!c.lid_jid().empty()) add(c.id(), c.lid_jid());
  }
  base::Context ctx = base::Background();
  if (!names.empty()) {
    if (base::Error err = device.Contacts().PutPushNames(ctx, names)) return base::Error::Wrap("store push names", err);
  }
  if (!mappings.empty()) return base::Error::Wrap("store id mappings", device.LIDs().PutLIDMappings(ctx, mappings));
  return {};
}

base::Error FromContact(Device& device, const events::Contact& ev) {
  if (!ev.action) return {};
  base::Context ctx = base::Background();
  if (base::Error err =
          device.Contacts().PutContactName(ctx, ev.jid, ev.action->first_name(), ev.action->full_name())) {
    return base::Error::Wrap("store contact", err);
  }
  if (ev.action->lid_jid().empty()) return {};
  auto lid = ParseJID(ev.action->lid_jid());
  if (!lid) return {};
  if (auto m = MappingOf(ev.jid, *lid)) {
    return base::Error::Wrap("store id mapping", device.LIDs().PutLIDMappings(ctx, {&*m, 1}));
  }
  return {};
}

}  // namespace

base::Error UpdateStores(Device& device, const Event& ev) {
  if (auto* m = std::get_if<events::Message>(&ev)) return FromMessage(device, m->info);
  if (auto* h = std::get_if<events::HistorySync>(&ev)) return FromHistory(device, h->data);
  if (auto* p = std::get_if<events::PushName>(&ev)) {
    if (p->push_name.empty()) return {};
    PushNameEntry entry{p->jid, p->push_name};
    return base::Error::Wrap("store push name", device.Contacts().PutPushNames(base::Background(), {&entry, 1}));
  }
  if (auto* c = std::get_if<events::Contact>(&ev)) return FromContact(device, *c);
  if (std::holds_alternative<events::LoggedOut>(ev)) {
    return base::Error::Wrap("delete logged-out device", device.Delete(base::Background()));
  }
  // Other events carry nothing for the stores and count as success.
  return {};
}

base::Error UpdateStoresFromContacts(Device& device, std::span<const events::Contact* const> changes) {
  std::vector<ContactNameEntry> names;
  std::vector<LIDMapping> mappings;
  for (const events::Contact* c : changes) {
    // The pointers must not be null. Of three changes, one without an action and one without a
    // hidden-user id, two names and one mapping are collected.
    if (!c->action) continue;
    names.push_back({c->jid, c->action->first_name(), c->action->full_name()});
    if (c->action->lid_jid().empty()) continue;
    auto lid = ParseJID(c->action->lid_jid());
    if (!lid) continue;
    if (auto m = MappingOf(c->jid, *lid)) mappings.push_back(*m);
  }
  base::Context ctx = base::Background();
  if (!names.empty()) {
    if (base::Error err = device.Contacts().PutContactNames(ctx, names))
      return base::Error::Wrap("store contacts", err);
  }
  if (!mappings.empty()) return base::Error::Wrap("store id mappings", device.LIDs().PutLIDMappings(ctx, mappings));
  return {};
}

}  // namespace ferrylink::whatsapp
