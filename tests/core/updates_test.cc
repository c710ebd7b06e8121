/*
 * Feeds the service the reports a network would send and compares three results: the events in the
 * sink, the rows in the store and the log text. The sink keeps collecting, so a case clears it
 * between steps to see only what the next report caused. Name look-ups run beside the handlers;
 * cases that need them attach a network first, may hold the answer at a gate, and call WaitIdle
 * before reading the event that follows. The later cases make the store refuse writes, close the
 * service during a look-up, and let mutes run out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "testing/service_fixture.h"

namespace ferrylink::core::testing {
namespace {

using std::chrono::hours;

TEST_F(ServiceTest, NewMessageThenChatUpsertAndDuplicatesAreSilent) {
  auto m = Msg("1@s.whatsapp.net", "A", false, kNow);
  svc_->OnMessage({.ChatID = m.ChatID, .Name = "Ann"}, m);
  auto events = sink_.events();
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert"}));
  EXPECT_EQ(As<model::Message>(events[0]), m);
  const auto& chat = As<model::Chat>(events[1]);
  EXPECT_EQ(chat.Name, "Ann");
  EXPECT_EQ(chat.UnreadCount, 1);
  // The optional is checked with ASSERT because the next line dereferences it.
  ASSERT_TRUE(chat.PendingMessages);
  EXPECT_EQ(chat.PendingMessages->size(), 1u);

  sink_.clear();
  // The same message id in the same chat counts once: the second report sends no event and leaves
  // the unread count at 1.
  svc_->OnMessage({.ChatID = m.ChatID}, m);
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(store_->GetChat(base::Background(), m.ChatID)->UnreadCount, 1);
}

TEST_F(ServiceTest, HistoryChunkAnnouncesChatsThenProgress) {
  // One chat with one message is stored beforehand, so the totals in the progress event must
  // differ from the chunk's own counts: 1 + 3 chats make 4, and 1 + 10 messages make 11.
  Seed(Msg("9@s.whatsapp.net", "old", false, kNow));
  model::HistoryBatch batch{.SyncType = "initial_bootstrap", .ChunkOrder = 2, .Progress = 40};
  for (const char* id : {"1@s.whatsapp.net", "2@s.whatsapp.net", "g@g.us"}) {
    batch.Chats.push_back({.ChatID = id, .IsGroup = id[0] == 'g'});
    // The two direct chats get three messages each and the group four, which gives the 10 expected
    // below.
    for (int i = 0; i < (id[0] == 'g' ? 4 : 3); ++i) {
      batch.Messages.push_back(Msg(id, std::string(id) + std::to_string(i), false, kNow - hours(i)));
    }
  }
  // This message belongs to a chat the batch does not list and the store does not hold. It is
  // neither stored nor counted: the chunk still reports 10 messages, and the totals show no fifth
  // chat.
  batch.Messages.push_back(Msg("7@s.whatsapp.net", "foreign", false, kNow));
  svc_->OnHistorySync(batch);
  auto events = sink_.events();
  ASSERT_EQ(sink_.types(),
            (std::vector<std::string>{"chat_upsert", "chat_upsert", "chat_upsert", "history_sync_progress"}));
  // The chats are announced in the order of the batch, and the progress event comes after them, so
  // a host that reads it has already seen the chunk's chats.
  EXPECT_EQ(As<model::Chat>(events[0]).ChatID, "1@s.whatsapp.net");
  EXPECT_EQ(As<model::Chat>(events[2]).ChatID, "g@g.us");
  const auto& p = As<protocol::HistorySyncProgressEvent>(events[3]);
  EXPECT_EQ(p.SyncType, "initial_bootstrap");
  EXPECT_EQ(p.ChunkOrder, 2);
  EXPECT_EQ(p.Progress, 40);
  EXPECT_EQ(p.Chats, 3);
  EXPECT_EQ(p.Messages, 10);
  EXPECT_EQ(p.TotalChats, 4);
  EXPECT_EQ(p.TotalMessages, 11);
  EXPECT_NE(Logs().find("msg=\"history sync\" type=initial_bootstrap chunk=2 progress=40 chats=3 new_messages=10\n"),
            std::string::npos);
}

// A sink with no use for the chunk's chats gets its progress alone; the
// chunk is stored all the same.
TEST_F(ServiceTest, HistoryChunkWithoutChatEvents) {
  // The fixture's service is closed before its replacement takes over the same store and sink.
  svc_->Close();
  svc_ = Service::New(
      store_, sink_.sink(), false, log_, [] { return kNow; }, base::TimeZone::Utc(), /*historyChats=*/false);
  model::HistoryBatch batch{.SyncType = "recent", .ChunkOrder = 1, .Progress = 100};
  batch.Chats = {{.ChatID = "1@s.whatsapp.net"}, {.ChatID = "2@s.whatsapp.net"}};
  batch.Messages = {Msg("1@s.whatsapp.net", "A", false, kNow), Msg("2@s.whatsapp.net", "B", true, kNow)};
  svc_->OnHistorySync(batch);
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"history_sync_progress"}));
  auto events = sink_.events();
  const auto& p = As<protocol::HistorySyncProgressEvent>(events[0]);
  EXPECT_EQ(p.Chats, 2);
  EXPECT_EQ(p.TotalMessages, 2);
  EXPECT_EQ(store_->Counts(base::Background())->messages, 2);
}

