/*
 * Pins down the exact text that one Send puts out, then checks that lines sent from several
 * threads stay whole. The two table tests take fixed sample values, change a few members per case,
 * send each through a new writer into memory and compare the result as text, so a change in member
 * order, spacing or escaping fails them. A third test covers a payload that cannot be encoded and
 * an output that refuses the write. The last one lets eight threads share one writer, joins them,
 * and reads the lines back with the protocol's own reader to compare each payload with a fresh
 * encoding.
 */
#include "internal/protocol/writer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "internal/protocol/reader.h"

namespace ferrylink::protocol {
namespace {

using base::CivilTime;
using base::TimeZone;

// The last argument is the part below one second, in nanoseconds: 250000000 is a quarter of a
// second and is expected in the output as ".25Z", while 0 gives no fraction at all, as in
// "09:30:00Z".
base::Instant Utc(int y, int mo, int d, int h, int mi, int s = 0, std::int64_t ns = 0) {
  return TimeZone::Utc().FromCivil(CivilTime{y, mo, d, h, mi, s, ns, 0});
}

// Uses a new buffer and writer for each call, so the text returned holds this one message and
// nothing from an earlier case. A failed Send is recorded without stopping the test; the caller's
// comparison then still runs on whatever was written.
std::string Sent(std::string_view type, std::string_view id, const Payload& payload) {
  base::BufferWriter out;
  Writer w(out);
  base::Error err = w.Send(type, id, payload);
  EXPECT_FALSE(err) << err.message();
  return out.str();
}

// Leaves TargetMessageID and Edited at their defaults, and the expected lines built from this
// sample have no member for either. Changing a value here changes the expected text in both table
// tests.
model::Message SampleMessage() {
  return {.Network = "whatsapp",
          .ChatID = "1@s.whatsapp.net",
          .MessageID = "M1",
          .SenderID = "me@s.whatsapp.net",
          .FromMe = true,
          .Timestamp = Utc(2024, 5, 1, 9, 30, 0, 250000000),
          .Kind = "text",
          .Text = "hi"};
}

// The flags not set here are expected as explicit false members, unlike the optional members of a
// message, which disappear.
model::Chat SampleChat() {
  return {.Network = "whatsapp",
          .ChatID = "1@s.whatsapp.net",
          .Name = "Ann",
          .UnreadCount = 2,
          .LastMessageAt = Utc(2024, 5, 1, 9, 30),
          .PendingMessages = std::vector<model::PendingMessage>{{"media", ""}}};
}

TEST(WriterTest, RepliesAndEvents) {
  model::Message escaped = SampleMessage();
  escaped.Text = "a<b>&c \xE2\x80\xA8\xE2\x80\xA9 \xFF!";
  escaped.Timestamp = Utc(2024, 5, 1, 9, 30, 0, 123456789);
  model::Chat unread = SampleChat();
  // A missing time must still be written, as null, so the member is present in each chat.
  unread.LastMessageAt.reset();
  // An empty list is set on purpose: it is expected as [], whereas the default chat of the
  // ArchiveChatResponse case, whose list was not set, is expected as null.
  unread.PendingMessages = std::vector<model::PendingMessage>{};

  // An empty id means the envelope has no "id" member, as for events. An empty payload {} is still
  // written as an empty object. The text in want leaves out the closing line feed.
  struct Case {
    std::string type, id;
    Payload payload;
    std::string want;
  } cases[] = {
      {"ok", "a1", {}, R"({"v":1,"type":"ok","id":"a1","payload":{}})"},
      {"paired", "", {}, R"({"v":1,"type":"paired","payload":{}})"},
      // HTML escaping inside the payload, never in "type" and "id".
      {"error", "<&>", Errorf(kCodeUnknownCommand, "unknown command {}", "\"<x>\""),
       R"({"v":1,"type":"error","id":"<&>","payload":{"code":"unknown_command","message":"unknown command \"\u003cx\u003e\""}})"},
      {"a<b", "", LoggedOutEvent{"user"}, R"({"v":1,"type":"a<b","payload":{"reason":"user"}})"},
      {"message", "", escaped,
       R"({"v":1,"type":"message","payload":{"network":"whatsapp","chat_id":"1@s.whatsapp.net","message_id":"M1",)"
       R"("sender_id":"me@s.whatsapp.net","from_me":true,"timestamp":"2024-05-01T09:30:00.123456789Z","kind":"text",)"
       R"("text":"a\u003cb\u003e\u0026c \u2028\u2029 \ufffd!"}})"},
      {"ok", "7", SendTextResponse{SampleMessage()},
       R"({"v":1,"type":"ok","id":"7","payload":{"message":{"network":"whatsapp","chat_id":"1@s.whatsapp.net",)"
       R"("message_id":"M1","sender_id":"me@s.whatsapp.net","from_me":true,"timestamp":"2024-05-01T09:30:00.25Z",)"
       R"("kind":"text","text":"hi"}}})"},
      {"chat_upsert", "", unread,
       R"({"v":1,"type":"chat_upsert","payload":{"network":"whatsapp","chat_id":"1@s.whatsapp.net","name":"Ann",)"
       R"("is_group":false,"archived":false,"muted":false,"unread_count":2,"last_message_at":null,)"
       R"("last_message_from_me":false,"user_has_sent":false,"pending_messages":[],"is_self":false}})"},
      {"ok", "3", ListChatsResponse{{SampleChat()}},
       R"({"v":1,"type":"ok","id":"3","payload":{"chats":[{"network":"whatsapp","chat_id":"1@s.whatsapp.net",)"
       R"("name":"Ann","is_group":false,"archived":false,"muted":false,"unread_count":2,)"
       R"("last_message_at":"2024-05-01T09:30:00Z","last_message_from_me":false,"user_has_sent":false,)"
       R"("pending_messages":[{"kind":"media","text":""}],"is_self":false}]}})"},
      // A chat that could not be read back: every member at zero.
      {"ok", "4", ArchiveChatResponse{},
       R"({"v":1,"type":"ok","id":"4","payload":{"chat":{"network":"","chat_id":"","name":"","is_group":false,)"
       R"("archived":false,"muted":false,"unread_count":0,"last_message_at":null,"last_message_from_me":false,)"
       R"("user_has_sent":false,"pending_messages":null,"is_self":false}}})"},
      {"ok", "5", ListChatsResponse{}, R"({"v":1,"type":"ok","id":"5","payload":{"chats":[]}})"},
      {"ok", "6", GetMessagesResponse{}, R"({"v":1,"type":"ok","id":"6","payload":{"messages":[]}})"},
      {"ok", "8", GetActivityResponse{{{"g@g.us", {}}, {"1@s.whatsapp.net", {-1, 19723}}}},
       R"({"v":1,"type":"ok","id":"8","payload":{"activity":[{"chat_id":"g@g.us","days":[]},)"
       R"({"chat_id":"1@s.whatsapp.net","days":[-1,19723]}]}})"},
      {"ok", "9", LoginResponse{true}, R"({"v":1,"type":"ok","id":"9","payload":{"already_logged_in":true}})"},
      {"ok", "10",
       StatusResponse{"whatsapp", 1, "1.0.1", true, false, true, 12, 345,
                      ConnectionEvent{"offline", "", base::ParseRFC3339("2024-05-01T09:30:04.5Z")}},
       R"({"v":1,"type":"ok","id":"10","payload":{"network":"whatsapp","protocol_version":1,"helper_version":"1.0.1",)"
       R"("logged_in":true,"connected":false,"read_only":true,"chat_count":12,"message_count":345,)"
       R"("connection":{"state":"offline","reason":null,"retry_at":"2024-05-01T09:30:04.5Z"}}})"},
      {"connection", "", ConnectionEvent{"stopped", "temporary_ban", base::ParseRFC3339("2024-05-01T10:00:00Z")},
       R"({"v":1,"type":"connection","payload":{"state":"stopped","reason":"temporary_ban",)"
       R"("retry_at":"2024-05-01T10:00:00Z"}})"},
      {"history_sync_done", "", HistorySyncDoneEvent{4, 10, 200},
       R"({"v":1,"type":"history_sync_done","payload":{"chunks":4,"total_chats":10,"total_messages":200}})"},
      {"qr", "", QREvent{"2@abc&def", 60},
       R"({"v":1,"type":"qr","payload":{"code":"2@abc\u0026def","expires_in_seconds":60}})"},
      {"history_sync_progress", "", HistorySyncProgressEvent{"INITIAL_BOOTSTRAP", 2, 40, 3, 17, 10, 200},
       R"({"v":1,"type":"history_sync_progress","payload":{"sync_type":"INITIAL_BOOTSTRAP","chunk_order":2,)"
       R"("progress":40,"chats":3,"messages":17,"total_chats":10,"total_messages":200}})"},
      // Ready-made JSON is compacted and escaped like any other payload.
      {"ok", "11", RawJson{" { \"a\" : \"<x>\", \"b\" : [ 1 , -2.50e1, null ], \"\xFF\":{} } "},
       R"({"v":1,"type":"ok","id":"11","payload":{"a":"\u003cx\u003e","b":[1,-2.50e1,null],"�":{}}})"},
  };
  // Adding the line feed here makes each case also check that a message ends in exactly one.
  for (const Case& c : cases) EXPECT_EQ(Sent(c.type, c.id, c.payload), c.want + "\n") << c.type << " " << c.id;
}

