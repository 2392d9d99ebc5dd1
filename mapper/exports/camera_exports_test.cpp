// The camera exports as the UI code reaches them: the built library loaded
// at run time (dlopen natively, LoadLibrary under Wine) and every export
// found by name, against the rig's ONVIF camera on loopback and its
// discovery responder in a network of the program's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "include/nodescout.h"
#include "sim/rig/private_network.h"
#include "sim/rig/rig_onvif.h"
#include "sim/rig/shared_library.h"

namespace nsc {
namespace {

using Clock = std::chrono::steady_clock;

// The exports' types, as a caller declares them.
using ScanCameraList = CameraList*();
using CameraListCount = int64_t(const CameraList*);
using CameraListText = const char*(const CameraList*, int32_t);
using CameraListFree = void(CameraList*);
using DiscoverNetworkCameras = int32_t(DiscoveredCamera*, int32_t, int32_t);
using EnumerateCameraProfiles = int32_t(const char*, const char*, const char*,
                                        CameraProfile*, int32_t, char*,
                                        int32_t);
using ScanBackendStatus = int32_t();

// Loads the library once per suite into a static that every test shares, so each export is looked
// up in that same loaded copy.
class CameraExportsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(library_.load(NSC_LIBRARY, &error))
        << NSC_LIBRARY << ": " << error;
  }

  template <typename F>
  static F* get(const char* name) {
    // Gives null with a non-fatal failure when the name is not exported, so each test still
    // ASSERTs on the pointer before calling it.
    F* function = library_.function<F>(name);
    EXPECT_NE(function, nullptr) << name << " not exported";
    return function;
  }

  static sim::SharedLibrary library_;
};

sim::SharedLibrary CameraExportsTest::library_;

TEST_F(CameraExportsTest, BackendStatusIsZero) {
  auto* status = get<ScanBackendStatus>("nsc_scan_backend_status");
  ASSERT_NE(status, nullptr);
  // Three calls, so the answer stays zero on repeated calls and not only on the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status(), 0);
}

TEST_F(CameraExportsTest, CameraListWithoutCameras) {
  // No local camera here (none natively, none under Wine): the list is
  // empty, and every bad handle or index gives the empty text, never null.
  auto* scan = get<ScanCameraList>("nsc_scan_camera_list");
  auto* count = get<CameraListCount>("nsc_camera_list_count");
  auto* id = get<CameraListText>("nsc_camera_list_id");
  auto* name = get<CameraListText>("nsc_camera_list_name");
  auto* release = get<CameraListFree>("nsc_camera_list_free");
  ASSERT_TRUE(scan && count && id && name && release);
  // The export never hands out null: when the list cannot be allocated it returns a shared empty
  // list instead.
  CameraList* list = scan();
  ASSERT_NE(list, nullptr);
  const int64_t n = count(list);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(count(nullptr), 0);
  for (const CameraList* handle : {static_cast<const CameraList*>(list),
                                   static_cast<const CameraList*>(nullptr)}) {
    // -1, n (one past the end, which is 0 here), 0 and a huge index are all out of range for an
    // empty list. A null handle must also give the empty text.
    for (const int32_t index : {-1, static_cast<int32_t>(n), 0, 1 << 30}) {
      for (auto* text : {id, name}) {
        const char* value = text(handle, index);
        ASSERT_NE(value, nullptr) << index;
        EXPECT_STREQ(value, "") << index;
      }
    }
  }
  release(list);
  // Freeing null is harmless because deleting a null pointer does nothing.
  release(nullptr);
  // Lists are independent: two at once, freed in either order.
  CameraList* a = scan();
  CameraList* b = scan();
  release(a);
  // b is still readable after a is freed, so each list is its own allocation.
  EXPECT_EQ(count(b), n);
  release(b);
}

// Builds a 15 fps profile; any field not set here keeps the rig's default, and ProfileMessages
// changes the encoding of one.
sim::RigOnvifProfile h264(const std::string& token, const std::string& name,
                          const std::string& w, const std::string& h) {
  sim::RigOnvifProfile p;
  p.token = token;
  p.name = name;
  p.width = w;
  p.height = h;
  p.fps = "15";
  return p;
}

