// The adapter against a real wa-sim, seen only through what it reports to
// the receiver and what the simulated phone saw: pairing, a stored session,
// logouts from either side, and the endings the service decides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "testing/bounded.h"
#include "tests/wa/sim_fixture.h"

namespace ferrylink::wa::testing {
namespace {

using sim::testing::kAna;
using sim::testing::kBen;
using sim::testing::kChloeLid;
using sim::testing::kGroup;
using sim::testing::kOwnJid;

// Walks the normal path once and looks at it from both ends: what the adapter says about itself,
// and what the simulated phone recorded about the device that linked.
TEST_F(SimAdapterTest, PairingGoesFromCodesToPairedAndConnected) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  // Opening on an empty directory gives a client without a session. Pair depends on this, because
  // StartPairing refuses a client that is already logged in.
  EXPECT_FALSE(c_->IsLoggedIn());
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_TRUE(c_->IsLoggedIn());
  EXPECT_TRUE(c_->IsConnected());
  // The account has two identities, the phone number first and the hidden-user id second; a chat
  // with oneself can come under either, and the order is part of the comparison.
  EXPECT_EQ(c_->SelfChatIDs(), (Lines{kOwnJid, "100000000000001@lid"}));
  auto devices = Sim({{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["os_name"], "Tallowmere");
  EXPECT_EQ(devices[0]["version"], "0.1.0");
  // The default of the FullHistory option as it arrives at the phone; the next test sets the
  // option and expects true.
  EXPECT_EQ(devices[0]["full_sync"], false);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("session.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the session file may be read and
  // written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SimAdapterTest, FullHistoryIsAskedForWhenWanted) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  Options opt = AdapterOptions();
  // Set before the adapter opens, since the options are moved into Open and the device announces
  // the wish when it links.
  opt.FullHistory = true;
  ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"][0]["full_sync"], true);
}

// Runs all failures through one adapter, so each case also shows that the pairing before it ended
// cleanly enough for StartPairing to be accepted again.
TEST_F(SimAdapterTest, EachFailingItemKindEndsThePairing) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  // `report` follows one rule: the phone's error text when there is one, otherwise the item's
  // kind. The first row also has a number in that text, which must reach the receiver masked, plus
  // sign included.
  struct Case {
    std::string kind;
    std::string error;
    std::string report;
  } cases[] = {
      {"error", "scan refused by +15550100009", "pairing_failed scan refused by <redacted>"},
      {"error", "", "pairing_failed error"},
      {"err-unexpected-state", "", "pairing_failed err-unexpected-state"},
      {"err-client-outdated", "", "pairing_failed err-client-outdated"},
      {"err-scanned-without-multidevice", "", "pairing_failed err-scanned-without-multidevice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.error);
    ASSERT_FALSE(c_->StartPairing(pairing_.ctx));
    std::string qr = rec_.Next();  // before the reference is asked: the code is showing then
    ASSERT_EQ(qr, "qr " + CurrentRef() + " 1m0s");
    // Sent only after the code was reported, so the failure meets a pairing that is really under
    // way.
    Sim({{"cmd", "pair_fail"}, {"kind", tc.kind}, {"error", tc.error}});
    EXPECT_EQ(rec_.Next(), tc.report);
    EXPECT_FALSE(c_->IsLoggedIn());
  }
  // None of the five attempts may have left a linked device behind on the phone's side.
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 0u);
}

// Does the steps of Pair by hand, because the passkey items have to arrive between the first code
// and the scan.
TEST_F(SimAdapterTest, PasskeyItemsAreIgnoredAndAScanStillLinks) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_FALSE(c_->StartPairing(pairing_.ctx));
  std::string qr = rec_.Next();  // before the reference is asked: the code is showing then
  ASSERT_EQ(qr, "qr " + CurrentRef() + " 1m0s");
  Sim({{"cmd", "pair_fail"}, {"kind", "passkey-request"}});
  Sim({{"cmd", "pair_fail"}, {"kind", "passkey-confirmation"}});
  Sim({{"cmd", "scan"}});
  // Without a list to fill, other reports are read and dropped here. Had a passkey item ended the
  // pairing, the two awaited lines would not come and the result would be "nothing".
  EXPECT_EQ(PairedAndConnected(), "paired connected");
  EXPECT_TRUE(c_->IsLoggedIn());
}

TEST_F(SimAdapterTest, CodesThatRunOutTimeThePairingOut) {
  // Two codes in all, the first valid for 300 ms and the second for 100 ms, so the pairing runs
  // out in well under a second instead of after the usual minute.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--qr-first", "300ms", "--qr-next", "100ms", "--qr-count", "2"}));
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_FALSE(c_->StartPairing(pairing_.ctx));
  // Only the validity at the end of the line is compared; the reference in the middle differs from
  // run to run. The two durations also prove the order of the codes.
  EXPECT_TRUE(rec_.Next().ends_with(" 300ms"));
  EXPECT_TRUE(rec_.Next().ends_with(" 100ms"));
  // The timeout comes once the last code has run out, with no further "qr" line in between, since
  // Next takes reports strictly in order.
  EXPECT_EQ(rec_.Next(), "pairing_failed timeout");
  EXPECT_FALSE(c_->IsLoggedIn());
}

TEST_F(SimAdapterTest, AStoredSessionConnectsAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(CloseAdapter());
  // Waits until the phone's side has seen the old connection end, so that the new one cannot
  // overlap with it.
  Sim({{"cmd", "wait"}, {"for", "disconnected"}});

  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  EXPECT_TRUE(c_->IsLoggedIn());
  EXPECT_FALSE(c_->IsConnected());
  EXPECT_EQ(c_->SelfChatIDs(), (Lines{kOwnJid, "100000000000001@lid"}));
  // A stored session blocks a new pairing. The refusal is returned to the caller and not reported
  // to the receiver, which is why the next line read below is "connected".
  EXPECT_EQ(c_->StartPairing(pairing_.ctx).message(), "already_logged_in: already logged in");
  ASSERT_FALSE(c_->Connect(base::Background()));
  // Just "connected": a "paired" line would come first if the session had been set up anew.
  EXPECT_EQ(rec_.Next(), "connected");
  EXPECT_TRUE(c_->IsConnected());
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 1u) << "the same device, not a new link";
}

TEST_F(SimAdapterTest, ThePhoneLoggingOutDuringASessionLeavesAFreshDevice) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  Sim({{"cmd", "logout"}, {"reason", 401}});
  // During a running session the reason has no number in it. The same code 401 met at connect is
  // reported as "401: logged out from another device", as the next test shows.
  EXPECT_EQ(rec_.Next(), "logged_out logged_out");
  // These hold as soon as the report has been read, so the session must be cleared before the
  // receiver is told, or at least without a wait that a caller would notice.
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_FALSE(c_->IsConnected());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  // The fresh device pairs again as a new link.
  ASSERT_NO_FATAL_FAILURE(Pair());
  // The device number after the colon is 2, so the phone counted a second link instead of taking
  // the first one back.
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"][0]["jid"], "15550100000:2@s.whatsapp.net");
}

