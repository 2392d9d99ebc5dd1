#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/testing/test_threads.h"

namespace nsc {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any thread of a loaded machine to get its turn; only a
// broken pool ever waits this long.
constexpr auto kPatience = std::chrono::seconds(20);

// Waits until `ready` holds, at most kPatience; returns whether it held.
template <typename Predicate>
bool waitFor(Predicate ready) {
  const auto deadline = Clock::now() + kPatience;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps the calling thread busy for `duration`, so that a body takes
// measurable time without depending on the scheduler to wake it.
void busyFor(std::chrono::microseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
  }
}

// Every test starts with threads of its own: the machine's count and no
// start limit until it sets them.
class ParallelTest : public ::testing::Test {
 protected:
  sim::TestThreads threads_;
};

// Threads that ran bodies, and how many bodies ran at once.
class ThreadLog {
 public:
  void enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  std::size_t distinct() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }
  bool onlyCaller() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size() == 1 &&
           *threads_.begin() == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// A loop of 8 whose bodies each wait until a second thread has run a body:
// it finishes only when the pool really hands indices to a worker.
void expectWorkersRun(ThreadSource& threads) {
  ThreadLog log;
  std::atomic<bool> gaveUp{false};
  parallelFor(threads, 8, [&](std::int32_t) {
    log.enter();
    // One body that gives up is enough: the others need not wait again.
    if (!waitFor([&] { return gaveUp || log.distinct() >= 2; })) {
      gaveUp = true;
    }
  });
  EXPECT_FALSE(gaveUp) << "no worker ran a body";
}

using ParallelForTest = ParallelTest;

TEST_F(ParallelForTest, RunsEveryIndexExactlyOnce) {
  for (const std::int32_t threads : {0, 2, 4, 16}) {
    threads_.setHardwareThreads(threads);
    for (const std::int32_t n : {1, 2, 3, 7, 100, 2000}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
      ThreadLog log;
      parallelFor(threads_, n, [&](std::int32_t i) {
        ASSERT_GE(i, 0);
        ASSERT_LT(i, n);
        log.enter();
        runs[static_cast<std::size_t>(i)].fetch_add(1);
      });
      for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
            << "index " << i << " of " << n << ", threads " << threads;
      }
      // The caller and at most min(threads, n) - 1 workers.
      const auto machine = static_cast<std::int32_t>(
          std::max(std::thread::hardware_concurrency(), 1u));
      const std::int32_t bound = std::min(threads > 0 ? threads : machine, n);
      EXPECT_LE(log.distinct(), static_cast<std::size_t>(bound))
          << n << " indices, threads " << threads;
    }
  }
}

