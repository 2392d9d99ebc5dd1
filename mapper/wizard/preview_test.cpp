#include "wizard/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace nsc::wizard {
namespace {

// A frame whose pixels all hold `index`'s low byte, stamped with `index`.
nscwin::BgraFrame frameNumbered(int index, int width = 4, int height = 2) {
  nscwin::BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.assign(static_cast<std::size_t>(frame.stride) * height,
                      static_cast<std::uint8_t>(index));
  frame.timestamp = index;
  return frame;
}

TEST(PreviewLetterbox, KeepsTheAspectCentredWithBarsOnTwoSides) {
  struct Case {
    const char* name;
    float targetWidth, targetHeight;
    int frameWidth, frameHeight;
    DrawRect rect;
  };
  const Case cases[] = {
      {"wide frame in the control",
       640,
       300,
       1280,
       720,
       {53.333f, 0, 533.333f, 300}},
      {"tall frame", 640, 300, 300, 600, {245, 0, 150, 300}},
      {"same aspect", 640, 300, 1280, 600, {0, 0, 640, 300}},
      {"exact size", 640, 300, 640, 300, {0, 0, 640, 300}},
      {"very wide", 640, 300, 3200, 100, {0, 140, 640, 20}},
      {"very tall", 640, 300, 10, 3000, {319.5f, 0, 1, 300}},
      {"small frame grows", 640, 300, 64, 30, {0, 0, 640, 300}},
      {"one pixel", 640, 300, 1, 1, {170, 0, 300, 300}},
      {"target of no size", 0, 0, 1280, 720, {0, 0, 0, 0}},
      {"target of no height", 640, 0, 1280, 720, {320, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawRect r;
    ASSERT_TRUE(letterboxRect(c.targetWidth, c.targetHeight, c.frameWidth,
                              c.frameHeight, &r));
    EXPECT_NEAR(r.left, c.rect.left, 1e-3);
    EXPECT_NEAR(r.top, c.rect.top, 1e-3);
    EXPECT_NEAR(r.width, c.rect.width, 1e-3);
    EXPECT_NEAR(r.height, c.rect.height, 1e-3);
    // Inside the target, touching it on two opposite sides.
    EXPECT_GE(r.left, -1e-3f);
    EXPECT_GE(r.top, -1e-3f);
    EXPECT_LE(r.left + r.width, c.targetWidth + 1e-3f);
    EXPECT_LE(r.top + r.height, c.targetHeight + 1e-3f);
    EXPECT_TRUE(std::abs(r.width - c.targetWidth) < 1e-3f ||
                std::abs(r.height - c.targetHeight) < 1e-3f);
  }
}

TEST(PreviewLetterbox, FramesWithoutAreaAreNotDrawn) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{0, 720}, {1280, 0}, {0, 0}, {-1, 5}, {5, -1}};
  for (const Case& c : cases) {
    DrawRect r{1, 2, 3, 4};
    EXPECT_FALSE(letterboxRect(640, 300, c.width, c.height, &r))
        << c.width << " x " << c.height;
  }
}

TEST(PreviewFrame, OnlyFramesWhoseBytesCoverEveryRowArePresentable) {
  struct Case {
    const char* name;
    int width, height, stride;
    std::size_t bytes;
    bool presentable;
  };
  const Case cases[] = {
      {"plain", 2, 2, 8, 16, true},
      {"one pixel", 1, 1, 4, 4, true},
      {"padded rows", 2, 2, 12, 20, true},
      {"padded rows, padding kept", 2, 2, 12, 24, true},
      {"a byte short", 2, 2, 8, 15, false},
      {"padded rows, short", 2, 2, 12, 19, false},
      {"stride below the row", 2, 2, 4, 16, false},
      {"no pixels", 2, 2, 8, 0, false},
      {"no size", 0, 0, 0, 16, false},
      {"no height", 2, 0, 8, 16, false},
      {"negative stride", 2, 2, -8, 16, false},
      {"sizes that overflow 32 bits", 1 << 28, 1 << 28, 1 << 30, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nscwin::BgraFrame frame;
    frame.width = c.width;
    frame.height = c.height;
    frame.stride = c.stride;
    frame.pixels.assign(c.bytes, 0);
    EXPECT_EQ(framePresentable(frame), c.presentable);
  }
}

TEST(PreviewFrame, RenderTargetsAreAtLeastOnePixelASide) {
  struct Case {
    int width, height;
    std::uint32_t targetWidth, targetHeight;
  };
  const Case cases[] = {
      {640, 300, 640, 300}, {0, 0, 1, 1}, {-5, 10, 1, 10}, {7, -3, 7, 1}};
  for (const Case& c : cases) {
    const PixelSize size = renderTargetSize(c.width, c.height);
    EXPECT_EQ(size.width, c.targetWidth);
    EXPECT_EQ(size.height, c.targetHeight);
  }
}

// A camera delivering a frame every `intervalMs` to a wizard thread that
// takes each notification at once: which frames post.
std::vector<int> postedFrames(std::uint32_t startTick, double intervalMs,
                              int frames) {
  FrameHandoff handoff;
  std::vector<int> posted;
  nscwin::BgraFrame shown;
  for (int i = 0; i < frames; ++i) {
    const auto tick = static_cast<std::uint32_t>(
        startTick + static_cast<std::uint32_t>(i * intervalMs));
    if (handoff.onCameraFrame(frameNumbered(i), tick)) {
      posted.push_back(i);
      handoff.takeLatestFrame(&shown);
      EXPECT_EQ(shown.timestamp, i);  // the frame just posted, not an older
    }
  }
  return posted;
}

TEST(PreviewThrottle, PostsAtMostOneNotificationPer60Ms) {
  struct Case {
    const char* name;
    std::uint32_t startTick;
    double intervalMs;
    int frames;
    std::vector<int> posted;
  };
  const Case cases[] = {
      {"30 frames a second: every second frame",
       1000,
       1000.0 / 30,
       9,
       {0, 2, 4, 6, 8}},
      {"one frame per 60 ms: every frame", 1000, 60, 5, {0, 1, 2, 3, 4}},
      {"59 ms apart: every second frame", 1000, 59, 6, {0, 2, 4}},
      {"100 fps: every seventh frame", 1000, 10, 15, {0, 6, 12}},
      {"slow camera: every frame", 1000, 500, 3, {0, 1, 2}},
      // The tick count wraps around after 49.7 days; the difference is
      // taken modulo 2^32, so the first frame after the wrap waits its
      // 60 ms like any other.
      {"across the wrap-around", 0xFFFFFFC0u, 48, 5, {0, 2, 4}},
      // Ticks below 60 after the start: the slot's initial 0 holds them
      // back, as the system's first minute would.
      {"first frames of the tick count", 10, 30, 4, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postedFrames(c.startTick, c.intervalMs, c.frames), c.posted);
  }
}

TEST(PreviewThrottle, ABusyWizardGetsOneNotificationAndThenTheNewestFrame) {
  FrameHandoff handoff;
  std::uint32_t tick = 5000;
  int posts = 0;
  // The wizard thread does not take the notification for a while: frames
  // keep replacing the slot but no second notification is posted.
  for (int i = 0; i < 10; ++i, tick += 100)
    posts += handoff.onCameraFrame(frameNumbered(i), tick) ? 1 : 0;
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(handoff.framePending.load());

  // It comes back and draws the newest frame, once.
  nscwin::BgraFrame shown = frameNumbered(99, 64, 64);  // larger storage
  handoff.takeLatestFrame(&shown);
  EXPECT_EQ(shown.timestamp, 9);
  EXPECT_EQ(shown.width, 4);
  EXPECT_EQ(shown.height, 2);
  EXPECT_EQ(shown.stride, 16);
  EXPECT_EQ(shown.pixels, frameNumbered(9).pixels);
  EXPECT_FALSE(handoff.framePending.load());

  // The next frame due posts again, once.
  EXPECT_TRUE(handoff.onCameraFrame(frameNumbered(10), tick));
  EXPECT_FALSE(handoff.onCameraFrame(frameNumbered(11), tick + 100));
}

TEST(PreviewThrottle, AFrameOfAnotherSizeReplacesTheSlotWhole) {
  FrameHandoff handoff;
  handoff.onCameraFrame(frameNumbered(1, 64, 48), 1000);
  handoff.onCameraFrame(frameNumbered(2, 2, 2), 1001);
  nscwin::BgraFrame shown;
  handoff.takeLatestFrame(&shown);
  EXPECT_EQ(shown.width, 2);
  EXPECT_EQ(shown.height, 2);
  EXPECT_EQ(shown.pixels.size(), 16u);
  EXPECT_EQ(shown.pixels, frameNumbered(2, 2, 2).pixels);
  // An empty frame is handed over as empty (the preview then clears).
  handoff.onCameraFrame(nscwin::BgraFrame{}, 2000);
  handoff.takeLatestFrame(&shown);
  EXPECT_TRUE(shown.pixels.empty());
  EXPECT_EQ(shown.width, 0);
}

// A capture thread and a wizard thread at once: never two notifications
// in the queue, and every notification shows a frame at least as new as
// the one that posted it.
TEST(PreviewThrottle, CaptureAndWizardThreadsNeverQueueTwoNotifications) {
  FrameHandoff handoff;
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  int queued = 0;
  int mostQueued = 0;
  int postedIndex = -1;
  bool cameraDone = false;
  std::atomic<int> oldFrameShown{0};
  constexpr int kFrames = 3000;

  std::thread wizard([&] {
    nscwin::BgraFrame shown;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      queueChanged.wait_for(lock, std::chrono::seconds(30),
                            [&] { return queued > 0 || cameraDone; });
      if (queued == 0) return;  // done, or the camera stalled
      const int atLeast = postedIndex;
      --queued;
      lock.unlock();
      handoff.takeLatestFrame(&shown);
      if (shown.timestamp < atLeast) oldFrameShown.fetch_add(1);
      lock.lock();
    }
  });
  std::thread camera([&] {
    for (int i = 0; i < kFrames; ++i) {
      // A tick of 20 ms a frame: about every third frame is due.
      if (handoff.onCameraFrame(frameNumbered(i),
                                static_cast<std::uint32_t>(1000 + 20 * i))) {
        std::lock_guard<std::mutex> lock(queueMutex);
        ++queued;
        mostQueued = std::max(mostQueued, queued);
        postedIndex = i;
        queueChanged.notify_one();
      }
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    cameraDone = true;
    queueChanged.notify_one();
  });
  camera.join();
  wizard.join();
  EXPECT_EQ(mostQueued, 1);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(oldFrameShown.load(), 0);
}

// The camera page's look at its camera: found stopped once, when its
// stream ended or no picture came for the silence bound since its start or
// its last picture (across the tick count's wrap-around); a camera never
// started, or already down, is not found again; a start clears it.
TEST(CameraWatch, FindsACameraStoppedOnceByItsStreamOrItsSilence) {
  struct Step {
    enum Kind { kStart, kFrame, kLook, kFailedStart } kind;
    std::uint32_t ms;
    bool streamEnded;  // kLook
    bool found;        // kLook: foundStopped's answer
    bool down;         // after the step
  };
  constexpr std::uint32_t kWrap = 0xFFFFFFFFu - 1000;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using S = Step;
  const Case cases[] = {
      {"never started",
       {{S::kLook, 99999, true, false, false},
        {S::kLook, 99999, false, false, false}}},
      {"silent from its start",
       {{S::kStart, 1000, false, false, false},
        {S::kLook, 1000 + kCameraSilenceMs - 1, false, false, false},
        {S::kLook, 1000 + kCameraSilenceMs, false, true, true},
        {S::kLook, 1000 + 2 * kCameraSilenceMs, false, false, true}}},
      {"silent after its last picture",
       {{S::kStart, 1000, false, false, false},
        {S::kFrame, 3500, false, false, false},
        {S::kLook, 1000 + kCameraSilenceMs, false, false, false},
        {S::kLook, 3500 + kCameraSilenceMs, false, true, true}}},
      {"its stream ended while pictures still came",
       {{S::kStart, 1000, false, false, false},
        {S::kFrame, 1100, false, false, false},
        {S::kLook, 1200, true, true, true}}},
      {"across the tick count's wrap-around",
       {{S::kStart, kWrap, false, false, false},
        {S::kFrame, kWrap + 900, false, false, false},
        {S::kLook, kWrap + 900 + kCameraSilenceMs - 1, false, false, false},
        {S::kLook, kWrap + 900 + kCameraSilenceMs, false, true, true}}},
      {"a failed restart is down and not found again",
       {{S::kStart, 1000, false, false, false},
        {S::kFailedStart, 2000, false, false, true},
        {S::kLook, 9000, true, false, true}}},
      {"a start after it was found brings it back",
       {{S::kStart, 1000, false, false, false},
        {S::kLook, 1000 + kCameraSilenceMs, false, true, true},
        {S::kStart, 20000, false, false, false},
        {S::kLook, 20000 + kCameraSilenceMs - 1, false, false, false},
        {S::kLook, 20000 + kCameraSilenceMs, true, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case S::kStart:
          watch.started(step.ms);
          break;
        case S::kFrame:
          watch.frameShown(step.ms);
          break;
        case S::kFailedStart:
          watch.failedToStart();
          break;
        case S::kLook:
          EXPECT_EQ(watch.foundStopped(step.ms, step.streamEnded), step.found)
              << "step " << i;
          break;
      }
      EXPECT_EQ(watch.down(), step.down) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace nsc::wizard
