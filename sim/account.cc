#include "sim/account.h"

#include <algorithm>

namespace ferrylink::sim {

std::optional<Jid> ParseJid(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos || at + 1 == text.size()) return std::nullopt;
  Jid j;
  std::string_view user = text.substr(0, at);
  auto colon = user.find(':');
  if (colon != std::string_view::npos) {
    j.device = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  j.user = std::string(user);
  j.server = std::string(text.substr(at + 1));
  return j;
}

std::string BareJid(std::string_view text) {
  auto j = ParseJid(text);
  if (!j) return std::string(text);
  return j->user + "@" + j->server;
}

std::string_view ServerOf(std::string_view jid) {
  auto at = jid.find('@');
  return at == std::string_view::npos ? std::string_view() : jid.substr(at + 1);
}

bool IsGroupJid(std::string_view jid) { return ServerOf(jid) == kGroupServer; }

namespace {

template <class V, class F>
auto* FindIn(V& v, F pred) {
  auto it = std::find_if(v.begin(), v.end(), pred);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

Contact* Account::FindContact(std::string_view id) {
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
  if (ServerOf(id) == kLidServer) c.pn_jid = AltOf(id);
  if (ServerOf(id) == kUserServer) c.lid_jid = AltOf(id);
  chats.push_back(std::move(c));
  return chats.back();
}

std::string Account::AltOf(std::string_view id) const {
  const Contact* c = FindContact(id);
  if (c == nullptr) return "";
  return c->jid == id ? c->lid : c->jid;
}

}  // namespace ferrylink::sim
