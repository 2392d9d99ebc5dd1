// Discovery by multicast probe against the rig's responder, inside a
// network of the program's own (sim/rig/private_network.h): no datagram leaves
// the machine, and programs that run at once do not hear each other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocols/onvif.h"
#include "sim/rig/field_onvif.h"
#include "sim/rig/private_network.h"
#include "sim/rig/rig_onvif.h"
#include "sim/testing/test_environment.h"

namespace nsc {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, so the timing checks below cannot be moved by a
// change of the wall clock.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// Shared by kFrontDoor and kFrontDoorAgain: discoveryKey gives both answers the same key, so the
// second is dropped although its address differs by the port 8080.
constexpr char kFrontDoorEndpoint[] =
    "urn:uuid:c9790c3a-701b-464d-a189-0060351c8ada";
// The name scope is percent-decoded and joined with the hardware scope: the tests expect the name
// "Front Door IPC-100". The empty location scope adds nothing to it.
const std::string kFrontDoor = sim::rigProbeMatch(
    "http://10.20.0.5/onvif/device_service",
    "onvif://www.onvif.org/type/video_encoder "
    "onvif://www.onvif.org/name/Front%20Door "
    "onvif://www.onvif.org/hardware/IPC-100 onvif://www.onvif.org/location/",
    kFrontDoorEndpoint);
// The same camera again, through another interface's port.
const std::string kFrontDoorAgain = sim::rigProbeMatch(
    "http://10.20.0.5:8080/onvif/device_service",
    "onvif://www.onvif.org/name/Front%20Door", kFrontDoorEndpoint);
// Its XAddrs names no "onvif" address, so discovery passes it over and, when tracing, reports its
// whole XAddrs text as a non-ONVIF responder.
const std::string kPrinter =
    sim::rigProbeMatch("http://10.20.0.9/wsd/printer", "");
const std::string kYard = sim::rigProbeMatch(
    "http://10.20.0.6:8000/onvif/device_service "
    "http://[fe80::6]:8000/onvif/device_service",
    "onvif://www.onvif.org/hardware/DS-2CD");
// With no scopes the record's name falls back to its host, 10.20.0.7.
const std::string kNoScopes =
    sim::rigProbeMatch("http://10.20.0.7/onvif/device_service", "");

// The private network is entered once for the whole suite. When that fails, every test is skipped
// with the reason stored in why_.
class OnvifDiscoveryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { available_ = sim::enterPrivateNetwork(&why_); }

  void SetUp() override {
    if (!available_) GTEST_SKIP() << why_;
    // Tracing is read at the start of each discovery, so clearing the variable here keeps every
    // test untraced unless it turns tracing on itself.
    sim::setTestEnvironment("NSC_ONVIF_DEBUG", nullptr);
  }

  // EXPECT_TRUE records the failure with the responder's error, and the returned flag lets callers
  // stop with ASSERT_TRUE.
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

// Six answers give three records. kFrontDoorAgain and the second kFrontDoor repeat the front
// door's endpoint, and kPrinter is not ONVIF. What remains, in arrival order, is the front door,
// kYard and kNoScopes.
TEST_F(OnvifDiscoveryTest, OneRecordPerOnvifCameraInArrivalOrder) {
  ASSERT_TRUE(startResponder(
      {kFrontDoor, kFrontDoorAgain, kPrinter, kFrontDoor, kYard, kNoScopes}));
  DiscoveredCamera out[8];
  // Every byte starts as 0x5A, so any byte discovery does not write stays visible. The padding
  // check and the check on out[3] rely on this.
  std::memset(out, 0x5A, sizeof out);
  const auto begin = Clock::now();
  // Three cameras are fewer than the capacity of 8, so only the 1500 ms time-out ends the
  // listening. The 1400 ms bound leaves room for timer slack.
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
    // Each name field must be zero from its terminator to its end, not just terminated, since the
    // 0x5A fill would show through.
    for (std::size_t k = used; k < sizeof out[i].name; ++k) {
      ASSERT_EQ(out[i].name[k], '\0') << i << " " << k;
    }
  }
  // Only three records were reported, so the fourth must still hold the fill byte.
  EXPECT_EQ(static_cast<unsigned char>(out[3].name[0]), 0x5A)
      << "wrote a record it did not report";

  // One probe, well formed, naming the video transmitters.
  const auto probes = responder_.probes();
  ASSERT_EQ(probes.size(), 1u);
  // makeUuid always gives 36 characters, so a fresh envelope has the same length whatever its
  // identifier. A probe of any other form would differ in size.
  EXPECT_EQ(probes[0].size(), onvifProbeEnvelope(makeUuid()).size());
  EXPECT_EQ(xmlElementText(probes[0], "Types", 0),
            "dn:NetworkVideoTransmitter");
}

