/*
 * Calls the service's request operations directly and checks their replies, their exact error
 * texts, the calls that reach the network and the events sent out. The fixture supplies the store,
 * filled through Seed, a fake network whose login state and errors are set by hand, and a sink
 * that keeps events in order. The service begins without a network, so a test of an online
 * operation has to call Attach first. Events are read right after an operation returns, with no
 * waiting, so they must be sent before the return.
 */
#include <gtest/gtest.h>

#include <thread>

#include "testing/service_fixture.h"

namespace ferrylink::core::testing {
namespace {

// Nothing is attached, so the login and connection members must fall back to false rather than
// make the call fail. The one seeded message also creates its chat, hence a count of 1 for both.
TEST_F(ServiceTest, StatusWithoutNetworkAnswersFromTheStore) {
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow));
  auto st = svc_->Status(base::Background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Network, "whatsapp");
  EXPECT_EQ(st->ProtocolVersion, 1);
  EXPECT_EQ(st->HelperVersion, kHelperVersion);
  EXPECT_FALSE(st->LoggedIn);
  EXPECT_FALSE(st->Connected);
  EXPECT_FALSE(st->ReadOnly);
  EXPECT_EQ(st->ChatCount, 1);
  EXPECT_EQ(st->MessageCount, 1);
}

TEST_F(ServiceTest, WithoutNetworkTheOnlineOperationsFail) {
  // The message of a protocol error is its code and its text joined by a colon, the form compared
  // throughout these tests.
  const std::string want = "internal: network not attached";
  EXPECT_EQ(svc_->Start(base::Background()).message(), want);
  EXPECT_EQ(svc_->Login(base::Background()).error().message(), want);
  EXPECT_EQ(svc_->Logout(base::Background()).message(), want);
  // The chat isn't in the store, yet the network error is what comes back: the missing network is
  // noticed before the chat is looked up.
  EXPECT_EQ(svc_->SendText(base::Background(), "1@s.whatsapp.net", "x").error().message(), want);
}

TEST_F(ServiceTest, StartConnectsOnlyWithASession) {
  svc_->Attach(&net_);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here. Having
  // no session is no failure for Start; it just doesn't connect.
  EXPECT_FALSE(svc_->Start(base::Background()));
  EXPECT_TRUE(net_.Calls().empty());
  EXPECT_NE(Logs().find("msg=\"no session, waiting for login\""), std::string::npos);
  net_.logged_in = true;
  net_.connect_err = protocol::Errorf("internal", "dial failed");
  // With a session the connect error is handed to the caller unchanged.
  EXPECT_EQ(svc_->Start(base::Background()).message(), "internal: dial failed");
  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"Connect"});
}

// The value of Login tells the two successes apart: true when a session exists already, false when
// a pairing was started.
TEST_F(ServiceTest, LoginWithSession) {
  svc_->Attach(&net_);
  net_.logged_in = true;
  net_.connected = true;
  auto r = svc_->Login(base::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Online already, so there is nothing to do; only the session without a connection below leads
  // to Connect, and to no pairing.
  EXPECT_TRUE(net_.Calls().empty());
  net_.connected = false;
  EXPECT_TRUE(*svc_->Login(base::Background()));
  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"Connect"});
  net_.connect_err = base::Error::New("refused");
  EXPECT_EQ(svc_->Login(base::Background()).error().message(), "refused");
}

// Checking for a running pairing and marking one as begun must be a single step. If two threads
// could pass the check together, started would exceed 1 and StartPairing would be recorded twice.
TEST_F(ServiceTest, ConcurrentLoginsStartOnePairing) {
  svc_->Attach(&net_);
  constexpr int kThreads = 8;
  std::vector<base::Result<bool>> results(kThreads, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed; the results are read after the joins. The index is captured by value because the
    // loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = svc_->Login(base::Background()); });
  }
  for (auto& t : threads) t.join();
  int started = 0, refused = 0;
  for (const auto& r : results) {
    if (r) {
      EXPECT_FALSE(*r);
      ++started;
    } else {
      EXPECT_EQ(r.error().message(), "bad_request: pairing already in progress");
      ++refused;
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"StartPairing"});
}