// Each round pairs, closes, has the phone unlink the device while nobody is connected, and then
// connects with the stale session. Every round ends with the adapter closed, because the next one
// begins by opening it on the same session.db.
TEST_F(SimAdapterTest, ADeviceUnlinkedWhileAwayIsLoggedOutAtConnect) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // At connect the report is the code followed by its text. 499 stands for codes without a text of
  // their own and gets "unknown error", yet still ends the session like the others.
  struct Case {
    int reason;
    std::string report;
  } cases[] = {
      {401, "logged_out 401: logged out from another device"},
      {402, "logged_out 402: account temporarily banned"},
      {403, "logged_out 403: primary device was logged out"},
      {405, "logged_out 405: client is out of date"},
      {406, "logged_out 406: logged out for unknown reason"},
      {409, "logged_out 409: client user agent was rejected"},
      {413, "logged_out 413: messenger crypto auth token has expired"},
      {414, "logged_out 414: messenger crypto auth token is invalid"},
      {499, "logged_out 499: unknown error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    ASSERT_NO_FATAL_FAILURE(OpenAdapter());
    ASSERT_NO_FATAL_FAILURE(Pair());
    ASSERT_NO_FATAL_FAILURE(CloseAdapter());
    Sim({{"cmd", "wait"}, {"for", "disconnected"}});
    Sim({{"cmd", "logout"}, {"reason", tc.reason}});
    ASSERT_NO_FATAL_FAILURE(OpenAdapter());
    // The stored session still looks valid: the unlink happened on the phone's side, and the
    // adapter cannot know of it before it connects.
    ASSERT_TRUE(c_->IsLoggedIn());
    // Connect returns no error although the service turns the device away; the refusal arrives
    // afterwards as a report. Callers must not take a successful return for a live session.
    ASSERT_FALSE(c_->Connect(base::Background()));
    // The recorder is shared by all the rounds and all the adapters in them, so this also shows
    // that pairing and closing left no unread report behind.
    EXPECT_EQ(rec_.Next(), tc.report);
    EXPECT_FALSE(c_->IsLoggedIn());
    ASSERT_NO_FATAL_FAILURE(CloseAdapter());
    // The next start finds no session either.
    ASSERT_NO_FATAL_FAILURE(OpenAdapter());
    EXPECT_FALSE(c_->IsLoggedIn());
    ASSERT_NO_FATAL_FAILURE(CloseAdapter());
  }
}

// Checks the number of attempts, which the table test above cannot see: a client that kept
// retrying with a rejected session would report the same logout.
TEST_F(SimAdapterTest, AnUnlinkReasonAtConnectIsNotRetried) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(CloseAdapter());
  Sim({{"cmd", "wait"}, {"for", "disconnected"}});
  Sim({{"cmd", "logout"}, {"reason", 409}});
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  // Read after opening and before Connect, so the earlier pairing connections are part of the
  // baseline and only what Connect causes is added to it.
  auto connections = Sim({{"cmd", "status"}})["connections"].get<std::uint64_t>();
  ASSERT_FALSE(c_->Connect(base::Background()));
  // Waiting for the report first matters: before it, the one attempt might not have been counted
  // yet. The fixture sets the backoff to 5 to 50 ms, so a retry would follow quickly.
  EXPECT_EQ(rec_.Next(), "logged_out 409: client user agent was rejected");
  // The library ended the connection for good before it raised the event:
  // only the one attempt reached the service.
  EXPECT_EQ(Sim({{"cmd", "status"}})["connections"].get<std::uint64_t>(), connections + 1);
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_FALSE(c_->IsConnected());
}

