/*
 * Checks the functions that turn WhatsApp data into the program's own values: message contents
 * into classifications, mute ends and sync ranges into times, numeric codes into texts, history
 * reactions into messages and strings into chat ids. Protobuf inputs are mostly written in text
 * format and parsed right before the call. Records are compared whole, so a field set by mistake
 * fails a test just as a wrong one does. The larger sets are parameterized suites whose rows
 * become separately named tests, while the smaller ones are local tables walked by a loop. Small
 * builders make the expected records, and the PrintTo overloads make a mismatch readable.
 */
#include "internal/wa/convert.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <ostream>

#include "internal/protocol/error.h"
#include "tests/whatsapp/proto_text.h"

namespace ferrylink {

// Readable failure messages for the records compared whole below.
namespace wa {
// gtest finds PrintTo by argument-dependent lookup, so this overload and the two after it sit in
// the namespace of the type they print, outside the unnamed one further down. A record without any
// printer would show up as raw bytes. The strings are quoted so that an empty Kind, as in a
// skipped message, stays visible.
void PrintTo(const Classification& c, std::ostream* os) {
  *os << "{Kind=\"" << c.Kind << "\" Text=\"" << c.Text << "\" Skip=" << c.Skip << " IsEdit=" << c.IsEdit
      << " IsRevoke=" << c.IsRevoke << " TargetID=\"" << c.TargetID << "\"}";
}
}  // namespace wa
namespace model {
// The timestamp keeps its fraction because reaction times below carry milliseconds; cut to
// seconds, two unequal messages could print alike.
void PrintTo(const Message& m, std::ostream* os) {
  *os << "{" << m.Network << " " << m.ChatID << " " << m.MessageID << " sender=" << m.SenderID
      << " from_me=" << m.FromMe << " " << base::FormatRFC3339Nano(m.Timestamp) << " " << m.Kind << " \"" << m.Text
      << "\"}";
}
}  // namespace model
namespace whatsapp {
// The device is printed beside the user because parseChat keeps it: 12345 with device 7 and 12345
// with device 0 are different ids.
void PrintTo(const JID& id, std::ostream* os) {
  *os << "JID{" << id.user << ", " << id.device << ", " << id.server << "}";
}
}  // namespace whatsapp

namespace wa {
namespace {

using whatsapp::JID;
using whatsapp::testing::Parse;

// The extremes guard the arithmetic on ends and durations: scaling kInt64Max to a finer unit or
// negating kInt64Min would overflow, which is undefined for signed integers.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Fields left out of the initializer keep their defaults, so a classification that also sets a
// flag or a target does not match. With the text omitted, Text has to come back empty.
Classification Of(std::string kind, std::string text = "") {
  return Classification{.Kind = std::move(kind), .Text = std::move(text)};
}
// The target is the id in the reaction's key, that is, the message reacted to. An empty text is
// the form a withdrawn reaction takes, so it is still a reaction and not a skip.
Classification Reaction(std::string text, std::string target) {
  return Classification{.Kind = "reaction", .Text = std::move(text), .TargetID = std::move(target)};
}
// Kind stays empty here, so a result of "system" with Skip set would fail too.
Classification Skipped() { return Classification{.Skip = true}; }
// A revoke carries neither kind nor text, just the id of the message it takes back.
Classification Revoke(std::string target) { return Classification{.IsRevoke = true, .TargetID = std::move(target)}; }
// Kind and text are those of the new content, as Of() would give them for that content on its own;
// the target is the id of the message being edited.
Classification Edit(std::string kind, std::string text, std::string target) {
  return Classification{
      .Kind = std::move(kind), .Text = std::move(text), .IsEdit = true, .TargetID = std::move(target)};
}

// --- Classify ---------------------------------------------------------------

struct ClassifyCase {
  // Becomes the last part of the test's name through the lambda at the end of the suite, so it has
  // to be unique within the suite and made of letters and digits.
  const char* name;
  // An empty string is not the same as nullptr: it parses to a message that exists but has no
  // fields. Both are expected to be "system".
  const char* content;  // text format; nullptr: the message has no content
  Classification want;
};

// The fixture holds no state; it exists to tie the rows to the test body.
class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, FirstMatchingRuleDecides) {
  const ClassifyCase& c = GetParam();
  // Absent content is passed on as a null pointer, since no protobuf text could express it.
  if (c.content == nullptr) {
    EXPECT_EQ(Classify(nullptr), c.want);
    return;
  }
  waproto::Message content = Parse<waproto::Message>(c.content);
  EXPECT_EQ(Classify(&content), c.want);
}

// The "Beside" rows fix the precedence by setting two fields at once: a revoke wins over text,
// conversation over an image or extended text, a reaction over an image, an image over a video,
// and the first poll version over the third. Reordering the checks in Classify would break these
// rows. Sender keys and context info lead to a skip only when nothing else is there; beside "hi"
// the result is text, and beside an unhandled kind it is "system". A protocol message without a
// type is skipped even though it has a key.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"Absent", nullptr, Of("system")},
        // Protocol messages.
        ClassifyCase{"ProtocolWithoutType", R"(protocol_message { key { id: "M1" } })", Skipped()},
        ClassifyCase{"Revoke", R"(protocol_message { type: REVOKE key { id: "M1" } })", Revoke("M1")},
        ClassifyCase{"RevokeBesideText", R"(conversation: "hi" protocol_message { type: REVOKE key { id: "M1" } })",
                     Revoke("M1")},
        ClassifyCase{"EditOfText",
                     R"(protocol_message { type: MESSAGE_EDIT key { id: "M2" }
                                           edited_message { conversation: "new text" } })",
                     Edit("text", "new text", "M2")},
        ClassifyCase{"EditOfCaption",
                     R"(protocol_message { type: MESSAGE_EDIT key { id: "M3" }
                                           edited_message { image_message { caption: "new caption" } } })",
                     Edit("media", "new caption", "M3")},
        ClassifyCase{"EditWithoutContent", R"(protocol_message { type: MESSAGE_EDIT key { id: "M4" } })",
                     Edit("system", "", "M4")},
        ClassifyCase{"KeyShare", R"(protocol_message { type: APP_STATE_SYNC_KEY_SHARE key { id: "M5" } })", Skipped()},
        ClassifyCase{"EphemeralSetting", R"(protocol_message { type: EPHEMERAL_SETTING })", Skipped()},
        // Texts.
        ClassifyCase{"Conversation", R"(conversation: "hello")", Of("text", "hello")},
        ClassifyCase{"EmptyConversation", R"(conversation: "")", Of("text")},
        ClassifyCase{"ConversationBesideImage", R"(conversation: "hi" image_message { caption: "cap" })",
                     Of("text", "hi")},
        ClassifyCase{"ConversationBesideExtendedText",
                     R"(conversation: "plain" extended_text_message { text: "rich" })", Of("text", "plain")},
        ClassifyCase{"ExtendedText",
                     R"(extended_text_message { text: "see https://example.org" matched_text: "https://example.org"
                                                context_info { stanza_id: "Q1" } })",
                     Of("text", "see https://example.org")},
        // Reactions.
        ClassifyCase{"Reaction",
                     R"(reaction_message { key { id: "M6" } text: "\360\237\221\215" sender_timestamp_ms: 1 })",
                     Reaction("\xf0\x9f\x91\x8d", "M6")},
        ClassifyCase{"WithdrawnReaction", R"(reaction_message { key { id: "M6" } })", Reaction("", "M6")},
        ClassifyCase{"ReactionBesideImage", R"(reaction_message { text: "x" } image_message { caption: "cap" })",
                     Of("reaction", "x")},
        // Media with a caption.
        ClassifyCase{"Image", R"(image_message { caption: "beach" mimetype: "image/jpeg" })", Of("media", "beach")},
        ClassifyCase{"ImageWithoutCaption", R"(image_message { mimetype: "image/jpeg" })", Of("media")},
        ClassifyCase{"ImageBesideVideo", R"(image_message { caption: "a" } video_message { caption: "b" })",
                     Of("media", "a")},
        ClassifyCase{"Video", R"(video_message { caption: "clip" seconds: 3 })", Of("media", "clip")},
        ClassifyCase{"VideoNote", R"(ptv_message { caption: "note" })", Of("media", "note")},
        ClassifyCase{"Document", R"(document_message { caption: "report" file_name: "r.pdf" })", Of("media", "report")},
        // Media without text, whatever text the content carries.
        ClassifyCase{"Audio", R"(audio_message { ptt: true seconds: 4 })", Of("media")},
        ClassifyCase{"Sticker", R"(sticker_message { is_animated: true })", Of("media")},
        ClassifyCase{"Contact", R"(contact_message { display_name: "Ann" vcard: "BEGIN:VCARD" })", Of("media")},
        ClassifyCase{"Contacts", R"(contacts_array_message { display_name: "2 contacts" contacts {} })", Of("media")},
        ClassifyCase{"Location", R"(location_message { name: "Cafe" address: "Main St" })", Of("media")},
        ClassifyCase{"LiveLocation", R"(live_location_message { caption: "on my way" })", Of("media")},
        // Polls.
        ClassifyCase{"PollV1", R"(poll_creation_message { name: "Lunch?" options { option_name: "yes" } })",
                     Of("media", "Lunch?")},
        ClassifyCase{"PollV2", R"(poll_creation_message_v2 { name: "Dinner?" })", Of("media", "Dinner?")},
        ClassifyCase{"PollV3", R"(poll_creation_message_v3 { name: "Tea?" })", Of("media", "Tea?")},
        ClassifyCase{"PollV1BesideV3",
                     R"(poll_creation_message_v3 { name: "v3" } poll_creation_message { name: "v1" })",
                     Of("media", "v1")},
        ClassifyCase{"PollWithoutName", R"(poll_creation_message { options { option_name: "a" } })", Of("media")},
        // Sender keys and context info.
        ClassifyCase{
            "LoneSenderKey",
            R"(sender_key_distribution_message { group_id: "1203@g.us" axolotl_sender_key_distribution_message: "k" })",
            Skipped()},
        ClassifyCase{"SenderKeyBesideText",
                     R"(conversation: "hi" sender_key_distribution_message { group_id: "1203@g.us" })",
                     Of("text", "hi")},
        ClassifyCase{"ContextInfoOnly", R"(message_context_info { message_secret: "s" device_list_metadata: "d" })",
                     Skipped()},
        ClassifyCase{"EmptyContextInfoOnly", R"(message_context_info {})", Skipped()},
        ClassifyCase{"ContextInfoBesideText", R"(conversation: "hi" message_context_info { message_secret: "s" })",
                     Of("text", "hi")},
        ClassifyCase{"ContextInfoBesideUnknownKind",
                     R"(request_payment_message { currency_code_iso4217: "EUR" amount_1000: 5000 }
                        message_context_info { message_secret: "s" })",
                     Of("system")},
        // Anything else.
        ClassifyCase{"UnknownKind", R"(request_payment_message { currency_code_iso4217: "EUR" })", Of("system")},
        ClassifyCase{"EmptyContent", "", Of("system")},
        ClassifyCase{"WrapperLeftInPlace", R"(device_sent_message { message { conversation: "hi" } })", Of("system")}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

