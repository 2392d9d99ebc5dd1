// The local camera as every platform runs it: the time and control-value
// arithmetic, the Media Foundation share the source and the device list
// take, and a source on a computer without cameras (Linux, and Windows
// under Wine, where Media Foundation lists no capture device).
#include "capture/local_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "capture/recording_media.h"
#include "platform/media.h"

namespace nscwin {
namespace {

TEST(LocalCameraArithmeticTest, SampleDurationFollowsTheNegotiatedRate) {
  // The rate as negotiateRgb32 reads it back (rgb32FormatFrom's defaults)
  // and how long each recorded sample then lasts.
  struct Case {
    std::optional<std::uint64_t> frameRate;  // packed num << 32 | den
    std::int64_t duration;
  };
  const auto rate = [](std::uint64_t num, std::uint64_t den) {
    return std::optional<std::uint64_t>(num << 32 | den);
  };
  const Case cases[] = {
      {std::nullopt, 333333},  // no rate: 30/1
      {rate(0, 1), 333333},    // numerator 0: 30/1
      {rate(30, 0), 333333},   // denominator 0: 30/1
      {rate(30000, 1001), 333666},
      {rate(25, 1), 400000},
      {rate(60, 1), 166666},
      {rate(15, 2), 1333333},
      {rate(1, 1), 10000000},
      {rate(0xFFFFFFFFu, 0xFFFFFFFFu), 10000000},  // no 32-bit overflow
  };
  for (const Case& c : cases) {
    const Rgb32Format format =
        rgb32FormatFrom(std::uint64_t{4} << 32 | 2, std::nullopt, c.frameRate);
    EXPECT_EQ(
        nsc::localSampleDuration(format.frameRateNum, format.frameRateDen),
        c.duration)
        << format.frameRateNum << "/" << format.frameRateDen;
  }
  EXPECT_EQ(nsc::localSampleDuration(0, 1), std::nullopt);
}

TEST(LocalCameraArithmeticTest, ExposureValueIsTheLevelOfTheRange) {
  struct Case {
    std::int32_t minimum, maximum;
    float level;
    std::int32_t value;
  };
  const Case cases[] = {
      {-13, -1, 0.5f, -7},  // a typical exposure range (log2 seconds)
      {-13, -1, 0.0f, -13},
      {-13, -1, 1.0f, -1},
      {0, 255, 0.999f, 254},  // truncated, not rounded
      {0, 100, 0.333f, 33},
      {0, 255, 2.0f, 255},  // clamped to 1
      {0, 255, -1.0f, 0},   // clamped to 0
      {0, 255, NAN, 0},     // counts as 0
      {10, 10, 0.5f, 10},
      {INT_MIN, INT_MAX, 1.0f, INT_MAX},  // the float span rounds up
      {INT_MIN, INT_MAX, 0.0f, INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nsc::exposureControlValue(c.minimum, c.maximum, c.level), c.value)
        << c.minimum << ".." << c.maximum << " at " << c.level;
  }
}

// Counts the platform's Media Foundation start-ups and shut-downs behind the
// tests' own share count; a start-up can be made to fail.
std::atomic<int> startups{0};
std::atomic<int> shutdowns{0};
std::atomic<bool> failStartup{false};

bool countedStartup() {
  if (failStartup.load()) return false;
  if (!nsc::platform::internal::startMediaFoundation()) return false;
  ++startups;
  return true;
}

void countedShutdown() {
  nsc::platform::internal::stopMediaFoundation();
  ++shutdowns;
}

class NoCameraTest : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<CameraDeviceInfo> devices;
    ASSERT_TRUE(enumerateVideoDevices(&devices, nullptr));
    if (!devices.empty()) GTEST_SKIP() << "this computer has a camera";
    startups = 0;
    shutdowns = 0;
    failStartup = false;
  }