// A receiver that stops returning (a host that no longer reads what the
// program writes) holds the event thread; closing still ends.
TEST_F(SimAdapterTest, CloseEndsWhileAHandlerIsStuckInTheReceiver) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // The library waits this long for a stuck handler before it gives up; 200 ms in place of the
  // fixture's 5 seconds keeps the test short.
  ASSERT_NO_FATAL_FAILURE(OpenAdapter(AdapterOptions(std::chrono::milliseconds(200))));
  ASSERT_NO_FATAL_FAILURE(Pair());
  // Set before the message is delivered, or the report could pass before the block is in place.
  // The prefix holds the message id, so no other report gets stuck.
  rec_.BlockOn("message 15550100001@s.whatsapp.net STUCK ");
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "are you there?"}, {"id", "STUCK"}});
  // Makes sure that the event thread is inside the receiver; otherwise Close could run before the
  // handler starts and the test would prove nothing.
  ASSERT_TRUE(rec_.Blocked());
  // Bounded, so that a Close that hangs fails the test rather than stopping the whole run. c_ is
  // kept, which means TearDown closes the same client a second time and expects no error from that
  // either.
  EXPECT_FALSE(ferrylink::testing::RunWithin(kSafetyNet, "Close with a handler stuck", [this] { return c_->Close(); }));
  rec_.Release();
  // A blocked report is written down only after it is let go, so the line can appear only now. It
  // shows that the handler ran to its end after Close had returned.
  EXPECT_TRUE(rec_.Next().starts_with("message 15550100001@s.whatsapp.net STUCK ")) << "the handler went on";
  // The phone still holds the message for this device and can deliver it again, so giving up on
  // the handler does not lose it.
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"][0]["queued"], 1) << "the stuck event was not acknowledged";
}

// Three kinds of ending that stop the connection for good but, unlike a logout, keep the session.
// Each case is undone and the adapter connected again, so one pairing serves them all.
TEST_F(SimAdapterTest, BanOutdatedClientAndReplacedStreamAreFatal) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // 86399 seconds is one second short of a day and reads as 23h59m59s. With 0 seconds the sentence
  // about the expiry is left out altogether.
  struct Case {
    Json command;
    std::string report;
  } cases[] = {
      {{{"cmd", "ban"}, {"code", 101}, {"expire_seconds", 86399}},
       "fatal temporary_ban: You've been temporarily banned: 101: you sent too many messages to people who don't "
       "have you in their address books. The ban expires in 23h59m59s"},
      {{{"cmd", "ban"}, {"code", 104}, {"expire_seconds", 0}},
       "fatal temporary_ban: You've been temporarily banned: 104: you sent the same message to too many people"},
      {{{"cmd", "replace"}}, "fatal stream_replaced: session was opened elsewhere with the same keys"},
      {{{"cmd", "outdated"}}, "fatal client_outdated: WhatsApp rejected the client version; update the helper"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command.dump());
    Sim(tc.command);
    // The fatal report is the next line, with no "disconnected" before it.
    EXPECT_EQ(rec_.Next(), tc.report);
    EXPECT_TRUE(c_->IsLoggedIn()) << "the session stays; only the connection ended";
    // Undo and connect again for the next case. Disconnect waits until the
    // library's connection has really ended.
    c_->Disconnect();
    // Both undo commands are sent after every case, whichever it was. A ban or the outdated
    // setting left in place would turn away the Connect below.
    Sim({{"cmd", "unban"}});
    Sim({{"cmd", "outdated"}, {"on", false}});
    ASSERT_FALSE(c_->Connect(base::Background()));
    // Read straight after the fatal line, so neither the broken connection nor Disconnect may add
    // a report of its own.
    EXPECT_EQ(rec_.Next(), "connected");
  }
}

// The counterpart of the logouts that the phone starts: here the adapter asks, and the phone must
// both record the request and drop the device.
TEST_F(SimAdapterTest, LogoutReachesThePhone) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_FALSE(c_->Logout(base::Background()));
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 0u);
  EXPECT_EQ(Sim({{"cmd", "sent"}})["entries"][0]["kind"], "logout");
  // Drain does not wait; it takes whatever has been reported by the time Logout has returned and
  // the phone has been asked.
  EXPECT_EQ(rec_.Drain(), Lines{}) << "a logout of our own is not reported back";
}

TEST_F(SimAdapterTest, LogoutWithTheServiceUnreachableStillEndsUnpaired) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // Stops the whole simulator, so the logout request has nobody to answer it. TearDown calls Stop
  // again, since sim_ stays set.
  sim_->Stop();
  // Not being able to tell the phone is no error for the caller: the failure is logged once and
  // the local session is deleted all the same.
  ASSERT_FALSE(c_->Logout(base::Background()));
  EXPECT_EQ(StderrLinesWith("msg=\"logout request failed, deleting local session\""), 1u);
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  ASSERT_NO_FATAL_FAILURE(CloseAdapter());
  // Nothing of the session is left on disk.
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  EXPECT_FALSE(c_->IsLoggedIn());
}

