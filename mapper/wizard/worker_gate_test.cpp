#include "wizard/worker_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nsc::wizard {
namespace {

using namespace std::chrono_literals;

TEST(WorkerGate, OneWorkerAtATimeAndACloseWaitsForItsResult) {
  struct Case {
    const char* name;
    bool closeWhileBusy;  // Cancel or a close of the window meanwhile
    ResultStep step;      // what the wizard does with the result
  };
  const Case cases[] = {
      {"result applied", false, ResultStep::kApply},
      {"close deferred", true, ResultStep::kFinishDeferred},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerGate gate;
    EXPECT_FALSE(gate.busy());
    ASSERT_TRUE(gate.tryStart());
    EXPECT_TRUE(gate.busy());
    EXPECT_EQ(gate.running(), 1);
    // Every further action is refused until the result arrives.
    EXPECT_FALSE(gate.tryStart());
    EXPECT_EQ(gate.running(), 1);
    if (c.closeWhileBusy) {
      EXPECT_FALSE(gate.closeNowOrDefer());
    }
    EXPECT_EQ(gate.resultArrived(), c.step);
    // The next worker may start before the last one's thread has ended.
    EXPECT_FALSE(gate.busy());
    EXPECT_TRUE(gate.closeNowOrDefer() || c.closeWhileBusy);
    ASSERT_TRUE(gate.tryStart());
    EXPECT_EQ(gate.running(), 2);
    gate.workerEnded();
    gate.workerEnded();
    EXPECT_EQ(gate.running(), 0);
    gate.waitForWorkers();  // returns at once
  }
  // Without a worker, a close goes ahead.
  WorkerGate idle;
  EXPECT_TRUE(idle.closeNowOrDefer());
}

// The wizard thread's teardown waits for a worker that is still in its
// step, and the worker's last act may free the gate's last owner.
TEST(WorkerGate, TeardownWaitsForTheLastWorkerToEnd) {
  auto gate = std::make_shared<WorkerGate>();
  ASSERT_TRUE(gate->tryStart());
  std::atomic<bool> release{false};
  std::atomic<bool> workerDone{false};
  std::thread worker([gate, &release, &workerDone]() mutable {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    workerDone.store(true);
    gate->workerEnded();
    gate.reset();
  });
  std::atomic<bool> waited{false};
  std::thread teardown([gate, &waited] {
    gate->waitForWorkers();
    waited.store(true);
  });
  // Still waiting while the worker runs, however long one looks.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load());
  release.store(true);
  teardown.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(workerDone.load());
  worker.join();
  gate.reset();
}

// A result the worker could not post waits in the gate, text and all, for
// the wizard thread to collect it once.
TEST(WorkerGate, AParkedResultIsCollectedOnceWithItsText) {
  auto gate = std::make_shared<WorkerGate>();
  WorkerResult none;
  EXPECT_FALSE(gate->takeParkedResult(&none));
  ASSERT_TRUE(gate->tryStart());
  const std::string path(300, 'p');  // longer than any in-place text
  std::thread worker([gate, path] {
    gate->parkResult({0x8001, true, path});
    gate->workerEnded();
  });
  gate->waitForWorkers();
  worker.join();
  WorkerResult result;
  ASSERT_TRUE(gate->takeParkedResult(&result));
  EXPECT_EQ(result.message, 0x8001u);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, path);
  EXPECT_FALSE(gate->takeParkedResult(&result));
  EXPECT_EQ(gate->resultArrived(), ResultStep::kApply);
}

}  // namespace
}  // namespace nsc::wizard
