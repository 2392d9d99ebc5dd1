// A scan whose decoder cannot get memory or a thread fails with a clear
// text and leaves the session prepared, the lights dark and the controller
// restored at teardown; nothing ends the process.
//
// This program replaces the global allocation functions
// (sim/refused_allocations.h) so that it can refuse large allocations while
// the decoder runs, as a machine that has run out of memory would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode/parallel.h"
#include "engine/session/session.h"
#include "engine/session/session_impl.h"
#include "sim/led_world.h"
#include "sim/refused_allocations.h"
#include "sim/rig.h"

namespace {

// Allocations of this many bytes or more fail while armed; the decoder's
// frame planes are larger, the refresh thread's frame copies smaller.
constexpr std::size_t kRefusedSize = 16 * 1024;
std::atomic<bool> gRefuseLarge{false};
std::atomic<int> gRefused{0};

bool refuseLarge(std::size_t size) {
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
  sim::setAllocationRefusal(refuseLarge);
  sim::SimulatedRig rig(sim::smallSessionScenario(24, 400, 1));
  ASSERT_TRUE(rig.start()) << "no loopback address could be bound";
  const sim::RigControllerState before = rig.controller().state();

  ScanSession session(rig.makeCamera(), "", "");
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

  // More cores than the machine may have, so that the decoder always asks
  // for workers.
  setHardwareThreadsForTesting(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed run leaves the camera stopped, as a finished one does.
    if (&c != &cases[0]) {
      ASSERT_TRUE(session.restartCamera(&error)) << error;
    }
    shortage = c.shortage;
    if (c.shortage == Shortage::kThread) setThreadStartLimitForTesting(0);
    gRefused = 0;
    error.clear();
    const std::string model = session.runScan("resources", &error);
    gRefuseLarge = false;
    setThreadStartLimitForTesting(-1);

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
  setHardwareThreadsForTesting(0);

  session.shutdown();
  EXPECT_FALSE(session.state().prepared);
  const sim::RigControllerState after = rig.controller().state();
  EXPECT_EQ(after.pixelStrings, before.pixelStrings);
  EXPECT_EQ(after.bbbStrings, before.bbbStrings);
  EXPECT_EQ(after.universeFile, before.universeFile);
}

}  // namespace
}  // namespace nsc