// Sends one text and two archive actions, then compares what the phone received entry by entry.
// The keys matter most: the phone finds the message an action refers to by chat, id, direction
// and, in a group, author.
TEST_F(SimAdapterTest, SendTextAndArchiveReachThePhone) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // The returned message is more than a receipt: it is passed to Archive below as the chat's
  // newest message, so its id, direction and time have to be the ones that were really sent.
  auto sent = c_->SendText(base::Background(), kAna, "on my way");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->ChatID, kAna);
  EXPECT_EQ(sent->SenderID, kOwnJid);
  EXPECT_TRUE(sent->FromMe);
  EXPECT_EQ(sent->Kind, "text");
  EXPECT_EQ(sent->Text, "on my way");

  // The group's newest message is Ben's: the key names him.
  model::Message last{.Network = "whatsapp",
                      .ChatID = kGroup,
                      .MessageID = "G1",
                      .SenderID = kBen,
                      .FromMe = false,
                      .Timestamp = *base::ParseRFC3339("2024-05-01T10:00:00Z"),
                      .Kind = "media",
                      .Text = "summit"};
  // The false here takes the group out of the archive. It does not show up in the dumped action,
  // which holds the message range alone, whereas the true of the second call does.
  ASSERT_FALSE(c_->Archive(base::Background(), kGroup, false, last));
  ASSERT_FALSE(c_->Archive(base::Background(), kAna, true, *sent));

  // Entries are kept in the order of sending: the text, the group's action, then the action for
  // the one-to-one chat.
  auto entries = Sim({{"cmd", "sent"}})["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["kind"], "message");
  EXPECT_EQ(entries[0]["to"], kAna);
  EXPECT_EQ(entries[0]["id"], sent->MessageID);
  // The time handed back to the caller is the one in the sent message, to the millisecond.
  EXPECT_EQ(entries[0]["timestamp_ms"], base::UnixMillis(sent->Timestamp));
  EXPECT_EQ(entries[0]["message"].dump(), R"({"conversation":"on my way"})");
  // The range counts in whole seconds: 10:00:00Z on that day is 1714557600, both for the message
  // and for the range's end. The key has `participant` because somebody else wrote the group
  // message.
  EXPECT_EQ(entries[1]["index"].dump(), R"(["archive","120363000000000001@g.us"])");
  EXPECT_EQ(
      entries[1]["value"]["archive_chat_action"].dump(),
      R"({"message_range":{"last_message_timestamp":"1714557600","messages":[{"key":{"remote_jid":"120363000000000001@g.us","id":"G1","participant":"15550100002@s.whatsapp.net"},"timestamp":"1714557600"}]}})");
  EXPECT_EQ(entries[2]["index"].dump(), R"(["archive","15550100001@s.whatsapp.net"])");
  EXPECT_EQ(entries[2]["value"]["archive_chat_action"]["archived"], true);
  // For a message of our own in a one-to-one chat the key says from_me and names no participant.
  // The id is generated on sending, so the expected text is put together from the returned one.
  EXPECT_EQ(entries[2]["value"]["archive_chat_action"]["message_range"]["messages"][0]["key"].dump(),
            R"({"remote_jid":"15550100001@s.whatsapp.net","from_me":true,"id":")" + sent->MessageID + R"("})");
  // The entries show what was sent; these two ask for the outcome, that the phone applied both
  // actions to its chats.
  EXPECT_EQ(Sim({{"cmd", "chat"}, {"chat", kGroup}})["archived"], false);
  EXPECT_EQ(Sim({{"cmd", "chat"}, {"chat", kAna}})["archived"], true);
}

// The adapter's group commit reaches the library client: the service hears
// of a delivered message only after the receiver's writes were synced, and
// a failed sync holds the acknowledgement back until a later one succeeds.
TEST_F(SimAdapterTest, TheServiceHearsOfAnEventOnlyAfterTheSync) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // The state is shared with the callbacks rather than captured by reference: the adapter is
  // closed in TearDown, after this function's locals are gone, and may still call them until then.
  auto defers = std::make_shared<std::atomic<int>>(0);
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::promise<void>>();
  auto failed_once = std::make_shared<std::atomic<bool>>(false);
  Options opt = AdapterOptions();
  opt.DeferWrites = [defers] {
    ++*defers;
    return base::Error();
  };
  // Fails for as long as `fail` is set and signals the first failure. A promise can be fulfilled
  // only once, and a second set_value would throw, so the exchange lets just one call through.
  opt.SyncWrites = [fail, failed, failed_once] {
    if (!*fail) return base::Error();
    if (!failed_once->exchange(true)) failed->set_value();
    return base::Error::New("disk full");
  };
  ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
  ASSERT_NO_FATAL_FAILURE(Pair());
  // Everything from the pairing must be acknowledged before syncs start to fail; otherwise the
  // queue counted below would hold more than the one message.
  Sim({{"cmd", "wait"}, {"for", "acked"}});
  EXPECT_GT(defers->load(), 0);

  *fail = true;
  Sim({{"cmd", "deliver"}, {"chat", kBen}, {"text", "one"}, {"id", "M1"}});
  const std::string m1 = fmt::format("message {} M1 ", kBen);
  // Skips whatever other reports come first. The message reaches the receiver although its sync is
  // about to fail, since the sync follows the write.
  EXPECT_TRUE(rec_.NextStartingWith(m1).starts_with(m1));
  // Waits for a sync to have been tried and to have failed. Without this, a queue of 1 could
  // simply mean that the acknowledgement was not due yet.
  ASSERT_EQ(failed->get_future().wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"][0]["queued"], 1);

  *fail = false;
  // A second message brings about another sync. When that succeeds it covers the earlier write
  // too, so M1 and M2 are both acknowledged and the queue falls to 0.
  Sim({{"cmd", "deliver"}, {"chat", kBen}, {"text", "two"}, {"id", "M2"}});
  const std::string m2 = fmt::format("message {} M2 ", kBen);
  EXPECT_TRUE(rec_.NextStartingWith(m2).starts_with(m2));
  Sim({{"cmd", "wait"}, {"for", "acked"}});
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"][0]["queued"], 0);
}

