// A scan whose decoder cannot get memory or a thread fails with a clear
// text and leaves the session prepared, the lights dark and the controller
// restored at teardown; connect, prepare and teardown that run out of
// memory fail with their texts. Nothing ends the process.
//
// This program replaces the global allocation functions
// (sim/testing/refused_allocations.h) so that it can refuse large allocations
// while the decoder runs, or any one allocation of a call, as a machine that
// has run out of memory would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/parallel.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/virtual_camera.h"
#include "sim/testing/refused_allocations.h"
#include "sim/testing/test_threads.h"

namespace {

// Allocations of this many bytes or more fail while armed; the decoder's
// frame planes are larger, the refresh thread's frame copies smaller.
constexpr std::size_t kRefusedSize = 16 * 1024;
std::atomic<bool> gRefuseLarge{false};
std::atomic<int> gRefused{0};

// On the thread that sets them: the allocation (counted from 0 in
// tAllocations) that fails; -1 refuses none.
thread_local long tRefuseAt = -1;
thread_local long tAllocations = 0;

bool refuse(std::size_t size) {
  if (tRefuseAt >= 0 && tAllocations++ == tRefuseAt) return true;
  if (!gRefuseLarge.load(std::memory_order_relaxed) || size < kRefusedSize) {
    return false;
  }
  gRefused.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace nsc {
namespace {

const std::string kDecoding = "Decoding pixel positions\xE2\x80\xA6";

enum class Shortage { kThread, kMemory };

struct Case {
  const char* name;
  Shortage shortage;
  const char* error;
};

TEST(ScanResourceTest, DecoderShortOfAResourceFailsTheScanCleanly) {
  const Case cases[] = {
      {"no worker thread", Shortage::kThread,
       "decode failed (could not start a worker thread)"},
      {"no memory", Shortage::kMemory, "decode failed (out of memory)"},
  };
  sim::setAllocationRefusal(refuse);
  sim::SimulatedRig rig(sim::smallSessionScenario(24, 400, 1));
  ASSERT_TRUE(rig.start()) << "no loopback address could be bound";
  const sim::RigControllerState before = rig.controller().state();

  // More cores than the machine may have, so that the decoder always asks
  // for workers.
  sim::TestThreads threads;
  threads.setHardwareThreads(4);
  ScanSession session(rig.makeCamera(), "", "", &threads);
  // Set before the first scan, on the test's thread; the callback runs on
  // it too (runScan is called here).
  std::optional<Shortage> shortage;
  session.setProgressCallback([&shortage](const std::string& text) {
    if (text != kDecoding || !shortage) return;
    if (*shortage == Shortage::kMemory) gRefuseLarge = true;
  });
  std::string error;
  ASSERT_TRUE(session.connect(rig.host(), "", "", &error)) << error;
  ASSERT_EQ(session.ports().size(), 1u);
  session.ports()[0].selected = true;
  ASSERT_TRUE(session.prepare(&error)) << error;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed run leaves the camera stopped, as a finished one does.
    if (&c != &cases[0]) {
      ASSERT_TRUE(session.restartCamera(&error)) << error;
    }
    shortage = c.shortage;
    if (c.shortage == Shortage::kThread) threads.setStartLimit(0);
    gRefused = 0;
    error.clear();
    const std::string model = session.runScan("resources", &error);
    gRefuseLarge = false;
    threads.setStartLimit(-1);

    EXPECT_EQ(model, "");
    EXPECT_EQ(error, c.error);
    if (c.shortage == Shortage::kMemory) {
      EXPECT_GT(gRefused.load(), 0);
    }
    EXPECT_FALSE(session.summary().valid);
    EXPECT_EQ(session.viewCount(), 0u);
    EXPECT_TRUE(session.points2d().empty());
    EXPECT_TRUE(session.state().prepared);
    // The lights are dark.
    const std::vector<std::uint8_t> shown = rig.controller().channels();
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(),
                            [](std::uint8_t v) { return v == 0; }));
  }
  session.shutdown();
  EXPECT_FALSE(session.state().prepared);
  const sim::RigControllerState after = rig.controller().state();
  EXPECT_EQ(after.pixelStrings, before.pixelStrings);
  EXPECT_EQ(after.bbbStrings, before.bbbStrings);
  EXPECT_EQ(after.universeFile, before.universeFile);
}

enum class Step { kConnect, kPrepare, kTeardown };

// The first two backup files a session of `host` writes.
std::vector<std::filesystem::path> backupsOf(const std::string& host) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  return {folder / ("nodescout-controller-" + host + ".json"),
          folder / ("nodescout-controller-" + host + "-2.json")};
}

