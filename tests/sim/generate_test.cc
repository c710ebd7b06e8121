/*
 * Tests the account generator from its parameter text to the finished account. The text parser is
 * checked on one good input and several refused ones. Generate is then run at a fixed instant,
 * first to show that equal parameters give equal accounts, then on a large account whose chats and
 * messages are tallied against a table of named predicates. That tally fails by name for a kind
 * that no longer turns up, so a new kind of content needs an entry in the table to be covered.
 */
#include "sim/generate.h"

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "sim/phone.h"
#include "sim/state_file.h"

namespace ferrylink::sim {
namespace {

// A fixed instant, 2024-05-01T21:46:40Z, keeps the generated accounts independent of the clock; it
// is also the upper limit for message times below.
const base::Instant kNow = base::FromUnixMillis(1'714'600'000'000);

// The keys come in a different order from the one in the usage message, so parsing must go by name
// and not by position.
TEST(GeneratorParamsTest, Parses) {
  auto params = ParseGeneratorParams("messages=7,seed=42,chats=3");
  ASSERT_TRUE(params) << params.error().message();
  EXPECT_EQ(params->chats, 3);
  EXPECT_EQ(params->messages, 7);
  EXPECT_EQ(params->seed, 42u);
  struct Case {
    const char* in;
    // The whole error text, compared exactly: the complete input in quotes, then the reason, even
    // when only one of several keys is at fault.
    const char* err;
  } cases[] = {
      {"chats=0", "generate \"chats=0\": chats: want 1 to 1000000"},
      {"chats=3,colour=red", "generate \"chats=3,colour=red\": unknown key \"colour\""},
      {"chats", "generate \"chats\": want chats=N,messages=M,seed=S"},
      {"messages=-1", "generate \"messages=-1\": messages: want a non-negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGeneratorParams(c.in).error().message(), c.err);
}

TEST(GenerateTest, SameSeedSameAccount) {
  GeneratorParams params{.chats = 10, .messages = 300, .seed = 9};
  State a{Generate(params, kNow)}, b{Generate(params, kNow)};
  EXPECT_EQ(FormatState(a), FormatState(b));
  // Only the seed changes, so a difference in the formatted state can come from nothing else.
  params.seed = 10;
  State c{Generate(params, kNow)};
  EXPECT_NE(FormatState(a), FormatState(c));
}

// Every kind of chat and content the program must cope with shows up.
TEST(GenerateTest, ProducesTheWholeMix) {
  // With the seed fixed, a rare kind cannot come and go between runs. A change to the generator's
  // random choices can still lose one here.
  Account a = Generate({.chats = 40, .messages = 6000, .seed = 5}, kNow);
  ASSERT_EQ(a.chats.size(), 40u);
  std::size_t total = 0;
  using Msg = waproto::WebMessageInfo;
  using Pred = std::function<bool(const Chat&, const Msg&)>;
  // The spelled-out return type keeps this a reference; a deduced one would copy the whole message
  // on each call.
  auto content = [](const Msg& m) -> const waproto::Message& { return Unwrapped(m.message()); };
  // One message may count for several kinds. Predicates on the chat also run once per message, so
  // a chat without messages counts for nothing. Protobuf getters on an unset submessage return
  // defaults, which lets the chains below skip presence checks. The two timed mutes are told apart
  // by size: near kNow, seconds read about 1'714'600'000 and milliseconds about 1'714'600'000'000,
  // on either side of the 100'000'000'000 bound.
  std::vector<std::pair<std::string, Pred>> kinds = {
      {"text", [&](const Chat&, const Msg& m) { return content(m).has_conversation(); }},
      {"quote", [&](const Chat&,
                    const Msg& m) { return !content(m).extended_text_message().context_info().stanza_id().empty(); }},
      {"captioned image", [&](const Chat&, const Msg& m) { return !content(m).image_message().caption().empty(); }},
      {"image without caption",
       [&](const Chat&, const Msg& m) {
         // The presence check is needed because a message without an image also reads as having an
         // empty caption.
         return content(m).has_image_message() && content(m).image_message().caption().empty();
       }},
      {"video", [&](const Chat&, const Msg& m) { return content(m).has_video_message(); }},
      {"video note", [&](const Chat&, const Msg& m) { return content(m).has_ptv_message(); }},
      {"document", [&](const Chat&, const Msg& m) { return content(m).has_document_message(); }},
      {"voice note", [&](const Chat&, const Msg& m) { return content(m).audio_message().ptt(); }},
      {"sticker", [&](const Chat&, const Msg& m) { return content(m).has_sticker_message(); }},
      {"contact", [&](const Chat&, const Msg& m) { return content(m).has_contact_message(); }},
      {"contacts", [&](const Chat&, const Msg& m) { return content(m).has_contacts_array_message(); }},
      {"location", [&](const Chat&, const Msg& m) { return content(m).has_location_message(); }},
      {"live location", [&](const Chat&, const Msg& m) { return content(m).has_live_location_message(); }},
      {"poll v1", [&](const Chat&, const Msg& m) { return content(m).has_poll_creation_message(); }},
      {"poll v2", [&](const Chat&, const Msg& m) { return content(m).has_poll_creation_message_v2(); }},
      {"poll v3", [&](const Chat&, const Msg& m) { return content(m).has_poll_creation_message_v3(); }},
      {"reaction message", [&](const Chat&, const Msg& m) { return content(m).has_reaction_message(); }},
      {"reactions kept", [&](const Chat&, const Msg& m) { return m.reactions_size() > 0; }},
      {"withdrawn reaction",
       [&](const Chat&, const Msg& m) {
         return content(m).has_reaction_message() && content(m).reaction_message().text().empty();
       }},
      {"edit",
       [&](const Chat&, const Msg& m) {
         return content(m).protocol_message().type() == waproto::ProtocolMessage::MESSAGE_EDIT;
       }},
      {"edit wrapper", [&](const Chat&, const Msg& m) { return m.message().has_edited_message(); }},
      {"revocation",
       [&](const Chat&, const Msg& m) {
         // An unset type reads as the enum's default value, so has_type() makes sure that the type
         // was really written.
         return content(m).has_protocol_message() &&
                content(m).protocol_message().type() == waproto::ProtocolMessage::REVOKE &&
                content(m).protocol_message().has_type();
       }},
      {"revoked stub", [&](const Chat&, const Msg& m) { return m.message_stub_type() == 1; }},
      {"key share",
       [&](const Chat&, const Msg& m) {
         return content(m).protocol_message().type() == waproto::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE;
       }},
      {"stub with participant",
       [&](const Chat&, const Msg& m) {
         // Stub type 1 is left to "revoked stub" above, and an unset type reads as 0.
         return !m.has_message() && m.message_stub_type() > 1 && !m.key().participant().empty();
       }},
      {"stub without participant",
       [&](const Chat&, const Msg& m) {
         return !m.has_message() && m.message_stub_type() > 1 && m.key().participant().empty();
       }},
      {"uncovered kind", [&](const Chat&, const Msg& m) { return content(m).has_request_payment_message(); }},
      {"lone sender key",
       [&](const Chat&, const Msg& m) {
         // Works on a copy because clearing changes the message. Zero bytes left afterwards means
         // the key was the only field set; a key sent with text leaves the text's bytes and does
         // not count.
         waproto::Message c = content(m);
         c.clear_sender_key_distribution_message();
         return content(m).has_sender_key_distribution_message() && c.ByteSizeLong() == 0;
       }},
      {"sender key beside content",
       [&](const Chat&, const Msg& m) {
         return content(m).has_sender_key_distribution_message() && content(m).has_conversation();
       }},
      {"context info only",
       [&](const Chat&, const Msg& m) {
         waproto::Message c = content(m);
         c.clear_message_context_info();
         return content(m).has_message_context_info() && c.ByteSizeLong() == 0;
       }},
      {"ephemeral", [&](const Chat&, const Msg& m) { return m.message().has_ephemeral_message(); }},
      {"view once", [&](const Chat&, const Msg& m) { return m.message().has_view_once_message_v2(); }},
      {"from me", [&](const Chat&, const Msg& m) { return m.key().from_me(); }},
      {"author beside the key",
       [&](const Chat&, const Msg& m) { return m.key().participant().empty() && !m.participant().empty(); }},
      {"group", [&](const Chat& c, const Msg&) { return IsGroupJid(c.id); }},
      {"one-to-one", [&](const Chat& c, const Msg&) { return ServerOf(c.id) == kDefaultUserServer; }},
      {"hidden id with number",
       [&](const Chat& c, const Msg&) { return ServerOf(c.id) == kHiddenUserServer && !c.pn_jid.empty(); }},
      {"hidden id alone",
       [&](const Chat& c, const Msg&) { return ServerOf(c.id) == kHiddenUserServer && c.pn_jid.empty(); }},
      {"archived", [&](const Chat& c, const Msg&) { return c.archived; }},
      {"muted for good", [&](const Chat& c, const Msg&) { return c.mute_end_time == UINT64_MAX; }},
      {"muted until (s)",
       [&](const Chat& c, const Msg&) { return c.mute_end_time > 0 && c.mute_end_time < 100'000'000'000; }},
      {"muted until (ms)",
       [&](const Chat& c, const Msg&) { return c.mute_end_time > 100'000'000'000 && c.mute_end_time != UINT64_MAX; }},
      {"unread", [&](const Chat& c, const Msg&) { return c.unread_count > 0; }},
  };
  // Tallies by the same index as kinds, all starting at zero.
  std::vector<int> seen(kinds.size());
  for (const auto& c : a.chats) {
    total += c.messages.size();
    for (const auto& m : c.messages) {
      EXPECT_EQ(m.key().remote_jid(), c.id);
      // The cast makes both sides signed; message times are in seconds, so the limit is
      // 1'714'600'000.
      EXPECT_LE(static_cast<std::int64_t>(m.message_timestamp()), base::UnixSeconds(kNow));
      for (std::size_t k = 0; k < kinds.size(); ++k) seen[k] += kinds[k].second(c, m);
    }
  }
  // The messages parameter is the total over all chats, not a number per chat.
  EXPECT_EQ(total, 6000u);
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_GT(seen[k], 0) << kinds[k].first;
  // Contacts without a jid, so that code which looks people up by jid alone meets the case.
  auto known_only_by_lid =
      std::count_if(a.contacts.begin(), a.contacts.end(), [](const Contact& c) { return c.jid.empty(); });
  EXPECT_GT(known_only_by_lid, 0);
}

}  // namespace
}  // namespace ferrylink::sim