// The optional members of later additions: present only where they apply,
// after every member a host already knows.
TEST(WriterTest, AddedMembersComeLastAndOnlyWhenTheyApply) {
  // The part shared by the message cases, up to and including the timestamp. It must match
  // SampleMessage; each case continues with "kind", the first member that varies.
  const std::string head =
      R"({"v":1,"type":"message","payload":{"network":"whatsapp","chat_id":"1@s.whatsapp.net","message_id":"M1",)"
      R"("sender_id":"me@s.whatsapp.net","from_me":true,"timestamp":"2024-05-01T09:30:00.25Z",)";
  // There is no parameter for "removed" because the encoding derives it: a reaction with empty
  // text and a target gets "removed":true, while the same reaction without a target does not.
  auto message = [](std::string kind, std::string text, std::string target, bool edited) {
    model::Message m = SampleMessage();
    m.Kind = std::move(kind);
    m.Text = std::move(text);
    m.TargetMessageID = std::move(target);
    m.Edited = edited;
    return m;
  };
  struct Case {
    std::string type;
    Payload payload;
    std::string want;
  } cases[] = {
      {"message", message("reaction", "+1", "A2", false),
       head + R"("kind":"reaction","text":"+1","target_message_id":"A2"}})"},
      {"message", message("reaction", "", "A2", false),
       head + R"("kind":"reaction","text":"","target_message_id":"A2","removed":true}})"},
      // A stored reaction keeps no target and says nothing more.
      {"message", message("reaction", "", "", false), head + R"("kind":"reaction","text":""}})"},
      {"message", message("text", "fixed", "", true), head + R"("kind":"text","text":"fixed","edited":true}})"},
      {"message_deleted", MessageDeletedEvent{"1@s.whatsapp.net", "M<1>"},
       R"({"v":1,"type":"message_deleted","payload":{"chat_id":"1@s.whatsapp.net","message_id":"M\u003c1\u003e"}})"},
      {"error", TemporaryBanEvent{"temporary_ban", "banned", Utc(2024, 5, 1, 10, 30, 0, 500000000)},
       R"({"v":1,"type":"error","payload":{"code":"temporary_ban","message":"banned",)"
       R"("expires_at":"2024-05-01T10:30:00.5Z"}})"},
      {"qr", QREvent{"2@abc", 20, "<svg/>"},
       R"({"v":1,"type":"qr","payload":{"code":"2@abc","expires_in_seconds":20,"svg":"\u003csvg/\u003e"}})"},
  };
  // Prints the expected line on failure, since several cases share the type "message" and have no
  // id to tell them apart.
  for (const Case& c : cases) EXPECT_EQ(Sent(c.type, "", c.payload), c.want + "\n") << c.want;
}

