/*
 * Turns the simulator's State into JSON text and back, and moves that text to and from disk.
 * LoadState reads a file and hands it to ParseState, which works through the top-level members and
 * gives each list to a per-item parser; FormatState is the reverse path, and its text suits
 * WriteFileAtomically. Every parser carries a `where` prefix down, so an error names the exact
 * member, and the first error ends the parse. An Error tests true when it holds a failure, a
 * Result when it holds a value. A member added to a parser needs its twin in the formatter, or it
 * is lost on the next save.
 */
#include "sim/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "sim/json_fields.h"
#include "whatsapp/net/secure_channel.h"
#include "whatsapp/net/socket.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {

namespace {

// Consumes `s` from the front, one number and one dot at a time: "2.24.7" gives {2, 24, 7}. "2.24"
// fails at the missing second dot, and a number above 4294967295 fails in from_chars. `v` may be
// partly overwritten when this returns false.
bool ParseVersion(std::string_view s, std::array<std::uint32_t, 3>& v) {
  for (int i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    if (ec != std::errc()) return false;
    s.remove_prefix(p - s.data());
    if (i < 2) {
      // The emptiness test must come first, since s[0] on an empty view is undefined.
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// "name[i]: " under `where` ("chats[2]: " gives "chats[2].messages[0]: ").
std::string At(std::string_view where, std::string_view list, std::size_t i) {
  // Drops the closing ": " so that the path can be extended. An empty `where` adds no dot: list
  // "contacts" with i = 0 gives "contacts[0]: ".
  std::string_view parent = where.ends_with(": ") ? where.substr(0, where.size() - 2) : where;
  return fmt::format("{}{}{}[{}]: ", parent, parent.empty() ? "" : ".", list, i);
}

}  // namespace

// Goes through text, because protobuf's JSON parser takes a string and not a JSON tree. `out` may
// be partly filled after a failure.
base::Error ProtoFromJson(const nlohmann::ordered_json& v, google::protobuf::Message& out, std::string_view where) {
  google::protobuf::util::JsonParseOptions opt;
  opt.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(DumpJson(v), &out, opt);
  if (!st.ok())
    return base::Error::New(fmt::format("{}{}", where, std::string(st.message().data(), st.message().size())));
  return base::Error();
}

// The reverse of ProtoFromJson, again by way of text.
nlohmann::ordered_json ProtoToJson(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opt;
  // Without this option the printer writes lowerCamelCase names, which would not match the schema
  // names the format uses.
  opt.preserve_proto_field_names = true;
  std::string s;
  (void)google::protobuf::util::MessageToJsonString(m, &s, opt);
  // With exceptions turned off, text that does not parse gives a discarded value instead of a
  // throw.
  return nlohmann::ordered_json::parse(s, nullptr, false);
}

// Plain members are read into locals first and copied into the protobuf once they have passed.
// "message" and "reactions" are nested values, so they are fetched and parsed separately
// afterwards.
base::Result<waproto::WebMessageInfo> ParseMessage(const nlohmann::ordered_json& v, const std::string& chat,
                                                   const std::string& where) {
  waproto::WebMessageInfo m;
  JsonFields f(v, where);
  std::string id, sender, participant, push_name, text;
  bool from_me = false, starred = false;
  base::Instant time{};
  std::int64_t stub_type = 0;
  std::vector<std::string> stub_params;
  f.Str("id", id).Bool("from_me", from_me).Str("sender", sender).Str("participant", participant);
  f.Time("time", time).Str("push_name", push_name).Str("text", text).Int("stub_type", stub_type);
  f.Strings("stub_parameters", stub_params).Bool("starred", starred);
  if (f.err()) return base::Fail(f.err());
  if (id.empty()) return base::Fail(base::Error::New(where + "\"id\": missing"));
  auto* key = m.mutable_key();
  key->set_remote_jid(chat);
  key->set_from_me(from_me);
  key->set_id(id);
  // "sender" becomes the participant inside the key, while "participant" becomes the message's own
  // field. FormatMessage keeps the same pairing; swapping one side alone would exchange the two on
  // each save and load.
  key->set_participant(sender);
  m.set_participant(participant);
  // Message times are kept in whole seconds, so a fraction such as the .750 in 12:00:00.750 does
  // not survive a load.
  m.set_message_timestamp(static_cast<std::uint64_t>(base::UnixSeconds(time)));
  m.set_push_name(push_name);
  m.set_message_stub_type(static_cast<int>(stub_type));
  for (auto& p : stub_params) m.add_message_stub_parameters(p);
  m.set_starred(starred);
  if (const auto* content = f.Get("message")) {
    // Has tests presence and not content, so even an empty "text" conflicts with "message".
    if (f.Has("text")) return base::Fail(base::Error::New(where + "give \"text\" or \"message\", not both"));
    if (auto err = ProtoFromJson(*content, *m.mutable_message(), where + "\"message\": ")) return base::Fail(err);
  } else if (f.Has("text")) {
    // An explicit "text": "" still creates a message with an empty conversation. With neither
    // member given, the message stays unset, as for an entry that has only a stub type.
    m.mutable_message()->set_conversation(text);
  }
  if (const auto* reactions = f.Get("reactions")) {
    if (!reactions->is_array()) return base::Fail(base::Error::New(where + "\"reactions\": want an array"));
    for (std::size_t i = 0; i < reactions->size(); ++i) {
      // The nested prefix gives errors such as "chats[2].messages[0].reactions[1]: ".
      JsonFields r((*reactions)[i], At(where, "reactions", i));
      std::string rid, rsender, rtext;
      bool rfrom_me = false;
      base::Instant rtime{};
      r.Str("id", rid).Bool("from_me", rfrom_me).Str("sender", rsender).Str("text", rtext).Time("time", rtime);
      if (auto err = r.Finish()) return base::Fail(err);
      auto* reaction = m.add_reactions();
      // A reaction's key takes the same chat id as the message, so the JSON does not repeat it.
      reaction->mutable_key()->set_remote_jid(chat);
      reaction->mutable_key()->set_from_me(rfrom_me);
      reaction->mutable_key()->set_id(rid);
      reaction->mutable_key()->set_participant(rsender);
      reaction->set_text(rtext);
      // Reaction times keep milliseconds, unlike the message's own time.
      reaction->set_sender_timestamp_ms(base::UnixMillis(rtime));
    }
  }
  if (auto err = f.Finish()) return base::Fail(err);
  return m;
}

// Writes the members ParseMessage reads, leaving out those at their default; "id" and "time" are
// always written. The chat id in the key is dropped, because the enclosing chat supplies it again
// on load.
nlohmann::ordered_json FormatMessage(const waproto::WebMessageInfo& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.key().id();
  if (m.key().from_me()) j["from_me"] = true;
  if (!m.key().participant().empty()) j["sender"] = m.key().participant();
  if (!m.participant().empty()) j["participant"] = m.participant();
  // Widened to a signed 64-bit value before scaling seconds to milliseconds.
  j["time"] = base::FormatRFC3339Nano(base::FromUnixMillis(std::int64_t(m.message_timestamp()) * 1000));
  if (!m.push_name().empty()) j["push_name"] = m.push_name();
  if (m.has_message()) {
    // Decides whether the short "text" form loses anything. `plain` holds the conversation alone;
    // if the real message has any other field set, it serializes to more bytes than `plain` and is
    // written in full under "message".
    waproto::Message plain;
    plain.set_conversation(m.message().conversation());
    if (m.message().has_conversation() && m.message().ByteSizeLong() == plain.ByteSizeLong()) {
      j["text"] = m.message().conversation();
    } else {
      j["message"] = ProtoToJson(m.message());
    }
  }
  if (m.message_stub_type() != 0) j["stub_type"] = m.message_stub_type();
  if (m.message_stub_parameters_size() > 0) {
    j["stub_parameters"] =
        std::vector<std::string>(m.message_stub_parameters().begin(), m.message_stub_parameters().end());
  }
  if (m.reactions_size() > 0) {
    auto& arr = j["reactions"] = nlohmann::ordered_json::array();
    for (const auto& r : m.reactions()) {
      nlohmann::ordered_json rj = {{"id", r.key().id()}, {"text", r.text()}, {"time", r.sender_timestamp_ms()}};
      if (r.key().from_me()) rj["from_me"] = true;
      if (!r.key().participant().empty()) rj["sender"] = r.key().participant();
      arr.push_back(std::move(rj));
    }
  }
  if (m.starred()) j["starred"] = true;
  return j;
}

namespace {

// The one required top-level member. "jid" must be a phone-number id with a user part, while "lid"
// may be left out but is checked when given. The account's contacts, groups and chats are filled
// in by ParseState, not here.
base::Error ParseAccount(JsonFields& top, Account& a) {
  const auto* v = top.Get("account");
  if (v == nullptr) return base::Error::New("\"account\": missing");
  JsonFields f(*v, "account: ");
  f.Str("jid", a.jid).Str("lid", a.lid).Str("push_name", a.push_name).Str("business_name", a.business_name);
  if (auto err = f.Finish()) return err;
  auto own = whatsapp::ParseJID(a.jid);
  if (!own || own->server != kDefaultUserServer || own->user.empty()) {
    return base::Error::New("account: \"jid\": want a phone-number id such as \"15550100000@s.whatsapp.net\"");
  }
  if (!a.lid.empty() && ServerOf(a.lid) != kHiddenUserServer) {
    return base::Error::New("account: \"lid\": want a hidden-user id such as \"123456789012345@lid\"");
  }
  return base::Error();
}

base::Error ParseContact(const nlohmann::ordered_json& v, const std::string& where, Contact& c) {
  JsonFields f(v, where);
  f.Str("jid", c.jid).Str("lid", c.lid).Str("full_name", c.full_name).Str("first_name", c.first_name);
  f.Str("push_name", c.push_name).Str("business_name", c.business_name);
  if (auto err = f.Finish()) return err;
  // Either id alone is enough to identify a contact; each one given must then be on its own
  // server.
  if (c.jid.empty() && c.lid.empty()) return base::Error::New(where + "want \"jid\" or \"lid\"");
  if (!c.jid.empty() && ServerOf(c.jid) != kDefaultUserServer)
    return base::Error::New(where + "\"jid\": want a phone-number id");
  if (!c.lid.empty() && ServerOf(c.lid) != kHiddenUserServer)
    return base::Error::New(where + "\"lid\": want a hidden-user id");
  return base::Error();
}

base::Error ParseGroup(const nlohmann::ordered_json& v, const std::string& where, Group& g) {
  JsonFields f(v, where);
  f.Str("jid", g.jid).Str("name", g.name).Strings("participants", g.participants);
  if (auto err = f.Finish()) return err;
  if (!IsGroupJid(g.jid))
    return base::Error::New(where + "\"jid\": want a group id such as \"120363000000000001@g.us\"");
  return base::Error();
}

base::Error ParseChat(const nlohmann::ordered_json& v, const std::string& where, Chat& c) {
  JsonFields f(v, where);
  std::int64_t unread = 0;
  f.Str("id", c.id).Str("pn_jid", c.pn_jid).Str("lid_jid", c.lid_jid).Str("name", c.name);
  f.Str("display_name", c.display_name).Bool("archived", c.archived).Uint("mute_end_time", c.mute_end_time);
  f.Int("unread_count", unread).Bool("read_only", c.read_only);
  // Errors are checked before the messages are parsed, because c.id is copied into every message
  // key and has to be valid by then.
  if (f.err()) return f.err();
  if (!whatsapp::ParseJID(c.id))
    return base::Error::New(where + "\"id\": want an id such as \"15550100001@s.whatsapp.net\"");
  // Read as a signed 64-bit number so that the range can be tested before narrowing: 4294967295
  // passes, 4294967296 and -1 do not.
  if (unread < 0 || unread > 0xffffffff) return base::Error::New(where + "\"unread_count\": out of range");
  c.unread_count = static_cast<std::uint32_t>(unread);
  if (const auto* msgs = f.Get("messages")) {
    if (!msgs->is_array()) return base::Error::New(where + "\"messages\": want an array");
    for (std::size_t i = 0; i < msgs->size(); ++i) {
      auto m = ParseMessage((*msgs)[i], c.id, At(where, "messages", i));
      // One bad message fails the whole chat, and with it the whole load.
      if (!m) return m.error();
      c.messages.push_back(std::move(*m));
    }
  }
  return f.Finish();
}

base::Error ParseDevice(const nlohmann::ordered_json& v, const std::string& where, LinkedDevice& d) {
  JsonFields f(v, where);
  // Initial values here stand for absent members: version 0.0.0 and, below, a next_seq of 1. An
  // absent secret stays empty and is refused further down.
  std::string secret, version = "0.0.0";
  std::int64_t next_seq = 1, ban_code = 0;
  base::Instant banned_until{};
  std::vector<std::string> queue;
  f.Str("jid", d.jid).Str("lid", d.lid).Str("secret", secret).Str("os_name", d.os_name).Str("version", version);
  f.Bool("full_sync", d.full_sync).Time("paired_at", d.paired_at).Int("next_seq", next_seq);
  f.Strings("queue", queue).Time("banned_until", banned_until).Int("ban_code", ban_code);
  if (auto err = f.Finish()) return err;
  auto jid = whatsapp::ParseJID(d.jid);
  // The device number must not be zero, so the account's own id without a device part does not
  // pass as a linked device.
  if (!jid || jid->server != kDefaultUserServer || jid->device == 0) {
    return base::Error::New(where + "\"jid\": want a device id such as \"15550100000:1@s.whatsapp.net\"");
  }
  auto raw = base::Unhex(secret);
  if (!raw || raw->empty()) return base::Error::New(where + "\"secret\": want hex digits");
  d.secret = *raw;
  if (!ParseVersion(version, d.version))
    return base::Error::New(where + "\"version\": want three numbers such as \"0.1.0\"");
  if (next_seq < 1) return base::Error::New(where + "\"next_seq\": want 1 or more");
  // Set before the queue is read, since the queue check compares against it.
  d.next_seq = static_cast<std::uint64_t>(next_seq);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto payload = base::Unbase64(queue[i]);
    waproto::ServerFrame frame;
    // Queued numbers lie from 1 to next_seq - 1: with next_seq 5, frames 1 to 4 are accepted and 5
    // is refused. A frame with no seq reads as 0 and is refused too.
    if (!payload || !frame.ParseFromString(*payload) || frame.seq() == 0 || frame.seq() >= d.next_seq) {
      return base::Error::New(At(where, "queue", i) + "want a base64 frame with a seq below next_seq");
    }
    // The file stores the bare serialized frame, while the queue in memory holds the output of
    // EncodeFrame, so each entry is encoded again on load.
    auto framed = whatsapp::net::EncodeFrame(frame);
    if (!framed) return base::Error::New(At(where, "queue", i) + framed.error().message());
    d.queue.push_back({frame.seq(), std::make_shared<const std::string>(std::move(*framed))});
  }
  // A ban exists only when "banned_until" is present; a "ban_code" on its own is read and then
  // ignored.
  if (f.Has("banned_until")) {
    d.banned_until = banned_until;
    d.ban_code = static_cast<int>(ban_code);
  }
  return base::Error();
}

// Shared loop for the top-level lists. An absent list counts as empty. Each element is parsed into
// a fresh T and appended only on success, and `parse` receives the element, its path prefix and
// the item to fill.
template <class T, class Fn>
base::Error ParseList(JsonFields& top, std::string_view name, std::vector<T>& out, Fn parse) {
  const auto* arr = top.Get(name);
  if (arr == nullptr) return base::Error();
  if (!arr->is_array()) return base::Error::New(fmt::format("{}: want an array", base::Quote(name)));
  for (std::size_t i = 0; i < arr->size(); ++i) {
    T item;
    if (auto err = parse((*arr)[i], At("", name, i), item)) return err;
    out.push_back(std::move(item));
  }
  return base::Error();
}

}  // namespace

// Builds the state in a local, so a failure at any point returns the error and never a half-filled
// State.
base::Result<State> ParseState(std::string_view text) {
  auto doc = ParseJson(text, "state");
  if (!doc) return base::Fail(doc.error());
  State s;
  JsonFields top(*doc, "");
  if (top.err()) return base::Fail(top.err());
  if (auto err = ParseAccount(top, s.account)) return base::Fail(err);
  if (auto err = ParseList(top, "contacts", s.account.contacts, ParseContact)) return base::Fail(err);
  if (auto err = ParseList(top, "groups", s.account.groups, ParseGroup)) return base::Fail(err);
  if (auto err = ParseList(top, "chats", s.account.chats, ParseChat)) return base::Fail(err);
  if (auto err = ParseList(top, "devices", s.devices, ParseDevice)) return base::Fail(err);
  if (const auto* unlinked = top.Get("unlinked")) {
    if (!unlinked->is_object()) return base::Fail(base::Error::New("\"unlinked\": want an object"));
    for (const auto& [jid, reason] : unlinked->items()) {
      if (!reason.is_number_integer()) return base::Fail(base::Error::New("\"unlinked\": want reason codes"));
      s.unlinked[jid] = reason.get<int>();
    }
  }
  std::string service_key;
  top.Str("service_key", service_key);
  if (top.err()) return base::Fail(top.err());
  if (top.Has("service_key")) {
    auto raw = base::Unhex(service_key);
    // The size is checked after decoding: 64 hex digits make 32 bytes. An absent key leaves the
    // field empty, and FormatState then omits it.
    if (!raw || raw->size() != whatsapp::net::kKeySize) {
      return base::Fail(base::Error::New("\"service_key\": want 64 hex digits"));
    }
    s.service_key = *raw;
  }
  // Called last, once every known top-level member has been asked for.
  if (auto err = top.Finish()) return base::Fail(err);
  return s;
}

std::string FormatState(const State& s) {
  const Account& a = s.account;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account"] = {{"jid", a.jid}, {"lid", a.lid}, {"push_name", a.push_name}, {"business_name", a.business_name}};
  // ordered_json keeps its members in a vector, so adding a member to `j` may move the earlier
  // ones. Finish using each such reference before adding the next member, as the code does here
  // and for "groups", "chats" and "devices".
  auto& contacts = j["contacts"] = nlohmann::ordered_json::array();
  for (const auto& c : a.contacts) {
    nlohmann::ordered_json cj = nlohmann::ordered_json::object();
    // Leaves empty strings out; on load an absent member gives the same empty value.
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) cj[k] = v;
    };
    put("jid", c.jid);
    put("lid", c.lid);
    put("full_name", c.full_name);
    put("first_name", c.first_name);
    put("push_name", c.push_name);
    put("business_name", c.business_name);
    contacts.push_back(std::move(cj));
  }
  auto& groups = j["groups"] = nlohmann::ordered_json::array();
  for (const auto& g : a.groups) groups.push_back({{"jid", g.jid}, {"name", g.name}, {"participants", g.participants}});
  auto& chats = j["chats"] = nlohmann::ordered_json::array();
  for (const auto& c : a.chats) {
    nlohmann::ordered_json cj = {{"id", c.id}};
    if (!c.pn_jid.empty()) cj["pn_jid"] = c.pn_jid;
    if (!c.lid_jid.empty()) cj["lid_jid"] = c.lid_jid;
    if (!c.name.empty()) cj["name"] = c.name;
    if (!c.display_name.empty()) cj["display_name"] = c.display_name;
    if (c.archived) cj["archived"] = true;
    if (c.mute_end_time != 0) cj["mute_end_time"] = c.mute_end_time;
    if (c.unread_count != 0) cj["unread_count"] = c.unread_count;
    if (c.read_only) cj["read_only"] = true;
    auto& msgs = cj["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : c.messages) msgs.push_back(FormatMessage(m));
    chats.push_back(std::move(cj));
  }
  auto& devices = j["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : s.devices) {
    nlohmann::ordered_json dj = {{"jid", d.jid},
                                 {"lid", d.lid},
                                 {"secret", base::Hex(d.secret)},
                                 {"os_name", d.os_name},
                                 {"version", d.VersionText()},
                                 {"full_sync", d.full_sync},
                                 {"paired_at", base::FormatRFC3339Nano(d.paired_at)},
                                 {"next_seq", d.next_seq}};
    auto& queue = dj["queue"] = nlohmann::ordered_json::array();
    // Skips the first four bytes of the encoded frame, leaving the bare protobuf that ParseDevice
    // decodes and encodes again. Saving the prefix as well would break the next load.
    for (const auto& q : d.queue) queue.push_back(base::Base64(std::string_view(*q.frame).substr(4)));
    // Both ban members are written together or not at all, matching how ParseDevice reads them.
    if (d.banned_until) {
      dj["banned_until"] = base::FormatRFC3339Nano(*d.banned_until);
      dj["ban_code"] = d.ban_code;
    }
    devices.push_back(std::move(dj));
  }
  j["unlinked"] = nlohmann::ordered_json::object();
  for (const auto& [jid, reason] : s.unlinked) j["unlinked"][jid] = reason;
  if (!s.service_key.empty()) j["service_key"] = base::Hex(s.service_key);
  return DumpJson(j, 1) + "\n";
}

// Open failures and parse failures carry the same "read state file" prefix with the path.
base::Result<State> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("read state file " + path, errno));
  std::stringstream buf;
  // An empty file copies nothing, so ParseState then receives empty text.
  buf << in.rdbuf();
  auto s = ParseState(buf.str());
  if (!s) return base::Fail(base::Error::Wrap("read state file " + path, s.error()));
  return s;
}