TEST_F(ServiceTest, PairingFlagClearedBySuccessFailureAndStartError) {
  svc_->Attach(&net_);
  // True only if Login was accepted. While a pairing is marked as running it is refused, which
  // makes this a probe for the flag.
  auto login_starts = [&] { return svc_->Login(base::Background()).has_value(); };
  ASSERT_TRUE(login_starts());
  EXPECT_FALSE(login_starts());
  // From here on each way a pairing can end is followed by another login: after success, after a
  // reported failure, and after StartPairing itself fails. A flag left set by one of them would
  // turn the next login into "pairing already in progress".
  svc_->OnPaired();
  ASSERT_TRUE(login_starts());
  svc_->OnPairingFailed("timeout");
  net_.pairing_err = base::Error::New("get qr channel: busy");
  EXPECT_EQ(svc_->Login(base::Background()).error().message(), "get qr channel: busy");
  // A default-constructed Error means no error, so StartPairing succeeds again.
  net_.pairing_err = base::Error();
  EXPECT_TRUE(login_starts());
}

TEST_F(ServiceTest, PairingOutlivesTheRequestAndEndsWithClose) {
  svc_->Attach(&net_);
  {
    // The request's context lives only in this block, while a pairing goes on long after the
    // reply. The pairing must therefore run under a context of the service and not under this one.
    auto req = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    ASSERT_TRUE(svc_->Login(req.ctx));
  }
  EXPECT_FALSE(net_.pairing_ctx.Done());
  svc_->Close();
  // Canceled, not DeadlineExceeded: Close ended the pairing, not the request's 60 seconds.
  EXPECT_TRUE(base::Is(net_.pairing_ctx.Err(), base::Canceled()));
  EXPECT_EQ(net_.Calls(), (std::vector<std::string>{"StartPairing", "Disconnect"}));
}

TEST_F(ServiceTest, LogoutWipesAndEmitsBeforeReturning) {
  svc_->Attach(&net_);
  EXPECT_EQ(svc_->Logout(base::Background()).message(), "not_logged_in: not logged in");
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow), "Ann");
  net_.logged_in = true;
  // The server is asked first. When it refuses, the device is still linked, so the stored messages
  // stay and no event goes out.
  net_.logout_err = base::Error::New("server unreachable");
  EXPECT_EQ(svc_->Logout(base::Background()).message(), "server unreachable");
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(svc_->Status(base::Background())->MessageCount, 1);

  net_.logout_err = base::Error();
  ASSERT_FALSE(svc_->Logout(base::Background()));
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "logged_out");
  // The reason "user" marks a logout asked for through this operation.
  EXPECT_EQ(As<protocol::LoggedOutEvent>(events[0]).Reason, "user");
  auto st = svc_->Status(base::Background());
  // The wipe is complete by the time Logout returns; the chat named Ann goes with her message.
  EXPECT_EQ(st->ChatCount, 0);
  EXPECT_EQ(st->MessageCount, 0);
}

