#include "capture/capture_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/media.h"

namespace nsc {
namespace {

using platform::acquireMediaFoundation;
using platform::ComApartment;
using platform::ComInitGuard;
using platform::releaseMediaFoundation;
using std::chrono::duration;
using std::chrono::steady_clock;

// Stands in for the platform's start-up and shut-down so that the calls can
// be counted and the start-up made to fail.
std::atomic<int> startups{0};
std::atomic<int> shutdowns{0};
std::atomic<bool> startupFails{false};

bool countedStartup() {
  ++startups;
  return !startupFails.load();
}

void countedShutdown() { ++shutdowns; }

class MediaFoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startups = 0;
    shutdowns = 0;
    startupFails = false;
  }

  platform::MediaFoundationShare share_{countedStartup, countedShutdown};
};

TEST_F(MediaFoundationTest, StartsForTheFirstUserAndStopsAfterTheLast) {
  // Two sources and an extractor.
  ASSERT_TRUE(share_.acquire());
  ASSERT_TRUE(share_.acquire());
  ASSERT_TRUE(share_.acquire());
  EXPECT_EQ(startups, 1);
  share_.release();
  share_.release();
  EXPECT_EQ(shutdowns, 0);
  share_.release();
  EXPECT_EQ(shutdowns, 1);

  // A release without a share held changes nothing: the count stays at 0,
  // so the next acquire starts up again.
  share_.release();
  EXPECT_EQ(shutdowns, 1);
  ASSERT_TRUE(share_.acquire());
  EXPECT_EQ(startups, 2);
  share_.release();
  EXPECT_EQ(shutdowns, 2);
}

TEST_F(MediaFoundationTest, FailedStartupHoldsNothingAndIsTriedAgain) {
  startupFails = true;
  EXPECT_FALSE(share_.acquire());
  EXPECT_EQ(startups, 1);
  share_.release();  // the failed acquire left nothing to give back
  EXPECT_EQ(shutdowns, 0);

  startupFails = false;
  ASSERT_TRUE(share_.acquire());
  EXPECT_EQ(startups, 2);
  share_.release();
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(MediaFoundationTest, CountHoldsAcrossThreads) {
  ASSERT_TRUE(share_.acquire());  // keeps it started throughout
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([this] {
      for (int i = 0; i < 2000; ++i) {
        if (share_.acquire()) share_.release();
      }
    });
  }
  for (std::thread& user : users) user.join();
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 0);
  share_.release();
  EXPECT_EQ(shutdowns, 1);
}

TEST(MediaFoundationPlatformTest, StartsAndStopsForReal) {
  ASSERT_TRUE(acquireMediaFoundation());
  ASSERT_TRUE(acquireMediaFoundation());
  releaseMediaFoundation();
  releaseMediaFoundation();
}

// Each case runs on a fresh thread, so no COM state of the test runner's
// own thread is involved.
template <typename Body>
void onFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(ComInitGuardTest, NestedGuardsOfOneApartmentBothInitialise) {
  for (ComApartment apartment :
       {ComApartment::kMultithreaded, ComApartment::kApartmentThreaded}) {
    onFreshThread([apartment] {
      ComInitGuard outer(apartment);
      EXPECT_TRUE(outer.initialized);
      ComInitGuard inner(apartment);
      EXPECT_TRUE(inner.initialized);
    });
  }
}

#ifdef _WIN32
TEST(ComInitGuardTest, AnotherApartmentLeavesTheThreadAlone) {
  onFreshThread([] {
    {
      ComInitGuard outer(ComApartment::kMultithreaded);
      ASSERT_TRUE(outer.initialized);
      {
        ComInitGuard other(ComApartment::kApartmentThreaded);
        EXPECT_FALSE(other.initialized);
      }
      // Had the refused guard uninitialised, the thread would have left
      // the multithreaded apartment and this guard would succeed.
      ComInitGuard probe(ComApartment::kApartmentThreaded);
      EXPECT_FALSE(probe.initialized);
    }
    // The outer guard balanced its own initialisation: the thread is free
    // to enter the other apartment now.
    ComInitGuard after(ComApartment::kApartmentThreaded);
    EXPECT_TRUE(after.initialized);
  });
}
#endif

double secondsSince(steady_clock::time_point start) {
  return duration<double>(steady_clock::now() - start).count();
}

// The quickest of several runs of a wait that should return without
// sleeping: one 5 ms sleep in the wait would show in every run, while a
// loaded machine only delays some.
double quickestWait(const std::atomic<bool>& flag, double timeoutSeconds) {
  double quickest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 20; ++i) {
    const steady_clock::time_point start = steady_clock::now();
    waitForFirstFrame(flag, timeoutSeconds);
    quickest = std::min(quickest, secondsSince(start));
  }
  return quickest;
}

TEST(CaptureWaitTest, FlagAlreadySetReturnsAtOnce) {
  const std::atomic<bool> flag{true};
  EXPECT_TRUE(waitForFirstFrame(flag, 5.0));
  EXPECT_LT(quickestWait(flag, 5.0), 0.004);
}

TEST(CaptureWaitTest, TimeOutIsTruncatedToWholeMilliseconds) {
  const std::atomic<bool> flag{false};
  EXPECT_FALSE(waitForFirstFrame(flag, 0.0009));
  // 0.9 ms would mean at least one 5 ms sleep before the deadline passed.
  EXPECT_LT(quickestWait(flag, 0.0009), 0.004);
  for (double odd : {-1.0, std::nan("")}) {
    EXPECT_FALSE(waitForFirstFrame(flag, odd));
  }
}

TEST(CaptureWaitTest, FlagNeverSetTimesOut) {
  const std::atomic<bool> flag{false};
  const steady_clock::time_point start = steady_clock::now();
  EXPECT_FALSE(waitForFirstFrame(flag, 0.2));
  const double waited = secondsSince(start);
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 2.0);
}

TEST(CaptureWaitTest, FlagSetMeanwhileEndsTheWait) {
  std::atomic<bool> flag{false};
  const steady_clock::time_point start = steady_clock::now();
  std::thread setter([&flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag = true;
  });
  EXPECT_TRUE(waitForFirstFrame(flag, 10.0));
  EXPECT_LT(secondsSince(start), 5.0);
  setter.join();
}

TEST(CaptureMarkerTest, StampingRules) {
  struct Case {
    std::int64_t last;
    bool haveBase;
    std::int64_t base;
    double local;
    double network;
  };
  const Case cases[] = {
      // After the first recorded frame both forms give the position.
      {52'500'000, true, 12'500'000, 4.0, 4.0},
      {12'500'000, true, 12'500'000, 0.0, 0.0},
      // A last frame before the time base is raised to 0.
      {10'000'000, true, 12'500'000, 0.0, 0.0},
      // Without a time base the local camera counts from 0 on its clock,
      // the network camera gives 0.
      {12'345'678, false, 99'000'000, 1.2345678, 0.0},
      {-5, false, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    EXPECT_DOUBLE_EQ(localMarkerSeconds(c.last, c.haveBase, c.base), c.local);
    EXPECT_DOUBLE_EQ(networkMarkerSeconds(c.last, c.haveBase, c.base),
                     c.network);
  }
}

}  // namespace
}  // namespace nsc