TEST_F(ServiceTest, FailedHistoryChunkGivesOneErrorEventAndStoresNothing) {
  model::HistoryBatch batch{.SyncType = "recent"};
  // The first chat is valid and the second has no id, so the failure comes partway through the
  // chunk. The chat count of 0 below shows that the chunk is stored as a whole or not at all.
  batch.Chats = {{.ChatID = "1@s.whatsapp.net"}, {.ChatID = ""}};
  batch.Messages = {Msg("1@s.whatsapp.net", "A", false, kNow)};
  svc_->OnHistorySync(batch);
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "error");
  // The host gets a general message, while the cause, the missing chat_id, appears only in the
  // log.
  EXPECT_EQ(As<protocol::Error>(events[0]), (protocol::Error{"internal", "failed to store history sync"}));
  EXPECT_EQ(store_->Counts(base::Background())->chats, 0);
  EXPECT_NE(Logs().find("level=ERROR msg=\"apply history sync\" err=\"upsert chat: chat update without chat_id\""),
            std::string::npos);
}

TEST_F(ServiceTest, SessionReports) {
  // The lifetime is cut to whole seconds, not rounded: 20'900 ms becomes 20, and 500 ms becomes 0.
  svc_->OnQR("ref,key", std::chrono::milliseconds(20'900));
  svc_->OnQR("ref2,key", std::chrono::milliseconds(500));
  svc_->OnConnected();
  svc_->OnDisconnected();
  svc_->OnFatal("stream_replaced", "session was opened elsewhere with the same keys");
  svc_->OnPairingFailed("timeout");
  svc_->OnPaired();
  auto events = sink_.events();
  ASSERT_EQ(sink_.types(),
            (std::vector<std::string>{"qr", "qr", "connected", "disconnected", "error", "error", "paired"}));
  EXPECT_EQ(As<protocol::QREvent>(events[0]).ExpiresInSeconds, 20);
  EXPECT_EQ(As<protocol::QREvent>(events[1]).ExpiresInSeconds, 0);
  // A connected event carries no payload, which the variant expresses as monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(events[2].payload));
  EXPECT_EQ(As<protocol::Error>(events[4]),
            (protocol::Error{"stream_replaced", "session was opened elsewhere with the same keys"}));
  // A failed pairing has a fixed code and passes its reason on as the message, whereas a fatal end
  // above passes on both its code and its text.
  EXPECT_EQ(As<protocol::Error>(events[5]), (protocol::Error{"pairing_failed", "timeout"}));
  std::string logs = Logs();
  EXPECT_NE(logs.find("level=ERROR msg=\"session stopped\" code=stream_replaced\n"), std::string::npos);
  EXPECT_NE(logs.find("level=WARN msg=\"pairing failed\" reason=timeout\n"), std::string::npos);
}

TEST_F(ServiceTest, LoggedOutByServerEmptiesTheStore) {
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow));
  svc_->OnLoggedOut("401: logged out from another device");
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(As<protocol::LoggedOutEvent>(events[0]).Reason, "401: logged out from another device");
  EXPECT_EQ(store_->Counts(base::Background())->messages, 0);
}

