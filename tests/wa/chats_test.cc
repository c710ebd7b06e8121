// Chat names and the two outgoing actions with fake library clients: which
// ids are accepted, which stored name wins, and exactly what goes out.
#include <gtest/gtest.h>

#include "tests/wa/fixture.h"

namespace ferrylink::wa::testing {
namespace {

// kAna and kAnaLid have nothing in common until a test stores a mapping that ties the hidden user
// id to the phone number.
constexpr char kAna[] = "15550100001@s.whatsapp.net";
constexpr char kAnaLid[] = "200000000000001@lid";
constexpr char kBen[] = "15550100002@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";

class ChatsTest : public FakeAdapterTest {
 protected:
  // An ASSERT that fails inside Pair() only returns from Pair(). The wrapper below carries the
  // stop into SetUp, and GoogleTest then skips the test body instead of running it on an unpaired
  // device.
  void SetUp() override {
    FakeAdapterTest::SetUp();
    // Contacts are kept only for a paired device.
    ASSERT_NO_FATAL_FAILURE(Pair());
  }

  whatsapp::Device& device() { return fake().Store(); }

  // The archive mutation's index and action as text (its time stamp is the
  // current time and left out).
  std::string LastPatch() {
    // Only the first mutation of the newest patch is read. Each index part is followed by a space,
    // so the parts "archive" and a chat id give "regular_low archive <chat id> " and then the
    // action. With no patch the result is "none", which matches no expected text.
    auto patches = fake().patches();
    if (patches.empty()) return "none";
    const auto& m = patches.back().mutations(0);
    std::string index;
    for (const auto& part : m.index()) index += part + " ";
    return patches.back().type() + " " + index + m.value().archive_chat_action().ShortDebugString();
  }

  // The 0.75 s fraction matters: the expected patches show 1714636800, which is 08:00:00 exactly,
  // so the archive patch must carry whole seconds with the fraction cut off.
  model::Message Last(std::string chat, std::string id, std::string sender, bool fromMe) {
    return model::Message{.Network = "whatsapp",
                          .ChatID = std::move(chat),
                          .MessageID = std::move(id),
                          .SenderID = std::move(sender),
                          .FromMe = fromMe,
                          .Timestamp = *base::ParseRFC3339("2024-05-02T08:00:00.75Z"),
                          .Kind = "text",
                          .Text = "x"};
  }
};

TEST_F(ChatsTest, OnlyUserGroupAndHiddenUserChatsAreAccepted) {
  // The list covers an id without a server, one without a user, other servers and the empty
  // string. All three calls must give the same error, so a check dropped from one of them shows up
  // under that id.
  for (const char* bad : {"15550100001", "@s.whatsapp.net", "status@broadcast", "120363000000000009@newsletter",
                          "123@broadcast", "15550100001@example.com", ""}) {
    SCOPED_TRACE(bad);
    auto name = c_->ResolveChatName(base::Background(), bad, false);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), "bad_request: invalid chat_id");
    EXPECT_EQ(c_->Archive(base::Background(), bad, true, std::nullopt).message(), "bad_request: invalid chat_id");
    auto sent = c_->SendText(base::Background(), bad, "hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "bad_request: invalid chat_id");
  }
  // These counts cover the whole loop: a rejected id must be stopped before it reaches the library
  // client, not merely be answered with an error afterwards.
  EXPECT_EQ(fake().sent().size(), 0u);
  EXPECT_EQ(fake().patches().size(), 0u);
  // The last id carries a device part (":4"), which is accepted as well.
  for (const char* good : {kAna, kAnaLid, kGroup, "15550100001:4@s.whatsapp.net"}) {
    EXPECT_TRUE(c_->ResolveChatName(base::Background(), good, false)) << good;
  }
}

TEST_F(ChatsTest, TheBestStoredNameWins) {
  struct Case {
    const char* name;
    // An empty string here is still written to the store, and the look-up must treat it as no name
    // and move on to the next kind.
    std::string first, full, push, business;
    std::string want;
  } cases[] = {
      {"full before first", "Ana", "Ana Costa", "Ani", "Costa Ltd", "Ana Costa"},
      {"first before business", "Ana", "", "Ani", "Costa Ltd", "Ana"},
      {"business before push", "", "", "Ani", "Costa Ltd", "Costa Ltd"},
      {"push name last", "", "", "Ani", "", "Ani"},
      {"nothing stored", "", "", "", "", ""},
  };
  // Each case gets its own number, from 15550100900 to 15550100904, so a name stored by one case
  // cannot answer for the next. A single digit keeps the numbers equally long.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    whatsapp::JID who = J(fmt::format("1555010090{}@s.whatsapp.net", n++));
    base::Context ctx = base::Background();
    // An error object is true when something failed, so ASSERT_FALSE here means the write
    // succeeded.
    ASSERT_FALSE(device().Contacts().PutContactName(ctx, who, tc.first, tc.full));
    whatsapp::PushNameEntry push{who, tc.push};
    ASSERT_FALSE(device().Contacts().PutPushNames(ctx, {&push, 1}));
    ASSERT_FALSE(device().Contacts().PutBusinessName(ctx, who, tc.business));
    // With the flag false the answer comes from the store alone. For "business before push" the
    // first and full names are empty, so "Costa Ltd" is taken before "Ani" is looked at.
    auto name = c_->ResolveChatName(ctx, who.String(), false);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, tc.want);
  }
}