// Looks names up after a pairing, when the contacts and push names have arrived. The rows differ
// in where the name comes from, and two of them have none.
TEST_F(SimAdapterTest, ChatNamesComeFromWhatThePairingTaught) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  struct Case {
    std::string chat;
    bool isGroup;
    std::string name;
  } cases[] = {
      {kGroup, true, "Climbing crew"},     // from the server
      {kAna, false, "Ana Costa"},          // the saved contact name
      {"200000000000001@lid", false, ""},  // chats are kept under her phone number, where her names are
      {kBen, false, "Ben"},                // a push name
      {kChloeLid, false, "Chloe"},
      {"15550100077@s.whatsapp.net", false, ""},
  };
  // An unknown name is a success with an empty string, not an error, so callers have to check for
  // both.
  for (const auto& tc : cases) {
    auto name = c_->ResolveChatName(base::Background(), tc.chat, tc.isGroup);
    ASSERT_TRUE(name) << tc.chat << ": " << name.error().message();
    EXPECT_EQ(*name, tc.name) << tc.chat;
  }
  // A group's name is asked of the server, so without a connection the look-up fails. The error
  // keeps "could not ask" apart from the empty string that means "no name".
  c_->Disconnect();
  auto offline = c_->ResolveChatName(base::Background(), kGroup, true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "group info: not connected");
}

// One command for the simulated phone, as JSON text, and the lines it must cause, in order. An
// empty list is a check as well: the command must cause no report.
struct PhoneCase {
  const char* request;
  Lines reports;
};

class SimEventsTest : public SimAdapterTest {
 protected:
  // Runs each request on the phone, then delivers a marker message; the
  // reports between are exactly what the request caused.
  void Run(const std::vector<PhoneCase>& cases) {
    int n = 0;
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.request);
      Sim(Json::parse(tc.request));
      // Numbered so that every marker is unique. The space after the id in the prefix below keeps
      // MARK1 from matching MARK10.
      std::string marker = fmt::format("MARK{}", ++n);
      Sim({{"cmd", "deliver"}, {"chat", kBen}, {"text", "marker"}, {"id", marker}});
      Lines got;
      // Next returns "nothing" when its time runs out, which ends the loop with a recorded failure
      // instead of going round for ever should the marker not arrive.
      for (std::string line = rec_.Next(); line != "nothing"; line = rec_.Next()) {
        // Events are reported in the order the phone sent them, so once the marker is here,
        // everything the request caused has been read. The marker line itself is not kept.
        if (line.starts_with(fmt::format("message {} {} ", kBen, marker))) break;
        got.push_back(line);
      }
      EXPECT_EQ(got, tc.reports);
    }
  }
};

// The requests build on each other and must stay in order: L1 is delivered, then edited, then
// reacted to, and L2 is delivered before it is revoked.
TEST_F(SimEventsTest, MessagesEditsRevocationsAndReactions) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // Wrapped messages (device_sent, ephemeral, edited) come out like plain ones. A chat name is
  // given only with somebody else's message in a one-to-one chat, not with our own or in a group.
  // A reaction that is taken back is still a message, with empty text. Key distribution, status
  // posts and newsletters end without a report.
  Run({
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"lunch?","id":"L1","time":"2024-05-02T08:00:00Z"})",
       {"message 15550100001@s.whatsapp.net L1 from 15550100001@s.whatsapp.net 2024-05-02T08:00:00Z text \"lunch?\" "
        "| chat 15550100001@s.whatsapp.net name=\"Ana Costa\""}},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","from_me":true,"text":"sure","id":"L2",
           "time":"2024-05-02T08:01:00.5Z","wrap":"device_sent"})",
       {"message 15550100001@s.whatsapp.net L2 from 15550100000@s.whatsapp.net me 2024-05-02T08:01:00.5Z text "
        "\"sure\" | chat 15550100001@s.whatsapp.net"}},
      {R"({"cmd":"deliver","chat":"120363000000000001@g.us","sender":"15550100002@s.whatsapp.net","id":"D1",
           "message":{"document_message":{"caption":"minutes","file_name":"m.pdf"}},"time":"2024-05-02T08:02:00Z"})",
       {"message 120363000000000001@g.us D1 from 15550100002@s.whatsapp.net 2024-05-02T08:02:00Z media \"minutes\" "
        "| chat 120363000000000001@g.us group"}},
      {R"({"cmd":"deliver","chat":"15550100002@s.whatsapp.net","text":"psst","id":"E1","wrap":"ephemeral",
           "push_name":"Benny","time":"2024-05-02T08:03:00Z"})",
       {"message 15550100002@s.whatsapp.net E1 from 15550100002@s.whatsapp.net 2024-05-02T08:03:00Z text \"psst\" "
        "| chat 15550100002@s.whatsapp.net name=\"Benny\""}},
      {R"({"cmd":"edit","chat":"15550100001@s.whatsapp.net","target":"L1","text":"lunch at 1?","wrap":"edited"})",
       {"edited 15550100001@s.whatsapp.net L1 \"lunch at 1?\""}},
      {R"({"cmd":"edit","chat":"120363000000000001@g.us","target":"G1","message":{"image_message":{"caption":"summit!"}}})",
       {"edited 120363000000000001@g.us G1 \"summit!\""}},
      {R"({"cmd":"revoke","chat":"15550100001@s.whatsapp.net","target":"L2","from_me":true})",
       {"deleted 15550100001@s.whatsapp.net L2"}},
      {R"({"cmd":"react","chat":"15550100001@s.whatsapp.net","target":"L1","emoji":"👍","from_me":true,"id":"R1",
           "time":"2024-05-02T08:04:00Z"})",
       {"message 15550100001@s.whatsapp.net R1 from 15550100000@s.whatsapp.net me 2024-05-02T08:04:00Z reaction "
        "\"👍\" target=L1 | chat 15550100001@s.whatsapp.net"}},
      {R"({"cmd":"react","chat":"15550100001@s.whatsapp.net","target":"L1","emoji":"","id":"R2",
           "time":"2024-05-02T08:05:00Z"})",
       {"message 15550100001@s.whatsapp.net R2 from 15550100001@s.whatsapp.net 2024-05-02T08:05:00Z reaction \"\" "
        "target=L1 | chat 15550100001@s.whatsapp.net name=\"Ana Costa\""}},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","message":{"request_payment_message":{"currency_code_iso4217":"EUR"}},
           "id":"P1","time":"2024-05-02T08:06:00Z"})",
       {"message 15550100001@s.whatsapp.net P1 from 15550100001@s.whatsapp.net 2024-05-02T08:06:00Z system \"\" "
        "| chat 15550100001@s.whatsapp.net name=\"Ana Costa\""}},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","message":{"sender_key_distribution_message":{"group_id":"x"}}})",
       {}},
      {R"({"cmd":"deliver","chat":"status@broadcast","sender":"15550100001@s.whatsapp.net","text":"a status"})", {}},
      {R"({"cmd":"deliver","chat":"120363000000000009@newsletter","sender":"15550100001@s.whatsapp.net","text":"news"})",
       {}},
  });
}

