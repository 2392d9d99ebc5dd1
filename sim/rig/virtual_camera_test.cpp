#include "sim/rig/virtual_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/local_camera.h"
#include "capture/recording_media.h"
#include "platform/paths.h"

namespace nsc::sim {
namespace {

using nscwin::BgraFrame;
using nscwin::CaptureMarker;

// Polls `done` until it holds or `seconds` have passed.
template <typename Done>
bool waitUntil(Done done, double seconds = 10.0) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a frame callback saw of each live frame.
struct Seen {
  std::int64_t index = -1;
  double timestamp = 0.0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::size_t bytes = 0;
  double arrived = 0.0;  // when the callback had it, steady clock seconds
};

class FrameLog {
 public:
  void add(const BgraFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double arrived =
        std::chrono::duration<double>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    seen_.push_back({testPatternIndex(frame), frame.timestamp, frame.width,
                     frame.height, frame.stride, frame.pixels.size(), arrived});
  }
  nscwin::FrameCallback callback() {
    return [this](const BgraFrame& frame) { add(frame); };
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::optional<Seen> find(std::int64_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Seen& s : seen_) {
      if (s.index == index) return s;
    }
    return std::nullopt;
  }
  bool waitForMore(std::size_t more) {
    const std::size_t target = size() + more;
    return waitUntil([&] { return size() >= target; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The camera's own logic is tested on recordings in memory, whose frames
// come back bit for bit; RecordsThroughTheRealWriter covers files.
VirtualCameraOptions inMemory() {
  VirtualCameraOptions options;
  options.recordToFile = false;
  return options;
}

VirtualCameraOptions smallCamera() {
  VirtualCameraOptions options = inMemory();
  options.width = 64;
  options.height = 48;
  return options;
}

// Every slot of the frame grid comes, at its own time: a thread held up
// for a moment (here by a renderer that takes 40 ms over one frame of a
// 60 fps camera, as a loaded machine may) paints the slots it missed late
// instead of dropping them.
TEST(VirtualCameraTest, DeliversFramesOfTheSetSizeAtTheSetRate) {
  struct Case {
    std::int32_t width, height;
    double fps;
    std::int64_t heldUpAt;  // -1: never
  };
  for (const Case c : {Case{320, 240, 30.0, -1}, Case{64, 48, 15.0, -1},
                       Case{64, 48, 60.0, 3}}) {
    SCOPED_TRACE(std::to_string(c.fps) + " fps, held up at " +
                 std::to_string(c.heldUpAt));
    FrameLog log;
    VirtualCamera camera({c.width, c.height, c.fps});
    camera.setRenderer([&](std::int64_t index, double seconds, BgraFrame* f) {
      if (index == c.heldUpAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      renderTestPattern(index, seconds, f);
    });
    camera.setFrameCallback(log.callback());
    ASSERT_TRUE(camera.start("", nullptr));
    const std::size_t n = static_cast<std::size_t>(c.fps) + 1;  // ~1 s
    ASSERT_TRUE(waitUntil([&] { return log.size() >= n; }));
    camera.stop();

    const std::vector<Seen> seen = log.seen();
    // How far behind its grid the camera has delivered so far, measured
    // from the first frame.
    double behind = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(seen[i].width, c.width);
      EXPECT_EQ(seen[i].height, c.height);
      EXPECT_EQ(seen[i].stride, c.width * 4);
      EXPECT_EQ(seen[i].bytes,
                static_cast<std::size_t>(c.width) * 4 * c.height);
      EXPECT_EQ(seen[i].index, static_cast<std::int64_t>(i));
      if (i == 0) continue;
      // On the grid, to the tick, however late each came; the next slot
      // unless the camera had fallen about a second behind (a machine that
      // cannot paint at the rate at all drops slots then, as a camera
      // does; a thread held up for a moment only delays them).
      const double periods =
          (seen[i].timestamp - seen[i - 1].timestamp) * c.fps;
      EXPECT_NEAR(periods, std::round(periods), 1e-5) << i;
      EXPECT_GE(std::round(periods), 1.0) << i;
      if (std::round(periods) > 1.0) {
        EXPECT_GT(behind, 0.5)
            << "slot " << i << " dropped when the camera was " << behind
            << " s behind";
      }
      behind = std::max(behind, (seen[i].arrived - seen[0].arrived) -
                                    (seen[i].timestamp - seen[0].timestamp));
    }
  }
}

TEST(VirtualCameraTest, EmptyCallbackStopsDeliveryAndANewOneResumesIt) {
  FrameLog log;
  VirtualCamera camera(smallCamera());
  camera.setFrameCallback(log.callback());
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(log.waitForMore(3));

  camera.setFrameCallback({});
  // A frame whose callback was copied just before may still arrive.
  const std::size_t delivered = log.size() + 1;
  const std::int64_t captured = camera.framesCaptured();
  ASSERT_TRUE(
      waitUntil([&] { return camera.framesCaptured() >= captured + 5; }));
  EXPECT_LE(log.size(), delivered);

  camera.setFrameCallback(log.callback());
  EXPECT_TRUE(log.waitForMore(2));
}

TEST(VirtualCameraTest, StopJoinsAndStartMayFollow) {
  FrameLog log;
  VirtualCamera camera(smallCamera());
  camera.stop();  // never started: nothing to do
  camera.setFrameCallback(log.callback());
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(log.waitForMore(2));

  std::string error = "kept";
  EXPECT_FALSE(camera.start("", &error));
  EXPECT_EQ(error, "already running");

  camera.stop();
  const std::size_t afterStop = log.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(log.size(), afterStop);

  error = "kept";
  ASSERT_TRUE(camera.start("any device", &error));
  EXPECT_EQ(error, "kept");
  EXPECT_TRUE(log.waitForMore(2));
  const VirtualCameraCalls calls = camera.calls();
  EXPECT_EQ(calls.start, 3);
  EXPECT_EQ(calls.stop, 2);
  // The destructor stops the running camera before the log goes.
}

TEST(VirtualCameraTest, FailureSwitchesAndCallsBeforeARecording) {
  VirtualCamera camera(smallCamera());
  std::string error;
  EXPECT_FALSE(camera.startRecording(L"scan.mp4", &error));
  EXPECT_EQ(error, nscwin::cameraNotRunningText("virtual camera"));

  camera.failStart("camera unplugged");
  EXPECT_FALSE(camera.start("", &error));
  EXPECT_EQ(error, "camera unplugged");
  EXPECT_FALSE(camera.start("", nullptr));
  EXPECT_FALSE(camera.startRecording(L"scan.mp4", &error));
  // The refused start left it stopped.
  EXPECT_EQ(error, nscwin::cameraNotRunningText("virtual camera"));

  camera.failStart(std::nullopt);
  ASSERT_TRUE(camera.start("", &error));
  camera.failStartRecording("disk full");
  EXPECT_FALSE(camera.startRecording(L"scan.mp4", &error));
  EXPECT_EQ(error, "disk full");
  EXPECT_FALSE(camera.stopRecording());
  EXPECT_FALSE(camera.waitForRecordingStart(0.05));

  BgraFrame out;
  out.width = 7;
  out.timestamp = 9.5;
  EXPECT_FALSE(camera.extractFrameAt(0.0, 0, &out, &error));
  EXPECT_EQ(error, "no recording");
  EXPECT_EQ(out.width, 7);
  EXPECT_EQ(out.timestamp, 9.5);
  EXPECT_TRUE(out.pixels.empty());
  EXPECT_TRUE(camera.lockCameraControls(std::nullopt));

  const VirtualCameraCalls calls = camera.calls();
  EXPECT_EQ(calls.start, 3);
  EXPECT_EQ(calls.startRecording, 3);
  EXPECT_EQ(calls.stopRecording, 1);
  EXPECT_EQ(calls.extractFrameAt, 1);
  EXPECT_EQ(calls.lockCameraControls, 1);
}

// Extraction finds the marked frames whether the recording keeps their
// pixels or paints them again.
class VirtualCameraRecordingTest : public testing::TestWithParam<bool> {};

TEST_P(VirtualCameraRecordingTest, MarkersFindTheirFramesInTheRecording) {
  FrameLog log;
  VirtualCameraOptions options = inMemory();
  options.repaintRecording = GetParam();
  VirtualCamera camera(options);
  std::atomic<int> marksWanted{0};
  // Marking from within the callback stamps exactly the frame delivered.
  camera.setFrameCallback([&](const BgraFrame& frame) {
    log.add(frame);
    if (marksWanted > 0) {
      camera.addMarker(std::to_string(testPatternIndex(frame)));
      --marksWanted;
    }
  });
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(log.waitForMore(2));

  ASSERT_TRUE(camera.startRecording(L"scan.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  EXPECT_TRUE(camera.waitForRecordingStart(5.0));
  marksWanted = 3;
  ASSERT_TRUE(waitUntil([&] { return marksWanted == 0; }));
  ASSERT_TRUE(log.waitForMore(2));  // the last marked frame is written too
  EXPECT_EQ(camera.stopRecording(), std::wstring(L"scan.mp4"));
  EXPECT_FALSE(camera.stopRecording());

  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  EXPECT_TRUE(camera.takeMarkers().empty());
  ASSERT_EQ(markers.size(), 3u);

  BgraFrame first;
  ASSERT_TRUE(camera.extractFrameAt(0.0, 0, &first, nullptr));
  EXPECT_EQ(first.timestamp, 0.0);
  const std::optional<Seen> firstSeen = log.find(testPatternIndex(first));
  ASSERT_TRUE(firstSeen);

  for (std::size_t i = 0; i < markers.size(); ++i) {
    SCOPED_TRACE(markers[i].label);
    const std::int64_t index = std::stoll(markers[i].label);
    if (i > 0) {
      EXPECT_EQ(index, std::stoll(markers[i - 1].label) + 1);
    }
    const std::optional<Seen> seen = log.find(index);
    ASSERT_TRUE(seen);
    EXPECT_NEAR(markers[i].seconds, seen->timestamp - firstSeen->timestamp,
                1e-6);

    BgraFrame frame;
    ASSERT_TRUE(camera.extractFrameAt(markers[i].seconds, 0, &frame, nullptr));
    EXPECT_EQ(testPatternIndex(frame), index);
    EXPECT_EQ(frame.timestamp, markers[i].seconds);
    EXPECT_EQ(frame.width, 320);
    // Until the next frame arrives the same frame stays on screen.
    const std::optional<Seen> next = log.find(index + 1);
    ASSERT_TRUE(next);
    const double between =
        markers[i].seconds + (next->timestamp - seen->timestamp) / 2;
    ASSERT_TRUE(camera.extractFrameAt(between, 128, &frame, nullptr));
    EXPECT_EQ(testPatternIndex(frame), index);
    EXPECT_EQ(frame.width, 128);
    EXPECT_EQ(frame.height, 96);
    EXPECT_EQ(frame.stride, 512);
    EXPECT_EQ(frame.timestamp, markers[i].seconds);
  }

  std::string error;
  BgraFrame untouched;
  EXPECT_FALSE(camera.extractFrameAt(1e6, 0, &untouched, &error));
  EXPECT_EQ(error, "no frame at requested time");
  EXPECT_TRUE(untouched.pixels.empty());
}

INSTANTIATE_TEST_SUITE_P(KeptAndRepainted, VirtualCameraRecordingTest,
                         testing::Bool());

TEST(VirtualCameraTest, RepaintedRecordingUsesTheRendererThatPaintedIt) {
  VirtualCameraOptions options = inMemory();
  options.repaintRecording = true;
  VirtualCamera camera(options);
  auto uniform = [](std::uint8_t green) {
    return [green](std::int64_t, double, BgraFrame* frame) {
      for (std::size_t i = 0; i < frame->pixels.size(); i += 4) {
        frame->pixels[i + 1] = green;
      }
    };
  };
  camera.setRenderer(uniform(40));
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(camera.startRecording(L"scan.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  ASSERT_TRUE(camera.stopRecording());
  camera.setRenderer(uniform(200));

  BgraFrame frame;
  ASSERT_TRUE(camera.extractFrameAt(0.0, 0, &frame, nullptr));
  ASSERT_EQ(frame.pixels.size(), 320u * 240u * 4u);
  EXPECT_EQ(frame.pixels[1], 40);
  EXPECT_EQ(frame.pixels[frame.pixels.size() - 3], 40);
  EXPECT_FALSE(camera.recordingOverflowed());
}

TEST(VirtualCameraTest, MarkerBeforeTheFirstRecordedFrameUsesTheCameraClock) {
  FrameLog log;
  VirtualCamera camera(smallCamera());
  std::atomic<bool> begin{false};
  std::atomic<bool> waitedBefore{true};
  std::atomic<std::int64_t> beganAt{-1};
  // Started from within a callback, the recording cannot gain a frame
  // before the marker, and the frame being delivered is the next written.
  camera.setFrameCallback([&](const BgraFrame& frame) {
    log.add(frame);
    if (begin.exchange(false)) {
      camera.startRecording(L"cal.mp4", nullptr);
      camera.addMarker("early");
      waitedBefore = camera.waitForRecordingStart(0.0);
      beganAt = testPatternIndex(frame);
    }
  });
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(log.waitForMore(3));
  begin = true;
  ASSERT_TRUE(waitUntil([&] { return beganAt >= 0; }));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  EXPECT_FALSE(waitedBefore);
  camera.stop();  // ends the recording too
  EXPECT_FALSE(camera.stopRecording());

  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  ASSERT_EQ(markers.size(), 1u);
  const std::optional<Seen> seen = log.find(beganAt);
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->timestamp, 0.0);
  EXPECT_NEAR(markers[0].seconds, seen->timestamp, 1e-6);

  BgraFrame first;
  ASSERT_TRUE(camera.extractFrameAt(0.0, 0, &first, nullptr));
  EXPECT_EQ(testPatternIndex(first), beganAt.load());
}

TEST(VirtualCameraTest, StartRecordingDiscardsMarkersNotTaken) {
  VirtualCamera camera(smallCamera());
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(camera.startRecording(L"a.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  camera.addMarker("old");
  ASSERT_TRUE(camera.stopRecording());
  ASSERT_TRUE(camera.startRecording(L"b.mp4", nullptr));
  camera.addMarker("new");
  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].label, "new");
}

TEST(VirtualCameraTest, ExtractionReadsTheRecordingOpenedUntilStop) {
  VirtualCamera camera(smallCamera());
  ASSERT_TRUE(camera.start("", nullptr));
  auto recordSome = [&](const wchar_t* path) {
    ASSERT_TRUE(camera.startRecording(path, nullptr));
    ASSERT_TRUE(camera.waitForRecordingStart(5.0));
    const std::int64_t captured = camera.framesCaptured();
    ASSERT_TRUE(
        waitUntil([&] { return camera.framesCaptured() >= captured + 2; }));
    ASSERT_EQ(camera.stopRecording(), std::wstring(path));
  };
  auto firstIndex = [&] {
    BgraFrame frame;
    std::string error;
    EXPECT_TRUE(camera.extractFrameAt(0.0, 0, &frame, &error)) << error;
    return testPatternIndex(frame);
  };

  recordSome(L"one.mp4");
  const std::int64_t one = firstIndex();
  std::string error;
  BgraFrame frame;
  // A newer recording, running or finished, is not seen without a stop.
  ASSERT_TRUE(camera.startRecording(L"two.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  EXPECT_EQ(firstIndex(), one);
  ASSERT_TRUE(camera.stopRecording());
  EXPECT_EQ(firstIndex(), one);

  camera.stop();
  EXPECT_GT(firstIndex(), one);  // opens the newer one
  camera.stop();                 // and closes it again
  ASSERT_TRUE(camera.start("", nullptr));

  // With the reader closed, a running recording cannot be opened.
  ASSERT_TRUE(camera.startRecording(L"three.mp4", nullptr));
  EXPECT_FALSE(camera.extractFrameAt(0.0, 0, &frame, &error));
  EXPECT_EQ(error, "could not open recording for extraction");
  // A refused start leaves the running recording as it was.
  camera.failStartRecording("disk full");
  EXPECT_FALSE(camera.startRecording(L"four.mp4", nullptr));
  EXPECT_EQ(camera.stopRecording(), std::wstring(L"three.mp4"));
}

// A frame counts as captured at its slot's time even while the thread is
// held up and has not painted it: a marker added then carries that slot's
// time, and stopping the recording waits until the frame is in it.
TEST(VirtualCameraTest, FramesCapturedWhileTheThreadIsHeldUpAreRecordedLate) {
  VirtualCameraOptions options = smallCamera();
  const auto origin = std::chrono::steady_clock::now();
  options.clockOrigin = origin;
  VirtualCamera camera(options);
  std::atomic<bool> holding{false};
  std::atomic<bool> marked{false};
  std::atomic<std::int64_t> heldIndex{-1};
  std::atomic<double> heldSeconds{0.0};
  camera.setRenderer([&](std::int64_t index, double seconds, BgraFrame* f) {
    renderTestPattern(index, seconds, f);
    if (!holding || heldIndex >= 0) return;
    // A frame painted on time: a camera already about a second behind (a
    // machine that could not paint at the rate for a while) may drop the
    // slots that follow, as a camera does.
    const double late =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - origin)
            .count() -
        seconds;
    if (late > 0.5) return;
    heldSeconds = seconds;  // before the index, which the test waits for
    heldIndex = index;
    waitUntil([&] { return marked.load(); });
  });
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(camera.startRecording(L"scan.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  holding = true;
  ASSERT_TRUE(waitUntil([&] { return heldIndex >= 0; }));
  // Three periods after the held frame's slot, three more were captured.
  const double period = 1.0 / options.framesPerSecond;
  const auto later =
      origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(heldSeconds + 3.5 * period));
  ASSERT_TRUE(
      waitUntil([&] { return std::chrono::steady_clock::now() > later; }));
  camera.addMarker("while held");
  marked = true;
  ASSERT_TRUE(camera.stopRecording());

  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  ASSERT_EQ(markers.size(), 1u);
  BgraFrame frame;
  std::string error;
  ASSERT_TRUE(camera.extractFrameAt(markers[0].seconds, 0, &frame, &error))
      << error;
  EXPECT_NEAR(frame.timestamp, markers[0].seconds, 1e-6);
  EXPECT_GE(testPatternIndex(frame), heldIndex + 3);
}

TEST(VirtualCameraTest, RecordingStopsGrowingAtTheMemoryCap) {
  VirtualCameraOptions options = smallCamera();
  options.maxRecordingBytes = 3 * 64 * 48 * 4;  // three frames
  VirtualCamera camera(options);
  std::atomic<bool> marking{false};
  camera.setFrameCallback([&](const BgraFrame& frame) {
    if (marking) camera.addMarker(std::to_string(testPatternIndex(frame)));
  });
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(camera.startRecording(L"scan.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  marking = true;
  ASSERT_TRUE(waitUntil([&] { return camera.recordingOverflowed(); }));
  const std::int64_t captured = camera.framesCaptured();
  ASSERT_TRUE(
      waitUntil([&] { return camera.framesCaptured() >= captured + 4; }));
  ASSERT_TRUE(camera.stopRecording());
  EXPECT_TRUE(camera.recordingOverflowed());

  BgraFrame frame;
  ASSERT_TRUE(camera.extractFrameAt(0.0, 0, &frame, nullptr));
  const std::int64_t first = testPatternIndex(frame);
  int beyond = 0;
  for (const CaptureMarker& marker : camera.takeMarkers()) {
    const std::int64_t index = std::stoll(marker.label);
    SCOPED_TRACE(index - first);
    std::string error;
    const bool found = camera.extractFrameAt(marker.seconds, 0, &frame, &error);
    if (index <= first + 2) {
      ASSERT_TRUE(found) << error;
      EXPECT_EQ(testPatternIndex(frame), index);
    } else if (index >= first + 4) {
      // Two frame periods or more after the last kept frame.
      EXPECT_FALSE(found);
      EXPECT_EQ(error, "no frame at requested time");
      ++beyond;
    }
  }
  EXPECT_GT(beyond, 0);

  // The next recording starts below the cap again.
  ASSERT_TRUE(camera.startRecording(L"next.mp4", nullptr));
  EXPECT_FALSE(camera.recordingOverflowed());
}

TEST(VirtualCameraTest, RendererPaintsWhatTheCameraSees) {
  VirtualCamera camera(inMemory());
  camera.setRenderer([](std::int64_t index, double, BgraFrame* frame) {
    // Left half dark, right half lit; the index in the blue byte.
    for (int y = 0; y < frame->height; ++y) {
      for (int x = 0; x < frame->width; ++x) {
        std::uint8_t* p = &frame->pixels[y * frame->stride + x * 4];
        p[0] = static_cast<std::uint8_t>(index);
        p[1] = p[2] = x < frame->width / 2 ? 0 : 255;
        p[3] = 255;
      }
    }
  });
  ASSERT_TRUE(camera.start("", nullptr));
  ASSERT_TRUE(camera.startRecording(L"scan.mp4", nullptr));
  ASSERT_TRUE(camera.waitForRecordingStart(5.0));
  ASSERT_TRUE(camera.stopRecording());

  BgraFrame frame;
  ASSERT_TRUE(camera.extractFrameAt(0.0, 128, &frame, nullptr));
  ASSERT_EQ(frame.width, 128);
  ASSERT_EQ(frame.height, 96);
  // Column x comes from source column truncate(x / 0.4): 63 from 157
  // (dark), 64 from 160 (lit).
  for (int y : {0, 95}) {
    EXPECT_EQ(frame.pixels[y * frame.stride + 63 * 4 + 1], 0);
    EXPECT_EQ(frame.pixels[y * frame.stride + 64 * 4 + 1], 255);
  }
  camera.stop();

  // An empty renderer brings the test pattern back (red 128 everywhere).
  camera.setRenderer({});
  std::atomic<int> red{-1};
  camera.setFrameCallback(
      [&](const BgraFrame& frame) { red = frame.pixels[2]; });
  ASSERT_TRUE(camera.start("", nullptr));
  EXPECT_TRUE(waitUntil([&] { return red >= 0; }));
  EXPECT_EQ(red, 128);
}

// Natively the camera records through the real writer: the file appears at
// the path asked for, the marked frames come back through H.264, and the
// camera's own file goes with the camera.
TEST(VirtualCameraTest, RecordsThroughTheRealWriter) {
  if (!nscwin::recordingEncoderAvailable()) GTEST_SKIP() << "no encoder";
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("nsc-virtual-camera-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  // Removed however the test ends.
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};
  const std::filesystem::path asked = folder / "scan.mp4";
  std::wstring ownFile;
  {
    VirtualCameraOptions options;
    options.recordToFile = true;
    VirtualCamera camera(options);
    ASSERT_TRUE(camera.recordsToFile());
    // Blue steps of 8 a frame survive the compression.
    camera.setRenderer([](std::int64_t index, double, BgraFrame* frame) {
      for (std::size_t i = 0; i < frame->pixels.size(); i += 4) {
        frame->pixels[i] = static_cast<std::uint8_t>(8 * (index % 32));
        frame->pixels[i + 1] = 90;
        frame->pixels[i + 2] = 160;
      }
    });
    std::atomic<int> marksWanted{0};
    std::mutex mutex;
    std::vector<std::int64_t> marked;
    camera.setFrameCallback([&](const BgraFrame& frame) {
      if (marksWanted > 0) {
        camera.addMarker("m");
        std::lock_guard<std::mutex> lock(mutex);
        marked.push_back(frame.pixels[0] / 8);
        --marksWanted;
      }
    });
    ASSERT_TRUE(camera.start("", nullptr));
    std::string error;
    ASSERT_TRUE(camera.startRecording(nsc::platform::pathToWide(asked), &error))
        << error;
    ASSERT_TRUE(camera.waitForRecordingStart(5.0));
    marksWanted = 4;
    ASSERT_TRUE(waitUntil([&] { return marksWanted == 0; }));
    const std::int64_t captured = camera.framesCaptured();
    ASSERT_TRUE(
        waitUntil([&] { return camera.framesCaptured() >= captured + 2; }));
    ASSERT_TRUE(camera.stopRecording());
    EXPECT_TRUE(std::filesystem::is_regular_file(asked));
    ownFile = camera.recordingFile();
    EXPECT_TRUE(
        std::filesystem::is_regular_file(nsc::platform::pathFromWide(ownFile)));

    const std::vector<CaptureMarker> markers = camera.takeMarkers();
    ASSERT_EQ(markers.size(), 4u);
    for (std::size_t i = 0; i < markers.size(); ++i) {
      BgraFrame frame;
      // A hair into the marked frame, past what the file's time base may
      // round away, yet before the next frame, which a camera catching up
      // after a stall delivers within a few milliseconds.
      ASSERT_TRUE(
          camera.extractFrameAt(markers[i].seconds + 1e-4, 0, &frame, &error))
          << error;
      EXPECT_EQ(frame.width, 320);
      EXPECT_NEAR(frame.timestamp, markers[i].seconds, 1e-6);
      EXPECT_EQ((frame.pixels[0] + 4) / 8, marked[i]) << i;
    }
    BgraFrame frame;
    EXPECT_FALSE(camera.extractFrameAt(1e6, 0, &frame, &error));
    EXPECT_EQ(error, "no frame at requested time");
    camera.failStartRecording(std::nullopt);
    EXPECT_FALSE(camera.startRecording(
        nsc::platform::pathToWide(folder / "no" / "such.mp4"), &error));
    EXPECT_EQ(error, "MFCreateSinkWriterFromURL failed");
  }
  EXPECT_FALSE(std::filesystem::exists(nsc::platform::pathFromWide(ownFile)));
  EXPECT_TRUE(std::filesystem::is_regular_file(asked));
}

}  // namespace
}  // namespace nsc::sim
