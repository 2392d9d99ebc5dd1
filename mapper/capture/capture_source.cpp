/*
 * Implements the capture rules every source shares: a 5 ms polling wait on a first-frame flag with
 * a clamped deadline, a locked hand-off of the marker list, and the two marker-stamping rules
 * built on positionSeconds.
 */
#include "capture/capture_source.h"

#include <chrono>
#include <thread>
#include <utility>

namespace nsc {
namespace {

// Far beyond any wait the system asks for, and safely inside the clock's
// range.
constexpr double kMaxWaitMs = 1e12;

double positionSeconds(std::int64_t time, std::int64_t timeBase) {
  // Ticks are 100 ns, so time 52,500,000 with base 12,500,000 gives 4.0 s, and a time at or before
  // the base gives 0.
  const std::int64_t ticks = time - timeBase;
  return ticks > 0 ? static_cast<double>(ticks) / kTicksPerSecond : 0.0;
}

}  // namespace

bool waitForFirstFrame(const std::atomic<bool>& flag, double timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  double ms = timeoutSeconds * 1000.0;
  if (!(ms > 0.0)) ms = 0.0;
  if (ms > kMaxWaitMs) ms = kMaxWaitMs;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  // Checking before the first sleep lets an already-set flag return without delay.
  if (flag.load()) return true;
  for (;;) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (flag.load()) return true;
  }
}

std::vector<nscwin::CaptureMarker> takeMarkersUnder(
    std::mutex& mutex, std::vector<nscwin::CaptureMarker>* markers) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<nscwin::CaptureMarker> out = std::move(*markers);
  // A moved-from vector's contents are unspecified, so the list is cleared explicitly.
  markers->clear();
  return out;
}

double localMarkerSeconds(std::int64_t lastSampleTime, bool haveTimeBase,
                          std::int64_t timeBase) {
  return positionSeconds(lastSampleTime, haveTimeBase ? timeBase : 0);
}

double networkMarkerSeconds(std::int64_t lastFrameTime, bool haveTimeBase,
                            std::int64_t timeBase) {
  return haveTimeBase ? positionSeconds(lastFrameTime, timeBase) : 0.0;
}

}  // namespace nsc
