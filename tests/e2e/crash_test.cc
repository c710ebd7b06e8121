// A full-history sync killed with SIGKILL at random moments and resumed
// with `sync`, perhaps killed again, until a last `sync` completes. After
// every kill both databases are sound and the store holds whole history
// chunks only; at the end it holds exactly what a clean sync of the same
// account holds, unread counters included.
#include <chrono>
#include <iostream>
#include <random>
#include <string>

#include "tests/e2e/faults.h"

namespace ferrylink::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class CrashTest : public FaultTest {};

TEST_F(CrashTest, AKilledSyncResumesWithoutLosingOrDoublingAMessage) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  const Reference ref = CleanSync(dir_.File("reference"));
  ASSERT_FALSE(HasFailure());
  std::cout << "reference: " << ref.keys.size() << " messages in " << ref.totals.size() << " chunks" << std::endl;

  const int iterations = SoakIterations(3);
  std::mt19937_64 rng(SoakSeed());
  for (int i = 0; i < iterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    const Clock::time_point start = Clock::now();
    const std::string data = dir_.File("data" + std::to_string(i));
    std::string device;
    std::unique_ptr<Helper> h = StartLogin(data, device);
    ASSERT_FALSE(device.empty());

    // The login and up to two syncs after it, each killed while history
    // may still be coming: after a random number of the chunks still due
    // (so that the process is certainly still running) and a random pause.
    std::string trail;
    std::size_t stored = 0;
    const int killed = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int run = 0; run < killed; ++run) {
      if (run > 0) {
        h = Run(data, "sync", {"--idle", "1h"});
        ASSERT_TRUE(h->err().WaitForText("Connected. Syncing")) << h->err().Text();
      }
      if (std::size_t due = ref.Remaining(stored); due > 0) {
        std::size_t chunks = std::uniform_int_distribution<std::size_t>(0, due - 1)(rng);
        ASSERT_TRUE(h->err().WaitForCount(kProgress, chunks)) << h->err().Text();
      }
      RandomPause(rng, 30000);
      Kill(*h);
      std::vector<std::string> keys = CheckSound(data);
      std::optional<std::size_t> whole = ref.WholeChunks(keys);
      ASSERT_TRUE(whole) << keys.size() << " messages stored after a kill are not whole chunks";
      // A resumed sync starts over from the first unacknowledged chunk;
      // nothing stored before may be missing now.
      ASSERT_GE(keys.size(), stored);
      stored = keys.size();
      trail += " " + std::to_string(*whole);
    }

    // The last sync runs until wa-sim has every event acknowledged.
    h = Run(data, "sync", {"--idle", "1h"});
    ASSERT_TRUE(h->err().WaitForText("Connected. Syncing")) << h->err().Text();
    SimWait("acked", device);
    Interrupt(*h);
    CheckSound(data);
    ExpectSameAsReference(data, ref);
    std::cout << "iteration " << i << ": killed after chunks" << trail << " of " << ref.totals.size() << ", "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms"
              << std::endl;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace ferrylink::e2e