TEST(WriterTest, FailuresWriteNothingOrReportTheOutput) {
  base::BufferWriter out;
  Writer w(out);
  // The text stops after the colon, so encoding fails before anything reaches the output. The
  // empty buffer checked below shows that no partial envelope was written.
  base::Error err = w.Send("ok", "1", RawJson{"{\"a\":"});
  EXPECT_EQ(err.message(), "marshal ok payload: invalid JSON text");
  EXPECT_EQ(out.str(), "");

  base::Error broken = base::Error::New("write: broken pipe");
  out.FailWith(broken);
  // Looks for the output's own error with Is instead of comparing messages, so the check does not
  // depend on text that Send may add around it.
  EXPECT_TRUE(base::Is(w.Send("connected", "", {}), broken));
}

// Appends what it is given in small pieces, letting other threads run in
// between, so that lines would tear without the writer's lock.
class TearingWriter final : public base::Writer {
 public:
  // Holds no lock itself, so whole lines depend on the protocol writer keeping its lock for the
  // entire call. A 40-byte line goes out as 16, 16 and 8 bytes, with a chance for another thread
  // after each piece.
  base::Result<std::size_t> Write(std::string_view data) override {
    for (std::size_t i = 0; i < data.size(); i += 16) {
      out_.Write(data.substr(i, 16));
      std::this_thread::yield();
    }
    return data.size();
  }
  std::string str() const { return out_.str(); }