base::Error WriteFileAtomically(const std::string& path, std::string_view text) {
  // mkostemp makes a name nobody can have planted anything at (it creates
  // the file exclusively, mode 0600), beside `path` so that the rename stays
  // within one file system. A link planted at `path` is replaced by the
  // rename, never written through.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp replaces the X's in place, so from here on `tmp` is the real file name, used for the
  // rename and the clean-up.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("write " + path + ".tmp", errno);
  // Holds the first failure. Later steps are skipped once it is set, but the descriptor is closed
  // on every path.
  base::Error err;
  // Sets the mode exactly; unlike file creation, fchmod is not subject to the umask.
  if (::fchmod(fd, 0600) != 0) err = base::ErrnoError("chmod " + tmp, errno);
  if (!err) {
    base::FdWriter w(fd);
    if (auto n = w.Write(text); !n) err = base::Error::Wrap("write " + tmp, n.error());
  }
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = base::ErrnoError("write " + tmp, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::ErrnoError("rename " + tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    // Whatever was at `path` before is still there, as the rename did not happen.
    return err;
  }
  // The rename itself is on disk once the directory is.
  std::size_t slash = path.rfind('/');
  // "state.json" gives ".", "/state.json" gives "/", and "/var/sim/state.json" gives "/var/sim".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Best effort: the new file is already in place, so a directory that cannot be opened or synced
  // is not reported as a failed write.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Error();
}

}  // namespace ferrylink::sim
