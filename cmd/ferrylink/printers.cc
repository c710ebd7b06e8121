/*
 * Renders command results as text or JSON and hands them to a base::Writer. The chat and search
 * tables are first collected as one string, tabs between cells and a line feed after each row,
 * then aligned by a base::TabWriter and flushed. Names, ids and snippets pass through printable on
 * the way in, because a tab or line feed inside one would shift the columns or split the row. Ages
 * are measured from the caller's now, so all rows share one reference time.
 */
#include "cmd/ferrylink/printers.h"

#include <fmt/format.h>

#include "internal/base/json_writer.h"
#include "internal/base/tabwriter.h"
#include "internal/base/utf8.h"

namespace ferrylink::cmd {

namespace {

base::Error write(base::Writer& out, std::string_view text) {
  base::Result<std::size_t> n = out.Write(text);
  return n ? base::Error() : n.error();
}

// The text with every control character (C0, DEL, C1) as "?"; other bytes,
// invalid UTF-8 included, stay as they are.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // Only a validly decoded rune is judged. A tab (0x09) becomes "?", the two bytes of U+0085
    // become a single "?", and U+00A0 is kept as the first rune past the range.
    bool control = r.valid && (r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0));
    if (control) {
      out.push_back('?');
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string flagsOf(const model::Chat& c) {
  std::string flags;
  // The comma goes in front of every word but the first: group and muted give "group,muted", and
  // no flag at all gives an empty cell.
  auto add = [&flags](std::string_view word) {
    if (!flags.empty()) flags.push_back(',');
    flags.append(word);
  };
  if (c.IsGroup) add("group");
  if (c.Archived) add("archived");
  if (c.Muted) add("muted");
  return flags;
}

}  // namespace

base::Error printStatus(const base::Context& ctx, env& e) {
  auto st = e.svc->Status(ctx);
  if (!st) return st.error();
  return write(e.out, fmt::format("data dir:   {}\nlogged in:  {}\nconnected:  {}\nchats:      {}\nmessages:   {}\n",
                                  e.dataDir, st->LoggedIn, st->Connected, st->ChatCount, st->MessageCount));
}

base::Error printChats(base::Writer& out, std::span<const model::Chat> chats, bool asJSON, base::Instant now) {
  if (asJSON) {
    base::JsonWriter w;  // HTML-safe, as the protocol's payloads
    w.BeginArray();
    for (const model::Chat& c : chats) model::WriteJson(w, c);
    w.EndArray();
    return write(out, base::IndentJson(w.str(), "", "  ") + "\n");
  }
  if (chats.empty()) return write(out, "No chats.\n");

  base::TabWriter tw(out, {.minWidth = 0, .padding = 2, .padChar = ' '});
  std::string table = "NAME\tLAST MESSAGE\tFROM\tUNREAD\tFLAGS\tCHAT ID\n";
  for (const model::Chat& c : chats) {
    std::string_view from = !c.LastMessageAt ? "-" : c.LastMessageFromMe ? "me" : "them";
    // A timestamp later than now gives a negative age, which humanAgo turns into "just now".
    std::string ago = c.LastMessageAt ? humanAgo(base::SaturatingSub(now, *c.LastMessageAt)) : "-";
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", c.Name.empty() ? "(unknown)" : printable(c.Name), ago, from,
                         c.UnreadCount, flagsOf(c), printable(c.ChatID));
  }
  (void)tw.Write(table);
  return tw.Flush();
}

base::Error printSearch(base::Writer& out, const protocol::SearchMessagesResponse& found,
                        const std::map<std::string, std::string>& names, bool asJSON, base::Instant now) {
  if (asJSON) {
    base::JsonWriter w;  // HTML-safe, as the protocol's payloads
    protocol::WriteJson(w, found);
    return write(out, base::IndentJson(w.str(), "", "  ") + "\n");
  }
  if (found.Messages.empty()) return write(out, "No messages found.\n");
  base::TabWriter tw(out, {.minWidth = 0, .padding = 2, .padChar = ' '});
  std::string table = "WHEN\tCHAT\tFROM\tMATCH\n";
  for (const protocol::SearchResult& r : found.Messages) {
    const model::Message& m = r.Message;
    auto name = names.find(m.ChatID);
    // An entry with an empty name counts as no name. The view borrows from names or found, which
    // both outlive the row.
    std::string_view chat = name != names.end() && !name->second.empty() ? name->second : m.ChatID;
    table += fmt::format("{}\t{}\t{}\t{}\n", humanAgo(base::SaturatingSub(now, m.Timestamp)), printable(chat),
                         m.FromMe ? "me" : printable(m.SenderID), printable(r.Snippet));
  }
  (void)tw.Write(table);
  return tw.Flush();
}

std::string humanAgo(base::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return fmt::format("{}m ago", std::chrono::duration_cast<minutes>(d).count());
  auto h = std::chrono::duration_cast<hours>(d).count();
  // Whole hours are cut, not rounded: 47 h 59 min gives "47h ago", 48 h gives "2d ago" and 71 h
  // still "2d ago".
  if (d < hours(48)) return fmt::format("{}h ago", h);
  return fmt::format("{}d ago", h / 24);
}

}  // namespace ferrylink::cmd
