// The session's current frame and the two threads around it: the DDP
// refresh, which keeps sending the current frame, and the review sweep,
// which moves a band of light across the last scan's grid by cycling
// precomputed frames through the current frame.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "link/ddp.h"
#include "patterns/plan.h"
#include "session/session.h"
#include "session/session_impl.h"

namespace nsc {
namespace {

// A full sweep takes about this long, whatever the grid's size.
constexpr int kSweepDurationMs = 7000;
// Shortest time a sweep frame stays on.
constexpr int kSweepMinFrameMs = 15;

}  // namespace

int sweepFramePeriodMs(std::int32_t frameCount) {
  assert(frameCount >= 1);
  return std::max(kSweepMinFrameMs, kSweepDurationMs / frameCount);
}

void ScanSession::Impl::setCurrentFrame(std::span<const std::uint8_t> frame) {
  std::lock_guard<std::mutex> lock(frameMutex);
  currentFrame.assign(frame.begin(), frame.end());
}

void ScanSession::Impl::applyBrightness(int level) {
  brightness = std::clamp(level, 1, 255);
  if (!plan) return;
  plan_set_level(plan.get(), static_cast<std::uint8_t>(brightness));
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(channelCount), 0);
  plan_render_frame(plan.get(), plan_flood_frame(plan.get(), 0), frame.data(),
                    channelCount);
  std::lock_guard<std::mutex> lock(frameMutex);
  currentFrame = std::move(frame);
}

void ScanSession::Impl::ddpRefreshLoop() {
  std::vector<std::uint8_t> frame;
  while (ddpRunning.load()) {
    {
      std::lock_guard<std::mutex> lock(frameMutex);
      frame.assign(currentFrame.begin(), currentFrame.end());
    }
    if (!frame.empty() && ddp) {
      ddp_send(ddp.get(), frame.data(), static_cast<std::int32_t>(frame.size()),
               0);
    }
    sleepMs(kRefreshPeriodMs);
  }
}

void ScanSession::startPlayback() {
  Impl& s = *impl_;
  s.stopPlayback();
  if (!s.grid || s.pixelStartChannels.empty()) return;
  s.playbackRunning.store(true);
  try {
    s.playbackThread = std::thread(&Impl::playbackLoop, &s);
  } catch (const std::system_error&) {
    s.playbackRunning.store(false);
  }
}

void ScanSession::stopPlayback() { impl_->stopPlayback(); }

void ScanSession::Impl::stopPlayback() {
  playbackRunning.store(false);
  if (playbackThread.joinable()) {
    assert(playbackThread.get_id() != std::this_thread::get_id());
    playbackThread.join();
  }
}

void ScanSession::Impl::playbackLoop() {
  if (!grid || grid->cells == nullptr || channelCount < 1) return;
  // Sizes beyond the signed range count as none.
  const auto cols = static_cast<std::int32_t>(grid->cols);
  const auto rows = static_cast<std::int32_t>(grid->rows);
  const std::int32_t count = plan_sweep_frame_count(cols, rows);
  if (count < 1) return;

  const std::int64_t length = std::int64_t{count} * channelCount;
  if (length > std::numeric_limits<std::int32_t>::max()) return;
  std::vector<std::uint8_t> frames;
  try {
    frames.assign(static_cast<std::size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  const auto nodeCount = static_cast<std::int32_t>(std::min<std::size_t>(
      pixelStartChannels.size(), std::numeric_limits<std::int32_t>::max()));
  const std::int32_t rendered =
      plan_render_sweep(cols, rows, grid->cells, pixelStartChannels.data(),
                        nodeCount, channelCount, kPlanSweepLevel, frames.data(),
                        static_cast<std::int32_t>(length));
  if (rendered < 1) return;

  const int period = sweepFramePeriodMs(rendered);
  while (playbackRunning.load()) {
    for (std::int32_t f = 0; f < rendered && playbackRunning.load(); ++f) {
      setCurrentFrame(std::span<const std::uint8_t>(
          frames.data() + std::int64_t{f} * channelCount,
          static_cast<std::size_t>(channelCount)));
      sleepMs(period);
    }
  }
}

}  // namespace nsc