TEST_F(OnvifDiscoveryTest, CapacityEndsTheListening) {
  struct Case {
    int capacity;
    int found;
  };
  // Three cameras answer each time, and the capacity stops discovery at one and at two. The first
  // record is always the front door, the first to arrive.
  const Case cases[] = {{1, 1}, {2, 2}};
  for (const Case& c : cases) {
    sim::RigDiscoveryResponder responder;
    std::string error;
    ASSERT_TRUE(responder.start({kFrontDoor, kYard, kNoScopes}, &error))
        << error;
    DiscoveredCamera out[4] = {};
    const auto begin = Clock::now();
    // The time-out of 30000 ms is far above the 20000 ms bound checked below, so finishing under
    // it shows that the capacity ended the listening.
    EXPECT_EQ(onvif_discover(out, c.capacity, 30000), c.found);
    // Ended by the capacity, long before the time-out.
    EXPECT_LT(msSince(begin), 20000) << c.capacity;
    EXPECT_STREQ(out[0].host, "10.20.0.5");
    // The array was zero-initialised, so an empty host just past the capacity shows nothing was
    // written beyond it.
    EXPECT_EQ(out[c.capacity].host[0], '\0');
  }
}

TEST_F(OnvifDiscoveryTest, TimeOutBelowOneListensThreeSeconds) {
  // Both 0 and -5 fall back to the 3000 ms default. No responder runs here, so nothing is found
  // and the whole default time passes; 2900 ms allows for slack.
  for (const int timeout : {0, -5}) {
    DiscoveredCamera out[2];
    const auto begin = Clock::now();
    EXPECT_EQ(onvif_discover(out, 2, timeout), 0);
    const long long ms = msSince(begin);
    EXPECT_GE(ms, 2900) << timeout;
    EXPECT_LT(ms, 20000) << timeout;
  }
}

