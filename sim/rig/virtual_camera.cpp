#include "sim/rig/virtual_camera.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "capture/local_camera.h"
#include "capture/recording_extractor.h"
#include "platform/paths.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;
using Ticks =
    std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

// The name the camera goes by in its messages.
constexpr char kCameraName[] = "virtual camera";
constexpr char kMsgAlreadyRunning[] = "already running";
constexpr char kMsgNoThread[] = "could not start the camera thread";
constexpr char kMsgCannotOpen[] = "could not open recording for extraction";
constexpr char kMsgNoFrame[] = "no frame at requested time";

// Beyond any recording, and safely inside the tick range.
constexpr double kMaxSeconds = 1e9;

// How far the camera's thread may fall behind its frame grid before it
// drops the slots it cannot catch up: well inside what the LED world's
// light history reaches back (64 changes of the lights, some 13 s of scan
// patterns), and the longest a stopRecording waits for the thread.
constexpr std::chrono::seconds kMaxLag{1};

// The camera whose frame callback runs on this thread, if any.
thread_local const VirtualCamera* tCapturingCamera = nullptr;

double toSeconds(std::int64_t ticks) {
  return static_cast<double>(ticks) / kTicksPerSecond;
}

nscwin::BgraFrame blankFrame(std::int32_t width, std::int32_t height) {
  nscwin::BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.resize(static_cast<std::size_t>(frame.stride) * height);
  return frame;
}

// A name for a camera's own recording file beside `path`, unique across
// cameras and processes: a dot, the file name, a random number, ".mp4".
std::wstring ownFileBeside(const std::wstring& path) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t processPart = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
  }();
  const std::filesystem::path asked = platform::pathFromWide(path);
  const std::string name = "." + platform::pathToUtf8(asked.filename()) + "." +
                           std::to_string(processPart) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".mp4";
  return platform::pathToWide(asked.parent_path() /
                              platform::pathFromUtf8(name));
}

// Puts the finished file `own` at `path` too: a second link, swapped in
// whole, or a copy where links cannot be made.
void publish(const std::wstring& own, const std::wstring& path) {
  const std::filesystem::path from = platform::pathFromWide(own);
  const std::filesystem::path to = platform::pathFromWide(path);
  std::error_code error;
  const std::filesystem::path link = from.string() + ".link";
  std::filesystem::create_hard_link(from, link, error);
  if (!error) {
    std::filesystem::rename(link, to, error);
    if (!error) return;
    std::filesystem::remove(link, error);
  }
  std::filesystem::copy_file(
      from, to, std::filesystem::copy_options::overwrite_existing, error);
}

}  // namespace

void renderTestPattern(std::int64_t frameIndex, double /*seconds*/,
                       nscwin::BgraFrame* frame) {
  const std::uint8_t pixel[4] = {
      static_cast<std::uint8_t>(frameIndex & 0xFF),
      static_cast<std::uint8_t>((frameIndex >> 8) & 0xFF), 128, 255};
  for (std::size_t i = 0; i + 4 <= frame->pixels.size(); i += 4) {
    std::copy_n(pixel, 4, frame->pixels.data() + i);
  }
}

std::int64_t testPatternIndex(const nscwin::BgraFrame& frame) {
  if (frame.pixels.size() < 4) return -1;
  return frame.pixels[0] | (frame.pixels[1] << 8);
}

VirtualCamera::VirtualCamera(VirtualCameraOptions options)
    : options_(options),
      toFile_(options.recordToFile.value_or(true) &&
              nscwin::recordingEncoderAvailable()),
      periodTicks_(std::llround(kTicksPerSecond / options.framesPerSecond)),
      period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / options.framesPerSecond))),
      clockOrigin_(options.clockOrigin.value_or(Clock::now())) {
  assert(options.width >= 1 && options.height >= 1);
  assert(options.framesPerSecond > 0.0 && options.framesPerSecond <= 1000.0);
}

VirtualCamera::~VirtualCamera() {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  removeOwnFile(&finishedFile_);
  removeOwnFile(&writingFile_);
}

void VirtualCamera::removeOwnFile(std::wstring* file) {
  if (file->empty()) return;
  std::error_code ignored;
  std::filesystem::remove(platform::pathFromWide(*file), ignored);
  file->clear();
}

std::wstring VirtualCamera::recordingFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writingFile_.empty() ? finishedFile_ : writingFile_;
}