TEST_F(ServiceTest, EditsRenamesAndDeletions) {
  const std::string chat = "1@s.whatsapp.net";
  // Two incoming messages an hour apart, A at 8:00 and B at 9:00. The times given to the clear and
  // delete reports below are chosen around them.
  Seed(Msg(chat, "A", false, At(2024, 5, 9, 8, 0)), "Ann");
  Seed(Msg(chat, "B", false, At(2024, 5, 9, 9, 0)));

  // An edit of an unknown message and a rename of an unknown chat change nothing. They send no
  // event, and the last two log checks of this case make sure they are not logged as failures
  // either.
  svc_->OnMessageEdited(chat, "missing", "x");
  svc_->OnChatRenamed("9@s.whatsapp.net", "Nobody");
  EXPECT_TRUE(sink_.events().empty());

  svc_->OnMessageEdited(chat, "A", "edited");
  auto events = sink_.events();
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert"}));
  EXPECT_EQ(As<model::Message>(events[0]).Text, "edited");
  EXPECT_EQ(As<model::Message>(events[0]).MessageID, "A");
  EXPECT_TRUE(As<model::Message>(events[0]).Edited);
  // The edited mark travels with the event only; the message read back from the store does not
  // carry it.
  EXPECT_FALSE(store_->GetMessage(base::Background(), chat, "A")->Edited);

  sink_.clear();
  svc_->OnChatRenamed(chat, "Annie");
  // A deletion is announced even when the message is not stored, since the host may know it. It
  // gives two events, message_deleted and chat_upsert.
  svc_->OnMessageDeleted(chat, "nothing-here");
  // The time is inclusive, so this removes A, sent at exactly 8:00, and keeps B. That is why one
  // message is left below.
  svc_->OnChatCleared(chat, At(2024, 5, 9, 8, 0));
  svc_->OnChatUpdate({.ChatID = chat, .MutedUntil = -1});
  svc_->OnChatMarkedUnread(chat);  // two unread already: they stay two
  events = sink_.events();
  // The rename gives one event, the deletion two, and the clear, the mute and the unread mark one
  // each: six in all, so index 4 is the mute and index 5 the unread mark.
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"chat_upsert", "message_deleted", "chat_upsert", "chat_upsert",
                                                     "chat_upsert", "chat_upsert"}));
  EXPECT_EQ(As<model::Chat>(events[0]).Name, "Annie");
  EXPECT_EQ(As<protocol::MessageDeletedEvent>(events[1]).MessageID, "nothing-here");
  EXPECT_TRUE(As<model::Chat>(events[4]).Muted);
  EXPECT_EQ(As<model::Chat>(events[5]).UnreadCount, 2);
  EXPECT_EQ(store_->Counts(base::Background())->messages, 1);

  sink_.clear();
  svc_->OnChatDeleted(chat, At(2024, 5, 9, 8, 30));  // B is newer: the chat stays
  EXPECT_EQ(sink_.types(), std::vector<std::string>{"chat_upsert"});
  sink_.clear();
  svc_->OnChatDeleted(chat, At(2024, 5, 9, 9, 0));  // inclusive: the chat goes, silently
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(store_->Counts(base::Background())->chats, 0);
  // A chat update without an id is refused and logged, and the host hears nothing of it.
  svc_->OnChatUpdate({.ChatID = ""});
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_NE(Logs().find("msg=\"store chat update\" err=\"chat update without chat_id\""), std::string::npos);
  EXPECT_EQ(Logs().find("rename chat"), std::string::npos);
  EXPECT_EQ(Logs().find("store edit"), std::string::npos);
}