// Keeps one person from turning into two chats: where the phone number behind a hidden-user id is
// known, both the chat and the sender are reported under the number.
TEST_F(SimEventsTest, AHiddenUserChatIsKeptUnderItsPhoneNumber) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // The last request shows that the same replacement applies to chat actions and not just to
  // messages. Without a known number the hidden id stays as it is.
  Run({
      // The history taught the mapping of Ana's hidden-user id.
      {R"({"cmd":"deliver","chat":"200000000000001@lid","text":"via lid","id":"H1","time":"2024-05-02T09:00:00Z"})",
       {"message 15550100001@s.whatsapp.net H1 from 15550100001@s.whatsapp.net 2024-05-02T09:00:00Z text \"via lid\" "
        "| chat 15550100001@s.whatsapp.net name=\"Ana Costa\""}},
      // Chloe has no known phone number.
      {R"({"cmd":"deliver","chat":"200000000000003@lid","text":"hidden","id":"H2","time":"2024-05-02T09:01:00Z"})",
       {"message 200000000000003@lid H2 from 200000000000003@lid 2024-05-02T09:01:00Z text \"hidden\" "
        "| chat 200000000000003@lid name=\"Chloe\""}},
      {R"({"cmd":"archive","chat":"200000000000001@lid"})", {"chat 15550100001@s.whatsapp.net archived=true"}},
  });
}

// Goes through the changes a user can make on the phone. The last four requests, a push name, a
// read receipt, presence and typing, are expected to cause no report.
TEST_F(SimEventsTest, EveryChatActionFromThePhone) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  ASSERT_NO_FATAL_FAILURE(Pair());
  // A mute end is accepted in seconds or milliseconds: 1714640000 and 1714640000000 both give
  // 1714640000; -1 means muted without an end and 0 not muted. Clearing and deleting reach to the
  // end of the last message's second, because the range has no finer time: 09:01:00 becomes
  // 09:01:00.999. With a last message time of 0 the action's own time is taken unchanged,
  // 08:00:00.5.
  Run({
      {R"({"cmd":"archive","chat":"15550100001@s.whatsapp.net"})", {"chat 15550100001@s.whatsapp.net archived=true"}},
      {R"({"cmd":"archive","chat":"120363000000000001@g.us","archived":false})",
       {"chat 120363000000000001@g.us group archived=false"}},
      {R"({"cmd":"mute","chat":"15550100001@s.whatsapp.net","end":1714640000})",
       {"chat 15550100001@s.whatsapp.net muted_until=1714640000"}},
      {R"({"cmd":"mute","chat":"15550100001@s.whatsapp.net","end":1714640000000})",
       {"chat 15550100001@s.whatsapp.net muted_until=1714640000"}},
      {R"({"cmd":"mute","chat":"120363000000000001@g.us"})", {"chat 120363000000000001@g.us group muted_until=-1"}},
      {R"({"cmd":"mute","chat":"120363000000000001@g.us","muted":false})",
       {"chat 120363000000000001@g.us group muted_until=0"}},
      {R"({"cmd":"mark_read","chat":"200000000000003@lid"})", {"chat 200000000000003@lid unread=0"}},
      {R"({"cmd":"mark_unread","chat":"200000000000003@lid"})", {"marked unread 200000000000003@lid"}},
      {R"({"cmd":"delete_for_me","chat":"120363000000000001@g.us","id":"G1"})", {"deleted 120363000000000001@g.us G1"}},
      // The phone sends the chat's last message (A2 at 09:01) as the range.
      {R"({"cmd":"clear","chat":"15550100001@s.whatsapp.net"})",
       {"cleared 15550100001@s.whatsapp.net up to 2024-05-01T09:01:00.999Z"}},
      {R"({"cmd":"clear","chat":"15550100001@s.whatsapp.net","last_message_time":1700000000})",
       {"cleared 15550100001@s.whatsapp.net up to 2023-11-14T22:13:20.999Z"}},
      {R"({"cmd":"clear","chat":"120363000000000001@g.us","last_message_time":0,"time":"2024-05-02T08:00:00.5Z"})",
       {"cleared 120363000000000001@g.us up to 2024-05-02T08:00:00.5Z"}},
      {R"({"cmd":"delete_chat","chat":"200000000000003@lid","last_message_time":1714557600000})",
       {"chat_deleted 200000000000003@lid up to 2024-05-01T10:00:00.999Z"}},
      {R"({"cmd":"rename_contact","jid":"15550100002@s.whatsapp.net","full_name":"Ben Brandt","first_name":"Ben"})",
       {"renamed 15550100002@s.whatsapp.net \"Ben Brandt\""}},
      {R"({"cmd":"rename_contact","jid":"200000000000003@lid","full_name":"Chloe Kato"})",
       {"renamed 200000000000003@lid \"Chloe Kato\""}},
      {R"({"cmd":"rename_group","jid":"120363000000000001@g.us","name":"Crag crew"})",
       {"renamed 120363000000000001@g.us \"Crag crew\""}},
      {R"({"cmd":"join_group","jid":"120363000000000002@g.us","name":"Book club"})",
       {"chat 120363000000000002@g.us group name=\"Book club\""}},
      {R"({"cmd":"push_name","jid":"200000000000003@lid","push_name":"Clo"})", {}},
      {R"({"cmd":"receipt","chat":"15550100001@s.whatsapp.net","ids":["A2"],"type":"read"})", {}},
      {R"({"cmd":"presence","from":"15550100001@s.whatsapp.net","unavailable":true})", {}},
      {R"({"cmd":"typing","chat":"15550100001@s.whatsapp.net","state":"composing"})", {}},
  });
  // The marker messages took the names the phone's actions taught.
  EXPECT_EQ(c_->ResolveChatName(base::Background(), kBen, false).value_or("<error>"), "Ben Brandt");
  // The saved contact name wins over the push name "Clo", although that one arrived later.
  EXPECT_EQ(c_->ResolveChatName(base::Background(), kChloeLid, false).value_or("<error>"), "Chloe Kato");
}