void VirtualCamera::finishFile(std::shared_ptr<nscwin::RecordingWriter> writer,
                               const std::wstring& ownFile,
                               const std::wstring& path) {
  // Waits for the write the camera's thread may have in progress; its
  // later writes are refused.
  if (writer) writer->finalize(nullptr);
  publish(ownFile, path);
  std::lock_guard<std::mutex> lock(mutex_);
  removeOwnFile(&finishedFile_);
  finishedFile_ = ownFile;
}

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
  running_ = true;
  gridStarted_ = false;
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
  assert(thread_.get_id() != std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.stop;
    running_ = false;
  }
  wake_.notify_all();
  painted_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::shared_ptr<nscwin::RecordingWriter> writer;
  std::wstring ownFile, path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_.exchange(false)) {
      finished_ = std::move(writing_);
      writer = std::move(fileWriter_);
      ownFile = std::exchange(writingFile_, {});
      path = recordingPath_;
    }
    extractor_.reset();
  }
  if (!ownFile.empty()) finishFile(std::move(writer), ownFile, path);
  fileExtractor_.close();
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
    setError(error, nscwin::cameraNotRunningText(kCameraName));
    return false;
  }
  if (recordingFailure_) {
    setError(error, recordingFailure_->c_str());
    return false;
  }
  if (toFile_) {
    const std::wstring ownFile = ownFileBeside(path);
    const double fps = options_.framesPerSecond;
    std::shared_ptr<nscwin::RecordingWriter> writer =
        nscwin::RecordingWriter::createEncoding(
            ownFile,
            {options_.width, options_.height,
             static_cast<std::uint32_t>(std::llround(fps * 1000.0)), 1000},
            error);
    if (!writer) return false;
    // A recording still running is replaced: its file is dropped.
    if (fileWriter_) fileWriter_->finalize(nullptr);
    removeOwnFile(&writingFile_);
    removeOwnFile(&finishedFile_);
    fileWriter_ = std::move(writer);
    writingFile_ = ownFile;
  }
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
  std::shared_ptr<nscwin::RecordingWriter> writer;
  std::wstring ownFile, path;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_.stopRecording;
    // The frames captured up to now belong to the recording, however late
    // the thread paints them.
    if (recording_.load() && tCapturingCamera != this) {
      const std::int64_t last = latestSlotTime();
      painted_.wait_for(lock, kMaxLag + std::chrono::seconds(1), [&] {
        return !running_.load() || recordedUpTo_ >= last;
      });
    }
    if (!recording_.exchange(false)) return std::nullopt;
    finished_ = std::move(writing_);
    if (!toFile_) return recordingPath_;
    writer = std::move(fileWriter_);
    ownFile = std::exchange(writingFile_, {});
    path = recordingPath_;
  }
  finishFile(std::move(writer), ownFile, path);
  return path;
}

bool VirtualCamera::waitForRecordingStart(double timeoutSeconds) {
  return waitForFirstFrame(firstFrameWritten_, timeoutSeconds);
}

void VirtualCamera::addMarker(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From the frame callback: the frame it was given.
  const std::int64_t time =
      tCapturingCamera == this ? lastSampleTime_ : latestSlotTime();
  markers_.push_back(
      {label, localMarkerSeconds(time, timeBaseSet_, timeBase_)});
}

std::int64_t VirtualCamera::latestSlotTime() const {
  if (!running_.load() || !gridStarted_) return lastSampleTime_;
  const Clock::time_point now = Clock::now();
  if (now < gridStart_) return lastSampleTime_;
  const Clock::time_point slot =
      gridStart_ + ((now - gridStart_) / period_) * period_;
  return std::max(
      lastSampleTime_,
      std::chrono::duration_cast<Ticks>(slot - clockOrigin_).count());
}

std::vector<nscwin::CaptureMarker> VirtualCamera::takeMarkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(markers_, {});
}