TEST_F(ServiceTest, NameLookupFollowsTheMessageEvents) {
  Gate gate;
  svc_->Attach(&net_);
  net_.resolved = std::string("Bob");
  // The gate is set before the message arrives, because the message itself starts the look-up.
  net_.resolve_gate = &gate;
  auto m = Msg("2@s.whatsapp.net", "A", false, kNow);
  svc_->OnMessage({.ChatID = m.ChatID}, m);
  // The handler returned while the look-up waits at the gate.
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert"}));
  gate.Open();
  svc_->WaitIdle();
  auto events = sink_.events();
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert", "chat_upsert"}));
  // The chat is announced at once without a name, and a second chat_upsert brings the name when
  // the look-up ends.
  EXPECT_EQ(As<model::Chat>(events[1]).Name, "");
  EXPECT_EQ(As<model::Chat>(events[2]).Name, "Bob");
  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"ResolveChatName 2@s.whatsapp.net"});
}

TEST_F(ServiceTest, FailedOrEmptyNameLookupOnlyLogsAtDebug) {
  svc_->Attach(&net_);
  net_.resolved = base::Fail(base::Error::New("group info: not found"));
  svc_->OnMessage({.ChatID = "g@g.us", .IsGroup = true}, Msg("g@g.us", "A", false, kNow));
  // The first look-up must be over before its answer is replaced. Otherwise the second message
  // could fall under the running look-up, and the answer would change while it is being read.
  svc_->WaitIdle();
  net_.resolved = std::string();
  svc_->OnMessage({.ChatID = "g@g.us", .IsGroup = true}, Msg("g@g.us", "B", false, kNow));
  svc_->WaitIdle();
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert", "message", "chat_upsert"}));
  EXPECT_NE(Logs().find("level=DEBUG msg=\"resolve chat name\" err=\"group info: not found\"\n"), std::string::npos);
  // Neither a failure nor an empty name settles the matter: the chat stays nameless, so the next
  // message asks again.
  EXPECT_EQ(net_.Calls(), (std::vector<std::string>{"ResolveChatName g@g.us group", "ResolveChatName g@g.us group"}));
}

// A burst of live messages into one nameless chat: one look-up covers them
// all, and its named "chat_upsert" comes after every message's own events.
TEST_F(ServiceTest, BurstInOneNamelessChatStartsOneLookup) {
  constexpr int kMessages = 1000;
  Gate gate;
  svc_->Attach(&net_);
  net_.resolved = std::string("Bob");
  // The closed gate keeps the first look-up running through the whole burst, so all later messages
  // find one already under way.
  net_.resolve_gate = &gate;
  const std::string chat = "2@s.whatsapp.net";
  for (int i = 0; i < kMessages; ++i) {
    auto m = Msg(chat, "M" + std::to_string(i), false, kNow + std::chrono::seconds(i));
    svc_->OnMessage({.ChatID = chat}, m);
  }
  gate.Open();
  svc_->WaitIdle();

  EXPECT_EQ(net_.Calls(), std::vector<std::string>{"ResolveChatName " + chat});
  auto events = sink_.events();
  // Each message gives two events and the look-up one more: 2 * 1000 + 1 = 2001. Message i
  // therefore sits at index 2i and its chat_upsert at 2i + 1.
  ASSERT_EQ(events.size(), 2u * kMessages + 1);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(events[2 * i].type, "message") << i;
    EXPECT_EQ(As<model::Message>(events[2 * i]).MessageID, "M" + std::to_string(i));
    ASSERT_EQ(events[2 * i + 1].type, "chat_upsert") << i;
    EXPECT_EQ(As<model::Chat>(events[2 * i + 1]).Name, "") << i;
  }
  ASSERT_EQ(events.back().type, "chat_upsert");
  EXPECT_EQ(As<model::Chat>(events.back()).Name, "Bob");
  EXPECT_EQ(As<model::Chat>(events.back()).UnreadCount, kMessages);
}