// The write gate: argument errors first, then read-only, network, session,
// connection, then the chat lookup, then the network call.
TEST_F(ServiceTest, WriteGateOrder) {
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow), "Ann");
  auto ro = Make(true);
  // A row breaks several rules at once, and the error it gets shows which is checked first. The
  // first row has no chat id, no text, a read-only service and no network, and still reports the
  // chat id. Further down one condition more is met per row, until only the unknown chat is left
  // to fail.
  struct Case {
    const char* name;
    Service* svc;
    bool attach, logged_in, connected;
    std::string chat, text;
    const char* want;
  } cases[] = {
      {"empty chat id beats read-only", ro.get(), false, false, false, "", "", "bad_request: chat_id is required"},
      {"blank text beats read-only", ro.get(), false, false, false, "9@s.whatsapp.net", " \n\t\u00a0",
       "bad_request: text is required"},
      {"read-only beats everything", ro.get(), false, false, false, "9@s.whatsapp.net", "x",
       "read_only: helper runs read-only; restart with --allow-write"},
      {"no network", svc_.get(), false, false, false, "9@s.whatsapp.net", "x", "internal: network not attached"},
      {"no session", svc_.get(), true, false, false, "9@s.whatsapp.net", "x", "not_logged_in: not logged in"},
      {"offline", svc_.get(), true, true, false, "9@s.whatsapp.net", "x", "not_connected: not connected"},
      {"unknown chat", svc_.get(), true, true, true, "9@s.whatsapp.net", "x", "not_found: chat not found"},
  };
  for (const auto& c : cases) {
    // Attaching null takes the network away again, so no row depends on the one before it.
    c.svc->Attach(c.attach ? &net_ : nullptr);
    net_.logged_in = c.logged_in;
    net_.connected = c.connected;
    EXPECT_EQ(c.svc->SendText(base::Background(), c.chat, c.text).error().message(), c.want) << c.name;
    // The row with blank text is left out for archiving, which would get past it and report
    // read-only instead. The row with the empty chat id stays, since both operations check that
    // first.
    if (c.text == "x" || c.chat.empty()) {  // archiving takes no text
      EXPECT_EQ(c.svc->ArchiveChat(base::Background(), c.chat, std::nullopt).error().message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(net_.Calls().empty()) << "no network call for any refused request";
  EXPECT_TRUE(sink_.events().empty());
  ro->Close();
}

TEST_F(ServiceTest, ArchiveChatWritesAfterTheNetworkAndAnnouncesFirst) {
  const std::string chat = "1@s.whatsapp.net";
  Seed(Msg(chat, "A", false, At(2024, 5, 9, 8, 0)), "Ann");
  // A system message without text, but newer than A. It must be the one handed to the network, so
  // the search for the last message can't skip kinds that aren't ordinary text.
  Seed(Msg(chat, "B", false, At(2024, 5, 9, 9, 0), "system", ""));
  svc_->Attach(&net_);
  net_.logged_in = net_.connected = true;

  net_.archive_err = base::Error::New("patch refused");
  // No value for the flag means archive. A refusal by the network comes before any write, so the
  // store and the listeners keep the old state.
  EXPECT_EQ(svc_->ArchiveChat(base::Background(), chat, std::nullopt).error().message(), "patch refused");
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(store_->GetChat(base::Background(), chat)->Archived);

  net_.archive_err = base::Error();
  auto archived = svc_->ArchiveChat(base::Background(), chat, std::nullopt);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_TRUE(archived->Archived);
  ASSERT_TRUE(net_.archived_last);
  EXPECT_EQ(net_.archived_last->MessageID, "B") << "the newest message of any kind";
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "chat_upsert");
  // The event carries the same chat as the reply, so a client that uses either one ends up with
  // the same state.
  EXPECT_EQ(As<model::Chat>(events[0]), *archived);
  EXPECT_NE(Logs().find("msg=\"chat archive state changed\" archived=true"), std::string::npos);

  // Only an explicit false takes a chat out of the archive.
  auto unarchived = svc_->ArchiveChat(base::Background(), chat, false);
  ASSERT_TRUE(unarchived);
  EXPECT_FALSE(unarchived->Archived);
  EXPECT_EQ(unarchived->Name, "Ann") << "only the archive flag changes";
}

TEST_F(ServiceTest, ArchiveChatWithoutMessagesPassesNone) {
  // Created directly, because Seed would add a message. A chat with no messages must still be
  // archived, with no last message passed along, rather than refused.
  ASSERT_FALSE(store_->UpsertChat(base::Background(), {.ChatID = "g@g.us", .IsGroup = true, .Name = "G"}));
  svc_->Attach(&net_);
  net_.logged_in = net_.connected = true;
  auto r = svc_->ArchiveChat(base::Background(), "g@g.us", true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(net_.archived_last);
  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"Archive g@g.us true"});
}

TEST_F(ServiceTest, SendTextStoresAndAnnouncesBeforeReturning) {
  const std::string chat = "1@s.whatsapp.net";
  Seed(Msg(chat, "A", false, At(2024, 5, 9, 8, 0)), "Ann");
  svc_->Attach(&net_);
  net_.logged_in = net_.connected = true;
  // Later than the seeded message, so the sent one becomes the chat's last message, which
  // LastMessageFromMe checks below.
  net_.sent_at = kNow;

  net_.send_err = base::Error::New("send failed");
  EXPECT_EQ(svc_->SendText(base::Background(), chat, "  hi  ").error().message(), "send failed");
  // Still only the seeded message: a text is stored after the network has taken it, so a failed
  // send leaves no trace.
  EXPECT_EQ(store_->Counts(base::Background())->messages, 1);
  EXPECT_TRUE(sink_.events().empty());

  net_.send_err = base::Error();
  auto sent = svc_->SendText(base::Background(), chat, "  hi  ");
  ASSERT_TRUE(sent) << sent.error().message();
  // The spaces are kept. Blank text is refused by the gate, but text that passes is sent and
  // stored as given.
  EXPECT_EQ(sent->Text, "  hi  ");
  auto events = sink_.events();
  // The message comes before the chat that it changes.
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert"}));
  EXPECT_EQ(As<model::Message>(events[0]), *sent);
  EXPECT_EQ(As<model::Chat>(events[1]).UnreadCount, 0);
  EXPECT_TRUE(As<model::Chat>(events[1]).LastMessageFromMe);
  EXPECT_NE(Logs().find("msg=\"sent message\" message_id=SENT1"), std::string::npos);
}