  nsc::platform::MediaFoundationShare media_{countedStartup, countedShutdown};
  // A camera on the counted share.
  MFCapturePlatform platform() { return {nullptr, nullptr, &media_}; }
};

TEST_F(NoCameraTest, TheListIsEmptyAndItsShareIsGivenBack) {
  std::vector<CameraDeviceInfo> devices = {{"stale", "entry"}};
  std::string error = "untouched";
  EXPECT_TRUE(enumerateVideoDevices(&devices, &error, media_));
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 1);

  failStartup = true;
  devices = {{"stale", "entry"}};
  EXPECT_FALSE(enumerateVideoDevices(&devices, &error, media_));
  EXPECT_EQ(error, kMsgMfStartupFailed);
  EXPECT_TRUE(devices.empty());
}

// The symbolic link of a camera that is gone.
constexpr char kGoneDevice[] =
    "\\\\?\\usb#vid_0000&pid_0000#gone#{e5323777-f976-4f5b-9b55-"
    "b94699c46e44}\\global";

// Wine has no device source at all (MFCreateDeviceSource is a stub that
// aborts the process), so there the gone camera is tried on Windows only
// (local_camera_win_test.cpp).
#ifdef _WIN32
constexpr bool kOpensDevices = false;
#else
constexpr bool kOpensDevices = true;
#endif

TEST_F(NoCameraTest, StartFailsWithTheStepsMessage) {
  struct Case {
    std::string deviceId;
    bool startupFails;
    const char* message;
  };
  const Case cases[] = {
      {"", false, kMsgNoVideoDevices},
      {kGoneDevice, false, kMsgCreateDeviceSource},
      {"", true, kMsgMfStartupFailed},
  };
  for (const Case& c : cases) {
    if (!c.deviceId.empty() && !kOpensDevices) continue;
    SCOPED_TRACE(c.deviceId + (c.startupFails ? " (no start-up)" : ""));
    startups = 0;
    shutdowns = 0;
    failStartup = c.startupFails;
    {
      MFCapture camera(platform());
      EXPECT_EQ(startups, 0);  // construction starts nothing
      std::string error;
      EXPECT_FALSE(camera.start(c.deviceId, &error));
      EXPECT_EQ(error, c.message);
      // A failed start keeps its share for the next one; the list's own
      // share came and went meanwhile.
      EXPECT_EQ(shutdowns, 0);
      failStartup = false;
      EXPECT_FALSE(camera.start(c.deviceId, &error));
      camera.stop();
      EXPECT_EQ(shutdowns, 0);
    }
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(shutdowns, 1);  // given back by destruction
  }
}

TEST_F(NoCameraTest, AStoppedSourceRefusesOrDoesNothing) {
  MFCapture camera;
  std::string error;
  EXPECT_FALSE(camera.start("", &error));
  camera.stop();
  camera.stop();  // twice is harmless

  EXPECT_FALSE(camera.startRecording(L"recording.mp4", &error));
  // The source's own text first, then what is not running.
  EXPECT_EQ(error.rfind(std::string(kMsgNotStarted) + ": the camera ", 0), 0u)
      << error;
  EXPECT_EQ(camera.stopRecording(), std::nullopt);
  EXPECT_FALSE(camera.waitForRecordingStart(0.01));
  EXPECT_TRUE(camera.lockCameraControls(0.5f));
  EXPECT_TRUE(camera.lockCameraControls(std::nullopt));
  camera.setExposure(0.5f);

  camera.addMarker("before any recording");
  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].label, "before any recording");
  EXPECT_EQ(markers[0].seconds, 0.0);
  EXPECT_TRUE(camera.takeMarkers().empty());

  BgraFrame out;
  out.width = 7;
  EXPECT_FALSE(camera.extractFrameAt(0.0, 0, &out, &error));
  EXPECT_EQ(error, kMsgNoRecording);
  EXPECT_EQ(out.width, 7);
}

}  // namespace
}  // namespace nscwin