// Nameless chats by the hundred share a few look-up threads: every chat is
// looked up once, never more than four at a time.
TEST_F(ServiceTest, LookupsOfManyChatsRunOnABoundedSetOfThreads) {
  constexpr int kChats = 100;
  Gate gate;
  svc_->Attach(&net_);
  net_.resolved = std::string("Named");
  // With the gate shut no look-up can finish, so the chats pile up. Without a bound, many more
  // than four would be running at once.
  net_.resolve_gate = &gate;
  for (int i = 0; i < kChats; ++i) {
    std::string chat = std::to_string(1000 + i) + "@s.whatsapp.net";
    svc_->OnMessage({.ChatID = chat}, Msg(chat, "A", false, kNow));
  }
  gate.Open();
  svc_->WaitIdle();
  EXPECT_EQ(net_.Calls().size(), static_cast<std::size_t>(kChats));
  EXPECT_EQ(net_.resolves_finished.load(), kChats);
  EXPECT_LE(net_.resolves_peak.load(), 4);
  EXPECT_EQ(store_->ListChats(base::Background(), false, 0)->front().Name, "Named");
}

// While the store refuses writes, every report that writes returns the
// failure (so the event is not acknowledged), and the host hears of the
// outage once; the first write that succeeds ends it.
TEST_F(ServiceTest, AnOutageRefusesEveryWriteAndIsAnnouncedOnce) {
  Seed(Msg("1@s.whatsapp.net", "A", false, kNow));
  // An ASSERT inside the lambda leaves only the lambda, not the test, though the failure is still
  // recorded.
  auto exec = [&](const char* sql) {
    auto r = store_->DBForTesting().Exec(base::Background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::string chat = "1@s.whatsapp.net";
  model::HistoryBatch batch{
      .SyncType = "recent", .Chats = {{.ChatID = chat}}, .Messages = {Msg(chat, "H", false, kNow)}};
  // Each entry returns the handler's error, which reads as true when the write was refused. The
  // first entry is used again below as the write that ends the outage.
  const std::vector<std::function<base::Error()>> writes = {
      [&] { return svc_->OnMessage({.ChatID = chat}, Msg(chat, "B", false, kNow)); },
      [&] { return svc_->OnHistorySync(batch); },
      [&] { return svc_->OnMessageEdited(chat, "A", "edited"); },
      [&] { return svc_->OnMessageDeleted(chat, "A"); },
      [&] { return svc_->OnChatUpdate({.ChatID = chat, .Archived = true}); },
      [&] { return svc_->OnChatRenamed(chat, "Ann"); },
      [&] { return svc_->OnChatCleared(chat, kNow); },
      [&] { return svc_->OnChatDeleted(chat, kNow); },
  };
  // The second round shows that the announcement is armed again: a new outage after a successful
  // write gives a new error event.
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(outage);
    // The triggers abort each statement before it changes a row, with the text the error event
    // must carry. The chat is already stored, so blocking updates of chats is enough to stop its
    // upsert.
    exec(
        "CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER no_edits BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER no_deletes BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER no_chats BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    for (std::size_t i = 0; i < writes.size(); ++i) {
      base::Error err = writes[i]();
      EXPECT_TRUE(err) << "write " << i << " was not refused";
    }
    // Eight refused writes leave a single event, and none of them announces a message or chat that
    // was not stored.
    ASSERT_EQ(sink_.types(), std::vector<std::string>{"error"});
    EXPECT_EQ(As<protocol::Error>(sink_.events()[0]),
              (protocol::Error{"internal", "store.db: upsert chat: disk full"}));
    // Only the seeded message A is there: B and H were not stored, and neither the deletion nor
    // the clear removed A.
    EXPECT_EQ(store_->Counts(base::Background())->messages, 1);
    exec("DROP TRIGGER no_messages; DROP TRIGGER no_edits; DROP TRIGGER no_deletes; DROP TRIGGER no_chats;");
    sink_.clear();
    // With the triggers gone the same report succeeds and gives its usual two events; the end of
    // the outage has no event of its own.
    EXPECT_FALSE(writes[0]());
    svc_->WaitIdle();
    EXPECT_EQ(sink_.types(), (std::vector<std::string>{"message", "chat_upsert"}));
    // B has to go before the next round. Left in the store, it would be a duplicate there, which
    // is silent, and the count of 1 would no longer hold.
    ASSERT_FALSE(store_->DeleteMessage(base::Background(), chat, "B"));
    sink_.clear();
  }
}

// A network whose name look-up answers only when the test lets it, whatever
// its token says, like a reply already on its way when the token ended.
class LateAnswerNetwork final : public Network {
 public:
  std::promise<base::Context> asked;  // the look-up's token, once it asks
  std::promise<void> answer;          // lets the look-up return "Bob"

  base::Result<std::string> ResolveChatName(const base::Context& ctx, std::string_view, bool) override {
    // A promise can be set only once, and a second call would throw, so one object of this class
    // serves a single look-up.
    asked.set_value(ctx);
    (void)answer.get_future().wait_for(std::chrono::seconds(60));
    return std::string("Bob");
  }
  // The remaining calls do nothing and report success; an empty base::Error means no error.
  base::Error Archive(const base::Context&, std::string_view, bool, const std::optional<model::Message>&) override {
    return {};
  }
  base::Error Connect(const base::Context&) override { return {}; }
  void Disconnect() override {}
  bool IsConnected() override { return false; }
  bool IsLoggedIn() override { return true; }
  base::Error Logout(const base::Context&) override { return {}; }
  std::vector<std::string> SelfChatIDs() override { return {}; }
  base::Result<model::Message> SendText(const base::Context&, std::string_view, std::string_view) override {
    return model::Message{};
  }
  base::Error StartPairing(const base::Context&) override { return {}; }
};

// A look-up that the service's closing stopped (here: its name came back
// after the token ended, so storing it is cancelled) is no error: an
// interrupt during a sync stops hundreds of them.
TEST_F(ServiceTest, LookupStoppedByCloseLogsNoError) {
  LateAnswerNetwork net;
  svc_->Attach(&net);
  std::future<base::Context> asked = net.asked.get_future();
  svc_->OnMessage({.ChatID = "2@s.whatsapp.net"}, Msg("2@s.whatsapp.net", "A", false, kNow));
  // The look-up must be running before the service closes, or there would be nothing to stop. The
  // time limit turns a look-up that never starts into a failure instead of a hang.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::Context lookup = asked.get();
  // Close blocks until the look-up returns, and the look-up waits for this test to answer, so
  // Close needs a thread of its own.
  std::thread closer([&] { svc_->Close(); });
  // Close cancels the look-up's token first, then waits for the look-up.
  EXPECT_TRUE(lookup.WaitUntil(base::Context::Clock::now() + std::chrono::seconds(60)));
  // The answer is given only after the token has ended, so "Bob" arrives too late to be stored and
  // the chat keeps its empty name.
  net.answer.set_value();
  closer.join();
  svc_.reset();  // before `net` goes: the fixture would close the service again
  EXPECT_EQ(store_->GetChat(base::Background(), "2@s.whatsapp.net")->Name, "");
  EXPECT_EQ(Logs().find("level=ERROR"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("level=DEBUG msg=\"store chat name\" err=\"context canceled\"\n"), std::string::npos) << Logs();
}

TEST_F(ServiceTest, CloseWaitsForRunningLookupsAndLateUpdatesAreRefusedQuietly) {
  // This gate is not opened, so the look-up can end only through its cancelled token.
  Gate never;
  svc_->Attach(&net_);
  net_.resolve_gate = &never;
  svc_->OnMessage({.ChatID = "2@s.whatsapp.net"}, Msg("2@s.whatsapp.net", "A", false, kNow));
  svc_->Close();
  // Close cancelled the look-up's token and returned only after it ended.
  EXPECT_EQ(net_.resolves_finished.load(), 1);
  sink_.clear();
  // A report after Close is refused, so the event comes again to the next
  // run; a closing program is no outage to announce.
  base::Error late = svc_->OnMessage({.ChatID = "3@s.whatsapp.net"}, Msg("3@s.whatsapp.net", "B", false, kNow));
  // The error is the cancellation itself, which sets this refusal apart from a store failure; it
  // is logged at debug level and gives no error event.
  EXPECT_TRUE(base::Is(late, base::Canceled())) << late.message();
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_NE(Logs().find("level=DEBUG msg=\"store message\" err="), std::string::npos);
  EXPECT_EQ(Logs().find("level=ERROR"), std::string::npos) << Logs();
}

// A mute that runs out is announced: one stored before the start and one
// reported while running, each by a chat_upsert that reads it as not
// muted. Service and store read the real clock here; the ends lie a second
// ahead.
TEST_F(ServiceTest, MuteEndsAreAnnounced) {
  // The sink may be called from the service's own threads, so the mutex guards the list and the
  // condition variable wakes the waiting test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> unmuted;
  auto sink = [&](std::string_view type, const protocol::Payload& p) {
    const auto* chat = std::get_if<model::Chat>(&p);
    // Updates of chats that are still muted are dropped here, so the list holds only chats
    // announced as not muted.
    if (type != "chat_upsert" || chat == nullptr || chat->Muted) return;
    std::lock_guard lock(mu);
    unmuted.push_back(chat->ChatID);
    cv.notify_all();
  };
  // The service is declared after the state its sink captures by reference, so it is destroyed
  // first, even when an ASSERT leaves the case early.
  auto svc = Service::New(store_, sink, false, log_);
  svc->Attach(&net_);
  const std::int64_t soon = base::UnixSeconds(base::Now()) + 1;
  // This mute goes straight into the store, past the service, so only WatchStoredMuteEnds can make
  // the service aware of it.
  ASSERT_FALSE(store_->UpsertChat(base::Background(), {.ChatID = "1@s.whatsapp.net", .MutedUntil = soon}));
  svc->WatchStoredMuteEnds(base::Background());
  ASSERT_FALSE(svc->Start(base::Background()));
  ASSERT_FALSE(svc->OnChatUpdate({.ChatID = "2@s.whatsapp.net", .MutedUntil = soon}));
  // Muted for good and an end long past: nothing to announce.
  ASSERT_FALSE(svc->OnChatUpdate({.ChatID = "3@s.whatsapp.net", .MutedUntil = -1}));
  ASSERT_FALSE(svc->OnChatUpdate({.ChatID = "4@s.whatsapp.net", .MutedUntil = 1000}));
  {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so announcements that came earlier are not missed.
    // Chat "3" is muted for good and must not be among the three.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return unmuted.size() >= 3; })) << unmuted.size();
    // "4" came with its report, its mute being over already; "1" and "2"
    // (in either order: their ends are the same second) when their ends had
    // passed.
    std::sort(unmuted.begin() + 1, unmuted.end());
    EXPECT_EQ(unmuted, (std::vector<std::string>{"4@s.whatsapp.net", "1@s.whatsapp.net", "2@s.whatsapp.net"}));
  }
  // The block above has released the mutex by now; a sink call still running during Close may need
  // it.
  svc->Close();
}

}  // namespace
}  // namespace ferrylink::core::testing
