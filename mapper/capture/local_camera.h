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
bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* error);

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

// The prior setting of one camera control, remembered by the lock.
struct SavedCameraProperty {
  std::int32_t value = 0;  // the control's value before it was locked
  std::int32_t flags = 0;  // its mode flags then (automatic or manual)
  bool saved = false;      // value and flags hold a remembered setting
};

class MFCapture final : public ICaptureSource {
 public:
  // Touches no device and does not start Media Foundation.
  MFCapture();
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
  bool extractFrameAt(double seconds, int maxDimension, BgraFrame* out,
                      std::string* error) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nscwin

#endif  // NSC_CAPTURE_LOCAL_CAMERA_H_
