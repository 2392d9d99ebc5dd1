// The rig's virtual camera: a capture source that paints frames on its own
// thread at a set rate and behaves towards the scan engine as the local
// camera does (recording begins with the next captured frame, markers carry
// the last captured frame's time, extraction reads the finished recording).
// Its frames lie on a fixed grid of the frame period: each shows the
// picture at its slot's time and carries that time, and a thread that a
// busy machine holds up paints the slots it missed late, one after another,
// rather than dropping them (a thread more than a second behind drops the
// oldest of them). A frame counts as captured at its slot's time, painted
// or not: markers carry the latest slot's time (from within the frame
// callback, that of the frame delivered), and stopRecording waits until
// every frame captured so far is in the recording.
//
// Where the platform has an H.264 encoder (natively: libx264), recordings
// go through the real recording writer into an MP4 file at the path given
// to startRecording, and extraction reads them back through the real
// recording frame extractor, so every scan on the rig passes through H.264
// compression. Elsewhere (Media Foundation under Wine, which has no sink
// writer) recordings stay in memory: no file is written, the path only
// names the recording, and each recorded frame is kept at full size with
// its recording time, up to a memory cap.
//
// What the camera sees comes from a renderer (FrameRenderer); the default
// paints a test pattern that carries the frame's index.
#ifndef NSC_SIM_RIG_VIRTUAL_CAMERA_H_
#define NSC_SIM_RIG_VIRTUAL_CAMERA_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_source.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"

namespace nsc::sim {

struct VirtualCameraOptions {
  std::int32_t width = 320;  // frame size in pixels, at least 1 each
  std::int32_t height = 240;
  double framesPerSecond = 30.0;  // above 0, at most 1000
  // Recorded frames beyond this many pixel bytes are dropped and the
  // recording is marked as overflowed.
  std::size_t maxRecordingBytes = std::size_t{256} << 20;
  // Recorded frames keep no pixels: extraction paints the frame again with
  // the renderer that painted it, for the same frame index and time. Holds
  // recordings of any length in little memory, for renderers that paint the
  // same picture for the same index and time (the test pattern and the LED
  // world do).
  bool repaintRecording = false;
  // Record into files through the recording writer, where the platform can
  // encode (recordingEncoderAvailable); false: in memory, as also where the
  // platform cannot encode. The memory options above apply only to
  // recordings in memory.
  std::optional<bool> recordToFile = std::nullopt;
  // Time 0 of the camera's clock; unset: the moment the camera is made.
  // Cameras that show one world share its origin, so that their frame
  // times and the world's events are on one clock.
  std::optional<std::chrono::steady_clock::time_point> clockOrigin =
      std::nullopt;
};

// Paints the picture the camera sees. `frameIndex` counts the frames the
// camera has captured since it was made (from 0); `seconds` is the capture
// time on the camera's clock (the live frame's timestamp): steady-clock
// time since the camera's clock origin. `frame` arrives with its size,
// stride and pixel bytes set; the renderer fills the pixels and leaves the
// size alone. Runs on the camera's thread.
using FrameRenderer = std::function<void(
    std::int64_t frameIndex, double seconds, nscwin::BgraFrame* frame)>;

// The default picture: every pixel blue = frameIndex mod 256, green =
// (frameIndex / 256) mod 256, red 128, fourth byte 255. A uniform picture
// keeps its colour at any scale.
void renderTestPattern(std::int64_t frameIndex, double seconds,
                       nscwin::BgraFrame* frame);

// The frame index (mod 65536) that renderTestPattern painted into `frame`,
// read from its first pixel; -1 for a frame without pixels.
std::int64_t testPatternIndex(const nscwin::BgraFrame& frame);

// How often each operation was called (refused calls included).
struct VirtualCameraCalls {
  int start = 0;
  int stop = 0;
  int lockCameraControls = 0;
  int startRecording = 0;
  int stopRecording = 0;
  int extractFrameAt = 0;
};

class VirtualCamera final : public nscwin::ICaptureSource {
 public:
  explicit VirtualCamera(VirtualCameraOptions options = {});
  ~VirtualCamera() override;