TEST_F(ParallelForTest, NothingRunsForNoIndices) {
  threads_.setHardwareThreads(4);
  for (const std::int32_t n :
       {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    int calls = 0;
    parallelFor(threads_, n, [&](std::int32_t) { ++calls; });
    EXPECT_EQ(calls, 0) << n;
  }
}

TEST_F(ParallelForTest, SerialCasesRunInOrderOnTheCaller) {
  struct Case {
    const char* what;
    std::int32_t threads;
    std::int32_t n;
  };
  const Case cases[] = {
      {"one hardware thread", 1, 3},
      {"one hardware thread, many indices", 1, 50},
      {"a single index", 8, 1},
  };
  for (const Case& c : cases) {
    threads_.setHardwareThreads(c.threads);
    std::vector<std::int32_t> order;  // unguarded: a race is a failure too
    ThreadLog log;
    parallelFor(threads_, c.n, [&](std::int32_t i) {
      log.enter();
      order.push_back(i);
    });
    std::vector<std::int32_t> expected(static_cast<std::size_t>(c.n));
    for (std::int32_t i = 0; i < c.n; ++i) {
      expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(order, expected) << c.what;
    EXPECT_TRUE(log.onlyCaller()) << c.what;
  }
}

TEST_F(ParallelForTest, UsesWorkersWhenTheMachineHasThreads) {
  threads_.setHardwareThreads(4);
  expectWorkersRun(threads_);
}

TEST_F(ParallelForTest, NestedCallRunsSeriallyOnTheBodysThread) {
  threads_.setHardwareThreads(4);
  constexpr std::int32_t kOuter = 6;
  constexpr std::int32_t kInner = 5;
  std::vector<std::vector<std::int32_t>> innerOrder(kOuter);
  std::atomic<int> foreignThreads{0};
  parallelFor(threads_, kOuter, [&](std::int32_t outer) {
    const std::thread::id self = std::this_thread::get_id();
    // Only this body writes its own slot, and only from its own thread when
    // the inner loop is serial.
    parallelFor(threads_, kInner, [&](std::int32_t inner) {
      if (std::this_thread::get_id() != self) ++foreignThreads;
      innerOrder[static_cast<std::size_t>(outer)].push_back(inner);
    });
  });
  EXPECT_EQ(foreignThreads.load(), 0);
  for (const auto& order : innerOrder) {
    EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  }
  // The caller is outside every loop again: its next call starts workers.
  expectWorkersRun(threads_);
}

TEST_F(ParallelForTest, SerialThrowStopsAtTheFailingIndex) {
  threads_.setHardwareThreads(1);
  std::vector<std::int32_t> ran;
  EXPECT_THROW(parallelFor(threads_, 10,
                           [&](std::int32_t i) {
                             ran.push_back(i);
                             if (i == 3) throw std::runtime_error("body 3");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST_F(ParallelForTest, ThrowReachesTheCallerAndStopsTheLoop) {
  // The first exception a program throws may be slow (unwind tables are
  // loaded); take that cost here, outside the measured loop.
  try {
    throw std::runtime_error("warm-up");
  } catch (const std::runtime_error&) {
  }
  threads_.setHardwareThreads(4);
  constexpr std::int32_t kCount = 20000;
  constexpr std::int32_t kFailing = 5;
  std::atomic<int> started{0}, finished{0}, running{0}, startedAfterThrow{0};
  std::atomic<bool> thrown{false};
  std::string message;
  try {
    parallelFor(threads_, kCount, [&](std::int32_t i) {
      ++started;
      if (thrown) ++startedAfterThrow;
      ++running;
      if (i == kFailing) {
        --running;
        ++finished;
        thrown = true;
        throw std::runtime_error("body 5 failed");
      }
      // Each body takes a while, so that a loop that kept going would run
      // thousands of bodies after the failure.
      busyFor(std::chrono::microseconds(500));
      --running;
      ++finished;
    });
    ADD_FAILURE() << "the body's exception did not reach the caller";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "body 5 failed");
  EXPECT_TRUE(thrown);
  // Every started body finished before the call returned: the workers were
  // joined.
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(finished.load(), started.load());
  // Bodies fetched before the failure was recorded may still start; a
  // handful per thread even on a loaded machine, never the rest of the loop.
  EXPECT_LE(startedAfterThrow.load(), 400);
  EXPECT_LT(started.load(), kCount / 10);
  expectWorkersRun(threads_);
}

TEST_F(ParallelForTest, OneOfSeveralExceptionsIsRethrown) {
  threads_.setHardwareThreads(4);
  for (int round = 0; round < 20; ++round) {
    try {
      parallelFor(threads_, 64, [&](std::int32_t i) {
        if (i % 2 == 1) throw std::runtime_error("odd " + std::to_string(i));
        busyFor(std::chrono::microseconds(50));
      });
      ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("odd ", 0), 0u) << e.what();
    }
  }
}

TEST_F(ParallelForTest, RefusedThreadSurfacesAsSystemError) {
  threads_.setHardwareThreads(4);
  for (const std::int32_t limit : {0, 1, 2}) {
    threads_.setStartLimit(limit);
    std::atomic<int> started{0}, finished{0}, running{0};
    bool refused = false;
    try {
      parallelFor(threads_, 200, [&](std::int32_t) {
        ++started;
        ++running;
        busyFor(std::chrono::microseconds(200));
        --running;
        ++finished;
      });
    } catch (const std::system_error&) {
      refused = true;
    }
    EXPECT_TRUE(refused) << "limit " << limit;
    EXPECT_EQ(running.load(), 0) << "limit " << limit;
    EXPECT_EQ(finished.load(), started.load()) << "limit " << limit;
    if (limit == 0) {
      EXPECT_EQ(started.load(), 0);
    }

    // Lifted, the pool works again from the same thread.
    threads_.setStartLimit(-1);
    std::atomic<int> calls{0};
    parallelFor(threads_, 100, [&](std::int32_t) { ++calls; });
    EXPECT_EQ(calls.load(), 100) << "after limit " << limit;
    expectWorkersRun(threads_);
  }
}

TEST_F(ParallelForTest, SerialLoopsNeedNoThread) {
  threads_.setStartLimit(0);
  threads_.setHardwareThreads(1);
  int calls = 0;
  EXPECT_NO_THROW(parallelFor(threads_, 5, [&](std::int32_t) { ++calls; }));
  threads_.setHardwareThreads(8);
  EXPECT_NO_THROW(parallelFor(threads_, 1, [&](std::int32_t) { ++calls; }));
  EXPECT_EQ(calls, 6);
}

using ParallelScopedWorkerTest = ParallelTest;

TEST_F(ParallelScopedWorkerTest, RunsTheBodyOnItsOwnThread) {
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  ScopedWorker worker(threads_, [&] {
    ranOn = std::this_thread::get_id();
    done = true;
  });
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_NE(ranOn, std::thread::id());
}

TEST_F(ParallelScopedWorkerTest, DestructorJoins) {
  std::atomic<bool> go{false}, done{false};
  {
    ScopedWorker worker(threads_, [&] {
      waitFor([&] { return go.load(); });
      busyFor(std::chrono::milliseconds(20));
      done = true;
    });
    go = true;
  }
  EXPECT_TRUE(done);
}

TEST_F(ParallelScopedWorkerTest, JoinRethrowsTheBodysException) {
  ScopedWorker worker(threads_,
                      [] { throw std::invalid_argument("worker failed"); });
  try {
    worker.join();
    ADD_FAILURE() << "join did not rethrow";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "worker failed");
  }
}

TEST_F(ParallelScopedWorkerTest, UnjoinedFailureIsDroppedQuietly) {
  std::atomic<bool> threw{false};
  {
    ScopedWorker worker(threads_, [&] {
      threw = true;
      throw std::runtime_error("nobody asks");
    });
  }
  EXPECT_TRUE(threw);
}

TEST_F(ParallelScopedWorkerTest, RefusalThrowsAndCountsWithParallelFor) {
  threads_.setStartLimit(0);
  bool ran = false;
  EXPECT_THROW(ScopedWorker(threads_, [&] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);

  // The limit counts the starts of both: one worker, then two of a loop's
  // three, then nothing.
  threads_.setStartLimit(3);
  ScopedWorker first(threads_, [] {});
  first.join();
  threads_.setHardwareThreads(4);
  EXPECT_THROW(parallelFor(threads_, 10, [](std::int32_t) {}),
               std::system_error);
  EXPECT_THROW(ScopedWorker(threads_, [] {}), std::system_error);

  threads_.setStartLimit(-1);
  std::atomic<bool> later{false};
  ScopedWorker again(threads_, [&] { later = true; });
  again.join();
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace nsc