TEST_F(ChatsTest, APhoneNumberFindsWhatIsStoredUnderItsHiddenUserId) {
  base::Context ctx = base::Background();
  // The hidden user id goes first in the pair and the phone number second.
  whatsapp::LIDMapping m{J(kAnaLid), J(kAna)};
  ASSERT_FALSE(device().LIDs().PutLIDMappings(ctx, {&m, 1}));
  // The name is stored under the hidden id only, so the query for kAna can find it only by way of
  // the mapping.
  whatsapp::PushNameEntry push{J(kAnaLid), "Ana"};
  ASSERT_FALSE(device().Contacts().PutPushNames(ctx, {&push, 1}));
  // The "<error>" fallback keeps a failed call apart from a successful one that found no name and
  // returns "".
  EXPECT_EQ(c_->ResolveChatName(ctx, kAna, false).value_or("<error>"), "Ana");
  EXPECT_EQ(c_->ResolveChatName(ctx, kAnaLid, false).value_or("<error>"), "Ana");
  // A name under the phone number itself comes first.
  ASSERT_FALSE(device().Contacts().PutContactName(ctx, J(kAna), "", "Ana Costa"));
  EXPECT_EQ(c_->ResolveChatName(ctx, kAna, false).value_or("<error>"), "Ana Costa");
}

TEST_F(ChatsTest, FailedLookUpsCountAsNotFound) {
  // A failing store is not passed on to the caller: the result holds an empty name, just as when
  // nothing is stored. A failed server request, by contrast, is returned as an error.
  fake().device().lookup_error = base::Error::New("database is locked");
  auto name = c_->ResolveChatName(base::Background(), kAna, false);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "");
}

TEST_F(ChatsTest, TheFlagDecidesWhetherTheServerIsAsked) {
  fake().group_name = "Climbing crew";
  EXPECT_EQ(c_->ResolveChatName(base::Background(), kGroup, true).value_or("<error>"), "Climbing crew");
  // A one-to-one id also gets the group name when the flag is set, so the flag alone decides and
  // the kind of chat does not. With the flag false the set group name is not seen.
  EXPECT_EQ(c_->ResolveChatName(base::Background(), kAna, true).value_or("<error>"), "Climbing crew");
  EXPECT_EQ(c_->ResolveChatName(base::Background(), kGroup, false).value_or("<error>"), "");
  fake().group_error = base::Error::New("group info: not connected");
  auto name = c_->ResolveChatName(base::Background(), kGroup, true);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "group info: not connected");
}

TEST_F(ChatsTest, ArchiveKeysThePatchToTheLastMessage) {
  struct Case {
    const char* name;
    std::string chat;
    bool archived;
    // With no last message the patch has no message_range at all. With one, the participant
    // appears only for another member's message in a group: neither an own message nor one in a
    // one-to-one chat has it.
    std::optional<model::Message> last;
    std::string patch;
  } cases[] = {
      {"another member in a group", kGroup, true, Last(kGroup, "G1", kBen, false),
       R"(regular_low archive 120363000000000001@g.us archived: true message_range { last_message_timestamp: 1714636800 messages { key { remote_jid: "120363000000000001@g.us" id: "G1" participant: "15550100002@s.whatsapp.net" } timestamp: 1714636800 } })"},
      {"own message in a group", kGroup, false, Last(kGroup, "G2", "15550100000@s.whatsapp.net", true),
       R"(regular_low archive 120363000000000001@g.us message_range { last_message_timestamp: 1714636800 messages { key { remote_jid: "120363000000000001@g.us" from_me: true id: "G2" } timestamp: 1714636800 } })"},
      {"the other person in a one-to-one chat", kAna, true, Last(kAna, "A1", kAna, false),
       R"(regular_low archive 15550100001@s.whatsapp.net archived: true message_range { last_message_timestamp: 1714636800 messages { key { remote_jid: "15550100001@s.whatsapp.net" id: "A1" } timestamp: 1714636800 } })"},
      {"no stored message", kAna, true, std::nullopt, "regular_low archive 15550100001@s.whatsapp.net archived: true"},
  };
  // Each pass adds its own patch and LastPatch() reads the newest, so earlier cases do not disturb
  // later ones. In the text form, archived false shows up as a missing "archived" field.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(c_->Archive(base::Background(), tc.chat, tc.archived, tc.last));
    EXPECT_EQ(LastPatch(), tc.patch);
  }
  // The error is set after the loop so that the cases above go through; it must come back without
  // an added prefix.
  fake().send_error = base::Error::New("send app state: not connected");
  EXPECT_EQ(c_->Archive(base::Background(), kAna, true, std::nullopt).message(), "send app state: not connected");
}

TEST_F(ChatsTest, SendTextReturnsTheMessageAsItIsToBeStored) {
  // The device part ":4" stays in both the returned chat id and the address handed to the library.
  auto sent = c_->SendText(base::Background(), "15550100001:4@s.whatsapp.net", "on my way 🚲");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(Describe(*sent),
            "15550100001:4@s.whatsapp.net SENT1 from 15550100000@s.whatsapp.net me 2024-05-02T08:00:00.001Z text "
            "\"on my way 🚲\"");
  // This must be an ASSERT, since sent()[0] below would read past the end of an empty list.
  ASSERT_EQ(fake().sent().size(), 1u);
  EXPECT_EQ(fake().sent()[0].to, "15550100001:4@s.whatsapp.net");
  // The text form writes bytes outside ASCII in octal, so the bicycle's four UTF-8 bytes F0 9F 9A
  // B2 appear as \360\237\232\262.
  EXPECT_EQ(fake().sent()[0].content.ShortDebugString(), R"(conversation: "on my way \360\237\232\262")");

  // A refused send must give an error and no message, so that the caller has nothing to store.
  fake().send_error = base::Error::New("send message: not connected");
  auto failed = c_->SendText(base::Background(), kAna, "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "send message: not connected");
}

}  // namespace
}  // namespace ferrylink::wa::testing