bool VirtualCamera::extractFrameAt(double seconds, int maxDimension,
                                   nscwin::BgraFrame* out, std::string* error) {
  assert(out != nullptr);
  if (toFile_) {
    std::wstring toOpen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_.extractFrameAt;
      if (recordingPath_.empty()) {
        setError(error, nscwin::kMsgNoRecording);
        return false;
      }
      if (!fileExtractor_.isOpen()) {
        if (finishedFile_.empty()) {
          setError(error, kMsgCannotOpen);
          return false;
        }
        toOpen = finishedFile_;
      }
    }
    if (!toOpen.empty() && !fileExtractor_.open(toOpen, error)) return false;
    return fileExtractor_.extractAt(seconds, maxDimension, out, error);
  }
  std::shared_ptr<const Recording> recording;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.extractFrameAt;
    if (recordingPath_.empty()) {
      setError(error, nscwin::kMsgNoRecording);
      return false;
    }
    if (!extractor_) {
      if (!finished_) {
        setError(error, kMsgCannotOpen);
        return false;
      }
      extractor_ = finished_;
    }
    recording = extractor_;
  }
  const std::vector<RecordedFrame>& frames = recording->frames;
  if (!std::isfinite(seconds) || frames.empty()) {
    setError(error, kMsgNoFrame);
    return false;
  }
  // Rounded, so that a marker's seconds find the frame they were taken
  // from whatever the conversion to seconds lost.
  const std::int64_t target = std::llround(
      std::clamp(seconds, -kMaxSeconds, kMaxSeconds) * kTicksPerSecond);
  auto next = std::upper_bound(
      frames.begin(), frames.end(), target,
      [](std::int64_t t, const RecordedFrame& f) { return t < f.time; });
  if (next == frames.end() && target >= frames.back().time + periodTicks_) {
    setError(error, kMsgNoFrame);
    return false;
  }
  const RecordedFrame& found =
      next == frames.begin() ? frames.front() : *std::prev(next);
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
  out->timestamp = toSeconds(found.time);
  return true;
}

void VirtualCamera::setRenderer(FrameRenderer renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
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

void VirtualCamera::captureLoop() {
  const Clock::duration period = period_;
  tCapturingCamera = this;
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point deadline = Clock::now();
  gridStart_ = deadline;
  gridStarted_ = true;
  for (;;) {
    if (wake_.wait_until(lock, deadline, [this] { return !running_.load(); })) {
      return;
    }
    // The slot's own time, however late the thread reaches it: the frame
    // shows the light of that moment.
    const std::int64_t sampleTime =
        std::chrono::duration_cast<Ticks>(deadline - clockOrigin_).count();
    const SharedRenderer renderer = renderer_;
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
    if (callback) callback(frame);
    if (recording_.load()) {
      if (toFile_) {
        recordToFile(sampleTime, std::move(frame));
      } else {
        record(sampleTime, index, renderer, std::move(frame));
      }
    }
    framesCaptured_.fetch_add(1);
    {
      std::lock_guard<std::mutex> recorded(mutex_);
      recordedUpTo_ = sampleTime;
    }
    painted_.notify_all();

    // Paced by deadlines on a fixed grid. A late thread paints the slots it
    // missed one after another, so that a machine that holds it up for a
    // moment delays frames rather than dropping them (a gap a scan takes
    // for a stalled camera); beyond kMaxLag it drops the oldest slots, as a
    // camera drops frames, and keeps its delay at that.
    deadline += period;
    const Clock::duration behind = Clock::now() - deadline;
    if (behind > kMaxLag)
      deadline += ((behind - kMaxLag) / period + 1) * period;
    lock.lock();
  }
}

void VirtualCamera::recordToFile(std::int64_t sampleTime,
                                 nscwin::BgraFrame frame) {
  std::shared_ptr<nscwin::RecordingWriter> writer;
  std::int64_t time = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileWriter_) return;  // stopRecording took it meanwhile
    writer = fileWriter_;
    if (!timeBaseSet_) {
      timeBase_ = sampleTime;
      timeBaseSet_ = true;
    }
    time = sampleTime - timeBase_;
  }
  // Handed over outside the lock (the writer encodes on its own thread);
  // the reference keeps the writer alive while a stopRecording finalises
  // it, which waits for this write.
  if (writer->writeFrame(std::move(frame), time, periodTicks_, nullptr)) {
    firstFrameWritten_ = true;
  }
}

void VirtualCamera::record(std::int64_t sampleTime, std::int64_t index,
                           const SharedRenderer& renderer,
                           nscwin::BgraFrame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writing_) return;  // stopRecording finalised it meanwhile
  if (!timeBaseSet_) {
    timeBase_ = sampleTime;
    timeBaseSet_ = true;
  }
  const double seconds = frame.timestamp;
  if (options_.repaintRecording) {
    frame.pixels = {};
    frame.pixels.shrink_to_fit();
  }
  const std::size_t size = frame.pixels.size();
  if (writing_->bytes + size > options_.maxRecordingBytes) {
    overflowed_ = true;
    return;
  }
  writing_->bytes += size;
  writing_->frames.push_back(
      {sampleTime - timeBase_, std::move(frame), index, seconds, renderer});
  firstFrameWritten_ = true;
}

}  // namespace nsc::sim
