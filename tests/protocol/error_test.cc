/*
 * Checks the text of protocol errors, their conversion to a general error, and the way back
 * through AsError, which turns an arbitrary error into a code and message.
 */
#include "internal/protocol/error.h"

#include <gtest/gtest.h>

namespace ferrylink::protocol {
namespace {

TEST(ErrorTest, TextAndErrorValue) {
  Error e = Errorf(kCodeBadRequest, kFmtChatIDsCount, 100);
  EXPECT_EQ(e, (Error{"bad_request", "chat_ids must have 1 to 100 entries"}));
  // The conversion puts the code before the message, separated by a colon and a space.
  base::Error as_value = e;
  EXPECT_EQ(as_value.message(), "bad_request: chat_ids must have 1 to 100 entries");

  EXPECT_EQ(base::Error(UnsupportedVersionError(0)).message(),
            "unsupported_version: unsupported protocol version 0, want 1");
  EXPECT_EQ(base::Error(UnknownCommandError("Shutdown")).message(), "unknown_command: unknown command \"Shutdown\"");
  // The command name is quoted with escapes, so a line feed in it cannot break the message into
  // two lines.
  EXPECT_EQ(base::Error(UnknownCommandError("a\"b\n")).message(), "unknown_command: unknown command \"a\\\"b\\n\"");
}

// When a coded error is found, the text of the wrappers around it is dropped: "archive" and "load
// chat" do not appear. Without one, the code is "internal" and the full text is kept, wrappers
// included.
TEST(ErrorTest, AsErrorFindsTheCodeAnywhereInTheChain) {
  base::Error coded = Errorf(kCodeNotFound, kMsgChatNotFound);
  struct Case {
    base::Error err;
    Error want;
  } cases[] = {
      {coded, {"not_found", "chat not found"}},
      {base::Error::Wrap("archive", base::Error::Wrap("load chat", coded)), {"not_found", "chat not found"}},
      {base::Error::New("disk I/O error"), {"internal", "disk I/O error"}},
      {base::Error::Wrap("open store", base::DeadlineExceeded()),
       {"internal", "open store: context deadline exceeded"}},
      {Errorf(kCodeInternal, kMsgNetworkNotAttached), {"internal", "network not attached"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AsError(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace ferrylink::protocol
