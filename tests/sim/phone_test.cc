// What the phone keeps in the account when it acts; the events it sends are
// checked through the wire in wire_test.cc.
#include "sim/phone.h"

#include <gtest/gtest.h>

#include "sim/state_file.h"
#include "testing/sim_fixture.h"
#include "tests/sim/wire_client.h"

namespace ferrylink::sim {
namespace {

using testing::EqualsText;

// Gives each test the parsed scenario and a Phone that works on its account. The tests act through
// phone_ and then look into state_. state_ is declared before phone_ because phone_ is built from
// state_.account; SetUp later assigns the scenario into that same object, so phone_ works on the
// filled account.
class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ParseState(testing::kScenario);
    ASSERT_TRUE(s);
    state_ = std::move(*s);
  }
  // A text message with a chosen id and the fixed time now_, so that expected ids and timestamps
  // can be written out as literals.
  Phone::MessageArgs Msg(const std::string& chat, const std::string& text, const std::string& id) {
    Phone::MessageArgs a;
    a.chat = chat;
    a.message.set_conversation(text);
    a.id = id;
    a.time = now_;
    return a;
  }
  // The chat must exist, as the pointer is dereferenced unchecked; where a chat may be gone, the
  // tests call FindChat themselves.
  Chat& ChatOf(const std::string& id) { return *state_.account.FindChat(id); }

  State state_;
  Phone phone_{state_.account, 1};
  // 2024-05-02 08:00:00 UTC, in milliseconds; expected texts repeat the number.
  base::Instant now_ = base::FromUnixMillis(1'714'636'800'000);
};

TEST_F(PhoneTest, MessagesCountAsUnreadUntilTheUserWrites) {
  ASSERT_TRUE(phone_.Deliver(Msg(testing::kBen, "one", "B1"), now_));
  ASSERT_TRUE(phone_.Deliver(Msg(testing::kBen, "two", "B2"), now_));
  Chat& ben = ChatOf(testing::kBen);  // created by the first message
  EXPECT_EQ(ben.unread_count, 2u);
  auto mine = Msg(testing::kBen, "three", "B3");
  // The user's own message is stored like the others, hence three messages, but sets the unread
  // count back from 2 to 0.
  mine.from_me = true;
  ASSERT_TRUE(phone_.Deliver(mine, now_));
  EXPECT_EQ(ben.unread_count, 0u);
  EXPECT_EQ(ben.messages.size(), 3u);
}

