/*
 * Turns a short "chats=N,messages=M,seed=S" text into parameters and builds a synthetic account
 * from them. Generate runs a Builder through four steps: own identity, contacts, chats with their
 * groups, then messages. Later steps read what earlier ones left in the account, so the order is
 * fixed. One Rng, seeded once, feeds all random choices, so adding, removing or reordering a draw
 * changes everything generated after it. Messages are appended to a chat in time order, which lets
 * reactions, edits and revocations refer back to records already there.
 */
#include "sim/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "internal/base/quote.h"

namespace ferrylink::sim {

// Empty text yields the default parameters, and a key left out keeps its default. When a key is
// repeated the last value wins. The first bad item ends parsing with an error that quotes the
// whole text.
base::Result<GeneratorParams> ParseGeneratorParams(std::string_view text) {
  GeneratorParams params;
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::New(fmt::format("generate {}: {}", base::Quote(text), why)));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    // For "chats=5,seed=9" the first pass takes "chats=5" and leaves "seed=9"; the second finds no
    // comma, so substr takes the whole remainder and rest becomes empty. A trailing comma is
    // therefore accepted, while a leading or doubled one gives an empty item and fails the '='
    // test.
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return bad("want chats=N,messages=M,seed=S");
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    // The key is checked before its value, so "foo=x" is reported as an unknown key rather than as
    // a bad number.
    if (key != "chats" && key != "messages" && key != "seed")
      return bad(fmt::format("unknown key {}", base::Quote(key)));
    std::uint64_t v = 0;
    // from_chars into an unsigned type takes no sign or leading space and reports overflow through
    // ec. It stops quietly at the first non-digit, so p must be compared with the end: "12x"
    // parses as 12 but leaves p on the 'x'.
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
      return bad(fmt::format("{}: want a non-negative integer", key));
    }
    if (key == "chats") {
      // The range checks come before the casts, so the value fits in an int. Zero chats are
      // refused, but zero messages are allowed and give empty chats.
      if (v < 1 || v > 1'000'000) return bad("chats: want 1 to 1000000");
      params.chats = static_cast<int>(v);
    } else if (key == "messages") {
      if (v > 100'000'000) return bad("messages: want at most 100000000");
      params.messages = static_cast<int>(v);
    } else {
      params.seed = v;
    }
  }
  return params;
}

namespace {

// The splitmix64 finaliser: a bijection on 64-bit values.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64: small, fast, and the same on every platform (std::uniform_*
// distributions are not).
class Rng {
 public:
  // Any seed works, zero included: the state is a plain counter stepped by an odd constant, so it
  // passes through all 64-bit values before it repeats.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() { return Mix(s_ += 0x9e3779b97f4a7c15ULL); }
  // The result lies in [0, n). With n == 0 it returns 0 without drawing, which avoids a division
  // by zero and leaves the sequence where it was.
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Compares in tenths of a percent: Percent(12) is true when a draw from 0 to 999 is below 120.
  // It uses up one draw whatever the outcome.
  bool Percent(int p) { return Below(1000) < static_cast<std::uint64_t>(p * 10); }
  template <class T, std::size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }
  // Builds the number digit by digit as text, so leading zeros are kept and the length is exactly
  // n.
  std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + Below(10));
    return s;
  }

 private:
  std::uint64_t s_;
};

constexpr const char* kFirst[] = {"Ana",   "Ben",   "Chloe", "Dario", "Elena", "Farid", "Grace", "Hugo",
                                  "Ines",  "Jonas", "Keiko", "Liam",  "Maya",  "Nico",  "Olga",  "Pedro",
                                  "Quinn", "Rosa",  "Sven",  "Tara",  "Umar",  "Vera",  "Wen",   "Yusuf"};
constexpr const char* kLast[] = {"Almeida", "Brandt", "Costa", "Dubois", "Eriksen", "Fischer", "Garcia", "Horvat",
                                 "Ivanova", "Jensen", "Kato",  "Lopez",  "Moreau",  "Novak",   "Okafor", "Petrov"};