TEST_F(ServiceTest, ListChatsMarksSelfAndRefusesNegativeLimit) {
  Seed(Msg("100@s.whatsapp.net", "A", true, At(2024, 5, 9, 8, 0)));
  Seed(Msg("2@s.whatsapp.net", "B", false, At(2024, 5, 9, 9, 0)));
  EXPECT_EQ(svc_->ListChats(base::Background(), false, -1).error().message(), "bad_request: limit must be >= 0");
  auto chats = svc_->ListChats(base::Background(), false, 0);
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 2u);
  // Without a network the service doesn't know its own ids, so no chat is marked, not even the one
  // at 100.
  EXPECT_FALSE((*chats)[0].IsSelf);
  EXPECT_FALSE((*chats)[1].IsSelf);
  svc_->Attach(&net_);
  // An account can have more than one id; a chat that matches one of them is its own.
  net_.self_ids = {"100@s.whatsapp.net", "555@lid"};
  chats = svc_->ListChats(base::Background(), false, 1);
  ASSERT_EQ(chats->size(), 1u);
  // Chats come newest first, so limit 1 keeps the one from 09:00. Limit 0 means no limit and
  // brings back the 08:00 chat at index 1, the one marked as self.
  EXPECT_EQ((*chats)[0].ChatID, "2@s.whatsapp.net");
  chats = svc_->ListChats(base::Background(), false, 0);
  EXPECT_TRUE((*chats)[1].IsSelf);
}

