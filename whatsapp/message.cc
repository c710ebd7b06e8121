#include "whatsapp/message.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ferrylink::whatsapp {

namespace {

// The inner content of the outermost envelope, or nullptr when `m` has none
// (or only an empty one).
waproto::Message* InnerOf(waproto::Message& m) {
  if (m.device_sent_message().has_message()) return m.mutable_device_sent_message()->mutable_message();
  if (m.ephemeral_message().has_message()) return m.mutable_ephemeral_message()->mutable_message();
  if (m.view_once_message().has_message()) return m.mutable_view_once_message()->mutable_message();
  if (m.view_once_message_v2().has_message()) return m.mutable_view_once_message_v2()->mutable_message();
  if (m.edited_message().has_message()) return m.mutable_edited_message()->mutable_message();
  return nullptr;
}

}  // namespace

waproto::Message UnwrapMessage(waproto::Message content) {
  while (waproto::Message* inner = InnerOf(content)) {
    // Moved out first: assigning a sub-message to its own parent would free it mid-copy.
    waproto::Message next = std::move(*inner);
    content = std::move(next);
  }
  return content;
}

base::Result<events::Message> ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record,
                                              const std::optional<JID>& own) {
  if (!record.has_key()) return base::Fail(base::Error::New("parse web message: record has no message key"));
  const waproto::MessageKey& key = record.key();
  if (key.id().empty()) return base::Fail(base::Error::New("parse web message: record has no message id"));

  events::Message msg;
  events::MessageInfo& info = msg.info;
  info.chat = chat;
  info.id = key.id();
  info.is_from_me = key.from_me();
  info.is_group = chat.server == kGroupServer;
  // Seconds far in the future (or a field misread as milliseconds) saturate
  // instead of wrapping round.
  info.timestamp = base::FromUnixSeconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(record.message_timestamp(), std::numeric_limits<std::int64_t>::max())));
  info.push_name = record.push_name();

  if (info.is_from_me) {
    if (own) info.sender = own->ToNonAD();
  } else if (info.is_group || chat.server == kBroadcastServer) {
    const std::string& participant = key.participant().empty() ? record.participant() : key.participant();
    if (participant.empty()) {
      return base::Fail(base::Error::New("parse web message " + key.id() + ": group message without participant"));
    }
    auto sender = ParseJID(participant);
    if (!sender) return base::Fail(base::Error::Wrap("parse web message " + key.id(), sender.error()));
    info.sender = sender->ToNonAD();
  } else {
    info.sender = chat.ToNonAD();
  }

  if (record.has_message()) msg.content = UnwrapMessage(record.message());
  return msg;
}

}  // namespace ferrylink::whatsapp
