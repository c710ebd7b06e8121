// Identifiers of users, groups and broadcast lists on the network, in the
// text form "user@server" or, for one device of a user, "user:device@server".
//
// A JID is a plain value; copies may be used from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ferrylink::whatsapp {

// Servers. The user server holds one-to-one chats under phone numbers, the
// hidden-user server the same people under their hidden-user (LID) ids.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kHiddenUserServer = "lid";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kNewsletterServer = "newsletter";

struct JID {
  std::string user;
  std::uint16_t device = 0;  // 0: the id names the user, not one of their devices
  std::string server;

  // The empty JID (no server) stands for "no id".
  bool IsEmpty() const { return server.empty(); }

  // "user@server", "user:device@server"; "" for the empty JID.
  std::string String() const;

  // The same id without its device part.
  JID ToNonAD() const { return JID{user, 0, server}; }

  friend auto operator<=>(const JID&, const JID&) = default;
};

// Parses the text form. The text must hold exactly one "@" followed by a
// non-empty server; the user part may be empty. A device part after ":" must
// be a decimal number from 0 to 65535. Any server is accepted: whether a chat
// on it is usable is the caller's decision. Errors read
// `parse jid "<text>": <reason>`.
base::Result<JID> ParseJID(std::string_view text);

// The status broadcast, "status@broadcast".
JID StatusBroadcastJID();

}  // namespace ferrylink::whatsapp