// A content field this build does not know reaches us as an unknown field; it
// is content all the same, so it is "system", not context info alone.
TEST(ClassifyUnknownFieldTest, IsContent) {
  // The field is added through reflection because text format cannot name a field the schema
  // lacks. The number has to stay unused in the schema, or this would no longer show how unknown
  // fields are treated.
  waproto::Message alone;
  alone.GetReflection()->MutableUnknownFields(&alone)->AddLengthDelimited(99, "future");
  EXPECT_EQ(Classify(&alone), Of("system"));
  EXPECT_FALSE(onlyContextInfo(alone));

  // Dropping the known context info leaves the unknown field behind, so the message must not be
  // skipped. This one is a varint and the one above length-delimited, which covers two wire types.
  waproto::Message withContextInfo = Parse<waproto::Message>(R"(message_context_info { message_secret: "s" })");
  withContextInfo.GetReflection()->MutableUnknownFields(&withContextInfo)->AddVarint(99, 1);
  EXPECT_EQ(Classify(&withContextInfo), Of("system"));
  EXPECT_FALSE(onlyContextInfo(withContextInfo));
}

// The empty message also counts as "only context info", yet Classify calls it "system" and not a
// skip. A true result here is therefore not enough to skip a message; context info has to be
// present as well.
TEST(OnlyContextInfoTest, ComparesTheRestWithEmptyContent) {
  struct Case {
    const char* content;
    // Presence decides, not value: an empty conversation or an empty image_message that is set
    // already makes this false.
    bool want;
  } cases[] = {
      {"", true},
      {R"(message_context_info { message_secret: "s" })", true},
      {R"(message_context_info {})", true},
      {R"(message_context_info { message_secret: "s" } conversation: "")", false},
      {R"(conversation: "hi")", false},
      {R"(image_message {})", false},  // present, even though empty
      {R"(message_context_info {} sender_key_distribution_message {})", false},
  };
  for (const Case& c : cases) {
    waproto::Message content = Parse<waproto::Message>(c.content);
    EXPECT_EQ(onlyContextInfo(content), c.want) << c.content;
  }
}

