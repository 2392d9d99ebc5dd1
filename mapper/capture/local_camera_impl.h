// The state behind an MFCapture, shared by local_camera.cpp (the
// operations every platform runs the same way) and the platform twins
// (local_camera_win.cpp, local_camera_posix.cpp), which supply the device,
// the capture thread's body, the sink writer and the camera controls.
// Include it from those files only.
#ifndef NSC_CAPTURE_LOCAL_CAMERA_IMPL_H_
#define NSC_CAPTURE_LOCAL_CAMERA_IMPL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/local_camera.h"
#include "capture/recording_extractor.h"
#include "platform/media.h"

namespace nscwin {

struct MFCapture::Impl {
  explicit Impl(MFCapturePlatform platform) : platform(platform) {}
  // The twin's: releases what is still held and the Media Foundation share
  // when mfStarted. The owner has stopped the source first.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- The twin's part.
  // Opens the camera with the symbolic link `id` (UTF-8) into `reader`,
  // releasing one still held, and negotiates 32-bit RGB into the format
  // fields. False with the step's message; `reader` may then hold the
  // reader opened on the way.
  bool openReader(const std::string& id, std::string* error);
  // Makes `reader` deliver 32-bit RGB and stores the format it reports
  // (negotiateRgb32's defaults); false, keeping the stored format, when
  // the reader refuses.
  bool negotiate();
  // The capture thread's body.
  void captureLoop();
  // Creates a sink writer at `path` for the negotiated format and begins
  // writing: on success `*newWriter` and `*newStream` hold it.
  bool openWriter(const std::wstring& path, IMFSinkWriter** newWriter,
                  std::uint32_t* newStream, std::string* error);
  // Finalises and releases `writer` (writerMutex must not be held).
  void finalizeWriter();
  // Puts the locked controls back and clears the saved records; nothing
  // without a reader.
  void restoreCameraControls();
  // Releases `reader`.
  void releaseReader();

  const MFCapturePlatform platform;
  // The Media Foundation share the camera takes.
  nsc::platform::MediaFoundationShare& media() const {
    return platform.media != nullptr ? *platform.media
                                     : nsc::platform::processMediaFoundation();
  }
  bool mfStarted = false;  // holds one share of the Media Foundation start-up
  IMFSourceReader* reader = nullptr;  // the open camera
  // The camera the last start asked for, as messages name it: its friendly
  // name, else its symbolic link; empty before the first start.
  std::string cameraName;
  // The running recording's writer and its video stream. writerMutex keeps
  // the capture thread's WriteSample and stopRecording's Finalize apart.
  std::mutex writerMutex;
  IMFSinkWriter* writer = nullptr;  // guarded by writerMutex
  std::uint32_t streamIndex = 0;    // guarded by writerMutex
  std::wstring recordingPath;       // guarded by writerMutex
  RecordingFrameExtractor extractor;
  std::thread captureThread;
  std::atomic<bool> running{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> firstSampleWritten{false};

  std::mutex mutex;
  // Guarded by mutex:
  FrameCallback frameCallback;
  std::int64_t lastSampleTime = 0;  // 100-ns units
  std::int64_t timeBase = 0;        // the recording's first sample, 100 ns
  bool timeBaseSet = false;
  std::vector<CaptureMarker> markers;
  // Why the stream ended on its own since the last start (null: it did
  // not).
  const char* endReason = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t frameRateNum = 30;
  std::uint32_t frameRateDen = 1;

  // The controls' prior settings; touched by lockCameraControls and stop,
  // which the callers never run at the same time.
  SavedCameraProperty savedExposure;
  SavedCameraProperty savedFocus;
  SavedCameraProperty savedGain;
  SavedCameraProperty savedBacklight;
};

}  // namespace nscwin

#endif  // NSC_CAPTURE_LOCAL_CAMERA_IMPL_H_
