// Chat ids, names and the two outgoing actions: sending a text and archiving.
#include <array>

#include "internal/wa/client.h"
#include "internal/wa/convert.h"
#include "internal/wa/ids.h"
#include "whatsapp/appstate.h"
#include "whatsapp/client.h"

namespace ferrylink::wa {

// Turns chat ids into canonical ids and names, and sends texts and archive changes through the
// current library client. The public calls parse the chat id first and return its error before the
// library is reached. The two private helpers build an IdResolver per call on the client's stores,
// so what a resolver remembers lasts no longer than that call.
whatsapp::JID IdResolver::Canonical(const whatsapp::JID& id) {
  if (id.server != whatsapp::kHiddenUserServer) return id.ToNonAD();
  auto known = pnOfLid_.find(id.user);
  if (known != pnOfLid_.end()) return known->second;
  whatsapp::JID plain = id.ToNonAD();
  auto pn = dev_.LIDs().GetPNForLID(ctx_, plain);
  whatsapp::JID out = pn && !pn->IsEmpty() ? pn->ToNonAD() : plain;
  // A failed or empty lookup is kept too, as the id itself without device part, so later calls on
  // this resolver repeat neither the lookup nor a different answer. The key is the user part
  // alone, which lets all devices of one user share the entry.
  pnOfLid_.emplace(id.user, out);
  return out;
}

std::string IdResolver::ContactName(const whatsapp::JID& id) {
  std::array<whatsapp::JID, 2> candidates{id};
  std::size_t n = 1;
  if (id.server == whatsapp::kDefaultUserServer) {
    // Details learnt under the person's hidden-user id count for the phone
    // number too.
    auto lid = dev_.LIDs().GetLIDForPN(ctx_, id);
    if (lid && !lid->IsEmpty()) candidates[n++] = *lid;
  }
  // The given id goes first, so even a bare push name stored under it wins over a full name stored
  // under the hidden-user id.
  for (std::size_t i = 0; i < n; ++i) {
    auto c = dev_.Contacts().GetContact(ctx_, candidates[i]);
    // A failed read counts as no contact: the next candidate is tried, and the caller sees at
    // worst an empty name.
    if (!c || !c->found) continue;
    for (const std::string* name : {&c->full_name, &c->first_name, &c->business_name, &c->push_name}) {
      if (!name->empty()) return *name;
    }
  }
  return "";
}

whatsapp::JID Client::canonical(const base::Context& ctx, const whatsapp::JID& id) {
  // Holding the pointer keeps the client and its stores alive while the resolver reads them, even
  // if resetDevice swaps cli_ meanwhile.
  auto cli = client();
  return IdResolver(cli->Store(), ctx).Canonical(id);
}

std::string Client::contactName(const base::Context& ctx, const whatsapp::JID& id) {
  auto cli = client();
  return IdResolver(cli->Store(), ctx).ContactName(id);
}

base::Result<std::string> Client::ResolveChatName(const base::Context& ctx, std::string_view chatID, bool isGroup) {
  auto id = parseChat(chatID);
  if (!id) return base::Fail(id.error());
  if (isGroup) {
    auto info = client()->GetGroupInfo(ctx, *id);
    if (!info) return base::Fail(info.error());
    return info->name;
  }
  return contactName(ctx, *id);
}

base::Error Client::Archive(const base::Context& ctx, std::string_view chatID, bool archived,
                            const std::optional<model::Message>& last) {
  auto id = parseChat(chatID);
  if (!id) return id.error();
  // Both stay empty when the chat has no last message, and the patch is then built without them.
  std::optional<base::Instant> lastTime;
  std::optional<waproto::MessageKey> key;
  if (last) {
    key.emplace();
    key->set_remote_jid(id->String());
    key->set_from_me(last->FromMe);
    key->set_id(last->MessageID);
    // The phone needs the author only for another member's message in a group.
    if (id->server == whatsapp::kGroupServer && !last->FromMe) key->set_participant(last->SenderID);
    lastTime = last->Timestamp;
  }
  return client()->SendAppState(ctx, whatsapp::BuildArchive(*id, archived, lastTime, key));
}

base::Result<model::Message> Client::SendText(const base::Context& ctx, std::string_view chatID,
                                              std::string_view text) {
  auto id = parseChat(chatID);
  if (!id) return base::Fail(id.error());
  waproto::Message content;
  content.set_conversation(std::string(text));
  // One client serves the send and the own id below, so a concurrent resetDevice cannot pair this
  // message with another session's sender.
  auto cli = client();
  auto sent = cli->SendMessage(ctx, *id, content);
  if (!sent) return base::Fail(sent.error());
  // The text is already sent here, so a missing own id leaves SenderID empty instead of failing
  // the call.
  auto own = cli->Store().ID();
  return model::Message{
      .Network = std::string(model::kNetwork),
      .ChatID = std::string(chatID),
      .MessageID = sent->id,
      .SenderID = own ? own->ToNonAD().String() : std::string(),
      .FromMe = true,
      .Timestamp = sent->timestamp,
      .Kind = std::string(model::kKindText),
      .Text = std::string(text),
  };
}

}  // namespace ferrylink::wa