TEST_F(ServiceTest, GetMessagesChecksInOrder) {
  Seed(Msg("1@s.whatsapp.net", "A", false, At(2024, 5, 9, 8, 0)));
  Seed(Msg("1@s.whatsapp.net", "B", false, At(2024, 5, 9, 9, 0)));
  // Rows again break later rules too: the first has no chat id, a limit of 5000 and a bad time,
  // and reports the chat id. The limits 1001 and -1 lie just outside the range, while 1000 and 0
  // pass. A plain date isn't enough for before, and the chat is looked up last.
  struct Case {
    std::string chat;
    std::int64_t limit;
    std::string before;
    const char* want;  // "" for success
  } cases[] = {
      {"", 5000, "x", "bad_request: chat_id is required"},
      {"1@s.whatsapp.net", 1001, "x", "bad_request: limit must be between 0 and 1000"},
      {"1@s.whatsapp.net", -1, "", "bad_request: limit must be between 0 and 1000"},
      {"1@s.whatsapp.net", 1000, "2024-05-09", "bad_request: before must be RFC 3339"},
      {"9@s.whatsapp.net", 0, "", "not_found: chat not found"},
      {"1@s.whatsapp.net", 1000, "", ""},
      {"1@s.whatsapp.net", 0, "2024-05-09T10:00:00+01:00", ""},
  };
  for (const auto& c : cases) {
    auto r = svc_->GetMessages(base::Background(), c.chat, c.limit, c.before);
    // Reads the first character, which is the terminating zero when want is "".
    if (*c.want) {
      ASSERT_FALSE(r) << c.chat << " " << c.limit << " " << c.before;
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // 10:00 at +01:00 is 09:00 UTC, exactly the time of B. The bound is exclusive, so only A from
  // 08:00 is left, and paging from the oldest message shown doesn't repeat it.
  auto page = svc_->GetMessages(base::Background(), "1@s.whatsapp.net", 0, "2024-05-09T10:00:00+01:00");
  ASSERT_EQ(page->size(), 1u) << "09:00 UTC is not before 09:00 UTC";
  EXPECT_EQ((*page)[0].MessageID, "A");
}

TEST_F(ServiceTest, GetActivityCountsLocalDays) {
  auto svc = Make(false, base::TimeZone::Fixed(3600));  // UTC+01:00
  const std::string a = "1@s.whatsapp.net", b = "2@s.whatsapp.net";
  // 22:59:30 and 23:00:30 UTC straddle local midnight; 10:00 and 11:00 do not.
  Seed(Msg(a, "a1", false, At(2024, 5, 1, 22, 59, 30)));
  // One hour ahead of UTC, a1 falls at 23:59:30 on 1 May and a2 at 00:00:30 on 2 May, so a minute
  // apart they count as two days. In UTC both would be on 1 May.
  Seed(Msg(a, "a2", true, At(2024, 5, 1, 23, 0, 30)));
  Seed(Msg(a, "a3", false, At(2024, 5, 1, 23, 30), "reaction", "x"));
  Seed(Msg(b, "b1", false, At(2024, 5, 2, 10, 0)));
  Seed(Msg(b, "b2", false, At(2024, 5, 2, 11, 0)));
  Seed(Msg("g@g.us", "g1", false, At(2024, 5, 2, 11, 0)), "G", true);
  // Has b twice, a group and an unknown chat. The reply lists b once, at its first place, then a;
  // the group and the unknown chat are left out without an error.
  std::vector<std::string> ids{b, "g@g.us", a, b, "nobody@s.whatsapp.net"};
  auto r = svc->GetActivity(base::Background(), ids, "2024-05-01T00:00:00Z");
  ASSERT_TRUE(r) << r.error().message();
  std::int64_t may1 = base::DaysFromCivil(2024, 5, 1);
  // Days are day numbers, each listed once: b1 and b2 share 2 May and give a single entry.
  EXPECT_EQ(*r, (std::vector<model::ChatActivity>{{b, {may1 + 1}}, {a, {may1, may1 + 1}}}));

  // The default window reaches 730 days back from the clock.
  Seed(Msg(b, "old", false, At(2022, 5, 11, 12, 0)));
  Seed(Msg(b, "older", false, At(2022, 5, 10, 11, 0)));
  r = svc->GetActivity(base::Background(), std::vector<std::string>{b}, "");
  ASSERT_TRUE(r);
  // Days ascend, so front() is the oldest one found. A longer window would give 10 May 2022, a
  // much shorter one 2 May 2024.
  EXPECT_EQ((*r)[0].Days.front(), base::DaysFromCivil(2022, 5, 11));
  svc->Close();
}

TEST_F(ServiceTest, GetActivityArgumentChecks) {
  // The same id a hundred times is accepted, and one more entry is refused although only two
  // different ids are there: the limit counts entries before duplicates are removed.
  std::vector<std::string> hundred(100, "1@s.whatsapp.net");
  EXPECT_TRUE(svc_->GetActivity(base::Background(), hundred, ""));
  hundred.push_back("x");
  EXPECT_EQ(svc_->GetActivity(base::Background(), hundred, "").error().message(),
            "bad_request: chat_ids must have 1 to 100 entries");
  EXPECT_EQ(svc_->GetActivity(base::Background(), std::vector<std::string>{}, "").error().message(),
            "bad_request: chat_ids must have 1 to 100 entries");
  EXPECT_EQ(svc_->GetActivity(base::Background(), std::vector<std::string>{"x"}, "yesterday").error().message(),
            "bad_request: since must be RFC 3339");
}

TEST_F(ServiceTest, UnansweredReadsNonArchivedChatsWithTheServiceClock) {
  // Ages are counted back from kNow, the fixture's fixed time, so the result doesn't depend on
  // when the test runs.
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow - std::chrono::hours(50)));
  Seed(Msg("2@s.whatsapp.net", "B", false, kNow - std::chrono::hours(60)));
  Seed(Msg("3@s.whatsapp.net", "C", false, kNow - std::chrono::hours(10)));
  // Changes the chat seeded above. At 60 hours it is older than the one that is returned, so only
  // the archive flag can keep it out.
  ASSERT_FALSE(store_->UpsertChat(base::Background(), {.ChatID = "2@s.whatsapp.net", .Archived = true}));
  // Zero durations don't mean every age: the chat from 10 hours ago is left out as too recent,
  // while the one from 50 hours ago is reported.
  auto r = svc_->Unanswered(base::Background(), base::Duration(0), base::Duration(0), false, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ChatID, "1@s.whatsapp.net");
}

}  // namespace
}  // namespace ferrylink::core::testing
