// The events a Client raises, as plain values in one variant. Handlers
// receive them by const reference on the client's event thread.
//
// Times are UTC instants. App-state events carry the change's time when the
// service gave one, and the action exactly as it came (absent when the
// service sent none).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/time.h"
#include "whatsapp/jid.h"
#include "whatsapp/proto/content.pb.h"
#include "whatsapp/proto/history.pb.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp::events {

// The session is up; events of the account follow.
struct Connected {};

// An established session ended unexpectedly; the client reconnects by itself.
// Not raised by Disconnect() or Logout().
struct Disconnected {};

// The device is no longer linked. `on_connect`: it learnt so when it
// connected (unlinked while away, or its credentials are no longer known);
// otherwise it was unlinked during the session. `reason` is the service's
// code: 401 logged out from another device, 402 account temporarily banned,
// 403 primary device was logged out, 405 client is out of date, 406 logged
// out for unknown reason, 409 client user agent was rejected, 413 and 414
// the crypto auth token has expired or is invalid; any other code comes as
// the service sent it. Whatever the reason, the library has deleted the
// device from its store before raising this, and does not reconnect.
struct LoggedOut {
  bool on_connect = false;
  int reason = 0;
};

// The service refused the connection for a passing reason (for example 503);
// the client reconnects with backoff. Refusals that mean the device is no
// longer linked come as LoggedOut, 405 as ClientOutdated.
struct ConnectFailure {
  int reason = 0;
  std::string message;
};

// The service refuses this client's version; no reconnection.
struct ClientOutdated {};

// The account is banned for a while; no reconnection. `expire` is the
// remaining time, zero when the service did not say.
struct TemporaryBan {
  int code = 0;
  std::chrono::seconds expire{0};
};

// The same device connected elsewhere; no reconnection.
struct StreamReplaced {};

struct MessageInfo {
  JID chat;
  JID sender;      // without device part for a message from the user's own devices too
  JID sender_alt;  // the sender's other id (hidden-user or phone number); empty when unknown
  bool is_from_me = false;
  bool is_group = false;
  std::string id;
  base::Instant timestamp;
  std::string push_name;  // the sender's self-chosen name; may be empty
  std::string verified_business_name;
};

// A chat message. `content` has its wrappers removed (device-sent,
// ephemeral, view-once, edit envelopes); it is absent for system notices.
struct Message {
  MessageInfo info;
  std::optional<waproto::Message> content;
};

// One chunk of the account's history. `prepared` holds what
// ClientOptions::prepare_history made of the chunk ahead of its turn; it is
// empty when nothing was prepared (no preparer, or the chunk was not
// queued behind another history chunk).
struct HistorySync {
  waproto::HistorySync data;
  std::any prepared;
};

// A contact announced its self-chosen name.
struct PushName {
  JID jid;
  std::string push_name;
};

// A group changed; `name` is present when its subject changed.
struct GroupInfo {
  JID jid;
  std::optional<std::string> name;
  std::optional<base::Instant> timestamp;
};

// The account was added to a group.
struct JoinedGroup {
  JID jid;
  std::string name;
};

// An app-state change made elsewhere (usually on the phone) to one chat or
// contact, with the action exactly as it came.
template <class Action>
struct AppStateChange {
  JID jid;
  std::optional<base::Instant> timestamp;
  std::optional<Action> action;
};

// An address-book entry changed on the phone.
using Contact = AppStateChange<waproto::ContactAction>;
using Archive = AppStateChange<waproto::ArchiveChatAction>;
using Mute = AppStateChange<waproto::MuteAction>;
using MarkChatAsRead = AppStateChange<waproto::MarkChatAsReadAction>;
using DeleteChat = AppStateChange<waproto::DeleteChatAction>;
using ClearChat = AppStateChange<waproto::ClearChatAction>;

// One message deleted on the user's devices only.
struct DeleteForMe {
  JID jid;  // the chat
  std::string message_id;
  bool is_from_me = false;
  JID sender;  // the author in groups when the service named one; empty otherwise
  std::optional<base::Instant> timestamp;
  std::optional<waproto::DeleteMessageForMeAction> action;
};

// Delivery and read receipts, presence and typing: raised for completeness;
// nothing in them changes the account's chats.
struct Receipt {
  JID chat;
  JID sender;
  std::vector<std::string> message_ids;
  std::string type;  // "delivered", "read", ...
  base::Instant timestamp;
};

struct Presence {
  JID from;
  bool unavailable = false;
  std::optional<base::Instant> last_seen;
};

struct ChatPresence {
  JID chat;
  JID sender;
  std::string state;  // "composing", "paused"
  std::string media;  // "", "audio"
};

}  // namespace ferrylink::whatsapp::events

namespace ferrylink::whatsapp {

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut, events::ConnectFailure,
                 events::ClientOutdated, events::TemporaryBan, events::StreamReplaced, events::Message,
                 events::HistorySync, events::PushName, events::Contact, events::GroupInfo, events::JoinedGroup,
                 events::Archive, events::Mute, events::MarkChatAsRead, events::DeleteChat, events::ClearChat,
                 events::DeleteForMe, events::Receipt, events::Presence, events::ChatPresence>;

}  // namespace ferrylink::whatsapp
