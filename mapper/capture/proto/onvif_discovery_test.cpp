// Discovery by multicast probe against the rig's responder, inside a
// network of the program's own (sim/private_network.h): no datagram leaves
// the machine, and programs that run at once do not hear each other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/proto/onvif.h"
#include "sim/private_network.h"
#include "sim/rig_onvif.h"
#include "sim/test_environment.h"

namespace nsc {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of steady-clock time since `start`, used to check how long a discovery kept
// listening.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// Replies the rig's responder sends back, in the order given; each is built from a device address
// list and a scopes list.
const std::string kFrontDoor = sim::rigProbeMatch(
    "http://10.20.0.5/onvif/device_service",
    "onvif://www.onvif.org/type/video_encoder "
    "onvif://www.onvif.org/name/Front%20Door "
    "onvif://www.onvif.org/hardware/IPC-100 onvif://www.onvif.org/location/");
// The same camera again, through another interface's port.
const std::string kFrontDoorAgain = sim::rigProbeMatch(
    "http://10.20.0.5:8080/onvif/device_service",
    "onvif://www.onvif.org/name/Front%20Door");
// No scopes and a non-ONVIF path: the trace test shows discovery ignoring it as a non-ONVIF
// responder.
const std::string kPrinter =
    sim::rigProbeMatch("http://10.20.0.9/wsd/printer", "");
const std::string kYard = sim::rigProbeMatch(
    "http://10.20.0.6:8000/onvif/device_service "
    "http://[fe80::6]:8000/onvif/device_service",
    "onvif://www.onvif.org/hardware/DS-2CD");
// Without scopes, the expected record's name falls back to the host address.
const std::string kNoScopes =
    sim::rigProbeMatch("http://10.20.0.7/onvif/device_service", "");

class OnvifDiscoveryTest : public testing::Test {
 protected:
  // Entered once for the whole suite; when the private network cannot be had, SetUp skips every
  // test with the reason kept in `why_`.
  static void SetUpTestSuite() {
    available_ = sim::enterPrivateNetwork(&why_);
  }

  void SetUp() override {
    if (!available_) GTEST_SKIP() << why_;
    // Clears the trace variable so that only the tracing test sees trace output.
    sim::setTestEnvironment("NSC_ONVIF_DEBUG", nullptr);
  }

