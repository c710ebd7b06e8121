/*
 * Holds the rules for counting a message as a turn, shortening text and numbering calendar days,
 * and writes the model types as JSON. Each WriteJson overload emits one complete object with its
 * keys in a fixed order, so it can stand as a value inside a larger document. Unset fields differ
 * by type: a chat writes null, while a message leaves the key out.
 */
#include "internal/model/model.h"

#include "internal/base/utf8.h"

namespace ferrylink::model {

bool CountsAsTurn(const Message& m) {
  if (m.Kind == kKindText || m.Kind == kKindMedia) return true;
  // A reaction with empty text is a removed one, so it does not count; nor does a reaction from
  // the other side.
  return m.Kind == kKindReaction && m.FromMe && !m.Text.empty();
}

// Counts code points, not bytes: 200 are returned unchanged, 201 become the first 199 plus an
// ellipsis. Malformed UTF-8 is replaced only when the text is cut; shorter text keeps its bytes.
std::string Shorten(std::string_view text) {
  constexpr std::size_t kMax = 200;
  std::size_t count = 0;
  std::size_t cut = 0;  // byte offset after the 199th code point
  for (std::size_t i = 0; i < text.size();) {
    i += base::DecodeRune(text.substr(i)).size;
    ++count;
    if (count == kMax - 1) cut = i;
    // One code point past the limit settles the matter, so the rest of a long text is not scanned.
    if (count > kMax) break;
  }
  if (count <= kMax) return std::string(text);
  std::string out;
  // Only an estimate: a replacement character takes three bytes and may stand for a single bad
  // one.
  out.reserve(cut + 3);
  std::string_view head = text.substr(0, cut);
  while (!head.empty()) {
    base::DecodedRune d = base::DecodeRune(head);
    if (d.valid) {
      out.append(head.substr(0, d.size));
    } else {
      base::AppendRune(out, base::kReplacementChar);
    }
    head.remove_prefix(d.size);
  }
  out += "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS
  return out;
}

// The zone decides the date: 23:30 UTC already belongs to the next day at +02:00.
std::int64_t Day(base::Instant t, const base::TimeZone& zone) {
  base::CivilTime c = zone.Civil(t);
  return base::DaysFromCivil(c.year, c.month, c.day);
}

void WriteJson(base::JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.Key("network");
  w.String(m.Network);
  w.Key("chat_id");
  w.String(m.ChatID);
  w.Key("message_id");
  w.String(m.MessageID);
  w.Key("sender_id");
  w.String(m.SenderID);
  w.Key("from_me");
  w.Bool(m.FromMe);
  w.Key("timestamp");
  w.String(base::FormatRFC3339Nano(m.Timestamp));
  w.Key("kind");
  w.String(m.Kind);
  w.Key("text");
  w.String(m.Text);
  if (!m.TargetMessageID.empty()) {
    w.Key("target_message_id");
    w.String(m.TargetMessageID);
    // Written only when true, and only for a reaction that names its target.
    if (m.Kind == kKindReaction && m.Text.empty()) {
      w.Key("removed");
      w.Bool(true);
    }
  }
  if (m.Edited) {
    w.Key("edited");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const PendingMessage& p) {
  w.BeginObject();
  w.Key("kind");
  w.String(p.Kind);
  w.Key("text");
  w.String(p.Text);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Chat& c) {
  w.BeginObject();
  w.Key("network");
  w.String(c.Network);
  w.Key("chat_id");
  w.String(c.ChatID);
  w.Key("name");
  w.String(c.Name);
  w.Key("is_group");
  w.Bool(c.IsGroup);
  w.Key("archived");
  w.Bool(c.Archived);
  w.Key("muted");
  w.Bool(c.Muted);
  w.Key("unread_count");
  w.Int(c.UnreadCount);
  w.Key("last_message_at");
  if (c.LastMessageAt) {
    w.String(base::FormatRFC3339Nano(*c.LastMessageAt));
  } else {
    w.Null();
  }
  w.Key("last_message_from_me");
  w.Bool(c.LastMessageFromMe);
  w.Key("user_has_sent");
  w.Bool(c.UserHasSent);
  w.Key("pending_messages");
  // Null marks an unset value, which stays distinct from a set but empty one.
  if (c.PendingMessages) {
    WriteJson(w, *c.PendingMessages);
  } else {
    w.Null();
  }
  w.Key("is_self");
  w.Bool(c.IsSelf);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ChatActivity& a) {
  w.BeginObject();
  w.Key("chat_id");
  w.String(a.ChatID);
  w.Key("days");
  w.BeginArray();
  // Days keep their stored order, and none at all gives an empty array.
  for (std::int64_t d : a.Days) w.Int(d);
  w.EndArray();
  w.EndObject();
}

}  // namespace ferrylink::model
