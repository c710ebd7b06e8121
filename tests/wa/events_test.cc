// Live events with fake library clients: each event raised on the test's
// thread and the whole of what the receiver got for it.
#include <gtest/gtest.h>

#include "tests/wa/fixture.h"
#include "tests/whatsapp/proto_text.h"

namespace ferrylink::wa::testing {
namespace {

namespace events = whatsapp::events;
using Lines = std::vector<std::string>;
using whatsapp::testing::Parse;

// The ids come in two spaces: a phone number at s.whatsapp.net and a hidden-user id at lid. kChloe
// and kChloeLid become one person only through the mapping stored in SetUp; kDan and kDanLid get
// no mapping, so the adapter has to treat them as unrelated. kSelf is the fixture's kOwn without
// its device part ":3", the form in which reports name the sender of an own message.
constexpr char kAna[] = "15550100001@s.whatsapp.net";
constexpr char kBen[] = "15550100002@s.whatsapp.net";
constexpr char kChloe[] = "15550100003@s.whatsapp.net";
constexpr char kChloeLid[] = "200000000000003@lid";
constexpr char kDan[] = "15550100004@s.whatsapp.net";
constexpr char kDanLid[] = "200000000000004@lid";
constexpr char kGroup[] = "120363000000000001@g.us";
constexpr char kSelf[] = "15550100000@s.whatsapp.net";

base::Instant T(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A message event at 09:00 in `chat` from `sender`; `content` in text
// format, nullptr for none.
events::Message Msg(const char* chat, const char* sender, const char* content, bool fromMe = false,
                    const char* pushName = "", const char* id = "M1") {
  events::Message m;
  m.info.chat = J(chat);
  m.info.sender = J(sender);
  m.info.is_from_me = fromMe;
  m.info.is_group = m.info.chat.server == whatsapp::kGroupServer;
  m.info.id = id;
  // With a quarter second in the time, a report rounded to whole seconds would not match kAt,
  // which spells the same instant and has to change together with this line.
  m.info.timestamp = T("2024-05-01T09:00:00.25Z");
  m.info.push_name = pushName;
  // Without content the field stays unset, which is not the same input as a parsed message of an
  // unknown kind; both have a case below, and both must end as a system message with empty text.
  if (content != nullptr) m.content = Parse<waproto::Message>(content);
  return m;
}

// Wraps the parsed action in an optional, as the event structs take it. The type has to be named
// at the call because nothing in the arguments gives it. An empty text still yields an action that
// is present but has no field set, which is a different input from std::nullopt; the clear and
// delete cases use one each.
template <class Action>
std::optional<Action> A(const char* text) {
  return Parse<Action>(text);
}

// One event and the full list of lines it must cause; an empty list claims that nothing reaches
// the receiver. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique within its instantiation. Cases are built before the fixture
// exists and therefore spell out the names the fixture will store.
struct EventCase {
  const char* name;
  whatsapp::Event event;
  Lines reports;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// A paired device that knows Ana's saved name, Ben's push name, Chloe's
// hidden-user id (and nothing under her phone number) and Dan's hidden-user
// id without a phone number.
class EventsTest : public FakeAdapterTest, public ::testing::WithParamInterface<EventCase> {
 protected:
  void SetUp() override {
    FakeAdapterTest::SetUp();
    // Pairing comes before the stores are filled, and it also takes the "paired" report off the
    // recorder, which would otherwise turn up as the first line of the next ReportsOf.
    ASSERT_NO_FATAL_FAILURE(Pair());
    base::Context ctx = base::Background();
    whatsapp::Device& dev = fake().Store();
    ASSERT_FALSE(dev.Contacts().PutContactName(ctx, J(kAna), "Ana", "Ana Costa"));
    // Chloe's push name is filed under her hidden-user id, so a chat under her phone number finds
    // it only by way of the mapping below. Dan's has no such bridge: a chat under kDan cannot
    // reach "Dan" and falls back to the name sent with the message.
    std::vector<whatsapp::PushNameEntry> push{{J(kBen), "Ben"}, {J(kChloeLid), "Chloe"}, {J(kDanLid), "Dan"}};
    ASSERT_FALSE(dev.Contacts().PutPushNames(ctx, push));
    whatsapp::LIDMapping chloe{J(kChloeLid), J(kChloe)};
    ASSERT_FALSE(dev.LIDs().PutLIDMappings(ctx, {&chloe, 1}));
  }
};

// ReportsOf raises a Connected marker after the event and collects what came before it, so a
// dropped event shows as an empty list as soon as the marker arrives. The whole list is compared,
// and a report too many fails as surely as a missing one.
TEST_P(EventsTest, ReportsExactlyThis) { EXPECT_EQ(ReportsOf(GetParam().event), GetParam().reports); }

const char kAt[] = "2024-05-01T09:00:00.25Z";

// Names of one-to-one chats follow a precedence: a stored name beats the one sent along ("Ana
// Costa" over "Ani", "Chloe" over "Clo"), and the sent one serves only when nothing is stored
// ("Danny"). Own messages and group messages carry no name. Ids lose their device part and, where
// a mapping exists, become phone numbers: 200000000000003:1@lid is reported as kChloe, but
// 200000000000004:2@lid stays hidden as kDanLid. A revoke or edit yields one line about its
// target, such as A1, and none for M1, the message that carried it.
INSTANTIATE_TEST_SUITE_P(
    Messages, EventsTest,
    ::testing::Values(
        EventCase{
            "text_from_a_saved_contact",
            Msg(kAna, kAna, R"(conversation: "hi")", false, "Ani"),
            {fmt::format("message {} M1 from {} {} text \"hi\" | chat {} name=\"Ana Costa\"", kAna, kAna, kAt, kAna)}},
        EventCase{
            "push_name_when_nothing_is_saved",
            Msg(kDan, kDan, R"(extended_text_message { text: "yo" })", false, "Danny"),
            {fmt::format("message {} M1 from {} {} text \"yo\" | chat {} name=\"Danny\"", kDan, kDan, kAt, kDan)}},
        EventCase{"a_name_under_the_hidden_user_id",
                  Msg(kChloe, kChloe, R"(conversation: "hey")", false, "Clo"),
                  {fmt::format("message {} M1 from {} {} text \"hey\" | chat {} name=\"Chloe\"", kChloe, kChloe, kAt,
                               kChloe)}},
        EventCase{"own_message_has_no_name",
                  Msg(kAna, "15550100000:5@s.whatsapp.net", R"(conversation: "on my way")", true),
                  {fmt::format("message {} M1 from {} me {} text \"on my way\" | chat {}", kAna, kSelf, kAt, kAna)}},
        EventCase{
            "group_has_no_name",
            Msg(kGroup, "15550100002:7@s.whatsapp.net", R"(image_message { caption: "summit" })", false, "Ben"),
            {fmt::format("message {} M1 from {} {} media \"summit\" | chat {} group", kGroup, kBen, kAt, kGroup)}},
        EventCase{"hidden_user_chat_under_its_phone_number",
                  Msg(kChloeLid, kChloeLid, R"(conversation: "lid")"),
                  {fmt::format("message {} M1 from {} {} text \"lid\" | chat {} name=\"Chloe\"", kChloe, kChloe, kAt,
                               kChloe)}},
        EventCase{"hidden_user_chat_without_a_phone_number",
                  Msg("200000000000004:2@lid", kDanLid, R"(conversation: "lid")"),
                  {fmt::format("message {} M1 from {} {} text \"lid\" | chat {} name=\"Dan\"", kDanLid, kDanLid, kAt,
                               kDanLid)}},
        EventCase{"hidden_user_sender_in_a_group",
                  Msg(kGroup, "200000000000003:1@lid", R"(conversation: "x")"),
                  {fmt::format("message {} M1 from {} {} text \"x\" | chat {} group", kGroup, kChloe, kAt, kGroup)}},
        EventCase{"reaction",
                  Msg(kAna, kAna, R"(reaction_message { key { id: "A2" from_me: true } text: "👍" })"),
                  {fmt::format("message {} M1 from {} {} reaction \"👍\" target=A2 | chat {} name=\"Ana Costa\"", kAna,
                               kAna, kAt, kAna)}},
        EventCase{"withdrawn_reaction",
                  Msg(kAna, kAna, R"(reaction_message { key { id: "A2" } })"),
                  {fmt::format("message {} M1 from {} {} reaction \"\" target=A2 | chat {} name=\"Ana Costa\"", kAna,
                               kAna, kAt, kAna)}},
        EventCase{"no_content_is_a_system_message",
                  Msg(kGroup, kBen, nullptr),
                  {fmt::format("message {} M1 from {} {} system \"\" | chat {} group", kGroup, kBen, kAt, kGroup)}},
        EventCase{
            "unknown_content_is_a_system_message",
            Msg(kAna, kAna, R"(request_payment_message { currency_code_iso4217: "EUR" })"),
            {fmt::format("message {} M1 from {} {} system \"\" | chat {} name=\"Ana Costa\"", kAna, kAna, kAt, kAna)}},
        EventCase{"revoke_deletes_the_target_only",
                  Msg(kAna, kAna, R"(protocol_message { key { id: "A1" } type: REVOKE })"),
                  {fmt::format("deleted {} A1", kAna)}},
        EventCase{"revoke_in_a_hidden_user_chat",
                  Msg(kChloeLid, kChloeLid, R"(protocol_message { key { id: "L1" } type: REVOKE })"),
                  {fmt::format("deleted {} L1", kChloe)}},
        EventCase{
            "edit_gives_the_new_text",
            Msg(kAna, kAna,
                R"(protocol_message { key { id: "A1" } type: MESSAGE_EDIT edited_message { conversation: "hi!" } })"),
            {fmt::format("edited {} A1 \"hi!\"", kAna)}},
        EventCase{"edit_of_a_caption",
                  Msg(kGroup, kBen,
                      R"(protocol_message { key { id: "G1" } type: MESSAGE_EDIT
                         edited_message { image_message { caption: "summit!" } } })"),
                  {fmt::format("edited {} G1 \"summit!\"", kGroup)}},
        EventCase{
            "key_share_is_dropped", Msg(kAna, kAna, R"(protocol_message { type: APP_STATE_SYNC_KEY_SHARE })"), {}},
        EventCase{"protocol_message_without_type_is_dropped",
                  Msg(kAna, kAna, R"(protocol_message { key { id: "A1" } })"),
                  {}},
        EventCase{"lone_sender_key_is_dropped",
                  Msg(kGroup, kBen, R"(sender_key_distribution_message { group_id: "g" })"),
                  {}},
        EventCase{"context_info_only_is_dropped",
                  Msg(kAna, kAna, R"(message_context_info { device_list_metadata_version: 2 })"),
                  {}},
        EventCase{"status_broadcast_is_dropped", Msg("status@broadcast", kAna, R"(conversation: "story")"), {}},
        EventCase{"newsletter_is_dropped", Msg("120363000000000009@newsletter", kAna, R"(conversation: "news")"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing action reads as false for archive and mute, but for mark-as-read it yields no report.
// Mute ends arrive in seconds or milliseconds and are reported in seconds, so 1700000000000
// becomes 1700000000; muted without an end is -1, and unmuted is 0 even when an end is present. A
// range's time is extended to the last millisecond of its second and wins over the event time:
// 1700000000 gives 22:13:20.999. With both times in the range, the later one, the system
// message's, sets the cut-off. An event time is used as it is.
INSTANTIATE_TEST_SUITE_P(
    ChatActions, EventsTest,
    ::testing::Values(
        EventCase{"archive",
                  events::Archive{J(kAna), {}, A<waproto::ArchiveChatAction>("archived: true")},
                  {fmt::format("chat {} archived=true", kAna)}},
        EventCase{"unarchive_group",
                  events::Archive{J(kGroup), {}, A<waproto::ArchiveChatAction>("archived: false")},
                  {fmt::format("chat {} group archived=false", kGroup)}},
        EventCase{"archive_without_action",
                  events::Archive{J(kAna), {}, std::nullopt},
                  {fmt::format("chat {} archived=false", kAna)}},
        EventCase{"archive_hidden_user_chat",
                  events::Archive{J("200000000000003:4@lid"), {}, A<waproto::ArchiveChatAction>("archived: true")},
                  {fmt::format("chat {} archived=true", kChloe)}},
        EventCase{"archive_status_broadcast",
                  events::Archive{J("status@broadcast"), {}, A<waproto::ArchiveChatAction>("archived: true")},
                  {}},
        EventCase{"mute_until_seconds",
                  events::Mute{J(kAna), {}, A<waproto::MuteAction>("muted: true mute_end_timestamp: 1714640000")},
                  {fmt::format("chat {} muted_until=1714640000", kAna)}},
        EventCase{"mute_until_milliseconds",
                  events::Mute{J(kAna), {}, A<waproto::MuteAction>("muted: true mute_end_timestamp: 1700000000000")},
                  {fmt::format("chat {} muted_until=1700000000", kAna)}},
        EventCase{"mute_for_good",
                  events::Mute{J(kGroup), {}, A<waproto::MuteAction>("muted: true")},
                  {fmt::format("chat {} group muted_until=-1", kGroup)}},
        EventCase{"unmute",
                  events::Mute{J(kAna), {}, A<waproto::MuteAction>("muted: false mute_end_timestamp: 1714640000")},
                  {fmt::format("chat {} muted_until=0", kAna)}},
        EventCase{"mute_without_action",
                  events::Mute{J(kAna), {}, std::nullopt},
                  {fmt::format("chat {} muted_until=0", kAna)}},
        EventCase{"mark_read",
                  events::MarkChatAsRead{J(kAna), {}, A<waproto::MarkChatAsReadAction>("read: true")},
                  {fmt::format("chat {} unread=0", kAna)}},
        EventCase{"mark_unread",
                  events::MarkChatAsRead{J(kAna), {}, A<waproto::MarkChatAsReadAction>("read: false")},
                  {fmt::format("marked unread {}", kAna)}},
        EventCase{"mark_read_without_action", events::MarkChatAsRead{J(kAna), {}, std::nullopt}, {}},
        EventCase{
            "clear_up_to_the_range",
            events::ClearChat{J(kAna), T("2024-05-02T08:00:00Z"),
                              A<waproto::ClearChatAction>("message_range { last_message_timestamp: 1700000000 }")},
            {fmt::format("cleared {} up to 2023-11-14T22:13:20.999Z", kAna)}},
        EventCase{"clear_up_to_a_range_in_milliseconds",
                  events::ClearChat{J(kAna),
                                    {},
                                    A<waproto::ClearChatAction>("message_range { last_message_timestamp: 1700000000 "
                                                                "last_system_message_timestamp: 1700000001000 }")},
                  {fmt::format("cleared {} up to 2023-11-14T22:13:21.999Z", kAna)}},
        EventCase{"clear_without_range_uses_the_event_time",
                  events::ClearChat{J(kGroup), T("2024-05-02T08:00:00.5Z"), A<waproto::ClearChatAction>("")},
                  {fmt::format("cleared {} up to 2024-05-02T08:00:00.5Z", kGroup)}},
        EventCase{
            "delete_up_to_the_range",
            events::DeleteChat{J(kChloeLid), T("2024-05-02T08:00:00Z"),
                               A<waproto::DeleteChatAction>("message_range { last_message_timestamp: 1714557600 }")},
            {fmt::format("chat_deleted {} up to 2024-05-01T10:00:00.999Z", kChloe)}},
        EventCase{"delete_without_action_uses_the_event_time",
                  events::DeleteChat{J(kAna), T("2024-05-02T08:00:00Z"), std::nullopt},
                  {fmt::format("chat_deleted {} up to 2024-05-02T08:00:00Z", kAna)}},
        EventCase{"delete_for_me",
                  events::DeleteForMe{.jid = J(kGroup), .message_id = "G1", .sender = J(kBen)},
                  {fmt::format("deleted {} G1", kGroup)}},
        EventCase{"delete_for_me_in_a_hidden_user_chat",
                  events::DeleteForMe{.jid = J(kChloeLid), .message_id = "L1"},
                  {fmt::format("deleted {} L1", kChloe)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a usable new name becomes a rename. A contact needs full_name, so a first_name alone
// reports nothing, and for a group an absent name and an empty one are alike, which keeps an
// unrelated group change from passing on a blank name. A contact given by hidden-user id is
// renamed under its phone number when the mapping is known. Joining is different: it reports the
// chat itself, with the group mark and the name.
INSTANTIATE_TEST_SUITE_P(
    ContactsAndGroups, EventsTest,
    ::testing::Values(EventCase{"contact_rename",
                                events::Contact{J(kBen), {}, A<waproto::ContactAction>(R"(full_name: "Ben Brandt")")},
                                {fmt::format("renamed {} \"Ben Brandt\"", kBen)}},
                      EventCase{
                          "contact_rename_under_a_hidden_user_id",
                          events::Contact{J(kChloeLid), {}, A<waproto::ContactAction>(R"(full_name: "Chloe Kato")")},
                          {fmt::format("renamed {} \"Chloe Kato\"", kChloe)}},
                      EventCase{"contact_without_full_name",
                                events::Contact{J(kBen), {}, A<waproto::ContactAction>(R"(first_name: "Ben")")},
                                {}},
                      EventCase{"contact_without_action", events::Contact{J(kBen), {}, std::nullopt}, {}},
                      EventCase{"group_renamed",
                                events::GroupInfo{J(kGroup), "Crag crew", {}},
                                {fmt::format("renamed {} \"Crag crew\"", kGroup)}},
                      EventCase{"group_change_without_name", events::GroupInfo{J(kGroup), std::nullopt, {}}, {}},
                      EventCase{"group_change_with_empty_name", events::GroupInfo{J(kGroup), "", {}}, {}},
                      EventCase{"joined_group",
                                events::JoinedGroup{J("120363000000000002@g.us"), "Book club"},
                                {"chat 120363000000000002@g.us group name=\"Book club\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a range or an event time, the cut-off is the moment of handling.
TEST_F(EventsTest, AChatActionWithoutAnyTimeIsCutOffNow) {
  // The two clock readings bracket the handling, which works because Raise runs the handler on
  // this thread and returns after it. The fixture is parameterised, but a TEST_F has no parameter,
  // so GetParam must not be called here.
  base::Instant before = base::Now();
  fake().Raise(events::ClearChat{J(kAna), std::nullopt, std::nullopt});
  base::Instant after = base::Now();
  std::string line = rec_.Next();
  std::string prefix = fmt::format("cleared {} up to ", kAna);
  // Has to be fatal: the next step cuts off the prefix, 41 characters long here, and substr throws
  // when the line is shorter, as the recorder's "nothing" is.
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  auto at = base::ParseRFC3339(line.substr(prefix.size()));
  ASSERT_TRUE(at) << line;
  // Both bounds are inclusive because the clock may give the same value twice in a row. The
  // comparison also relies on the report printing the time at full precision; a cut-off rounded
  // down to milliseconds could fall before the first reading.
  EXPECT_LE(before, *at);
  EXPECT_LE(*at, after);
}

// What the receiver could not store goes back to the library as the
// handler's refusal, so that the event is not acknowledged; reports that
// store nothing refuse nothing.
TEST_F(EventsTest, TheReceiversRefusalIsTheHandlers) {
  const base::Error full = base::Error::New("store.db: insert message: database or disk is full");
  rec_.RefuseWrites(full);
  // Three kinds of report that store something: a message, a cut-off and a chat. Each event gives
  // a single line, which the loop takes off the recorder, so that "connected" is the next one
  // afterwards.
  const whatsapp::Event writes[] = {
      Msg(kAna, kAna, R"(conversation: "hi")"),
      events::ClearChat{J(kAna), std::nullopt, std::nullopt},
      events::JoinedGroup{J("120363000000000002@g.us"), "Book club"},
  };
  for (const whatsapp::Event& ev : writes) {
    EXPECT_EQ(fake().Raise(ev), full);
    EXPECT_NE(rec_.Next(), "nothing");  // the report was made, then refused
  }
  // The refusal is still in force here. A connection report stores nothing, so the handler returns
  // no error for it.
  EXPECT_FALSE(fake().Raise(events::Connected{}));
  EXPECT_EQ(rec_.Next(), "connected");
}

}  // namespace
}  // namespace ferrylink::wa::testing
