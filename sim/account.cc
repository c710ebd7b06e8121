/*
 * Looks up the account's contacts, groups and chats by linear search, and creates a contact or
 * chat when the id is new. The text helpers parse an id to strip its device part or read its
 * server, which decides the field a new entry's ids go to. The pointers and references handed out
 * point into the account's vectors, so adding an element may invalidate earlier ones.
 */
#include "sim/account.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrylink::sim {

std::string BareJid(std::string_view text) {
  auto j = whatsapp::ParseJID(text);
  return j ? j->ToNonAD().String() : std::string(text);
}

std::string ServerOf(std::string_view text) {
  auto j = whatsapp::ParseJID(text);
  return j ? std::move(j->server) : std::string();
}

bool IsGroupJid(std::string_view text) { return ServerOf(text) == kGroupServer; }

std::string LinkedDevice::VersionText() const { return fmt::format("{}.{}.{}", version[0], version[1], version[2]); }

namespace {

template <class V, class F>
auto* FindIn(V& v, F pred) {
  auto it = std::find_if(v.begin(), v.end(), pred);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

Contact* Account::FindContact(std::string_view id) {
  // An unknown id is stored as "", so an empty search would otherwise match the first contact that
  // lacks one of its ids.
  if (id.empty()) return nullptr;
  return FindIn(contacts, [&](const Contact& c) { return c.jid == id || c.lid == id; });
}
const Contact* Account::FindContact(std::string_view id) const { return const_cast<Account*>(this)->FindContact(id); }
Group* Account::FindGroup(std::string_view jid) {
  return FindIn(groups, [&](const Group& g) { return g.jid == jid; });
}
const Group* Account::FindGroup(std::string_view jid) const { return const_cast<Account*>(this)->FindGroup(jid); }
Chat* Account::FindChat(std::string_view id) {
  return FindIn(chats, [&](const Chat& c) { return c.id == id; });
}
const Chat* Account::FindChat(std::string_view id) const { return const_cast<Account*>(this)->FindChat(id); }

Chat& Account::ChatFor(std::string_view id) {
  if (Chat* c = FindChat(id)) return *c;
  Chat c;
  c.id = std::string(id);
  std::string server = ServerOf(id);
  if (server == kHiddenUserServer) c.pn_jid = AltOf(id);
  if (server == kDefaultUserServer) c.lid_jid = AltOf(id);
  chats.push_back(std::move(c));
  return chats.back();
}

Contact& Account::ContactFor(std::string_view id) {
  if (Contact* c = FindContact(id)) return *c;
  Contact c;
  (ServerOf(id) == kHiddenUserServer ? c.lid : c.jid) = std::string(id);
  contacts.push_back(std::move(c));
  return contacts.back();
}

// For a contact with jid A and lid B, A gives B and B gives A; with only A known, A gives "".
std::string Account::AltOf(std::string_view id) const {
  const Contact* c = FindContact(id);
  if (c == nullptr) return "";
  return c->jid == id ? c->lid : c->jid;
}

}  // namespace ferrylink::sim
