// The local camera source: a camera attached to the computer, behind the
// capture-source interface, and the list of such cameras.
//
// On Windows (local_camera_win.cpp) the camera is opened through a Media
// Foundation source reader that converts every frame to 32-bit RGB; a
// capture thread hands each frame to the frame callback and, while
// recording, passes the camera's own samples to a sink writer that encodes
// them to H.264 in an MP4 file. The camera's automatic exposure, focus,
// gain and backlight compensation can be switched to fixed values for a
// scan and are put back by stop. Frames come back from the finished
// recording through the recording frame extractor.
//
// Other platforms (local_camera_posix.cpp) list no local cameras, so the
// source cannot start there.
#ifndef NSC_CAPTURE_LOCAL_CAMERA_H_
#define NSC_CAPTURE_LOCAL_CAMERA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_source.h"
// The messages it shares: kMsgMfStartupFailed and the writer's.
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "platform/media.h"

// The platform's objects, named only by the Media Foundation twin.
struct IMFSourceReader;
struct IMFSinkWriter;

namespace nscwin {

// One local camera.
struct CameraDeviceInfo {
  std::string id;    // the device's symbolic link, UTF-8; never empty
  std::string name;  // the device's friendly name, UTF-8; may be empty
};

// Replaces `*out` with the video capture devices present, in the order the
// platform lists them; a device whose symbolic link cannot be read is left
// out. True also when there is none. False with kMsgMfStartupFailed,
// kMsgCreateAttributes or kMsgEnumDeviceSources (`*out` is then empty).
// Holds a share of `media` while it looks.
bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* error,
                           nsc::platform::MediaFoundationShare& media =
                               nsc::platform::processMediaFoundation());

// The local camera's messages (besides kMsgMfStartupFailed and the
// recording writer's, which it shares with the other sources).
inline constexpr char kMsgCreateAttributes[] = "MFCreateAttributes failed";
inline constexpr char kMsgEnumDeviceSources[] = "MFEnumDeviceSources failed";
inline constexpr char kMsgNoVideoDevices[] = "no video capture devices";
inline constexpr char kMsgCreateDeviceSource[] = "MFCreateDeviceSource failed";
inline constexpr char kMsgCreateSourceReader[] =
    "MFCreateSourceReaderFromMediaSource failed";
inline constexpr char kMsgNegotiateRgb32[] = "could not negotiate RGB32 output";
inline constexpr char kMsgNotStarted[] = "not started";
// The text of startRecording on a camera that does not run (never started,
// or stopped since): kMsgNotStarted, then ": the camera \"<name>\" is not
// running; it stopped, or was never started" (without the name when it is
// empty), so that the user learns which camera to look at.
std::string cameraNotRunningText(const std::string& name);
inline constexpr char kMsgReadSampleFailed[] = "ReadSample failed";
inline constexpr char kMsgCameraStreamEnded[] = "the camera ended its stream";
// startRecording while a recording runs; the running one goes on.
inline constexpr char kMsgRecordingRunning[] = "a recording is already running";
// The capture thread could not be made.
inline constexpr char kMsgCaptureNoThread[] =
    "could not start the capture thread";

// The prior setting of one camera control, remembered by the lock.
struct SavedCameraProperty {
  std::int32_t value = 0;  // the control's value before it was locked
  std::int32_t flags = 0;  // its mode flags then (automatic or manual)
  bool saved = false;      // value and flags hold a remembered setting
};

// How it behaves beyond capture_source.h:
// - start fails with kMsgMfStartupFailed, the device list's messages,
//   kMsgNoVideoDevices (empty identifier, no camera), kMsgCreateAttributes,
//   kMsgCreateDeviceSource, kMsgCreateSourceReader, kMsgNegotiateRgb32,
//   kMsgCaptureNoThread, or kMsgSourceAlreadyStarted on a source that was
//   started and not stopped. After a failure the source counts as stopped;
//   a reader it opened on the way is released by stop or the next start.
// - Live frames keep the camera's size; their timestamp is the device's
//   sample time in seconds.
// - Recorded samples are the camera's own, timed from the recording's
//   first sample and lasting one period of the negotiated rate.
// - startRecording fails with cameraNotRunningText, kMsgRecordingRunning or
//   the sink writer's messages (kMsgCreateWriter for a folder that does not
//   exist); a failure changes nothing, the previous markers stay.
// - addMarker stamps the last sample's time after the recording's first
//   sample (localMarkerSeconds).
// - When the camera's stream fails (the camera was unplugged, say) or
//   ends, frames stop and the end is kept until the next start:
//   streamEnded reports kMsgReadSampleFailed or kMsgCameraStreamEnded.
//   stop still joins the ended thread.
// What a local camera runs on, where a caller may give its own: the Media
// Foundation share it takes (null: the process's), and two platform calls:
// opening the camera by its symbolic link (MFCreateDeviceSource and
// MFCreateSourceReaderFromMediaSource; a failure gives
// kMsgCreateDeviceSource) and creating a recording's sink writer
// (MFCreateSinkWriterFromURL). Each returns an HRESULT and hands out an
// object of its own; null keeps the platform's call.
struct MFCapturePlatform {
  long (*openReader)(const wchar_t* symbolicLink,
                     IMFSourceReader** reader) = nullptr;
  long (*createSinkWriter)(const wchar_t* path,
                           IMFSinkWriter** writer) = nullptr;
  nsc::platform::MediaFoundationShare* media = nullptr;
};

class MFCapture final : public ICaptureSource {
 public:
  // Touches no device and does not start Media Foundation.
  explicit MFCapture(MFCapturePlatform platform = {});
  ~MFCapture() override;

  bool start(const std::string& deviceId, std::string* error) override;
  void stop() override;
  void setFrameCallback(FrameCallback callback) override;
  void setExposure(float level) override;
  bool lockCameraControls(std::optional<float> exposure) override;
  bool startRecording(const std::wstring& path, std::string* error) override;
  std::optional<std::wstring> stopRecording() override;
  bool waitForRecordingStart(double timeoutSeconds) override;
  void addMarker(const std::string& label) override;
  std::vector<CaptureMarker> takeMarkers() override;
  bool streamEnded(std::string* reason) override;
  bool extractFrameAt(double seconds, int maxDimension, BgraFrame* out,
                      std::string* error) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nscwin

namespace nsc {

// How long one recorded sample of a camera at frameRateNum / frameRateDen
// frames a second lasts: frameRateDen * 10,000,000 / frameRateNum in 100-ns
// units (unsigned 64-bit division: 30000/1001 gives 333666). Empty when the
// numerator is 0; the sample then carries no duration.
std::optional<std::int64_t> localSampleDuration(std::uint32_t frameRateNum,
                                                std::uint32_t frameRateDen);

// The camera-control value for `level` (0 to 1, clamped; NaN counts as 0)
// of a control whose range is minimum to maximum: minimum + truncate((float)
// (maximum - minimum) * level), kept within the range.
std::int32_t exposureControlValue(std::int32_t minimum, std::int32_t maximum,
                                  float level);

}  // namespace nsc

#endif  // NSC_CAPTURE_LOCAL_CAMERA_H_
