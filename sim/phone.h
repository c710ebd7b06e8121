// The user's phone: what happens to the account when someone writes, edits,
// reacts, or when the user archives, mutes, clears or renames something,
// and the event that tells the linked devices about it. Each operation
// changes the Account it was given and returns the Event to deliver; on
// failure the account is unchanged and the error says which argument is
// wrong ("chat \"x\": no such chat").
//
// Not thread-safe: the Service calls it with its lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "sim/account.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {

// The content inside device-sent, ephemeral, view-once and edit wrappers.
const waproto::Message& Unwrapped(const waproto::Message& m);
// MessageInfo.type of a content: "text", "media", "poll", "reaction",
// "protocol" or "other".
std::string ContentType(const waproto::Message& m);

class Phone {
 public:
  // `account` must outlive the phone. `seed` drives the message ids it makes.
  Phone(Account& account, std::uint64_t seed) : account_(account), rng_(seed) {}

  // A new message in a chat (created when the account has none with that id).
  struct MessageArgs {
    std::string chat;
    waproto::Message message;
    bool from_me = false;  // written by the user on the phone
    std::string id;        // "" -> a new id
    std::optional<base::Instant> time;
    std::string sender;     // "" -> the other person of a one-to-one chat; required in groups
    std::string push_name;  // "" -> the sender's known push name
    std::string wrap;       // "", "ephemeral", "view_once", "view_once_v2", "edited" or "device_sent"
  };
  base::Result<waproto::Event> Deliver(MessageArgs args, base::Instant now);

  // The message an edit, revocation or reaction is about. When it is in the
  // chat's history its key comes from there; otherwise from these fields.
  struct Target {
    std::string id;
    std::optional<bool> from_me;
    std::string sender;
  };
  // `args.message` holds the new content. The author defaults to the target's.
  base::Result<waproto::Event> Edit(MessageArgs args, const Target& target, base::Instant now);
  base::Result<waproto::Event> Revoke(MessageArgs args, const Target& target, base::Instant now);
  // `args.from_me`/`args.sender` name who reacts; an empty emoji withdraws.
  base::Result<waproto::Event> React(MessageArgs args, const Target& target, const std::string& emoji,
                                     base::Instant now);

  // Chat actions made on the phone. `time` is when (default `now`).
  // `last_message_time` overrides the message range of clear and delete:
  // 0 sends no range, another value is sent as the last message time as is.
  struct ChatAction {
    std::string chat;
    std::optional<base::Instant> time;
  };
  base::Result<waproto::Event> Archive(const ChatAction& a, bool archived, base::Instant now);
  // `end` is sent as is (seconds or milliseconds; 0 or less: for good).
  base::Result<waproto::Event> Mute(const ChatAction& a, bool muted, std::int64_t end, base::Instant now);
  base::Result<waproto::Event> MarkRead(const ChatAction& a, bool read, base::Instant now);
  base::Result<waproto::Event> Clear(const ChatAction& a, std::optional<std::int64_t> last_message_time,
                                     base::Instant now);
  base::Result<waproto::Event> DeleteChat(const ChatAction& a, std::optional<std::int64_t> last_message_time,
                                          base::Instant now);
  base::Result<waproto::Event> DeleteForMe(const ChatAction& a, const std::string& message_id, base::Instant now);

  // Contacts and groups. `id` of a contact is a phone-number or hidden-user id.
  base::Result<waproto::Event> RenameContact(const std::string& id, const std::string& full_name,
                                             const std::string& first_name, const std::string& lid,
                                             std::optional<base::Instant> time, base::Instant now);
  base::Result<waproto::Event> RenameGroup(const std::string& jid, const std::string& name,
                                           std::optional<base::Instant> time, base::Instant now);
  base::Result<waproto::Event> JoinGroup(const std::string& jid, const std::string& name,
                                         std::vector<std::string> participants);
  base::Result<waproto::Event> SetPushName(const std::string& id, const std::string& push_name);

  // Applies one mutation of an app-state patch sent by a linked device;
  // returns the event the account's other devices get. `m` has an index and
  // a value: the service checks the whole patch before it applies any of it.
  waproto::Event ApplyMutation(const waproto::SyncActionMutation& m);

  // Records a message a linked device sent and returns the event the other
  // devices get (the message inside a device-sent wrapper). A refusal carries
  // the wire's request error code: 400 (bad id, empty content), 403 (a
  // read-only chat: only admins can send), 404 (unknown group).
  struct Sent {
    std::string id;
    base::Instant time;
    waproto::Event event;
  };
  struct SendRefusal {
    int code = 0;
    base::Error err;
  };
  std::expected<Sent, SendRefusal> RecordSent(const waproto::SendMessageRequest& req, base::Instant now);

  // A new message id ("3EB0..." for the user's own, "3A..." otherwise).
  std::string NewId(bool from_me);

 private:
  base::Result<Chat*> Existing(const std::string& chat);
  base::Result<waproto::Event> AppState(std::vector<std::string> index, waproto::SyncActionValue value,
                                        std::optional<base::Instant> time, base::Instant now);
  waproto::MessageRange RangeOf(const Chat& c) const;
  // Delivers `args`, whose message is a protocol or a reaction message about
  // the target: the target's key, found in `args.chat`, goes into it. With
  // `by_author` the target's author writes it unless `args` names one.
  base::Result<waproto::Event> DeliverAbout(MessageArgs args, const Target& target, bool by_author, base::Instant now);
  // Delivers a protocol message of `type` about the target (an edit carries
  // `edited`), written by the target's author unless `args` names one.
  base::Result<waproto::Event> ChangeTarget(MessageArgs args, const Target& target, waproto::ProtocolMessage::Type type,
                                            std::optional<waproto::Message> edited, base::Instant now);

  Account& account_;
  std::mt19937_64 rng_;
};

// Events that change nothing on the account.
waproto::Event ReceiptEvent(const std::string& chat, const std::string& sender, std::vector<std::string> ids,
                            const std::string& type, base::Instant time);
waproto::Event PresenceEvent(const std::string& from, bool unavailable, std::optional<base::Instant> last_seen);
waproto::Event TypingEvent(const std::string& chat, const std::string& sender, const std::string& state,
                           const std::string& media);

}  // namespace ferrylink::sim