// A rig camera with the login admin / pw serving `profiles`.
bool startCamera(sim::RigOnvifCamera* camera,
                 std::vector<sim::RigOnvifProfile> profiles) {
  sim::RigOnvifOptions options;
  options.user = "admin";
  options.password = "pw";
  options.profiles = std::move(profiles);
  std::string error;
  const bool ok = camera->start(options, &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

TEST_F(CameraExportsTest, ProfilesLandInTheRecords) {
  auto* enumerate =
      get<EnumerateCameraProfiles>("nsc_enumerate_camera_profiles");
  ASSERT_NE(enumerate, nullptr);
  sim::RigOnvifCamera camera;
  ASSERT_TRUE(
      startCamera(&camera, {h264("tk-sub-7f3a", "Sub", "640", "360"),
                            h264("tk-main-91c2", "Main", "1920", "1080"),
                            h264("tk-third-0b1d", "Third", "320", "240")}));

  CameraProfile out[3];
  // The 0x5A fill marks every byte. out[2] still holding it shows that nothing was written past
  // capacity 2.
  std::memset(out, 0x5A, sizeof out);
  // The export writes the error buffer only on failure, so on success the message stays
  // "untouched".
  char message[64] = "untouched";
  // The camera serves three profiles but the capacity is 2. Main comes out first even though Sub
  // is served first, and Third, the smallest, is the one left out.
  ASSERT_EQ(enumerate(camera.deviceUrl().c_str(), "admin", "pw", out, 2,
                      message, sizeof message),
            2)
      << message;
  EXPECT_STREQ(message, "untouched");
  EXPECT_STREQ(out[0].name, "Main");
  EXPECT_EQ(std::string(out[0].uri), camera.streamUri("tk-main-91c2"));
  EXPECT_EQ(out[0].width, 1920);
  EXPECT_EQ(out[0].height, 1080);
  EXPECT_EQ(out[0].fps, 15);
  EXPECT_EQ(out[1].width, 640);
  // Read as raw memory, the last three fields sit at 496, 500 and 504.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out[0]);
  int32_t width = 0, height = 0;
  // Offsets 496 and 500 fix the layout of CameraProfile from nodescout.h as a caller sees it in
  // memory; changing the field sizes breaks these reads.
  std::memcpy(&width, bytes + 496, 4);
  std::memcpy(&height, bytes + 500, 4);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  // No token in the records: only the URI names its profile, and every
  // byte of the name field after the name is zero.
  for (const CameraProfile& p : {out[0], out[1]}) {
    // Takes the whole fixed field, bytes after the terminator included, so a leftover token or the
    // 0x5A fill would show up.
    const std::string nameField(p.name, sizeof p.name);
    EXPECT_EQ(nameField.find("tk-"), std::string::npos);
    EXPECT_EQ(nameField.find_first_not_of('\0', std::strlen(p.name)),
              std::string::npos);
  }
  EXPECT_EQ(static_cast<unsigned char>(out[2].name[0]), 0x5A)
      << "wrote beyond the capacity";
}

TEST_F(CameraExportsTest, ProfileMessages) {
  auto* enumerate =
      get<EnumerateCameraProfiles>("nsc_enumerate_camera_profiles");
  ASSERT_NE(enumerate, nullptr);
  sim::RigOnvifProfile jpeg = h264("j", "Jpeg", "640", "480");
  jpeg.encoding = "JPEG";
  sim::RigOnvifCamera camera;
  ASSERT_TRUE(startCamera(&camera, {jpeg}));
  const std::string url = camera.deviceUrl();

  // When output is false a null array is passed, and an errorSize of 0 passes a null buffer.
  // message is what the buffer holds after the call.
  struct Case {
    const char* what;
    const char* url;
    const char* password;
    bool output;
    int capacity;
    int errorSize;
    int result;
    std::string message;
  };
  const Case cases[] = {
      {"null URL, 5 bytes", nullptr, "pw", true, 1, 5, -1, "bad "},
      {"null URL, no buffer", nullptr, "pw", true, 1, 0, -1, "########"},
      {"no output", url.c_str(), "pw", false, 1, 64, -1, "bad arguments"},
      {"capacity 0", url.c_str(), "pw", true, 0, 64, -1, "bad arguments"},
      {"JPEG only", url.c_str(), "pw", true, 4, 64, 0,
       "no H.264 video profiles found"},
      {"wrong password", url.c_str(), "no", true, 4, 64, -1,
       "GetProfiles failed (status 400): Sender not Authorized"},
  };
  for (const Case& c : cases) {
    CameraProfile out[4];
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // The terminator at index 8 makes a buffer the export never touched read as eight '#'.
    buffer[8] = '\0';
    EXPECT_EQ(
        enumerate(c.url, "admin", c.password, c.output ? out : nullptr,
                  c.capacity, c.errorSize > 0 ? buffer : nullptr, c.errorSize),
        c.result)
        << c.what;
    EXPECT_EQ(std::string(buffer), c.message) << c.what;
  }
}

TEST_F(CameraExportsTest, DiscoveryRefusesBadArgumentsAtOnce) {
  auto* discover = get<DiscoverNetworkCameras>("nsc_discover_network_cameras");
  ASSERT_NE(discover, nullptr);
  DiscoveredCamera one;
  const auto begin = Clock::now();
  // Bad arguments must return before any network wait; a 5000 ms wait would show up as more than
  // three seconds.
  EXPECT_EQ(discover(nullptr, 4, 5000), 0);
  EXPECT_EQ(discover(&one, 0, 5000), 0);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
}

// Discovery needs a network of the program's own. SetUpTestSuite enters it before loading the
// library, and SetUp skips each test with the reason when it could not be entered.
class CameraExportsDiscoveryTest : public CameraExportsTest {
 protected:
  static void SetUpTestSuite() {
    available_ = sim::enterPrivateNetwork(&why_);
    CameraExportsTest::SetUpTestSuite();
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << why_;
  }
  static bool available_;
  static std::string why_;
};

bool CameraExportsDiscoveryTest::available_ = false;
std::string CameraExportsDiscoveryTest::why_;

TEST_F(CameraExportsDiscoveryTest, CapacityTwoOfThreeCameras) {
  auto* discover = get<DiscoverNetworkCameras>("nsc_discover_network_cameras");
  ASSERT_NE(discover, nullptr);
  sim::RigDiscoveryResponder responder;
  std::string error;
  ASSERT_TRUE(responder.start(
      {sim::rigProbeMatch("http://10.30.0.1/onvif/device_service",
                          "onvif://www.onvif.org/name/One"),
       sim::rigProbeMatch("http://10.30.0.2/onvif/device_service",
                          "onvif://www.onvif.org/name/Two"),
       sim::rigProbeMatch("http://10.30.0.3/onvif/device_service",
                          "onvif://www.onvif.org/name/Three")},
      &error))
      << error;
  DiscoveredCamera out[3];
  std::memset(out, 0x5A, sizeof out);
  // Three cameras answer but capacity 2 keeps only two; the 20 s timeout gives the responder room.
  ASSERT_EQ(discover(out, 2, 20000), 2);
  // The name comes from the last part of the scope and the host from the xaddr's address.
  EXPECT_STREQ(out[0].name, "One");
  EXPECT_STREQ(out[0].host, "10.30.0.1");
  EXPECT_STREQ(out[1].xaddr, "http://10.30.0.2/onvif/device_service");
  EXPECT_EQ(static_cast<unsigned char>(out[2].name[0]), 0x5A);
  // Raw memory: host at 160, xaddr at 224.
  const char* bytes = reinterpret_cast<const char*>(&out[1]);
  // Offsets 160 and 224 fix the layout of DiscoveredCamera, and each text there must end within
  // its own field.
  EXPECT_STREQ(bytes + 160, "10.30.0.2");
  EXPECT_STREQ(bytes + 224, "http://10.30.0.2/onvif/device_service");
}

}  // namespace
}  // namespace nsc