TEST_F(PhoneTest, EditRevokeAndReactChangeTheirTarget) {
  // The first argument is the edit as a message of its own, with id E1 and the new text; the
  // second names the message it changes.
  ASSERT_TRUE(phone_.Edit(Msg(testing::kAna, "hi there", "E1"), {.id = "A1"}, now_));
  ASSERT_TRUE(phone_.React(Msg(testing::kAna, "", "R1"), {.id = "A2"}, "+1", now_));
  ASSERT_TRUE(phone_.React(Msg(testing::kAna, "", "R2"), {.id = "A2"}, "wow", now_));  // replaces R1
  Chat& ana = ChatOf(testing::kAna);
  // The target takes the new text but keeps its own id, time and push name.
  EXPECT_TRUE(EqualsText(ana.messages[0], R"pb(
    key { remote_jid: "15550100001@s.whatsapp.net" id: "A1" }
    message { conversation: "hi there" }
    message_timestamp: 1714554000
    push_name: "Ana")pb"));
  ASSERT_EQ(ana.messages[1].reactions_size(), 1);
  // The stored reaction carries the key of the reaction message, R2, and not that of its target
  // A2.
  EXPECT_TRUE(EqualsText(ana.messages[1].reactions(0), R"pb(
    key { remote_jid: "15550100001@s.whatsapp.net" id: "R2" }
    text: "wow"
    sender_timestamp_ms: 1714636800000)pb"));
  ASSERT_EQ(ana.messages.size(), 3u) << "the edit is kept as what it was; reactions are not messages";
  EXPECT_EQ(ana.messages[2].message().protocol_message().type(), waproto::ProtocolMessage::MESSAGE_EDIT);

  // Revoking empties A1 but leaves it in its place with a stub type, so messages[1] is still A2 in
  // the checks that follow.
  ASSERT_TRUE(phone_.Revoke(Msg(testing::kAna, "", "V1"), {.id = "A1"}, now_));
  EXPECT_FALSE(ana.messages[0].has_message());
  EXPECT_EQ(ana.messages[0].message_stub_type(), 1);

  // An empty emoji withdraws the reaction.
  ASSERT_TRUE(phone_.React(Msg(testing::kAna, "", "R3"), {.id = "A2"}, "", now_));
  EXPECT_EQ(ana.messages[1].reactions_size(), 0);
}

// The steps build on one another: the chat is archived, muted, thinned out, cleared and at last
// deleted, so their order matters.
TEST_F(PhoneTest, ChatActionsChangeTheChat) {
  Phone::ChatAction ana{.chat = testing::kAna};
  ASSERT_TRUE(phone_.Archive(ana, true, now_));
  // An end of 0 with muted set means a mute without end, kept as UINT64_MAX.
  ASSERT_TRUE(phone_.Mute(ana, true, 0, now_));
  EXPECT_TRUE(ChatOf(testing::kAna).archived);
  EXPECT_EQ(ChatOf(testing::kAna).mute_end_time, UINT64_MAX);
  ASSERT_TRUE(phone_.Mute(ana, true, 1'714'640'000'000, now_));
  // A given end is stored as passed, without converting its unit.
  EXPECT_EQ(ChatOf(testing::kAna).mute_end_time, 1'714'640'000'000u);
  ASSERT_TRUE(phone_.MarkRead({.chat = testing::kChloeLid}, true, now_));
  EXPECT_EQ(ChatOf(testing::kChloeLid).unread_count, 0u);
  ASSERT_TRUE(phone_.DeleteForMe(ana, "A1", now_));
  // The scenario's chat holds A1 and A2, so one is left.
  EXPECT_EQ(ChatOf(testing::kAna).messages.size(), 1u);
  // Clearing removes the messages and keeps the chat; DeleteChat below removes the chat too.
  ASSERT_TRUE(phone_.Clear(ana, std::nullopt, now_));
  EXPECT_TRUE(ChatOf(testing::kAna).messages.empty());
  ASSERT_TRUE(phone_.DeleteChat(ana, std::nullopt, now_));
  EXPECT_EQ(state_.account.FindChat(testing::kAna), nullptr);
  // An action on a deleted chat is an error and does not bring it back, whereas a delivered
  // message creates its chat.
  EXPECT_EQ(phone_.Archive(ana, true, now_).error().message(), "chat \"15550100001@s.whatsapp.net\": no such chat");
}

TEST_F(PhoneTest, ContactsAndGroups) {
  ASSERT_TRUE(phone_.RenameContact("200000000000009@lid", "Dana", "", "", std::nullopt, now_));
  // Renaming an unknown contact creates it. It is filed under the lid alone, so its jid stays
  // empty.
  const Contact* dana = state_.account.FindContact("200000000000009@lid");
  ASSERT_NE(dana, nullptr);
  EXPECT_EQ(dana->full_name, "Dana");
  EXPECT_TRUE(dana->jid.empty());
  ASSERT_TRUE(phone_.JoinGroup("120363000000000002@g.us", "Book club", {testing::kBen}));
  // The account's own jid is put in front of the participants passed in.
  EXPECT_EQ(state_.account.FindGroup("120363000000000002@g.us")->participants,
            (std::vector<std::string>{testing::kOwnJid, testing::kBen}));
  EXPECT_EQ(phone_.JoinGroup(testing::kGroup, "x", {}).error().message(),
            "jid \"120363000000000001@g.us\": already a member");
  ASSERT_TRUE(phone_.RenameGroup(testing::kGroup, "Crag crew", std::nullopt, now_));
  EXPECT_EQ(state_.account.FindGroup(testing::kGroup)->name, "Crag crew");
}

TEST_F(PhoneTest, PatchesFromADeviceApply) {
  waproto::SyncActionMutation m;
  // The index names the action first and then the chat it applies to.
  m.add_index("mute");
  m.add_index(testing::kAna);
  m.mutable_value()->mutable_mute_action()->set_muted(true);
  m.mutable_value()->mutable_mute_action()->set_mute_end_timestamp(1'714'640'000);
  // One call does both: it changes the account and returns an event with the same index and value.
  auto ev = phone_.ApplyMutation(m);
  EXPECT_EQ(ChatOf(testing::kAna).mute_end_time, 1'714'640'000u);
  EXPECT_TRUE(EqualsText(ev, R"pb(app_state {
                                    index: "mute"
                                    index: "15550100001@s.whatsapp.net"
                                    value { mute_action { muted: true mute_end_timestamp: 1714640000 } }
                                  })pb"));
}

TEST_F(PhoneTest, SentMessagesReachTheOtherDevicesWrapped) {
  waproto::SendMessageRequest req;
  req.set_to(testing::kGroup);
  req.set_id("3EB0X");
  req.mutable_message()->set_conversation("on my way");
  // The returned event wraps the content together with its destination, while the chat keeps the
  // bare message, as checked after it.
  auto sent = phone_.RecordSent(req, now_);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(EqualsText(sent->event, R"pb(message {
                                             info {
                                               chat: "120363000000000001@g.us"
                                               sender: "15550100000@s.whatsapp.net"
                                               from_me: true
                                               is_group: true
                                               id: "3EB0X"
                                               timestamp_ms: 1714636800000
                                               push_name: "Sam"
                                               type: "text"
                                             }
                                             message {
                                               device_sent_message {
                                                 destination_jid: "120363000000000001@g.us"
                                                 message { conversation: "on my way" }
                                               }
                                             }
                                           })pb"));
  EXPECT_EQ(ChatOf(testing::kGroup).messages.back().message().conversation(), "on my way");
  // The same request is refused once the chat is read-only. The error carries a numeric code apart
  // from its text.
  ChatOf(testing::kGroup).read_only = true;
  auto refused = phone_.RecordSent(req, now_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 403);
  EXPECT_EQ(refused.error().err.message(), "chat \"120363000000000001@g.us\": only admins can send");
}

}  // namespace
}  // namespace ferrylink::sim