constexpr const char* kSubjects[] = {"Family",           "Climbing crew", "Flat 3B",       "Book club", "Team standup",
                                     "Wedding planning", "Five-a-side",   "Parents of 4C", "Road trip", "Choir"};
constexpr const char* kWords[] = {
    "ok",      "see",      "you",    "tomorrow", "at",      "the",   "station", "did",     "anyone",  "bring",
    "keys",    "lunch",    "sounds", "good",     "running", "late",  "sorry",   "thanks",  "for",     "photos",
    "meeting", "moved",    "to",     "friday",   "can",     "we",    "call",    "later",   "tonight", "dinner",
    "is",      "ready",    "where",  "are",      "coffee",  "train", "delayed", "again",   "great",   "news",
    "happy",   "birthday", "let",    "me",       "know",    "when",  "home",    "weekend", "plans",   "maybe"};
constexpr const char* kEmoji[] = {"\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F64F", "\U0001F389"};

std::string Sentence(Rng& rng) {
  // Gives 2 to 13 words. The string is never empty, which the access to s[0] below relies on.
  int n = 2 + static_cast<int>(rng.Below(12));
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += rng.Pick(kWords);
  }
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

constexpr const char* kCountryCodes[] = {"1", "44", "49", "34", "55"};

// A chat being filled, with what its messages need to know about it
// worked out once.
struct ChatRef {
  // Refers into the account's chat list, so chats must not be added or removed while a ChatRef is
  // in use. The group pointer likewise needs the group list to stay put.
  Chat& c;
  bool group = false;
  const Group* g = nullptr;  // the group's record, for group chats
};

// Holds the account under construction and the state shared by the steps. The Make methods append
// to the account; the remaining methods serve MakeMessages, which fills one chat at a time.
struct Builder {
  Rng rng;
  base::Instant now;
  Account a;
  // Shared by message ids and the ids of attached reactions, so the two cannot clash. It takes
  // nothing from rng.
  std::uint64_t counter = 0;
  // Push names by either id of a contact (the first contact wins, as with
  // Account::FindContact); built once the contacts are made.
  std::unordered_map<std::string, std::string> push_names;

  // Unique within the account: the counter goes through a bijection.
  std::string MessageId(bool from_me) { return fmt::format("{}{:016X}", from_me ? "3EB0" : "3A", Mix(++counter)); }

  std::string Person() {
    std::string first = rng.Pick(kFirst);
    return first + " " + rng.Pick(kLast);
  }

  void MakeOwn() {
    a.jid = "1555" + rng.Digits(7) + "@s.whatsapp.net";
    a.lid = "1" + rng.Digits(14) + "@lid";
    a.push_name = Person();
  }

  void MakeContacts(int n) {
    for (int i = 0; i < n; ++i) {
      Contact c;
      auto kind = rng.Below(100);
      // The two ranges overlap so that a contact has at least one id: a kind of 10 gives only a
      // number, 50 gives both, 90 gives only a hidden id. IdOf depends on this to return something
      // non-empty.
      bool pn = kind < 85, lid = kind >= 15;  // 70% both, 15% number only, 15% hidden id only
      if (pn) c.jid = fmt::format("{}{}@s.whatsapp.net", rng.Pick(kCountryCodes), rng.Digits(9));
      if (lid) c.lid = "2" + rng.Digits(14) + "@lid";
      std::string name = Person();
      // The saved name and the push name are decided separately, so a contact may have both,
      // either or neither. Of the push names, 70% repeat the first name and the rest are drawn
      // afresh, so they may disagree with the saved name.
      if (rng.Percent(60)) {
        c.full_name = name;
        c.first_name = name.substr(0, name.find(' '));
      }
      if (rng.Percent(85)) c.push_name = rng.Percent(70) ? name.substr(0, name.find(' ')) : Person();
      if (rng.Percent(5)) c.business_name = std::string(rng.Pick(kLast)) + " & Co";
      a.contacts.push_back(std::move(c));
    }
  }

  static std::string IdOf(const Contact& c) { return c.jid.empty() ? c.lid : c.jid; }