// An account whose history holds what the conversion must sort out:
// reactions, system notices with and without an author, a group message
// without an author (which the library rejects), a hidden-user chat with a
// phone number and one without.
constexpr char kHistoryScenario[] = R"json({
  "account": {"jid": "15550100000@s.whatsapp.net", "lid": "100000000000001@lid", "push_name": "Sam"},
  "contacts": [
    {"jid": "15550100001@s.whatsapp.net", "lid": "200000000000001@lid", "full_name": "Ana Costa", "push_name": "Ana"},
    {"jid": "15550100002@s.whatsapp.net", "push_name": "Ben"},
    {"lid": "200000000000003@lid", "push_name": "Chloe"},
    {"jid": "15550100005@s.whatsapp.net", "lid": "200000000000005@lid", "push_name": "Eve"}
  ],
  "groups": [
    {"jid": "120363000000000001@g.us", "name": "Climbing crew",
     "participants": ["15550100000@s.whatsapp.net", "15550100001@s.whatsapp.net", "15550100002@s.whatsapp.net"]}
  ],
  "chats": [
    {"id": "15550100001@s.whatsapp.net", "lid_jid": "200000000000001@lid", "unread_count": 1, "messages": [
      {"id": "A1", "time": "2024-05-01T09:00:00Z", "text": "hi", "push_name": "Ana",
       "reactions": [{"id": "AR1", "from_me": true, "text": "👋", "time": 1714554030000},
                     {"id": "AR2", "text": "", "time": 1714554031000}]},
      {"id": "A2", "from_me": true, "time": "2024-05-01T09:01:00Z", "text": "hello"}
    ]},
    {"id": "120363000000000001@g.us", "archived": true, "mute_end_time": 1714640000000, "messages": [
      {"id": "G1", "sender": "15550100002@s.whatsapp.net", "time": "2024-05-01T10:00:00Z",
       "message": {"image_message": {"caption": "summit"}},
       "reactions": [{"id": "GR1", "sender": "200000000000001@lid", "text": "+1", "time": 1714557700000},
                     {"id": "GR2", "sender": "15550100002@s.whatsapp.net", "text": "🎉", "time": 1714557701000}]},
      {"id": "G2", "time": "2024-05-01T10:05:00Z", "stub_type": 27, "stub_parameters": ["15550100002@s.whatsapp.net"]},
      {"id": "G3", "sender": "15550100001@s.whatsapp.net", "time": "2024-05-01T10:06:00Z", "stub_type": 21,
       "stub_parameters": ["Climbing crew"]},
      {"id": "G4", "time": "2024-05-01T10:07:00Z", "text": "who wrote this?"},
      {"id": "G5", "sender": "15550100001@s.whatsapp.net", "time": "2024-05-01T10:08:00Z",
       "message": {"protocol_message": {"key": {"id": "G1"}, "type": "REVOKE"}}}
    ]},
    {"id": "200000000000005@lid", "pn_jid": "15550100005@s.whatsapp.net", "display_name": "Eve at work",
     "messages": [{"id": "E1", "time": "2024-05-01T11:00:00Z", "text": "from a hidden id"}]},
    {"id": "200000000000003@lid", "mute_end_time": 18446744073709551615, "unread_count": 1, "messages": [
      {"id": "L1", "time": "2024-05-01T11:30:00Z", "text": "no number known"}
    ]}
  ]
})json";

// Flattens a batch into a header line, then its chats, then its messages, each in the batch's
// order, so that a difference shows up as single lines.
Lines Describe(const model::HistoryBatch& b) {
  Lines out{fmt::format("batch {} {} {}", b.SyncType, b.ChunkOrder, b.Progress)};
  // The qualifier is needed: this function hides the overloads of the enclosing namespace, and an
  // unqualified call would find only the one for batches.
  for (const auto& c : b.Chats) out.push_back("chat " + testing::Describe(c));
  for (const auto& m : b.Messages) out.push_back("msg " + testing::Describe(m));
  return out;
}

