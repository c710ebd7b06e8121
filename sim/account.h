// The one account wa-sim plays: its own ids and names, contacts, groups,
// chats with their stored history, and the devices linked to it, with the
// per-device event queues that make delivery at least once.
//
// Plain values without locks; the Service guards its one State with its
// own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "whatsapp/jid.h"
#include "whatsapp/proto/history.pb.h"

namespace ferrylink::sim {

// Ids are the client library's (whatsapp/jid.h). The helpers below take the
// text form that the control interface, the scenario and the wire carry.
using whatsapp::kDefaultUserServer;
using whatsapp::kGroupServer;
using whatsapp::kHiddenUserServer;

// The id without its device part ("1555:3@s.whatsapp.net" ->
// "1555@s.whatsapp.net"); a text that is no id comes back as it is.
std::string BareJid(std::string_view text);
// The server part of an id; "" when the text is no id.
std::string ServerOf(std::string_view text);
bool IsGroupJid(std::string_view text);

// A person the account knows. Either id may be empty, not both: some people
// are known only under their hidden-user id.
struct Contact {
  std::string jid;  // phone-number id
  std::string lid;  // hidden-user id
  std::string full_name;
  std::string first_name;
  std::string push_name;
  std::string business_name;
};

struct Group {
  std::string jid;
  std::string name;
  std::vector<std::string> participants;
};

struct Chat {
  std::string id;       // as the phone keeps it: phone-number, hidden-user or group id
  std::string pn_jid;   // for a chat kept under a hidden-user id, when the number is known
  std::string lid_jid;  // for a chat kept under a phone-number id, when the hidden id is known
  std::string name;     // "" -> the group's subject or the contact's full name
  std::string display_name;
  bool archived = false;
  std::uint64_t mute_end_time = 0;  // 0 not muted; UINT64_MAX muted for good
  std::uint32_t unread_count = 0;
  bool read_only = false;
  std::vector<waproto::WebMessageInfo> messages;  // oldest first
};

// One event waiting for a device's acknowledgement: the whole frame,
// length prefix included, ready to write.
struct QueuedFrame {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> frame;
};

struct LinkedDevice {
  std::string jid;
  std::string lid;
  std::string secret;  // raw bytes
  std::string os_name;
  std::array<std::uint32_t, 3> version{};
  bool full_sync = false;
  base::Instant paired_at{};
  // Delivery: the seq the next event gets, and every event not yet acknowledged.
  std::uint64_t next_seq = 1;
  std::deque<QueuedFrame> queue;
  // A temporary ban: connections before this instant get the ban event.
  std::optional<base::Instant> banned_until;
  int ban_code = 0;

  // The version as "major.minor.patch", as reports and the state file show it.
  std::string VersionText() const;
};

struct Account {
  std::string jid;  // own phone-number id, without device
  std::string lid;  // own hidden-user id, without device
  std::string push_name;
  std::string business_name;
  std::vector<Contact> contacts;
  std::vector<Group> groups;
  std::vector<Chat> chats;

  // Look-ups by exact id; a contact is found by either of its ids.
  Contact* FindContact(std::string_view id);
  const Contact* FindContact(std::string_view id) const;
  Group* FindGroup(std::string_view jid);
  const Group* FindGroup(std::string_view jid) const;
  Chat* FindChat(std::string_view id);
  const Chat* FindChat(std::string_view id) const;
  // The chat with this id, created (empty, settings from contacts and
  // groups) when missing.
  Chat& ChatFor(std::string_view id);
  // The contact with this id, created (with this id alone, as a hidden-user
  // or a phone-number id by its server) when missing.
  Contact& ContactFor(std::string_view id);
  // The other id of a person ("" when unknown): phone-number id for a
  // hidden-user id and the reverse.
  std::string AltOf(std::string_view id) const;
};

struct State {
  Account account;
  std::vector<LinkedDevice> devices;
  // Devices unlinked while they were away: a later connection with their
  // credentials is refused with this reason.
  std::map<std::string, int> unlinked;
  // The service's static X25519 private key (raw bytes): linked devices pin
  // its public half. Empty until the service makes one.
  std::string service_key;
};

}  // namespace ferrylink::sim