  // Lays out groups first, then the self chat, then direct chats. With n = 10, indexes 0 and 1 are
  // groups, 2 is the self chat and 3 to 9 are direct. With n = 1 there is no group, and below 4
  // there is no self chat.
  void MakeChats(int n) {
    int groups = n >= 2 ? std::max(1, n / 4) : 0;
    std::size_t next_contact = 0;
    for (int i = 0; i < n; ++i) {
      Chat c;
      if (i < groups) {
        Group g;
        g.jid = "1203630" + rng.Digits(11) + "@g.us";
        g.name = fmt::format("{} {}", rng.Pick(kSubjects), i + 1);
        // The user must stay at index 0: SenderIn skips that entry to pick somebody else.
        g.participants.push_back(a.jid);
        // Makes 3 to 8 draws from the contacts. A contact drawn twice is added once, so the group
        // can end up with fewer members than draws.
        int members = 3 + static_cast<int>(rng.Below(6));
        for (int k = 0; k < members; ++k) {
          const Contact& m = a.contacts[rng.Below(a.contacts.size())];
          std::string id = IdOf(m);
          if (std::find(g.participants.begin(), g.participants.end(), id) == g.participants.end()) {
            g.participants.push_back(id);
          }
        }
        c.id = g.jid;
        if (rng.Percent(10)) c.read_only = true;
        a.groups.push_back(std::move(g));
      } else if (i == groups && n >= 4) {
        c.id = a.jid;  // the chat with oneself
      } else {
        // Walks the contacts in order instead of drawing them, so no contact gets a second direct
        // chat as long as there are more contacts than chats; Generate makes six extra. The modulo
        // only matters if that margin goes.
        const Contact& m = a.contacts[next_contact++ % a.contacts.size()];
        // A chat is keyed by the hidden id when that is the only one, or for a quarter of the
        // contacts that have both. The other id goes into pn_jid or lid_jid and is empty when the
        // contact lacks it.
        if (!m.lid.empty() && (m.jid.empty() || rng.Percent(25))) {
          c.id = m.lid;
          c.pn_jid = m.jid;
        } else {
          c.id = m.jid;
          c.lid_jid = m.lid;
        }
        if (!m.full_name.empty() && rng.Percent(40)) c.name = m.full_name;
        if (rng.Percent(10)) c.display_name = m.push_name;
      }
      if (rng.Percent(10)) c.archived = true;
      if (rng.Percent(12)) {
        // Between 1 and 336 hours ahead, so a finite mute is still running at `now`.
        std::int64_t end = base::UnixSeconds(now) + 3600 * static_cast<std::int64_t>(1 + rng.Below(24 * 14));
        // Mixes three encodings of the mute end: the largest 64-bit value, Unix seconds, and the
        // same moment in milliseconds. Readers of the account have to cope with all three.
        switch (rng.Below(3)) {
          case 0:
            c.mute_end_time = std::numeric_limits<std::uint64_t>::max();
            break;
          case 1:
            c.mute_end_time = static_cast<std::uint64_t>(end);
            break;
          default:
            c.mute_end_time = static_cast<std::uint64_t>(end) * 1000;
            break;
        }
      }
      a.chats.push_back(std::move(c));
    }
  }

  // A sender for an incoming message: the other person, or a group member.
  std::string SenderIn(const ChatRef& ref) {
    if (ref.g != nullptr && ref.g->participants.size() > 1) {
      // Index 0 is the user, so the draw covers 1 to size - 1. Outside groups the chat id itself
      // is the other person.
      return ref.g->participants[1 + rng.Below(ref.g->participants.size() - 1)];
    }
    return ref.c.id;
  }

  waproto::ContextInfo Quote(const ChatRef& ref) {
    const Chat& c = ref.c;
    waproto::ContextInfo ci;
    if (!c.messages.empty()) {
      const auto& q = c.messages[rng.Below(c.messages.size())];
      ci.set_stanza_id(q.key().id());
      ci.set_participant(q.key().from_me() ? a.jid : (q.key().participant().empty() ? c.id : q.key().participant()));
    }
    if (rng.Percent(20)) ci.add_mentioned_jid(SenderIn(ref));
    if (rng.Percent(15)) ci.set_is_forwarded(true);
    return ci;
  }