 private:
  base::BufferWriter out_;
};

TEST(WriterTest, ConcurrentSendersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  TearingWriter out;
  std::unique_ptr<Writer> w = NewWriter(out);
  auto payload_of = [](int t, int i) {
    model::Message m = SampleMessage();
    // Depends on t and i alone, so the check below can rebuild the same message. Lengths run from
    // 1 to 300: t=7, i=99 gives 1 + 1348 % 300 = 149 letters "h". One letter per thread makes
    // mixed text visible.
    m.Text = std::string(static_cast<std::size_t>(1 + (t * 37 + i * 11) % 300), static_cast<char>('a' + t));
    return m;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value because the loop goes on changing it while the thread runs. The other
    // captures are references to locals that outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_FALSE(w->Send("message", std::to_string(t) + "-" + std::to_string(i), payload_of(t, i)));
      }
    });
  }
  // The output must not be read before this point, as its str() takes no lock.
  for (std::thread& th : threads) th.join();

  base::StringReader in(out.str());
  Reader r = NewReader(in);
  std::set<std::string> seen;
  ReadResult res;
  // Stops at the first error of any kind; the check after the loop tells a normal end of input
  // from a line the reader rejected.
  while (!(res = r.Next()).err) {
    std::size_t dash = res.env.ID.find('-');
    // Must stop the test here: without a dash, dash + 1 wraps round to 0 and both numbers would be
    // parsed from the whole id.
    ASSERT_NE(dash, std::string::npos) << res.env.ID;
    int t = std::stoi(res.env.ID.substr(0, dash));
    int i = std::stoi(res.env.ID.substr(dash + 1));
    EXPECT_EQ(res.env.Type, "message");
    EXPECT_EQ(res.env.Payload, *EncodePayload(payload_of(t, i))) << res.env.ID;
    EXPECT_TRUE(seen.insert(res.env.ID).second) << "twice: " << res.env.ID;
  }
  EXPECT_TRUE(base::Is(res.err, base::EndOfInput())) << res.err.message();
  // Together with the duplicate check this shows that no message was lost: 8 * 100 = 800 different
  // ids.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ferrylink::protocol