  // The capture-source operations, as the local camera behaves, with these
  // particulars:
  // - start ignores the device identifier; it fails with the message set by
  //   failStart, or with "already running" on a running camera.
  // - startRecording fails with cameraNotRunningText("virtual camera")
  //   (capture/local_camera.h) before start, or with the
  //   message set by failStartRecording; otherwise it replaces a recording
  //   that is still running.
  // - setExposure and lockCameraControls change nothing (the picture comes
  //   from the renderer).
  // - extractFrameAt returns the recorded frame whose time is the latest at
  //   or before `seconds` (rounded to whole 100-ns units); a time before the
  //   first frame gives the first frame; a time at or after the last frame's
  //   time plus one frame period fails with "no frame at requested time".
  //   The recording is opened on the first extraction and stays open until
  //   stop, as the recording frame extractor does: before the first
  //   finished recording, or while a new one runs, that opening fails with
  //   "could not open recording for extraction". Scaling is nearest
  //   neighbour: scale s = maxDimension / longer side, new sides rounded
  //   (at least 1), source pixel = truncate(output position / s).
  // - Recording into a file: startRecording fails with the writer's
  //   message; the frames are encoded on the camera's thread into a file of
  //   the camera's own beside `path` (a dot, the file name, a unique
  //   number, ".mp4"), which stopRecording finalises and then puts at
  //   `path` as well (a second link to it, or a copy). Extraction reads the
  //   camera's own file, so another camera or process that records to the
  //   same path meanwhile changes nothing for this one; the camera removes
  //   its own files at the next recording and when it is destroyed, and
  //   leaves the one at `path`. extractFrameAt follows the recording frame
  //   extractor's rule and messages.
  bool start(const std::string& deviceId, std::string* error) override;
  void stop() override;
  void setFrameCallback(nscwin::FrameCallback callback) override;
  void setExposure(float level) override;
  bool lockCameraControls(std::optional<float> exposure) override;
  bool startRecording(const std::wstring& path, std::string* error) override;
  std::optional<std::wstring> stopRecording() override;
  bool waitForRecordingStart(double timeoutSeconds) override;
  void addMarker(const std::string& label) override;
  std::vector<nscwin::CaptureMarker> takeMarkers() override;
  bool extractFrameAt(double seconds, int maxDimension, nscwin::BgraFrame* out,
                      std::string* error) override;

  // Replaces the renderer, from the next frame on; empty restores the test
  // pattern.
  void setRenderer(FrameRenderer renderer);

  // While a message is set, start (or startRecording) fails with it.
  void failStart(std::optional<std::string> message);
  void failStartRecording(std::optional<std::string> message);

  VirtualCameraCalls calls() const;

  // Frames captured since the camera was made, delivered or not.
  std::int64_t framesCaptured() const { return framesCaptured_.load(); }

  // The current (or last) recording reached the memory cap and lost frames.
  bool recordingOverflowed() const { return overflowed_.load(); }

  // Whether recordings go to files (see VirtualCameraOptions::recordToFile).
  bool recordsToFile() const { return toFile_; }

  // The file extraction reads (the camera's own, beside the path given to
  // startRecording); empty before the first recording into a file. For
  // tests and benchmarks.
  std::wstring recordingFile() const;

 private:
  using SharedRenderer = std::shared_ptr<const FrameRenderer>;
  struct RecordedFrame {
    std::int64_t time = 0;    // after the recording's first frame, 100-ns units
    nscwin::BgraFrame frame;  // without pixels when repainted
    std::int64_t index = 0;   // what the renderer was given
    double seconds = 0.0;
    SharedRenderer renderer;  // null: the test pattern
  };
  struct Recording {
    std::vector<RecordedFrame> frames;  // in time order
    std::size_t bytes = 0;
  };

  void captureLoop();
  // The time of the latest slot of the frame grid at or before now, painted
  // or not (the last frame's once the camera stopped). Needs mutex_.
  std::int64_t latestSlotTime() const;
  void recordToFile(std::int64_t sampleTime, nscwin::BgraFrame frame);
  // Finalises the running file recording, puts it at the path asked for
  // and makes it the one extraction opens. Called without mutex_.
  void finishFile(std::shared_ptr<nscwin::RecordingWriter> writer,
                  const std::wstring& ownFile, const std::wstring& path);
  void removeOwnFile(std::wstring* file);
  void record(std::int64_t sampleTime, std::int64_t index,
              const SharedRenderer& renderer, nscwin::BgraFrame frame);

  const VirtualCameraOptions options_;
  const bool toFile_;
  const std::int64_t periodTicks_;  // one frame period, 100-ns units
  const std::chrono::steady_clock::duration period_;
  const std::chrono::steady_clock::time_point clockOrigin_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> firstFrameWritten_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<std::int64_t> framesCaptured_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // stop wakes the thread from its wait
  // The thread has recorded another frame (or stopped).
  std::condition_variable painted_;
  // Guarded by mutex_:
  nscwin::FrameCallback frameCallback_;
  SharedRenderer renderer_;          // null: the test pattern
  std::int64_t lastSampleTime_ = 0;  // 100-ns units on the camera's clock
  std::int64_t recordedUpTo_ = 0;    // the last frame recorded (or not)
  std::chrono::steady_clock::time_point gridStart_;  // the first slot's
  bool gridStarted_ = false;
  std::int64_t timeBase_ = 0;
  bool timeBaseSet_ = false;
  std::vector<nscwin::CaptureMarker> markers_;
  std::shared_ptr<Recording> writing_;          // the running recording
  std::shared_ptr<const Recording> finished_;   // the last stopped one
  std::shared_ptr<const Recording> extractor_;  // open for extraction
  std::wstring recordingPath_;
  // Recording into files, guarded by mutex_: the running writer (the
  // camera's thread holds its own reference for each write), its file, and
  // the finished file extraction opens.
  std::shared_ptr<nscwin::RecordingWriter> fileWriter_;
  std::wstring writingFile_;
  std::wstring finishedFile_;
  std::wstring openedFile_;
  // Used by extractFrameAt and stop only, which never overlap.
  nscwin::RecordingFrameExtractor fileExtractor_;
  std::optional<std::string> startFailure_;
  std::optional<std::string> recordingFailure_;
  VirtualCameraCalls calls_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_VIRTUAL_CAMERA_H_