// Worked cut: the 200-byte name is kept as its first 159 bytes plus the terminator, and the xaddr
// is kept as 255 bytes of the 323-byte address. The host is unaffected.
TEST_F(OnvifDiscoveryTest, LongNamesAreCutToTheirFields) {
  const std::string name(200, 'N');
  const std::string path(300, 'p');
  ASSERT_TRUE(startResponder(
      {sim::rigProbeMatch("http://10.20.0.8/onvif/" + path,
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
  if (std::getenv("NSC_ONVIF_DEBUG") == nullptr) {
    sim::setTestEnvironment("NSC_ONVIF_DEBUG", "1");
  }
  // Only the discovery's standard error output is captured, and the variable is cleared right
  // after it, so later tests stay untraced.
  testing::internal::CaptureStderr();
  DiscoveredCamera out[1];
  // The printer's answer does not count toward the capacity of 1, so discovery goes on until the
  // front door fills it. Both trace lines must therefore appear.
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

// Two discoveries share the one responder from two threads. Each must hear both cameras, and each
// probe must carry its own MessageID.
TEST_F(OnvifDiscoveryTest, TwoDiscoveriesAtOnceBothHear) {
  ASSERT_TRUE(startResponder({kFrontDoor, kYard}));
  DiscoveredCamera a[4], b[4];
  // The starting value -2 differs from every value onvif_discover returns, -1 included, so a
  // result never written would show.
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
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NE(xmlElementText(probes[0], "MessageID", 0),
            xmlElementText(probes[1], "MessageID", 0));
}

// Answers as cameras in the field write them, from a device of our own:
// one row per form, each with the records it must give.
TEST_F(OnvifDiscoveryTest, FieldAnswersGiveOneRecordPerDevice) {
  using sim::FieldProbeMatch;
  using sim::WsdVersion;
  constexpr WsdVersion k2005 = WsdVersion::k2005;
  constexpr WsdVersion k2009 = WsdVersion::k2009;
  struct Record {
    std::string host;
    std::string xaddr;
  };
  struct Case {
    const char* what;
    std::vector<FieldProbeMatch> matches;
    std::vector<Record> records;
  };
  const std::string service = "/onvif/device_service";
  // Each row lists the matches one device sends and the records expected from them. In the
  // recorder row, the third match repeats endpoint urn:uuid:16 and is dropped. The second match
  // skips its link-local address for 10.40.0.14.
  const Case cases[] = {
      {"XAddrs on a line of its own, CR LF and indentation",
       {{k2009, "urn:uuid:0a",
         "\r\n        http://10.40.0.1" + service + "\r\n      ", ""}},
       {{"10.40.0.1", "http://10.40.0.1" + service}}},
      {"a leading blank",
       {{k2005, "urn:uuid:0b", " http://10.40.0.2" + service, ""}},
       {{"10.40.0.2", "http://10.40.0.2" + service}}},
      {"several addresses, tab and line feed between",
       {{k2005, "urn:uuid:0c",
         "http://10.40.0.3" + service + "\t\nhttp://192.168.3.3" + service,
         ""}},
       {{"10.40.0.3", "http://10.40.0.3" + service}}},
      {"link-local IPv6 first, two such cameras",
       {{k2005, "urn:uuid:0d",
         "http://[fe80::4:1]" + service + " http://10.40.0.4" + service, ""},
        {k2009, "urn:uuid:0e",
         "http://[fe80::5:1]:80" + service + " http://10.40.0.5:8000" + service,
         ""}},
       {{"10.40.0.4", "http://10.40.0.4" + service},
        {"10.40.0.5", "http://10.40.0.5:8000" + service}}},
      {"IPv6 only, two cameras",
       {{k2005, "urn:uuid:0f", "http://[2001:db8::6]:8080" + service, ""},
        {k2005, "urn:uuid:10", "http://[2001:db8::7]" + service, ""}},
       {{"[2001:db8::6]", "http://[2001:db8::6]:8080" + service},
        {"[2001:db8::7]", "http://[2001:db8::7]" + service}}},
      {"only a link-local IPv6 address",
       {{k2005, "urn:uuid:11", "http://[fe80::8:1]" + service, ""}},
       {{"[fe80::8:1]", "http://[fe80::8:1]" + service}}},
      {"https listed before http",
       {{k2005, "urn:uuid:12",
         "https://10.40.0.9" + service + " http://10.40.0.9" + service, ""}},
       {{"10.40.0.9", "http://10.40.0.9" + service}}},
      {"one camera on two interfaces, one endpoint",
       {{k2005, "urn:uuid:13", "http://10.40.0.10" + service, "", "127.0.0.2"},
        {k2005, "urn:uuid:13", "http://192.168.10.10" + service, "",
         "127.0.0.3"}},
       {{"10.40.0.10", "http://10.40.0.10" + service}}},
      {"two devices behind one address, each its own endpoint",
       {{k2005, "urn:uuid:14", "http://10.40.0.11:8001" + service, ""},
        {k2005, "urn:uuid:15", "http://10.40.0.11:8002" + service, ""}},
       {{"10.40.0.11", "http://10.40.0.11:8001" + service},
        {"10.40.0.11", "http://10.40.0.11:8002" + service}}},
      {"a recorder's two channels in one answer, each its own endpoint",
       {{k2005, "urn:uuid:16", "http://10.40.0.13:8001" + service, ""},
        {k2005, "urn:uuid:17",
         "http://[fe80::13]" + service + " http://10.40.0.14" + service, "",
         "127.0.0.1", true},
        {k2005, "urn:uuid:16", "http://10.40.0.13:8003" + service, "",
         "127.0.0.1", true}},
       {{"10.40.0.13", "http://10.40.0.13:8001" + service},
        {"10.40.0.14", "http://10.40.0.14" + service}}},
      {"no endpoint reference, answered twice: the host",
       {{k2005, "", "http://10.40.0.12" + service, ""},
        {k2005, "", "http://10.40.0.12:8080" + service, ""}},
       {{"10.40.0.12", "http://10.40.0.12" + service}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FieldDiscoveryDevice device;
    std::string error;
    ASSERT_TRUE(device.start(c.matches, &error)) << error;
    DiscoveredCamera out[8] = {};
    // Room for every answer: a duplicate kept would show.
    const int n = onvif_discover(out, 8, 2000);
    // One discovery sends exactly one probe, so the device must have answered once.
    EXPECT_EQ(device.answeredProbes(), 1);
    EXPECT_EQ(n, static_cast<int>(c.records.size()));
    // After a count mismatch the per-record checks are skipped, since the indexes would no longer
    // line up with the expected records.
    if (n != static_cast<int>(c.records.size())) continue;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(out[i].host, c.records[i].host) << i;
      EXPECT_EQ(out[i].xaddr, c.records[i].xaddr) << i;
      // No row carries scopes, so every name falls back to its host.
      EXPECT_EQ(out[i].name, c.records[i].host) << i;  // no scopes
    }
  }
}

}  // namespace
}  // namespace nsc
