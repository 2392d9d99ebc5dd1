/*
 * Implements the preview logic declared in the header: the capture thread's frame slot and its
 * post throttle, the camera page's stop detection, the frame size check and the letterbox and
 * render-target sizes. Tick differences are taken unsigned so that they survive the tick count's
 * wrap-around.
 */
#include "wizard/preview.h"

#include <algorithm>

namespace nsc::wizard {

// The copy comes before the throttle, so the slot holds the newest frame even when nothing is
// posted.
bool FrameHandoff::onCameraFrame(const nscwin::BgraFrame& frame,
                                 std::uint32_t nowMs) {
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    latestFrame = frame;  // keeps the slot's storage when large enough
  }
  // Unsigned difference: the tick count's wrap-around is harmless.
  if (static_cast<std::uint32_t>(nowMs - lastFramePostTick) <
      kFramePostIntervalMs)
    return false;
  lastFramePostTick = nowMs;
  // exchange returns the previous mark: true only when no notification was pending, so at most one
  // waits.
  return !framePending.exchange(true);
}

void FrameHandoff::takeLatestFrame(nscwin::BgraFrame* out) {
  // Clearing before the copy lets a frame that arrives meanwhile post again.
  framePending.store(false);
  std::lock_guard<std::mutex> lock(frameMutex);
  *out = latestFrame;
}

void CameraWatch::started(std::uint32_t nowMs) {
  watching_ = true;
  down_ = false;
  lastSignMs_ = nowMs;
}

bool CameraWatch::foundStopped(std::uint32_t nowMs, bool streamEnded) {
  // Once down, the camera is reported only once, until started() resets it.
  if (!watching_ || down_) return false;
  // Unsigned difference: the tick count's wrap-around is harmless.
  if (!streamEnded &&
      static_cast<std::uint32_t>(nowMs - lastSignMs_) < kCameraSilenceMs)
    return false;
  down_ = true;
  return true;
}

bool framePresentable(const nscwin::BgraFrame& frame) {
  if (frame.width < 1 || frame.height < 1 || frame.pixels.empty()) return false;
  // 64-bit sizes: a width of 2^28 times 4 would overflow 32 bits.
  const std::int64_t row = std::int64_t{frame.width} * 4;
  if (frame.stride < row) return false;
  // All rows but the last take a full stride: 2x2 with stride 12 needs 12 + 8 = 20 bytes.
  const std::int64_t needed =
      std::int64_t{frame.stride} * (frame.height - 1) + row;
  return static_cast<std::uint64_t>(needed) <= frame.pixels.size();
}

bool letterboxRect(float targetWidth, float targetHeight,
                   std::int32_t frameWidth, std::int32_t frameHeight,
                   DrawRect* rect) {
  if (frameWidth < 1 || frameHeight < 1) return false;
  const float width = static_cast<float>(frameWidth);
  const float height = static_cast<float>(frameHeight);
  // A 1280x720 frame in 640x300: min(0.5, 0.4167) gives 533.33x300 at left 53.33.
  const float scale = std::min(targetWidth / width, targetHeight / height);
  rect->width = width * scale;
  rect->height = height * scale;
  rect->left = (targetWidth - rect->width) * 0.5f;
  rect->top = (targetHeight - rect->height) * 0.5f;
  return true;
}

PixelSize renderTargetSize(std::int32_t clientWidth,
                           std::int32_t clientHeight) {
  // Zero or negative client sides become 1.
  return {static_cast<std::uint32_t>(std::max(clientWidth, 1)),
          static_cast<std::uint32_t>(std::max(clientHeight, 1))};
}

}  // namespace nsc::wizard
