// The fake library client keeps the library's rules for handlers and for
// when a session counts as connected, so that what the adapter's tests show
// on it also holds on the real client.
#include "testing/fake_wa_client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "testing/bounded.h"
#include "tests/wa/fixture.h"

namespace ferrylink::wa::testing {
namespace {

namespace events = whatsapp::events;
using ferrylink::testing::RunWithin;
using ferrylink::testing::Settle;
using ferrylink::testing::StartDetached;
using Lines = std::vector<std::string>;

class FakeClientTest : public FakeAdapterTest {
 protected:
  // The library waits 20 ms for a running handler.
  void SetUp() override {
    Options opt = DefaultOptions();
    opt.NewLibraryClient = [make = lib_.Factory()](std::shared_ptr<whatsapp::Device> d,
                                                   std::shared_ptr<whatsapp::Logger> l, whatsapp::ClientOptions o) {
      o.handler_wait = std::chrono::milliseconds(20);
      return make(std::move(d), std::move(l), std::move(o));
    };
    ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
  }
};

// A handler may call the client it runs for: nothing of the fake is locked
// while it runs. Adding or removing handlers from there is refused.
TEST_F(FakeClientTest, HandlersRunUnlockedAndCannotChangeTheHandlers) {
  std::size_t seen = 0;
  fake().AddEventHandler([this, &seen](const whatsapp::Event& ev) {
    if (!std::holds_alternative<events::Connected>(ev)) return;
    seen = fake().handlers();
    fake().AddEventHandler([](const whatsapp::Event&) {});
    fake().RemoveEventHandlers();
  });
  RunWithin(kSafetyNet, "Raise", [this] { fake().Raise(events::Connected{}); });
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(fake().handlers(), 2u);
  EXPECT_EQ(rec_.Next(), "connected");
  EXPECT_EQ(LogLines(),
            (Lines{"level=ERROR msg=\"AddEventHandler called from an event handler; ignored\" module=Client",
                   "level=ERROR msg=\"RemoveEventHandlers called from an event handler; ignored\" "
                   "module=Client"}));
}

// RemoveEventHandlers waits for a stuck handler only so long, and no
// handler it removed sees a later event.
TEST_F(FakeClientTest, RemoveEventHandlersGivesUpOnAStuckHandler) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  int disconnects = 0;  // seen by the stuck handler; read once it returned
  fake().AddEventHandler([entered, gate, &disconnects](const whatsapp::Event& ev) {
    if (!std::holds_alternative<events::Disconnected>(ev)) return;
    if (++disconnects > 1) return;
    entered->set_value();
    (void)gate.wait_for(kSafetyNet);
  });
  auto raised = StartDetached([this] { fake().Raise(events::Disconnected{}); });
  ASSERT_EQ(entered->get_future().wait_for(kSafetyNet), std::future_status::ready);
  RunWithin(kSafetyNet, "RemoveEventHandlers", [this] { fake().RemoveEventHandlers(); });
  EXPECT_EQ(fake().handlers(), 0u);
  fake().Raise(events::Disconnected{});
  release->set_value();
  Settle(raised, kSafetyNet, "the stuck Raise");
  EXPECT_EQ(disconnects, 1) << "a removed handler saw a later event";
  EXPECT_EQ(rec_.Next(), "disconnected") << "the adapter's handler ran first, once";
  EXPECT_EQ(rec_.Drain(), Lines{});
  EXPECT_EQ(LogLines(), (Lines{"level=ERROR msg=\"remove event handlers: an event handler is still running after "
                               "20ms; not waiting for it\" module=Client"}));
}

// A paired device counts as connected once the service accepted its
// session, not as soon as the connection is open.
TEST_F(FakeClientTest, AConnectionWithoutASessionIsNotConnected) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  fake().Disconnect();
  fake().hold_session = true;
  ASSERT_FALSE(c_->Connect(base::Background()));
  EXPECT_FALSE(c_->IsConnected());
  fake().Raise(events::Connected{});
  EXPECT_EQ(rec_.Next(), "connected");
  EXPECT_TRUE(c_->IsConnected());
  fake().Raise(events::Disconnected{});
  EXPECT_EQ(rec_.Next(), "disconnected");
  EXPECT_FALSE(c_->IsConnected());
}

}  // namespace
}  // namespace ferrylink::wa::testing