// --- Mute ends ---------------------------------------------------------------

TEST(MuteUntilTest, Table) {
  // The flag is looked at first: unmuted gives 0 whatever the end says. For a muted chat an end of
  // zero or below means no end and gives -1. Positive ends come back in seconds.
  struct Case {
    bool muted;
    std::int64_t end;
    // An end above 100'000'000'000 is read as milliseconds and divided by 1000 with the remainder
    // dropped: 1'700'000'000'999 gives 1'700'000'000. The limit itself still counts as seconds, so
    // one more makes the result fall from 100'000'000'000 to 100'000'000.
    std::int64_t want;
  } cases[] = {
      {false, 0, 0},
      {false, 1'700'000'000, 0},
      {false, -1, 0},
      {true, 0, -1},
      {true, -5, -1},
      {true, kInt64Min, -1},
      {true, 1, 1},
      {true, 1'700'000'000, 1'700'000'000},
      {true, 100'000'000'000, 100'000'000'000},  // not above the limit: seconds
      {true, 100'000'000'001, 100'000'000},
      {true, 1'700'000'000'000, 1'700'000'000},
      {true, 1'700'000'000'999, 1'700'000'000},
      {true, kInt64Max, kInt64Max / 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MuteUntil(c.muted, c.end), c.want) << "muted=" << c.muted << " end=" << c.end;
  }
}

// History has no separate muted flag, so an end of 0 means not muted and gives 0, where
// MuteUntil(true, 0) gives -1. The end is unsigned: from 2^63 on it does not fit a signed 64-bit
// integer and has to read as -1, muted without end. Below that the same limit between seconds and
// milliseconds applies.
TEST(HistoryMuteUntilTest, Table) {
  struct Case {
    std::uint64_t end;
    std::int64_t want;
  } cases[] = {
      {0, 0},
      {1'700'000'000, 1'700'000'000},
      {100'000'000'000, 100'000'000'000},
      {1'700'000'000'123, 1'700'000'000},
      {static_cast<std::uint64_t>(kInt64Max), kInt64Max / 1000},
      {std::uint64_t{1} << 63, -1},
      {std::numeric_limits<std::uint64_t>::max(), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HistoryMuteUntil(c.end), c.want) << "end=" << c.end;
}

// --- ActionCutoff --------------------------------------------------------------

base::Instant At(std::int64_t seconds, std::int64_t millis = 0) {
  // Both parts are added as durations, so At(1'700'000'000, 999) is the last millisecond of that
  // second, the form the range cutoffs below take.
  return base::Instant(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

struct CutoffCase {
  const char* name;
  const char* range;  // text format; nullptr: no range
  // Two forms mean that there is no event time: nullopt and the zero instant. Both lead to the
  // fallback.
  std::optional<base::Instant> eventTime;
  base::Instant want;
};

// The odd nanoseconds show that an event time or fallback is handed back unchanged. A cutoff taken
// from a range ends in .999 instead, so the source of a result can be told from its fraction.
const base::Instant kEventTime = At(1'710'000'000) + std::chrono::nanoseconds(123'456'789);
const base::Instant kFallback = At(1'720'000'000) + std::chrono::nanoseconds(987'654'321);

class ActionCutoffTest : public ::testing::TestWithParam<CutoffCase> {};

// The fallback is passed in as a fixed instant, so the results do not depend on the clock at the
// time of the run.
TEST_P(ActionCutoffTest, Cutoff) {
  const CutoffCase& c = GetParam();
  if (c.range == nullptr) {
    EXPECT_EQ(ActionCutoff(nullptr, c.eventTime, kFallback), c.want);
    return;
  }
  waproto::MessageRange range = Parse<waproto::MessageRange>(c.range);
  EXPECT_EQ(ActionCutoff(&range, c.eventTime, kFallback), c.want);
}

// The sources are tried in order: the later of the range's two timestamps, then the event time,
// then the fallback. Timestamps of zero or below do not count, so a range holding just those acts
// like no range. A usable one is cut to whole seconds and extended to .999, so that messages later
// in the same second are covered: 1700000000123 milliseconds gives 1'700'000'000.999. At
// 20'000'000'000 seconds the time is beyond what an instant can hold, and the cutoff becomes
// Instant::max() instead of wrapping around.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, ActionCutoffTest,
    ::testing::Values(
        CutoffCase{"LastMessageSecond", "last_message_timestamp: 1700000000", kEventTime, At(1'700'000'000, 999)},
        CutoffCase{"LastSystemMessageLater",
                   "last_message_timestamp: 1700000000 last_system_message_timestamp: 1700000100", kEventTime,
                   At(1'700'000'100, 999)},
        CutoffCase{"LastMessageLater", "last_message_timestamp: 1700000200 last_system_message_timestamp: 1700000100",
                   std::nullopt, At(1'700'000'200, 999)},
        CutoffCase{"Milliseconds", "last_message_timestamp: 1700000000123", kEventTime, At(1'700'000'000, 999)},
        CutoffCase{"MillisecondsOfSystemMessage",
                   "last_message_timestamp: -4 last_system_message_timestamp: 1700000000999", kEventTime,
                   At(1'700'000'000, 999)},
        CutoffCase{"JustAboveMillisecondLimit", "last_message_timestamp: 100000000001", kEventTime,
                   At(100'000'000, 999)},
        CutoffCase{"BeyondInstants", "last_message_timestamp: 20000000000", kEventTime, base::Instant::max()},
        CutoffCase{"NoRangeTakesEventTime", nullptr, kEventTime, kEventTime},
        CutoffCase{"EmptyRangeTakesEventTime", "", kEventTime, kEventTime},
        CutoffCase{"NegativeRangeTakesEventTime",
                   "last_message_timestamp: -5 last_system_message_timestamp: -1700000000000", kEventTime, kEventTime},
        CutoffCase{"NoRangeNoEventTime", nullptr, std::nullopt, kFallback},
        CutoffCase{"ZeroEventTime", nullptr, base::Instant{}, kFallback},
        CutoffCase{"EmptyRangeZeroEventTime", "", base::Instant{}, kFallback}),
    [](const ::testing::TestParamInfo<CutoffCase>& info) { return std::string(info.param.name); });

// --- Texts ---------------------------------------------------------------------

TEST(SyncTypeNameTest, Table) {
  // Values outside 0 to 6, negative ones included, come back as decimal digits, so a type added
  // later still gets a distinct, non-empty name.
  struct Case {
    int value;
    const char* want;
  } cases[] = {
      {0, "initial_bootstrap"}, {1, "initial_status_v3"}, {2, "full"}, {3, "recent"}, {4, "push_name"},
      {5, "non_blocking_data"}, {6, "on_demand"},         {7, "7"},    {42, "42"},    {-1, "-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SyncTypeName(c.value), c.want);
  // The names follow the schema's values.
  EXPECT_EQ(SyncTypeName(waproto::HistorySync::ON_DEMAND), "on_demand");
}

TEST(LoggedOutReasonTest, Table) {
  // The code stays in front even when it is not known, so an "unknown error" can still be told
  // apart by its number, as with 404 and -1.
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {401, "401: logged out from another device"},
      {402, "402: account temporarily banned"},
      {403, "403: primary device was logged out"},
      {405, "405: client is out of date"},
      {406, "406: logged out for unknown reason"},
      {409, "409: client user agent was rejected"},
      {413, "413: messenger crypto auth token has expired"},
      {414, "414: messenger crypto auth token is invalid"},
      {404, "404: unknown error"},
      {0, "0: unknown error"},
      {-1, "-1: unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedOutReason(c.code), c.want);
}

TEST(BanTextTest, Table) {
  using std::chrono::seconds;
  struct Case {
    int code;
    // Zero leaves out the sentence about expiry; a negative time does not, and prints with a minus
    // sign: -90 gives -1m30s. The two extremes must print exactly, although in nanoseconds they
    // would not fit 64 bits, so the text has to be worked out from the seconds. Hours are the
    // largest unit and do not roll over into days.
    seconds expire;
    const char* want;
  } cases[] = {
      {101, seconds(0),
       "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
       "address books"},
      {102, seconds(86'399),
       "You've been temporarily banned: 102: too many people blocked you. The ban expires in 23h59m59s"},
      {103, seconds(300),
       "You've been temporarily banned: 103: you created too many groups with people who don't have you in their "
       "address books. The ban expires in 5m0s"},
      {104, seconds(42),
       "You've been temporarily banned: 104: you sent the same message to too many people. The ban expires in 42s"},
      {106, seconds(3'600),
       "You've been temporarily banned: 106: you sent too many messages to a broadcast list. The ban expires in "
       "1h0m0s"},
      {105, seconds(0),
       "You've been temporarily banned: 105: you may have violated the terms of service (unknown error)"},
      {0, seconds(1),
       "You've been temporarily banned: 0: you may have violated the terms of service (unknown error). The ban "
       "expires in 1s"},
      {102, seconds(-90),
       "You've been temporarily banned: 102: too many people blocked you. The ban expires in -1m30s"},
      {102, seconds(kInt64Max),
       "You've been temporarily banned: 102: too many people blocked you. The ban expires in "
       "2562047788015215h30m7s"},
      {102, seconds(kInt64Min),
       "You've been temporarily banned: 102: too many people blocked you. The ban expires in "
       "-2562047788015215h30m8s"},
  };
  for (const Case& c : cases) EXPECT_EQ(BanText(c.code, c.expire), c.want);
}

// Within the range of nanoseconds the remaining time reads as every other
// duration the program prints.
TEST(BanTextTest, DurationAsFormatDuration) {
  const std::string prefix = "You've been temporarily banned: 102: too many people blocked you. The ban expires in ";
  // The values sit on both sides of the minute and hour boundaries and include two negative ones.
  // 90'061 is 25h1m1s. 9'000'000'000 seconds is 9.0e18 nanoseconds, just under the signed 64-bit
  // limit of about 9.2e18, so FormatDuration can still be used as the reference.
  for (std::int64_t s : std::initializer_list<std::int64_t>{1, 59, 60, 61, 3'599, 3'600, 3'661, 86'400, 90'061,
                                                            9'000'000'000, -5, -3'601}) {
    std::chrono::seconds expire(s);
    EXPECT_EQ(BanText(102, expire), prefix + base::FormatDuration(expire)) << s;
  }
}

// --- HistoryReactions ------------------------------------------------------------

TEST(HistoryReactionsTest, KeepsUsableReactionsInOrder) {
  // The reactions should take over the parent's network and chat, but not its id, sender, time or
  // text. These have values of their own here, so that one copied by mistake would show up.
  const model::Message parent{.Network = "whatsapp",
                              .ChatID = "111@s.whatsapp.net",
                              .MessageID = "P1",
                              .SenderID = "999@s.whatsapp.net",
                              .FromMe = false,
                              .Timestamp = At(1'600'000'000),
                              .Kind = "text",
                              .Text = "parent"};
  // R1, R2, R3 and R9 are usable. The others each lack one thing: R4 has no text, R5 and R6 have
  // no positive timestamp, and the next two have an empty id or no key at all. R9 comes last to
  // show that dropped entries do not end the walk.
  const waproto::WebMessageInfo info = Parse<waproto::WebMessageInfo>(R"(
      reactions { key { from_me: true id: "R1" participant: "888@s.whatsapp.net" }
                  text: "\360\237\221\215" sender_timestamp_ms: 1700000000123 }
      reactions { key { id: "R2" participant: "222:7@lid" } text: "A" sender_timestamp_ms: 1700000001000 }
      reactions { key { id: "R3" } text: "B" sender_timestamp_ms: 1 }
      reactions { key { id: "R4" participant: "444@s.whatsapp.net" } text: "" sender_timestamp_ms: 5 }
      reactions { key { id: "R5" participant: "444@s.whatsapp.net" } text: "C" sender_timestamp_ms: 0 }
      reactions { key { id: "R6" participant: "444@s.whatsapp.net" } text: "C" sender_timestamp_ms: -1 }
      reactions { key { id: "" participant: "444@s.whatsapp.net" } text: "C" sender_timestamp_ms: 5 }
      reactions { text: "C" sender_timestamp_ms: 5 }
      reactions { key { from_me: false id: "R9" participant: "333@s.whatsapp.net" } text: "D" sender_timestamp_ms: 7 }
  )");
  // Records the ids handed to the callback, in order, so the test can also check when it is not
  // called.
  std::vector<std::string> asked;
  auto canonicalize = [&asked](std::string_view id) {
    // The view is copied into a string because the list is read after the call, when what the view
    // points at may be gone.
    asked.emplace_back(id);
    return id == "222:7@lid" ? std::string("222@s.whatsapp.net") : std::string(id);
  };

  std::vector<model::Message> got = HistoryReactions(parent, info.reactions(), "555@s.whatsapp.net", canonicalize);

  // The message id is the reaction's own key id, such as "R1", and not the parent's "P1".
  auto reaction = [](std::string id, std::string sender, bool fromMe, base::Instant at, std::string text) {
    return model::Message{.Network = "whatsapp",
                          .ChatID = "111@s.whatsapp.net",
                          .MessageID = std::move(id),
                          .SenderID = std::move(sender),
                          .FromMe = fromMe,
                          .Timestamp = at,
                          .Kind = "reaction",
                          .Text = std::move(text)};
  };
  // The sender comes from one of three places: R1 is from_me and gets the account's own id
  // although its key names a participant, R2 gets its participant as rewritten by the callback,
  // and R3 has no participant and gets the chat id. The timestamps are milliseconds and keep their
  // fraction: 1700000000123 becomes second 1'700'000'000 plus 123 ms.
  const std::vector<model::Message> want = {
      reaction("R1", "555@s.whatsapp.net", true, At(1'700'000'000, 123), "\xf0\x9f\x91\x8d"),
      reaction("R2", "222@s.whatsapp.net", false, At(1'700'000'001), "A"),
      reaction("R3", "111@s.whatsapp.net", false, At(0, 1), "B"),
      reaction("R9", "333@s.whatsapp.net", false, At(0, 7), "D"),
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(asked, (std::vector<std::string>{"222:7@lid", "333@s.whatsapp.net"}));
}

// With nothing to convert the result is an empty vector and the callback must stay unused, which
// the counter shows.
TEST(HistoryReactionsTest, NoReactions) {
  const model::Message parent{.ChatID = "1203@g.us"};
  google::protobuf::RepeatedPtrField<waproto::Reaction> none;
  int calls = 0;
  auto canonicalize = [&calls](std::string_view id) {
    ++calls;
    return std::string(id);
  };
  EXPECT_EQ(HistoryReactions(parent, none, "555@s.whatsapp.net", canonicalize), std::vector<model::Message>{});
  EXPECT_EQ(calls, 0);
}

// --- Chat ids --------------------------------------------------------------------

TEST(SupportedChatTest, Table) {
  // A chat needs a non-empty user and one of three servers: s.whatsapp.net, g.us or lid. The
  // device plays no part, as the row with device 3 shows, and the server is compared with case, so
  // S.WHATSAPP.NET is refused.
  struct Case {
    JID id;
    bool want;
  } cases[] = {
      {{"12345", 0, "s.whatsapp.net"}, true},
      {{"12345", 3, "s.whatsapp.net"}, true},
      {{"120363001", 0, "g.us"}, true},
      {{"98765", 0, "lid"}, true},
      {{"", 0, "s.whatsapp.net"}, false},
      {{"", 0, "g.us"}, false},
      {{"", 0, "lid"}, false},
      {{"status", 0, "broadcast"}, false},
      {{"12345", 0, "broadcast"}, false},
      {{"12345", 0, "newsletter"}, false},
      {{"12345", 0, "S.WHATSAPP.NET"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SupportedChat(c.id), c.want) << c.id.user << "@" << c.id.server;
}

TEST(ParseChatTest, AcceptsSupportedIdsAsParsed) {
  struct Case {
    const char* text;
    JID want;
  } cases[] = {
      {"12345@s.whatsapp.net", {"12345", 0, "s.whatsapp.net"}},
      {"12345:7@s.whatsapp.net", {"12345", 7, "s.whatsapp.net"}},
      {"120363001@g.us", {"120363001", 0, "g.us"}},
      {"98765@lid", {"98765", 0, "lid"}},
      {"98765:2@lid", {"98765", 2, "lid"}},
  };
  for (const Case& c : cases) {
    base::Result<JID> got = parseChat(c.text);
    // ASSERT and not EXPECT, because the next line dereferences the result, which must hold a
    // value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseChatTest, RefusesOthersAsBadRequest) {
  // Malformed strings and well-formed ids of unsupported chats get the same error, so a client
  // sees one code and one text for both.
  const protocol::Error want{"bad_request", "invalid chat_id"};
  // The list covers a missing server, an empty user with and without a device, two @ signs, a
  // device that is not a number, and servers that SupportedChat refuses.
  for (const char* text :
       {"", "12345", "@s.whatsapp.net", ":3@s.whatsapp.net", "@g.us", "@lid", "12345@", "1@2@g.us",
        "12345:x@s.whatsapp.net", "12345@newsletter", "status@broadcast", "12345@broadcast", "12345@example.com"}) {
    base::Result<JID> got = parseChat(text);
    ASSERT_FALSE(got.has_value()) << text;
    // Checks the structured error that AsError gets back from the general one; the line after it
    // checks the flat text, which joins code and message with a colon.
    EXPECT_EQ(protocol::AsError(got.error()), want) << text;
    EXPECT_EQ(got.error().message(), "bad_request: invalid chat_id") << text;
  }
}

}  // namespace
}  // namespace wa
}  // namespace ferrylink