TEST_F(SimAdapterTest, AHistoryOfSeveralChunks) {
  // Starts the simulator directly, because the fixture's StartSim always uses the small account.
  // The limit of 500 bytes splits the first history into four chunks.
  sim_ = sim::testing::StartSim(
      {"--scenario", dir_.Write("history.json", kHistoryScenario), "--log-level", "warn", "--chunk-bytes", "500"});
  ASSERT_TRUE(sim_);
  ASSERT_NO_FATAL_FAILURE(OpenAdapter());
  Lines after;
  // The reports are collected by Pair, which returns once the phone has seen everything
  // acknowledged; by then all the chunks have been handled.
  ASSERT_NO_FATAL_FAILURE(Pair(&after));
  Lines batches;
  // The report lines hold only counts; the contents come from the copies the recorder keeps of
  // every batch.
  for (const auto& b : rec_.batches()) {
    for (auto& line : Describe(b)) batches.push_back(std::move(line));
  }
  // The full sync of the account's state, then the chunks.
  EXPECT_EQ(after, (Lines{
                       "renamed 15550100001@s.whatsapp.net \"Ana Costa\"",
                       "chat 120363000000000001@g.us group archived=true",
                       "chat 120363000000000001@g.us group muted_until=1714640000",
                       "chat 200000000000003@lid muted_until=-1",
                       "history initial_bootstrap 1 25% chats=2 messages=2",
                       "history initial_bootstrap 2 50% chats=1 messages=3",
                       "history initial_bootstrap 3 75% chats=1 messages=1",
                       "history initial_bootstrap 4 100% chats=1 messages=3",
                       "history recent 1 100% chats=0 messages=0",
                       "history push_name 1 100% chats=0 messages=0",
                   }));
  // The group does not fit one chunk, so it comes in two and its chat is given in both. Reactions
  // follow their message with their own time: 1714557700 is 100 seconds after 10:00:00, hence
  // 10:01:40. AR2, whose text is empty, gives no message, unlike a reaction taken back live. The
  // largest 64-bit mute end becomes -1.
  EXPECT_EQ(batches,
            (Lines{
                "batch initial_bootstrap 1 25",
                // Push names come with a later chunk: Chloe has no name yet.
                "chat 200000000000003@lid archived=false muted_until=-1 unread=1",
                "chat 15550100005@s.whatsapp.net name=\"Eve at work\" archived=false muted_until=0 unread=0",
                "msg 200000000000003@lid L1 from 200000000000003@lid 2024-05-01T11:30:00Z text \"no number known\"",
                "msg 15550100005@s.whatsapp.net E1 from 15550100005@s.whatsapp.net 2024-05-01T11:00:00Z text "
                "\"from a hidden id\"",
                "batch initial_bootstrap 2 50",
                "chat 120363000000000001@g.us group name=\"Climbing crew\" archived=true muted_until=1714640000 "
                "unread=0",
                "msg 120363000000000001@g.us G1 from 15550100002@s.whatsapp.net 2024-05-01T10:00:00Z media \"summit\"",
                "msg 120363000000000001@g.us GR1 from 15550100001@s.whatsapp.net 2024-05-01T10:01:40Z reaction \"+1\"",
                "msg 120363000000000001@g.us GR2 from 15550100002@s.whatsapp.net 2024-05-01T10:01:41Z reaction \"🎉\"",
                // The rest of the group: G2 (no author) is a stub the library
                // rejects, G4 (no author) cannot be read, G5 revokes G1.
                "batch initial_bootstrap 3 75",
                "chat 120363000000000001@g.us group name=\"Climbing crew\" archived=true muted_until=1714640000 "
                "unread=0",
                "msg 120363000000000001@g.us G3 from 15550100001@s.whatsapp.net 2024-05-01T10:06:00Z system \"\"",
                "batch initial_bootstrap 4 100",
                "chat 15550100001@s.whatsapp.net name=\"Ana Costa\" archived=false muted_until=0 unread=1",
                "msg 15550100001@s.whatsapp.net A1 from 15550100001@s.whatsapp.net 2024-05-01T09:00:00Z text \"hi\"",
                "msg 15550100001@s.whatsapp.net AR1 from 15550100000@s.whatsapp.net me 2024-05-01T09:00:30Z reaction "
                "\"👋\"",
                "msg 15550100001@s.whatsapp.net A2 from 15550100000@s.whatsapp.net me 2024-05-01T09:01:00Z text "
                "\"hello\"",
                "batch recent 1 100",
                "batch push_name 1 100",
            }));
  // Skipped entries are counted and logged once per kind instead of vanishing: G2 is an expected
  // case and stays at debug, G4 is a warning with the first error. The time field is removed
  // beforehand, since this logger runs on the real clock.
  EXPECT_EQ(StderrRecords("msg=\"history sync:"),
            (Lines{
                "level=DEBUG msg=\"history sync: skipped system stubs without sender\" count=1",
                "level=WARN msg=\"history sync: skipped unparsable entries\" count=1 "
                "first_err=\"parse web message G4: group message without participant\"",
            }));
  // After the push names, Chloe's chat has a name for the next look-up.
  EXPECT_EQ(c_->ResolveChatName(base::Background(), "200000000000003@lid", false).value_or("<error>"), "Chloe");
}

}  // namespace
}  // namespace ferrylink::wa::testing
