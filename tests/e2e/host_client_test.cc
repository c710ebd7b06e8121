// examples/host_client.py against the built program on a seeded store, so
// that the example stays true.
#include <string>

#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

using ferrylink::testing::TempDir;

TEST(HostClientTest, StatusChatListAndShutdown) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  // SeedStore makes the directory with mkdir and fails when it exists, so `dir` is a path that
  // nothing has created yet. The message time is in Unix milliseconds: 1714555800250 is the
  // 2024-05-01T09:30:00.25Z expected below.
  SeedStore(dir,
            "INSERT INTO chats VALUES ('15550001111@s.whatsapp.net', 'Alice', 0, 0, 0, 1);"
            "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A1', '15550001111@s.whatsapp.net', 0, "
            "1714555800250, 'text', 'fish & chips');");
  // The script is an argument of python3, so the helper's first argument is not `serve` and the
  // output is not held against the protocol schema. The exact comparison below takes the place of
  // that check.
  Helper h(
      {std::string(FERRYLINK_SOURCE_DIR) + "/examples/host_client.py", "--ferrylink", FERRYLINK_BIN, "--data-dir", dir},
      {.program = "python3"});
  h.CloseInput();
  // Wait comes before the output is read because it joins the reader threads; before that the
  // captured text could be cut short.
  EXPECT_EQ(h.Wait(), 0) << h.err().Text();
  EXPECT_EQ(h.out().Text(),
            "host: connection stopped (not_logged_in)\n"
            "reply 1 to status: ok "
            R"({"network":"whatsapp","protocol_version":1,"helper_version":"1.0.1","logged_in":false,)"
            R"("connected":false,"read_only":true,"chat_count":1,"message_count":1,)"
            R"("connection":{"state":"stopped","reason":"not_logged_in","retry_at":null}})"
            "\n"
            "reply 2 to list_chats: ok "
            R"({"chats":[{"network":"whatsapp","chat_id":"15550001111@s.whatsapp.net","name":"Alice",)"
            R"("is_group":false,"archived":false,"muted":false,"unread_count":1,)"
            R"("last_message_at":"2024-05-01T09:30:00.25Z","last_message_from_me":false,"user_has_sent":false,)"
            R"("pending_messages":[{"kind":"text","text":"fish & chips"}],"is_self":false}]})"
            "\n"
            "reply 3 to shutdown: ok {}\n"
            "helper exited with status 0\n");
}

// Offline no event ever comes: the wait ends after its limit with a line
// saying so, the helper is still shut down cleanly, and the status is 1.
TEST(HostClientTest, WaitingForAnEventThatNeverComes) {
  TempDir tmp;
  // The data directory is not seeded here, and a limit of 0.2 seconds keeps the test short.
  Helper h({std::string(FERRYLINK_SOURCE_DIR) + "/examples/host_client.py", "--ferrylink", FERRYLINK_BIN, "--data-dir",
            tmp.File("data"), "--wait-for", "message", "--wait-seconds", "0.2"},
           {.program = "python3"});
  h.CloseInput();
  EXPECT_EQ(h.Wait(), 1);
  EXPECT_NE(h.err().Text().find("host_client: no message event within 0.2s\n"), std::string::npos) << h.err().Text();
  // Just the end is compared: it shows that the shutdown request was still sent and answered after
  // the wait had failed.
  EXPECT_TRUE(h.out().Text().ends_with("reply 3 to shutdown: ok {}\nhelper exited with status 0\n")) << h.out().Text();
}

}  // namespace
}  // namespace ferrylink::e2e
