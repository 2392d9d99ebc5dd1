/*
 * Wraps a VirtualCamera as a capture source that forwards most calls to it, while a mutex-guarded
 * CameraFaults value decides which recordings, extractions and frames fail or are changed, and
 * notes are kept of what was asked. startRecording resets the per-recording notes, takeMarkers
 * saves the markers it hands out, and extractFrameAt gives those saved markers and the recording
 * count to the extract and picture hooks. The extract hook runs under the lock. The inner
 * extraction, the picture hook and the padding run outside it, on values copied under the lock.
 */
#include "sim/rig/faulty_camera.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace nsc::sim {

// The token comes from a random device draw and is what a written recording file holds, so
// recordingFileRemains can tell this camera's file from one another program wrote at the same
// path.
FaultyCamera::FaultyCamera(std::unique_ptr<VirtualCamera> camera,
                           CameraFaults faults)
    : camera_(std::move(camera)),
      token_("recording " + std::to_string(std::random_device()())),
      faults_(std::move(faults)) {}

FaultyCamera::~FaultyCamera() { camera_->stop(); }

void FaultyCamera::setFaults(CameraFaults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = std::move(faults);
}

std::vector<std::wstring> FaultyCamera::recordingPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordingPaths_;
}

std::vector<nscwin::CaptureMarker> FaultyCamera::markers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return markers_;
}

std::vector<AskedFrame> FaultyCamera::extractions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return extractions_;
}

int FaultyCamera::refusedExtractions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

int FaultyCamera::paddedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return padded_;
}

// The path is copied under the lock so the file is read without holding it. A missing file leaves
// the stream closed and gives false, as does content that differs from the token.
bool FaultyCamera::recordingFileRemains() const {
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = filePath_;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  return in.is_open() && content == token_;
}

bool FaultyCamera::start(const std::string& deviceId, std::string* error) {
  return camera_->start(deviceId, error);
}

void FaultyCamera::stop() { camera_->stop(); }

void FaultyCamera::setFrameCallback(nscwin::FrameCallback callback) {
  if (!callback) {
    camera_->setFrameCallback(nullptr);
    return;
  }
  // The wrapper captures `this`, so delivery must stop before the object is destroyed, which the
  // destructor's stop provides. The lock is released before the callback runs, so a callback that
  // calls back into this camera does not block on the non-recursive mutex.
  camera_->setFrameCallback(
      [this, callback = std::move(callback)](const nscwin::BgraFrame& frame) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Any set streamStops, with or without a reason, drops every frame.
          if (faults_.streamStops) return;
        }
        callback(frame);
      });
}

bool FaultyCamera::streamEnded(std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty reason keeps the stop silent: frames are dropped but the stream is not reported as
  // ended.
  if (!faults_.streamStops || faults_.streamStops->empty()) return false;
  if (reason != nullptr) *reason = *faults_.streamStops;
  return true;
}

void FaultyCamera::setExposure(float level) { camera_->setExposure(level); }

bool FaultyCamera::lockCameraControls(std::optional<float> exposure) {
  return camera_->lockCameraControls(exposure);
}

bool FaultyCamera::startRecording(const std::wstring& path,
                                  std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is noted and the old markers and extractions are cleared before the refusal check, so
  // a refused recording still shows in recordingPaths and starts a fresh extraction count.
  recordingPaths_.push_back(path);
  markers_.clear();
  extractions_.clear();
  if (faults_.refuseRecording) {
    if (error != nullptr) *error = "refused";
    return false;
  }
  // When the inner camera fails, its own error text is left in place and no file is written.
  if (!camera_->startRecording(path, error)) return false;
  if (faults_.writeRecordingFile) {
    filePath_ = std::filesystem::path(path);
    std::ofstream(filePath_, std::ios::binary) << token_;
  }
  return true;
}

std::optional<std::wstring> FaultyCamera::stopRecording() {
  return camera_->stopRecording();
}

bool FaultyCamera::waitForRecordingStart(double timeoutSeconds) {
  return camera_->waitForRecordingStart(timeoutSeconds);
}

void FaultyCamera::addMarker(const std::string& label) {
  camera_->addMarker(label);
}

std::vector<nscwin::CaptureMarker> FaultyCamera::takeMarkers() {
  // Markers are taken from the inner camera outside the lock, then moved and trimmed under it. The
  // trimmed list is what later extract and picture hooks see.
  std::vector<nscwin::CaptureMarker> markers = camera_->takeMarkers();
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.moveMarkers) faults_.moveMarkers(markers);
  if (faults_.keepMarkers && markers.size() > *faults_.keepMarkers) {
    markers.resize(*faults_.keepMarkers);
  }
  markers_ = markers;
  return markers;
}

bool FaultyCamera::extractFrameAt(double seconds, int maxDimension,
                                  nscwin::BgraFrame* out, std::string* error) {
  AskedFrame asked{seconds, maxDimension};
  std::optional<int> padAbove;
  decltype(faults_.picture) picture;
  std::vector<nscwin::CaptureMarker> markers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // earlier counts the extractions since the last startRecording, including refused ones,
    // because each one is noted before the hook decides.
    const int earlier = static_cast<int>(extractions_.size());
    extractions_.push_back(asked);
    if (faults_.extract &&
        !faults_.extract(&asked, markers_, earlier,
                         static_cast<int>(recordingPaths_.size()))) {
      ++refused_;
      if (error != nullptr) *error = "frame lost";
      return false;
    }
    padAbove = faults_.padRowsAbove;
    picture = faults_.picture;
    if (picture) markers = markers_;
  }
  // The asked values may have been changed by the extract hook, so the changed size is what
  // reaches the inner camera.
  if (!camera_->extractFrameAt(asked.seconds, asked.maxDimension, out, error)) {
    return false;
  }
  if (picture) picture(out, asked, markers);
  // Padding applies only when the asked size exceeds the threshold and the frame is not empty. For
  // example, width 100 gives 400-byte rows copied to offsets y x 416, with a stride of 416. This
  // assumes the inner frame's rows are packed at 4 x width.
  if (padAbove && asked.maxDimension > *padAbove && out->width > 0) {
    constexpr std::size_t kPadding = 16;
    const auto row = static_cast<std::size_t>(out->width) * 4;
    std::vector<std::uint8_t> pixels(
        (row + kPadding) * static_cast<std::size_t>(out->height), 0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(out->height); ++y) {
      std::copy_n(
          out->pixels.begin() + static_cast<std::ptrdiff_t>(y * row), row,
          pixels.begin() + static_cast<std::ptrdiff_t>(y * (row + kPadding)));
    }
    out->pixels = std::move(pixels);
    out->stride = static_cast<std::int32_t>(row + kPadding);
    std::lock_guard<std::mutex> lock(mutex_);
    ++padded_;
  }
  return true;
}

}  // namespace nsc::sim
