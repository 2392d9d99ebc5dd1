/*
 * Carries out the local camera operations that every platform runs the same way, plus the
 * sample-duration and control-value arithmetic. start takes one Media Foundation share the first
 * time, picks and opens a camera through the platform twin's Impl methods, and starts the capture
 * thread on Impl::captureLoop. stop joins that thread before it finalises a recording, restores
 * controls and releases the reader. The threads share Impl's fields under mutex and writerMutex
 * and signal through the running, recording and firstSampleWritten atomics. startRecording
 * installs the writer before it sets recording.
 */
#include "capture/local_camera.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "capture/local_camera_impl.h"
#include "platform/media.h"

namespace nscwin {

// With name "Cam" this gives: not started: the camera "Cam" is not running; it stopped, or was
// never started.
std::string cameraNotRunningText(const std::string& name) {
  std::string text = std::string(kMsgNotStarted) + ": the camera ";
  if (!name.empty()) text += "\"" + name + "\" ";
  return text + "is not running; it stopped, or was never started";
}

MFCapture::MFCapture(MFCapturePlatform platform)
    : impl_(std::make_unique<Impl>(platform)) {}

MFCapture::~MFCapture() { stop(); }

bool MFCapture::start(const std::string& deviceId, std::string* error) {
  Impl& impl = *impl_;
  // The thread stays joinable until stop joins it, even after the stream ended, so a source must
  // be stopped before it starts again.
  if (impl.captureThread.joinable()) {
    return nsc::fail(error, kMsgSourceAlreadyStarted);
  }
  // The share is taken at most once per source and survives failed starts and stops; Impl's
  // destructor gives it back when mfStarted is set.
  if (!impl.mfStarted) {
    if (!impl.media().acquire()) {
      return nsc::fail(error, kMsgMfStartupFailed);
    }
    impl.mfStarted = true;
  }
  nsc::platform::ComInitGuard com(nsc::platform::ComApartment::kMultithreaded);
  std::string id = deviceId;
  std::vector<CameraDeviceInfo> devices;
  // An empty identifier picks the first camera the platform lists.
  if (id.empty()) {
    if (!enumerateVideoDevices(&devices, error, impl.media())) return false;
    if (devices.empty()) return nsc::fail(error, kMsgNoVideoDevices);
    id = devices.front().id;
  } else {
    // Only for the camera's name in messages: a failed look leaves the id.
    enumerateVideoDevices(&devices, nullptr, impl.media());
  }
  // The symbolic link is the fallback; a matching device with a friendly name replaces it, and an
  // empty list leaves the link.
  impl.cameraName = id;
  for (const CameraDeviceInfo& device : devices) {
    if (device.id == id && !device.name.empty()) impl.cameraName = device.name;
  }
  // On failure running stays false; a reader opened on the way stays held until stop or the next
  // openReader releases it.
  if (!impl.openReader(id, error)) return false;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Cleared before the thread exists, so streamEnded reports only an end of this run.
    impl.endReason = nullptr;
  }
  // Set before the thread starts, because captureLoop returns at once when it reads false.
  impl.running.store(true);
  try {
    impl.captureThread = std::thread(&Impl::captureLoop, &impl);
  } catch (const std::system_error&) {
    impl.running.store(false);
    return nsc::fail(error, kMsgCaptureNoThread);
  }
  return true;
}

// The join comes first so that the loop no longer reads from the reader or writes through the
// writer. The controls are restored while the reader is still held, since they are reached through
// it.
void MFCapture::stop() {
  Impl& impl = *impl_;
  impl.running.store(false);
  if (impl.captureThread.joinable()) impl.captureThread.join();
  if (impl.recording.load()) stopRecording();
  impl.restoreCameraControls();
  impl.releaseReader();
  impl.extractor.close();
}

bool MFCapture::streamEnded(std::string* reason) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only start clears the reason, so an ended stream keeps reporting until the next start.
  if (impl_->endReason == nullptr) return false;
  if (reason != nullptr) *reason = impl_->endReason;
  return true;
}