  std::string Caption() { return rng.Percent(60) ? Sentence(rng) : ""; }

  // Content of an ordinary message (no protocol message, no stub).
  waproto::Message Content(const ChatRef& ref) {
    waproto::Message m;
    // The thresholds are cumulative, in thousandths: a roll of 700 passes 690 and lands in the
    // video band of 690 to 719, which is 3%. Widening one band means moving the limits after it.
    // Rolls from 900 up are plain text again, which brings plain text to 62%.
    auto roll = rng.Below(1000);
    if (roll < 520) {
      m.set_conversation(Sentence(rng));
    } else if (roll < 620) {
      auto* t = m.mutable_extended_text_message();
      t->set_text(Sentence(rng));
      if (rng.Percent(30)) t->set_matched_text("https://example.org/" + std::string(rng.Pick(kWords)));
      *t->mutable_context_info() = Quote(ref);
    } else if (roll < 690) {
      auto* i = m.mutable_image_message();
      i->set_caption(Caption());
      i->set_mimetype("image/jpeg");
      i->set_file_length(20'000 + rng.Below(2'000'000));
      i->set_width(1280);
      i->set_height(960);
    } else if (roll < 720) {
      auto* v = m.mutable_video_message();
      v->set_caption(Caption());
      v->set_mimetype("video/mp4");
      v->set_seconds(static_cast<std::uint32_t>(1 + rng.Below(120)));
    } else if (roll < 730) {
      auto* v = m.mutable_ptv_message();
      v->set_mimetype("video/mp4");
      v->set_seconds(static_cast<std::uint32_t>(1 + rng.Below(60)));
    } else if (roll < 760) {
      auto* d = m.mutable_document_message();
      d->set_caption(Caption());
      d->set_file_name(fmt::format("{}.pdf", rng.Pick(kWords)));
      d->set_mimetype("application/pdf");
      d->set_file_length(1000 + rng.Below(5'000'000));
    } else if (roll < 800) {
      auto* au = m.mutable_audio_message();
      au->set_mimetype("audio/ogg; codecs=opus");
      au->set_seconds(static_cast<std::uint32_t>(1 + rng.Below(300)));
      au->set_ptt(rng.Percent(70));
    } else if (roll < 825) {
      m.mutable_sticker_message()->set_mimetype("image/webp");
    } else if (roll < 835) {
      auto* ct = m.mutable_contact_message();
      ct->set_display_name(Person());
      ct->set_vcard("BEGIN:VCARD\nVERSION:3.0\nFN:" + ct->display_name() + "\nEND:VCARD\n");
    } else if (roll < 840) {
      auto* arr = m.mutable_contacts_array_message();
      arr->set_display_name("2 contacts");
      for (int k = 0; k < 2; ++k) arr->add_contacts()->set_display_name(Person());
    } else if (roll < 855) {
      auto* l = m.mutable_location_message();
      // A draw of 0 to 999 is read as hundredths of a degree, so 512 gives latitude 45.12.
      l->set_degrees_latitude(40.0 + static_cast<double>(rng.Below(1000)) / 100.0);
      l->set_degrees_longitude(-3.0 + static_cast<double>(rng.Below(1000)) / 100.0);
      if (rng.Percent(50)) l->set_name("Cafe " + std::string(rng.Pick(kLast)));
    } else if (roll < 862) {
      auto* l = m.mutable_live_location_message();
      l->set_degrees_latitude(51.5);
      l->set_degrees_longitude(-0.12);
      l->set_sequence_number(static_cast<std::uint32_t>(rng.Below(100)));
    } else if (roll < 885) {
      waproto::PollCreationMessage* p;
      switch (rng.Below(3)) {
        case 0:
          p = m.mutable_poll_creation_message();
          break;
        case 1:
          p = m.mutable_poll_creation_message_v2();
          break;
        default:
          p = m.mutable_poll_creation_message_v3();
          break;
      }
      p->set_name(Sentence(rng) + "?");
      for (int k = 0; k < 3; ++k) p->add_options()->set_option_name(rng.Pick(kWords));
      p->set_selectable_options_count(1);
    } else if (roll < 890) {
      auto* r = m.mutable_request_payment_message();  // no rule covers it
      r->set_currency_code_iso4217("EUR");
      r->set_amount_1000(1000 * (1 + rng.Below(50)));
    } else if (roll < 895) {
      m.mutable_message_context_info()->set_message_secret(std::string(32, '\x5a'));  // context info only
    } else if (roll < 900) {
      // Target passes over records with a protocol message, so this one is not picked for a later
      // reaction, edit or revocation.
      auto* p = m.mutable_protocol_message();  // a key share: not for display
      p->set_type(waproto::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    } else {
      m.set_conversation(Sentence(rng));
    }
    // Wrappers, removed by the client library before the message is raised.
    if (m.has_conversation() && rng.Percent(4)) {
      // The inner message is copied into the wrapper, and the wrapper is returned in its place.
      // Text and image come from separate bands, so a message gets at most one wrapper.
      waproto::Message outer;
      *outer.mutable_ephemeral_message()->mutable_message() = m;
      return outer;
    }
    if (m.has_image_message() && rng.Percent(20)) {
      waproto::Message outer;
      *outer.mutable_view_once_message_v2()->mutable_message() = m;
      return outer;
    }
    return m;
  }

  // Appends a record with its key, time and author but no content, which the caller fills in. The
  // returned reference is good only until the chat's message list next reallocates. `sender` is
  // ignored for the user's own messages.
  waproto::WebMessageInfo& Add(const ChatRef& ref, std::uint64_t ts, bool from_me, const std::string& sender) {
    auto& m = ref.c.messages.emplace_back();
    m.mutable_key()->set_remote_jid(ref.c.id);
    m.mutable_key()->set_from_me(from_me);
    m.mutable_key()->set_id(MessageId(from_me));
    m.set_message_timestamp(ts);
    if (!from_me && ref.group) {
      // Most records name the author in the key; some only beside it.
      if (rng.Percent(80)) {
        m.mutable_key()->set_participant(sender);
      } else {
        m.set_participant(sender);
      }
    }
    if (!from_me) {
      // Senders may be given by number or by hidden id, since the map holds both. An unknown or
      // empty sender leaves the push name unset.
      if (auto it = push_names.find(sender); it != push_names.end()) m.set_push_name(it->second);
    }
    return m;
  }

  // One index of an earlier ordinary message of the chat, or -1.
  long Target(const Chat& c) {
    // Gives up after four draws rather than scanning, so -1 can also come back for a chat that
    // does hold a suitable message. System notices and revoked messages have no content and are
    // passed over.
    for (int tries = 0; tries < 4 && !c.messages.empty(); ++tries) {
      std::size_t i = rng.Below(c.messages.size());
      const auto& m = c.messages[i];
      if (m.has_message() && !m.message().has_protocol_message() && !m.message().has_reaction_message()) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  static waproto::MessageKey KeyOf(const waproto::WebMessageInfo& m) {
    // Works on a copy and fills in the author from beside the key when the key lacks it, so
    // references made from it name the author wherever Add put it.
    waproto::MessageKey k = m.key();
    if (k.participant().empty()) k.set_participant(m.participant());
    return k;
  }

  // Who wrote a message of the chat: the user, the member its record
  // names, or else the other person.
  std::string AuthorIn(const Chat& c, const waproto::WebMessageInfo& m) const {
    if (m.key().from_me()) return a.jid;
    std::string author = KeyOf(m).participant();
    return author.empty() ? c.id : author;
  }

  // Appends exactly one record per call, whichever branch is taken. MakeMessages relies on that
  // for its totals and for the space it reserves.
  void AddMessage(const ChatRef& ref, std::uint64_t ts) {
    Chat& c = ref.c;
    bool group = ref.group;
    // In the self chat everything is the user's own; the test short-circuits there and uses no
    // draw.
    bool from_me = c.id == a.jid || rng.Percent(35);
    std::string sender = from_me ? a.jid : SenderIn(ref);
    // One roll picks the kind through cumulative limits. Without a target, the first three
    // branches are skipped and their rolls fall through to the system notice: a roll of 10 in an
    // empty chat gives a notice, not a reaction.
    auto roll = rng.Below(1000);
    long target = Target(c);
    if (roll < 30 && target >= 0) {  // a reaction as its own message
      auto& m = Add(ref, ts, from_me, sender);
      auto* r = m.mutable_message()->mutable_reaction_message();
      *r->mutable_key() = KeyOf(c.messages[target]);
      r->set_text(rng.Percent(90) ? rng.Pick(kEmoji) : "");
      r->set_sender_timestamp_ms(static_cast<std::int64_t>(ts) * 1000);
      return;
    }
    if (roll < 50 && target >= 0) {  // an edit by the author of the target
      // Taken by value because Add appends to the same list, and because the stored target is
      // overwritten further down while the original key and author are still needed.
      const auto orig = c.messages[target];
      bool own = orig.key().from_me();
      waproto::Message edited;
      edited.set_conversation(Sentence(rng) + " (edited)");
      // The author comes from the target, not from the sender drawn above, so people edit only
      // their own messages.
      auto& m = Add(ref, ts, own, AuthorIn(c, orig));
      auto* p = m.mutable_message()->mutable_protocol_message();
      *p->mutable_key() = KeyOf(orig);
      p->set_type(waproto::ProtocolMessage::MESSAGE_EDIT);
      *p->mutable_edited_message() = edited;
      p->set_timestamp_ms(static_cast<std::int64_t>(ts) * 1000);
      if (rng.Percent(50)) {  // half of them travel in the edit wrapper
        // Everything must be set through p before this point, since replacing the message
        // invalidates it. The wrapper is filled from the current content first and only then put
        // in its place.
        waproto::Message outer;
        *outer.mutable_edited_message()->mutable_message() = m.message();
        *m.mutable_message() = outer;
      }
      *c.messages[target].mutable_message() = edited;
      return;
    }
    if (roll < 65 && target >= 0) {  // a revocation by the author of the target
      const auto orig = c.messages[target];
      bool own = orig.key().from_me();
      auto& m = Add(ref, ts, own, AuthorIn(c, orig));
      auto* p = m.mutable_message()->mutable_protocol_message();
      *p->mutable_key() = KeyOf(orig);
      p->set_type(waproto::ProtocolMessage::REVOKE);
      // The target keeps its key and its place but loses its content, as if the revocation had
      // already been applied. With no content left, Target will not choose it again.
      auto& t = c.messages[target];
      t.clear_message();
      t.set_message_stub_type(1);
      return;
    }
    if (roll < 95) {  // a system notice, with or without a participant
      // Add may store the empty sender as participant, so the key's participant is cleared and
      // then set again only for the notices that name a member.
      auto& m = Add(ref, ts, false, "");
      m.mutable_key()->clear_participant();
      m.clear_push_name();
      if (group) {
        static constexpr int kGroupStubs[] = {20, 21, 27, 28, 32};
        m.set_message_stub_type(rng.Pick(kGroupStubs));
        if (rng.Percent(70)) {
          // Two separate draws, so the participant and the stub parameter may name different
          // members or the same one.
          m.mutable_key()->set_participant(SenderIn(ref));
          m.add_message_stub_parameters(SenderIn(ref));
        }
      } else {
        m.set_message_stub_type(2);
      }
      return;
    }
    if (roll < 105 && group) {  // a sender-key share travelling alone
      auto& m = Add(ref, ts, false, sender);
      auto* k = m.mutable_message()->mutable_sender_key_distribution_message();
      k->set_group_id(c.id);
      k->set_axolotl_sender_key_distribution_message(std::string(16, '\x11'));
      return;
    }
    auto& m = Add(ref, ts, from_me, sender);
    *m.mutable_message() = Content(ref);
    if (group && !from_me && rng.Percent(10)) {  // the share beside real content
      auto* k = m.mutable_message()->mutable_sender_key_distribution_message();
      k->set_group_id(c.id);
      k->set_axolotl_sender_key_distribution_message(std::string(16, '\x22'));
    }
    // These reactions sit on the message itself, unlike the ones above that are records of their
    // own. There are 1 to 3, dated 1 to 600 seconds after the message: with ts = 1000 a draw of 0
    // gives 1001000 ms.
    if (rng.Percent(8)) {
      int n = 1 + static_cast<int>(rng.Below(3));
      for (int k = 0; k < n; ++k) {
        auto* r = m.add_reactions();
        bool rme = rng.Percent(30);
        r->mutable_key()->set_remote_jid(c.id);
        r->mutable_key()->set_from_me(rme);
        r->mutable_key()->set_id(MessageId(rme));
        if (!rme && group) r->mutable_key()->set_participant(SenderIn(ref));
        r->set_text(rng.Percent(95) ? rng.Pick(kEmoji) : "");
        r->set_sender_timestamp_ms(static_cast<std::int64_t>(ts) * 1000 +
                                   1000 * static_cast<std::int64_t>(1 + rng.Below(600)));
      }
    }
    if (rng.Percent(2)) m.set_starred(true);
  }

  void MakeMessages(int total) {
    // Without chats there is nothing to share messages among, and the modulo in the loop that
    // hands out the remainder would divide by zero.
    if (a.chats.empty()) return;
    for (const Contact& ct : a.contacts) {
      for (const std::string* id : {&ct.jid, &ct.lid}) {
        // emplace leaves an existing entry alone, which is what makes the first contact win. Empty
        // ids are left out so that contacts lacking one do not share an entry.
        if (!id->empty()) push_names.emplace(*id, ct.push_name);
      }
    }
    // Skewed share: a few chats carry most messages, as on a real phone.
    std::vector<double> w(a.chats.size());
    double sum = 0;
    for (std::size_t i = 0; i < w.size(); ++i) sum += w[i] = 1.0 / static_cast<double>(1 + rng.Below(w.size()));
    std::vector<int> counts(w.size());
    int given = 0;
    // Rounding down leaves a remainder, which the next loop hands out one by one from the first
    // chat. With weights 1, 0.5 and 0.5 and a total of 7, the shares are 3, 1 and 1, and the last
    // two messages make it 4, 2 and 1.
    for (std::size_t i = 0; i < w.size(); ++i) given += counts[i] = static_cast<int>(total * w[i] / sum);
    for (int i = 0; given < total; ++i, ++given) counts[i % counts.size()]++;

    // Times fall in the 60 days that end one minute before `now`, so no message is dated in the
    // future.
    std::int64_t end = base::UnixSeconds(now) - 60;
    std::int64_t start = end - 60LL * 24 * 3600;
    for (std::size_t i = 0; i < a.chats.size(); ++i) {
      std::vector<std::int64_t> times(counts[i]);
      for (auto& t : times) t = start + static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(end - start)));
      // Sorted before any message is made, so list order is time order. Both the back references
      // and the unread count depend on it.
      std::sort(times.begin(), times.end());
      Chat& c = a.chats[i];
      // With one record per AddMessage call, this prevents reallocation while the chat is being
      // filled.
      c.messages.reserve(times.size());
      ChatRef ref{c, IsGroupJid(c.id), a.FindGroup(c.id)};
      for (auto t : times) AddMessage(ref, static_cast<std::uint64_t>(t));
      // Unread: the incoming messages after the last one of the user's own.
      std::uint32_t unread = 0;
      // Walks back from the newest record to the user's last one. Notices, reactions and edits
      // from others count too. The result is stored for about 40% of chats; the rest keep their
      // default.
      for (auto it = c.messages.rbegin(); it != c.messages.rend() && !it->key().from_me(); ++it) ++unread;
      if (!rng.Percent(60)) c.unread_count = unread;
    }
  }
};

}  // namespace

Account Generate(const GeneratorParams& params, base::Instant now) {
  Builder b{Rng(params.seed), now, {}};
  b.MakeOwn();
  // The six extra contacts have no direct chat of their own but can still appear as group members.
  b.MakeContacts(params.chats + 6);
  b.MakeChats(params.chats);
  b.MakeMessages(params.messages);
  // The account is a member of b, not a local variable, so without the explicit move it would be
  // copied.
  return std::move(b.a);
}

}  // namespace ferrylink::sim
