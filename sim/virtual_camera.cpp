/*
 * Simulates a capture device in memory. start runs captureLoop on its own thread, which paces
 * frames on a fixed time grid, paints each with the set renderer or renderTestPattern, passes it
 * to the frame callback and, while recording, stores it through record. stopRecording or stop
 * moves the recording being written into finished_, and extractFrameAt then looks frames up in it
 * by tick time. mutex_ guards the shared state, and the loop releases it while it renders and runs
 * the callback. calls_ counts calls, and failStart and failStartRecording make the next calls fail
 * with a given message.
 */
#include "sim/virtual_camera.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <system_error>
#include <utility>

#include "capture/recording_extractor.h"
#include "engine/text.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;
using Ticks =
    std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

constexpr char kMsgNotStarted[] = "not started";
constexpr char kMsgAlreadyRunning[] = "already running";
constexpr char kMsgNoThread[] = "could not start the camera thread";
constexpr char kMsgCannotOpen[] = "could not open recording for extraction";
constexpr char kMsgNoFrame[] = "no frame at requested time";

// Beyond any recording, and safely inside the tick range.
constexpr double kMaxSeconds = 1e9;

double toSeconds(std::int64_t ticks) {
  return static_cast<double>(ticks) / kTicksPerSecond;
}

// Zero-filled, 4 bytes per pixel, rows unpadded; 640x480 gives stride 2560 and 1,228,800 bytes.
nscwin::BgraFrame blankFrame(std::int32_t width, std::int32_t height) {
  nscwin::BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.resize(static_cast<std::size_t>(frame.stride) * height);
  return frame;
}

// The reduction the recording frame extractor applies, so that the virtual
// camera hands out frames of the same sizes as a real one.
}  // namespace

// Every pixel gets the same four bytes, so the index survives any nearest-pixel downscale. Index
// 300 gives 44, 1, 128, 255. The loop stops at the last whole pixel.
void renderTestPattern(std::int64_t frameIndex, double /*seconds*/,
                       nscwin::BgraFrame* frame) {
  const std::uint8_t pixel[4] = {
      static_cast<std::uint8_t>(frameIndex & 0xFF),
      static_cast<std::uint8_t>((frameIndex >> 8) & 0xFF), 128, 255};
  for (std::size_t i = 0; i + 4 <= frame->pixels.size(); i += 4) {
    std::copy_n(pixel, 4, frame->pixels.data() + i);
  }
}

// Inverts renderTestPattern from the first pixel: 44 | (1 << 8) = 300. Only the index modulo 65536
// comes back, and -1 means a frame under one pixel.
std::int64_t testPatternIndex(const nscwin::BgraFrame& frame) {
  if (frame.pixels.size() < 4) return -1;
  return frame.pixels[0] | (frame.pixels[1] << 8);
}

// periodTicks_ is the frame period rounded to ticks, and extractFrameAt uses it to tell where a
// recording ends. All sample times count from clockOrigin_.
VirtualCamera::VirtualCamera(VirtualCameraOptions options)
    : options_(options),
      periodTicks_(std::llround(kTicksPerSecond / options.framesPerSecond)),
      clockOrigin_(options.clockOrigin.value_or(Clock::now())) {
  assert(options.width >= 1 && options.height >= 1);
  assert(options.framesPerSecond > 0.0 && options.framesPerSecond <= 1000.0);
}

VirtualCamera::~VirtualCamera() { stop(); }

// The injected failure is checked before the running check, and the call is counted either way.
// The joinable test also catches a thread that has ended but was never joined.
bool VirtualCamera::start(const std::string& /*deviceId*/, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_.start;
  if (startFailure_) {
    setError(error, startFailure_->c_str());
    return false;
  }
  if (running_.load() || thread_.joinable()) {
    setError(error, kMsgAlreadyRunning);
    return false;
  }
  // Set before the thread exists so the loop's first wait does not return at once; cleared again
  // if the thread cannot be made.
  running_ = true;
  try {
    thread_ = std::thread(&VirtualCamera::captureLoop, this);
  } catch (const std::system_error&) {
    running_ = false;
    setError(error, kMsgNoThread);
    return false;
  }
  return true;
}