void MFCapture::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The capture thread copies the callback under this mutex for each sample, so a new one takes
  // effect from the next frame.
  impl_->frameCallback = std::move(callback);
}

bool MFCapture::startRecording(const std::wstring& path, std::string* error) {
  Impl& impl = *impl_;
  if (impl.reader == nullptr) {
    return nsc::fail(error, cameraNotRunningText(impl.cameraName));
  }
  if (impl.recording.load()) return nsc::fail(error, kMsgRecordingRunning);
  IMFSinkWriter* newWriter = nullptr;
  std::uint32_t newStream = 0;
  // The writer is opened before any shared state changes, so a failure leaves the markers and the
  // previous path as they were.
  if (!impl.openWriter(path, &newWriter, &newStream, error)) return false;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // The next recorded sample becomes time zero for the new file and its markers.
    impl.timeBaseSet = false;
    impl.markers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(impl.writerMutex);
    impl.writer = newWriter;
    impl.streamIndex = newStream;
    impl.recordingPath = path;
  }
  // Reset so that waitForRecordingStart waits for a write into this recording.
  impl.firstSampleWritten.store(false);
  // Set last: the capture thread that sees it finds the writer installed.
  impl.recording.store(true);
  return true;
}

std::optional<std::wstring> MFCapture::stopRecording() {
  Impl& impl = *impl_;
  // One caller finalises: the one that saw the recording running.
  if (!impl.recording.exchange(false)) return std::nullopt;
  impl.finalizeWriter();
  // The path outlives finalisation, so extractFrameAt can still read the finished file.
  std::lock_guard<std::mutex> lock(impl.writerMutex);
  return impl.recordingPath;
}

bool MFCapture::waitForRecordingStart(double timeoutSeconds) {
  return nsc::waitForFirstFrame(impl_->firstSampleWritten, timeoutSeconds);
}

void MFCapture::addMarker(const std::string& label) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->markers.push_back(
      {label, nsc::localMarkerSeconds(impl_->lastSampleTime, impl_->timeBaseSet,
                                      impl_->timeBase)});
}

std::vector<CaptureMarker> MFCapture::takeMarkers() {
  return nsc::takeMarkersUnder(impl_->mutex, &impl_->markers);
}

bool MFCapture::extractFrameAt(double seconds, int maxDimension, BgraFrame* out,
                               std::string* error) {
  return extractFromRecording(&impl_->extractor, impl_->writerMutex,
                              impl_->recordingPath, seconds, maxDimension, out,
                              error);
}

}  // namespace nscwin

namespace nsc {

// The numerator sits in 64 bits before the multiply: 4294967295 * 10,000,000 overflows 32 bits,
// and 4294967295/4294967295 gives 10,000,000.
std::optional<std::int64_t> localSampleDuration(std::uint32_t frameRateNum,
                                                std::uint32_t frameRateDen) {
  if (frameRateNum == 0) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(frameRateDen) *
                                   10'000'000u / frameRateNum);
}

std::int32_t exposureControlValue(std::int32_t minimum, std::int32_t maximum,
                                  float level) {
  if (!(level > 0.0f)) level = 0.0f;  // also NaN
  if (level > 1.0f) level = 1.0f;
  // The span is taken in 64 bits first, so INT_MIN..INT_MAX gives 4294967295 rather than wrapping;
  // for -13..-1 at 0.5 it is 12, truncated half 6, value -7.
  const float span = static_cast<float>(static_cast<std::int64_t>(maximum) -
                                        static_cast<std::int64_t>(minimum));
  const std::int64_t value =
      static_cast<std::int64_t>(minimum) +
      static_cast<std::int64_t>(std::trunc(span * level));
  // A float span rounds; the result stays a value of the range.
  const std::int64_t high = std::max(minimum, maximum);
  // INT_MIN..INT_MAX at 1.0 rounds the float span to 4294967296 and lands one past INT_MAX; the
  // clamp brings it back, and min/max keep it in range even when minimum exceeds maximum.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::min(minimum, maximum), high));
}

}  // namespace nsc