// Runs the steps before `step` as they are, then `step` with allocation
// number `refuseAt` of the test's thread refused (none when negative), and
// returns how many allocations the step made (all of them are counted
// when `refuseAt` is beyond their number). Whatever fails, the step
// returns, and teardown then puts the controller back as it began.
long runWithOneRefusal(Step step, long refuseAt) {
  sim::RigControllerState state = sim::defaultRigState();
  state.pixelStrings = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 40, .startChannel = 1},
       {.portNumber = 1, .pixelCount = 20, .startChannel = 121}});
  // Teardown posts the saved file back as the universe inputs.
  state.universeInputs = state.universeFile.value_or("");
  sim::RigController rig(state);
  EXPECT_TRUE(rig.start()) << "no loopback address could be bound";
  // Under Wine every rig is 127.0.0.1: what other tests left goes first.
  for (const std::filesystem::path& name : backupsOf(rig.host())) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
  }
  const sim::RigControllerState before = rig.state();
  sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  long allocations = 0;
  {
    ScanSession session(std::make_unique<sim::VirtualCamera>(options), "cam",
                        "");
    std::string error;
    const auto armed = [&](auto call) {
      tAllocations = 0;
      tRefuseAt = refuseAt;
      bool ok = false;
      EXPECT_NO_THROW(ok = call());
      tRefuseAt = -1;
      allocations = tAllocations;
      if (!ok) {
        EXPECT_FALSE(error.empty());
      }
      return ok;
    };
    const auto connect = [&] {
      return session.connect(rig.host(), "", "", &error);
    };
    const auto prepare = [&] {
      session.ports()[1].selected = true;
      return session.prepare(&error);
    };
    bool ok = step == Step::kConnect ? armed(connect) : connect();
    EXPECT_TRUE(ok || step == Step::kConnect) << error;
    if (ok && step != Step::kConnect) {
      ok = step == Step::kPrepare ? armed(prepare) : prepare();
      EXPECT_TRUE(ok || step == Step::kPrepare) << error;
    }
    if (ok && step == Step::kTeardown) {
      armed([&] { return session.shutdown(&error); });
    }
    EXPECT_TRUE(session.shutdown(&error)) << error;
    EXPECT_EQ(session.backupPath(), "");
  }
  // No backup of this controller is left behind for the next session.
  for (const std::filesystem::path& name : backupsOf(rig.host())) {
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(name, ignored)) << name;
    std::filesystem::remove(name, ignored);
  }
  const sim::RigControllerState after = rig.state();
  EXPECT_EQ(after.pixelStrings, before.pixelStrings);
  EXPECT_EQ(after.bbbStrings, before.bbbStrings);
  EXPECT_EQ(after.universeFile, before.universeFile);
  EXPECT_EQ(after.universeInputs, before.universeInputs);
  return allocations;
}

// Whichever allocation of connect, prepare or teardown fails, the call
// fails with a text instead of throwing, and the controller ends as it
// began. About 150 allocations of connect are tried, spread over all it
// makes, and 40 of prepare and of teardown (each prepare waits 500 ms for
// the controller).
TEST(SessionResourceTest, AnyFailedAllocationEndsInATextAndTheControllerBack) {
  sim::setAllocationRefusal(refuse);
  for (const Step step : {Step::kConnect, Step::kPrepare, Step::kTeardown}) {
    SCOPED_TRACE(static_cast<int>(step));
    const long total =
        runWithOneRefusal(step, std::numeric_limits<long>::max());
    ASSERT_GT(total, 0);
    const long stride =
        std::max(1L, total / (step == Step::kConnect ? 150 : 40));
    for (long k = 0; k < total; k += stride) {
      SCOPED_TRACE(k);
      runWithOneRefusal(step, k);
      if (HasFailure()) return;
    }
  }
  sim::setAllocationRefusal(nullptr);
}

}  // namespace
}  // namespace nsc