void VirtualCamera::stop() {
  // Joining from the capture thread, for example inside the frame callback, would deadlock.
  assert(thread_.get_id() != std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.stop;
    // Cleared under the mutex so the loop's wait_until cannot check the predicate and then miss
    // the notify.
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // A recording still running is finished as stopRecording would do. Dropping extractor_ makes the
  // next extraction open finished_ again.
  if (recording_.exchange(false)) finished_ = std::move(writing_);
  extractor_.reset();
}

void VirtualCamera::setFrameCallback(nscwin::FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallback_ = std::move(callback);
}

void VirtualCamera::setExposure(float /*level*/) {}

bool VirtualCamera::lockCameraControls(std::optional<float> /*exposure*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_.lockCameraControls;
  return true;
}

bool VirtualCamera::startRecording(const std::wstring& path,
                                   std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_.startRecording;
  if (!running_.load()) {
    setError(error, kMsgNotStarted);
    return false;
  }
  if (recordingFailure_) {
    setError(error, recordingFailure_->c_str());
    return false;
  }
  // The next recorded frame becomes time 0 of the new recording.
  timeBaseSet_ = false;
  markers_.clear();
  writing_ = std::make_shared<Recording>();
  // The new recording overwrites the file; an extractor that is already
  // open keeps reading the one it opened.
  finished_.reset();
  recordingPath_ = path;
  overflowed_ = false;
  firstFrameWritten_ = false;
  recording_ = true;
  return true;
}

std::optional<std::wstring> VirtualCamera::stopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_.stopRecording;
  // Returns nullopt when nothing is recording, including on a second call.
  if (!recording_.exchange(false)) return std::nullopt;
  finished_ = std::move(writing_);
  return recordingPath_;
}

bool VirtualCamera::waitForRecordingStart(double timeoutSeconds) {
  return waitForFirstFrame(firstFrameWritten_, timeoutSeconds);
}

void VirtualCamera::addMarker(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The marker takes the time of the loop's latest sample, not the time of this call.
  markers_.push_back(
      {label, localMarkerSeconds(lastSampleTime_, timeBaseSet_, timeBase_)});
}

std::vector<nscwin::CaptureMarker> VirtualCamera::takeMarkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(markers_, {});
}

bool VirtualCamera::extractFrameAt(double seconds, int maxDimension,
                                   nscwin::BgraFrame* out, std::string* error) {
  assert(out != nullptr);
  std::shared_ptr<const Recording> recording;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.extractFrameAt;
    if (recordingPath_.empty()) {
      setError(error, nscwin::kMsgNoRecording);
      return false;
    }
    // The extractor is opened once and kept until stop, so a recording finished later is not seen
    // until then.
    if (!extractor_) {
      if (!finished_) {
        setError(error, kMsgCannotOpen);
        return false;
      }
      extractor_ = finished_;
    }
    recording = extractor_;
  }
  // recording holds the frames alive, so the search runs without the mutex.
  const std::vector<RecordedFrame>& frames = recording->frames;
  if (!std::isfinite(seconds) || frames.empty()) {
    setError(error, kMsgNoFrame);
    return false;
  }
  // Rounded, so that a marker's seconds find the frame they were taken
  // from whatever the conversion to seconds lost.
  const std::int64_t target = std::llround(
      std::clamp(seconds, -kMaxSeconds, kMaxSeconds) * kTicksPerSecond);
  // This finds the last frame at or before target. With frames at 0, 100 and 200 ticks and a
  // period of 100: 150 finds 100, 250 finds 200, 300 fails, and -50 finds the first frame.
  auto next = std::upper_bound(
      frames.begin(), frames.end(), target,
      [](std::int64_t t, const RecordedFrame& f) { return t < f.time; });
  if (next == frames.end() && target >= frames.back().time + periodTicks_) {
    setError(error, kMsgNoFrame);
    return false;
  }
  const RecordedFrame& found =
      next == frames.begin() ? frames.front() : *std::prev(next);
  // record dropped the pixels, so the frame is painted again at its stored size with its stored
  // renderer and index.
  if (options_.repaintRecording) {
    nscwin::BgraFrame painted =
        blankFrame(found.frame.width, found.frame.height);
    painted.timestamp = found.seconds;
    (found.renderer ? *found.renderer : renderTestPattern)(
        found.index, found.seconds, &painted);
    nscwin::downscaleNearest(painted, maxDimension, out);
  } else {
    nscwin::downscaleNearest(found.frame, maxDimension, out);
  }
  // Recording-relative time, not the capture timestamp.
  out->timestamp = toSeconds(found.time);
  return true;
}

void VirtualCamera::setRenderer(FrameRenderer renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The loop copies the shared pointer, so a frame already being painted keeps its renderer when
  // another is set.
  renderer_ = renderer
                  ? std::make_shared<const FrameRenderer>(std::move(renderer))
                  : nullptr;
}

void VirtualCamera::failStart(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  startFailure_ = std::move(message);
}

void VirtualCamera::failStartRecording(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordingFailure_ = std::move(message);
}

VirtualCameraCalls VirtualCamera::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// The first deadline is now, so the first frame comes at once. wait_until returns true only when
// running_ has been cleared; a timeout means the next frame is due.
void VirtualCamera::captureLoop() {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options_.framesPerSecond));
  Clock::time_point deadline = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_until(lock, deadline, [this] { return !running_.load(); })) {
      return;
    }
    const std::int64_t sampleTime =
        std::chrono::duration_cast<Ticks>(Clock::now() - clockOrigin_).count();
    const SharedRenderer renderer = renderer_;
    // Rendering runs unlocked so setters and extraction are not held up by it.
    lock.unlock();

    nscwin::BgraFrame frame = blankFrame(options_.width, options_.height);
    frame.timestamp = toSeconds(sampleTime);
    const std::int64_t index = framesCaptured_.load();
    (renderer ? *renderer : renderTestPattern)(index, frame.timestamp, &frame);
    assert(frame.width == options_.width && frame.height == options_.height &&
           frame.pixels.size() ==
               static_cast<std::size_t>(frame.stride) * frame.height);

    lock.lock();
    lastSampleTime_ = sampleTime;
    nscwin::FrameCallback callback = frameCallback_;
    lock.unlock();
    // The callback runs unlocked so it can call back into the camera, though not into stop.
    if (callback) callback(frame);
    // This check is unlocked; record checks writing_ again under the mutex.
    if (recording_.load())
      record(sampleTime, index, renderer, std::move(frame));
    framesCaptured_.fetch_add(1);

    // Paced by deadlines on a fixed grid; slots missed by a late thread are
    // skipped, as a camera drops frames, instead of being caught up in a
    // burst.
    deadline += period;
    // With a 33 ms period and a deadline 80 ms past, the deadline moves on by two periods (66 ms).
    // It is then 14 ms late, so one frame is taken at once and the grid resumes.
    const Clock::duration behind = Clock::now() - deadline;
    if (behind > period) deadline += (behind / period) * period;
    lock.lock();
  }
}

void VirtualCamera::record(std::int64_t sampleTime, std::int64_t index,
                           const SharedRenderer& renderer,
                           nscwin::BgraFrame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writing_) return;  // stopRecording finalised it meanwhile
  // The first stored frame sets the base, so recorded times start at 0.
  if (!timeBaseSet_) {
    timeBase_ = sampleTime;
    timeBaseSet_ = true;
  }
  const double seconds = frame.timestamp;
  // Repainted recordings keep no pixels, so their size is 0 and the byte limit never trips.
  if (options_.repaintRecording) {
    frame.pixels = {};
    frame.pixels.shrink_to_fit();
  }
  const std::size_t size = frame.pixels.size();
  // A frame over the limit is dropped and the overflow flagged; frames stored earlier stay.
  if (writing_->bytes + size > options_.maxRecordingBytes) {
    overflowed_ = true;
    return;
  }
  writing_->bytes += size;
  writing_->frames.push_back(
      {sampleTime - timeBase_, std::move(frame), index, seconds, renderer});
  // This is the flag waitForRecordingStart waits on.
  firstFrameWritten_ = true;
}

}  // namespace nsc::sim