  // The failure is reported with the responder's message and also returned, so the caller can stop
  // with ASSERT_TRUE.
  bool startResponder(std::vector<std::string> replies) {
    std::string error;
    const bool ok = responder_.start(std::move(replies), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  static bool available_;
  static std::string why_;
  sim::RigDiscoveryResponder responder_;
};

bool OnvifDiscoveryTest::available_ = false;
std::string OnvifDiscoveryTest::why_;

// Six replies give three records: the same camera through another port and the repeat of Front
// Door are dropped, and the printer is not ONVIF.
TEST_F(OnvifDiscoveryTest, OneRecordPerOnvifCameraInArrivalOrder) {
  ASSERT_TRUE(startResponder(
      {kFrontDoor, kFrontDoorAgain, kPrinter, kFrontDoor, kYard, kNoScopes}));
  DiscoveredCamera out[8];
  // The 0x5A fill shows which bytes discovery wrote: used fields must be zero past their text, and
  // out[3] must stay untouched.
  std::memset(out, 0x5A, sizeof out);
  const auto begin = Clock::now();
  ASSERT_EQ(onvif_discover(out, 8, 1500), 3);
  // Fewer cameras than the capacity: it listened for the whole time.
  EXPECT_GE(msSince(begin), 1400);

  struct Expected {
    const char* name;
    const char* host;
    const char* xaddr;
  };
  const Expected expected[] = {
      {"Front Door IPC-100", "10.20.0.5",
       "http://10.20.0.5/onvif/device_service"},
      {"DS-2CD", "10.20.0.6", "http://10.20.0.6:8000/onvif/device_service"},
      {"10.20.0.7", "10.20.0.7", "http://10.20.0.7/onvif/device_service"},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(out[i].name, expected[i].name);
    EXPECT_STREQ(out[i].host, expected[i].host);
    EXPECT_STREQ(out[i].xaddr, expected[i].xaddr);
    // The rest of each field is zero.
    const std::size_t used = std::strlen(out[i].name);
    for (std::size_t k = used; k < sizeof out[i].name; ++k) {
      ASSERT_EQ(out[i].name[k], '\0') << i << " " << k;
    }
  }
  EXPECT_EQ(static_cast<unsigned char>(out[3].name[0]), 0x5A)
      << "wrote a record it did not report";

  // One probe, well formed, naming the video transmitters.
  const auto probes = responder_.probes();
  ASSERT_EQ(probes.size(), 1u);
  // Compared by length only, since each envelope carries an identifier of its own.
  EXPECT_EQ(probes[0].size(), onvifProbeEnvelope(makeUuid()).size());
  EXPECT_EQ(xmlElementText(probes[0], "Types", 0),
            "dn:NetworkVideoTransmitter");
}

TEST_F(OnvifDiscoveryTest, CapacityEndsTheListening) {
  struct Case {
    int capacity;
    int found;
  };
  // Three cameras are offered but the capacity is smaller, so discovery must stop once the array
  // is full.
  const Case cases[] = {{1, 1}, {2, 2}};
  for (const Case& c : cases) {
    sim::RigDiscoveryResponder responder;
    std::string error;
    ASSERT_TRUE(responder.start({kFrontDoor, kYard, kNoScopes}, &error))
        << error;
    DiscoveredCamera out[4] = {};
    const auto begin = Clock::now();
    // A 30-second time-out: returning before 20 seconds shows that the full array ended the
    // listening.
    EXPECT_EQ(onvif_discover(out, c.capacity, 30000), c.found);
    // Ended by the capacity, long before the time-out.
    EXPECT_LT(msSince(begin), 20000) << c.capacity;
    EXPECT_STREQ(out[0].host, "10.20.0.5");
    // The record just past the capacity stays zero: nothing is written beyond it.
    EXPECT_EQ(out[c.capacity].host[0], '\0');
  }
}

TEST_F(OnvifDiscoveryTest, TimeOutBelowOneListensThreeSeconds) {
  // A zero or negative time-out is expected to fall back to about three seconds of listening, with
  // no cameras offered.
  for (const int timeout : {0, -5}) {
    DiscoveredCamera out[2];
    const auto begin = Clock::now();
    EXPECT_EQ(onvif_discover(out, 2, timeout), 0);
    const long long ms = msSince(begin);
    EXPECT_GE(ms, 2900) << timeout;
    EXPECT_LT(ms, 20000) << timeout;
  }
}

// A 200-character name and a 300-character path check truncation: the name keeps 159 characters
// and the address 255.
TEST_F(OnvifDiscoveryTest, LongNamesAreCutToTheirFields) {
  const std::string name(200, 'N');
  const std::string path(300, 'p');
  ASSERT_TRUE(startResponder({sim::rigProbeMatch(
      "http://10.20.0.8/onvif/" + path,
      "onvif://www.onvif.org/name/" + name)}));
  DiscoveredCamera out[1];
  ASSERT_EQ(onvif_discover(out, 1, 20000), 1);
  EXPECT_EQ(std::string(out[0].name), name.substr(0, 159));
  EXPECT_EQ(std::string(out[0].xaddr),
            ("http://10.20.0.8/onvif/" + path).substr(0, 255));
  EXPECT_STREQ(out[0].host, "10.20.0.8");
}

TEST_F(OnvifDiscoveryTest, TraceLines) {
  ASSERT_TRUE(startResponder({kPrinter, kFrontDoor}));
  // Set, even empty, turns tracing on; Windows removes a variable set
  // empty, so there it gets a value.
  sim::setTestEnvironment("NSC_ONVIF_DEBUG", "");
  // If the empty value removed the variable, a value of "1" is set instead, so tracing is still
  // on.
  if (std::getenv("NSC_ONVIF_DEBUG") == nullptr) {
    sim::setTestEnvironment("NSC_ONVIF_DEBUG", "1");
  }
  // Stderr is captured around the one call only, and the variable is cleared right after so later
  // tests run without tracing.
  testing::internal::CaptureStderr();
  DiscoveredCamera out[1];
  const int n = onvif_discover(out, 1, 20000);
  const std::string trace = testing::internal::GetCapturedStderr();
  sim::setTestEnvironment("NSC_ONVIF_DEBUG", nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_NE(trace.find("[onvif] ignoring non-ONVIF responder "
                       "(xaddrs='http://10.20.0.9/wsd/printer')\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[onvif] found 'Front Door IPC-100' at 10.20.0.5 "
                       "(http://10.20.0.5/onvif/device_service)\n"),
            std::string::npos)
      << trace;
}

// Two discoveries run at once against one responder; each must get both cameras, so neither may
// take the other's replies.
TEST_F(OnvifDiscoveryTest, TwoDiscoveriesAtOnceBothHear) {
  ASSERT_TRUE(startResponder({kFrontDoor, kYard}));
  DiscoveredCamera a[4], b[4];
  int na = -2, nb = -2;
  std::thread other([&] { nb = onvif_discover(b, 2, 20000); });
  na = onvif_discover(a, 2, 20000);
  other.join();
  EXPECT_EQ(na, 2);
  EXPECT_EQ(nb, 2);
  EXPECT_STREQ(a[1].host, "10.20.0.6");
  EXPECT_STREQ(b[1].host, "10.20.0.6");
  // Each probe carried a message identifier of its own.
  const auto probes = responder_.probes();
  // One probe per call, so two in all.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NE(xmlElementText(probes[0], "MessageID", 0),
            xmlElementText(probes[1], "MessageID", 0));
}

}  // namespace
}  // namespace nsc
