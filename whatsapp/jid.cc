/*
 * Converts ids to and from their text form; parsing splits at the "@" first and then looks for a
 * device in the user part alone, so a ":" in the server stays as it is.
 */
#include "whatsapp/jid.h"

#include <charconv>

#include "internal/base/quote.h"

namespace ferrylink::whatsapp {

std::string JID::String() const {
  if (IsEmpty()) return "";
  std::string out = user;
  // Device 0 is left out, so "u:0@lid" parses but prints as "u@lid".
  if (device != 0) {
    out.push_back(':');
    out += std::to_string(device);
  }
  out += "@";
  out += server;
  return out;
}

base::Result<JID> ParseJID(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::New("parse jid " + base::Quote(text) + ": " + std::string(why)));
  };
  auto at = text.find('@');
  if (at == std::string_view::npos) return bad("missing \"@\"");
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  if (server.empty()) return bad("empty server");
  if (server.find('@') != std::string_view::npos) return bad("more than one \"@\"");
  JID jid;
  jid.server = std::string(server);
  auto colon = user.find(':');
  if (colon != std::string_view::npos) {
    std::string_view dev = user.substr(colon + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(dev.data(), dev.data() + dev.size(), value);
    // The end check rejects text left over, such as the ":2" of "1:2", and the range check keeps
    // 65536 from becoming 0 in the cast below.
    if (dev.empty() || ec != std::errc() || p != dev.data() + dev.size() || value > 65535) {
      return bad("invalid device part");
    }
    jid.device = static_cast<std::uint16_t>(value);
    user = user.substr(0, colon);
  }
  jid.user = std::string(user);
  return jid;
}

JID StatusBroadcastJID() { return JID{"status", 0, std::string(kBroadcastServer)}; }

}  // namespace ferrylink::whatsapp
