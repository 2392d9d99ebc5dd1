// A capture source around the rig's virtual camera that can be made to
// lose what real cameras lose (a refused recording, markers at the end of
// a recording, the frame of one pattern, shifted marker times) and that
// notes what the session asked of it.
#ifndef NSC_SIM_RIG_FAULTY_CAMERA_H_
#define NSC_SIM_RIG_FAULTY_CAMERA_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_source.h"
#include "sim/rig/virtual_camera.h"

namespace nsc::sim {

// One frame the session asked for.
struct AskedFrame {
  double seconds = 0.0;
  int maxDimension = 0;
};

// What the camera is made to do wrong. Every hook runs on the caller's
// thread inside the camera's lock.
struct CameraFaults {
  // startRecording fails with the text "refused".
  bool refuseRecording = false;
  // Runs on the markers before they are handed back.
  std::function<void(std::vector<nscwin::CaptureMarker>&)> moveMarkers;
  // Markers handed back beyond this many (after moveMarkers) are dropped.
  std::optional<std::size_t> keepMarkers;
  // Asked before every extraction: the frame asked for, the markers the
  // last takeMarkers handed out, how many extractions came before it in
  // this recording and which recording it is (1 for the first started).
  // False refuses it with the text "frame lost"; may change the size
  // asked for.
  std::function<bool(AskedFrame* frame,
                     const std::vector<nscwin::CaptureMarker>& markers,
                     int earlier, int recording)>
      extract;
  // Runs on every frame an extraction gives (with what was asked and the
  // markers the last takeMarkers handed out) before it is handed back:
  // may change its picture, as a sensor that froze while its clock ran on.
  std::function<void(nscwin::BgraFrame* frame, const AskedFrame& asked,
                     const std::vector<nscwin::CaptureMarker>& markers)>
      picture;
  // Frames asked at a larger size than this come back with 16 bytes of
  // padding after each row (a stride beyond 4 x width), as some camera
  // drivers deliver them.
  std::optional<int> padRowsAbove;
  // The camera's stream stops on its own: no frame reaches the frame
  // callback any more. A reason is what streamEnded tells, as a network
  // camera that closed its stream does; an empty one leaves streamEnded
  // false, as a camera that fell silent.
  std::optional<std::string> streamStops;
  // Each recording also writes a file of its own content to the path it
  // is given, as real sources write their recording (the virtual camera
  // keeps it in memory), so that a test can see whether it was removed.
  bool writeRecordingFile = false;
};

class FaultyCamera final : public nscwin::ICaptureSource {
 public:
  explicit FaultyCamera(std::unique_ptr<VirtualCamera> camera,
                        CameraFaults faults = {});
  // Stops the camera first: its frame callback reads the faults.
  ~FaultyCamera() override;

  // Replaces the faults, for the calls from now on.
  void setFaults(CameraFaults faults);

  // The notes. Every path startRecording was given, refused ones included,
  // in order; the markers the last takeMarkers handed out; the frames
  // asked of extractFrameAt since the last startRecording; extractions the
  // faults refused.
  std::vector<std::wstring> recordingPaths() const;
  std::vector<nscwin::CaptureMarker> markers() const;
  std::vector<AskedFrame> extractions() const;
  int refusedExtractions() const;
  int paddedFrames() const;
  // With writeRecordingFile: whether the last recording's file is still
  // there with the content this camera wrote (other test programs may use
  // the same temporary path at the same time).
  bool recordingFileRemains() const;

  VirtualCamera& camera() { return *camera_; }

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
  bool streamEnded(std::string* reason) override;

 private:
  const std::unique_ptr<VirtualCamera> camera_;
  const std::string token_;
  mutable std::mutex mutex_;
  CameraFaults faults_;
  std::vector<std::wstring> recordingPaths_;
  std::filesystem::path filePath_;
  std::vector<nscwin::CaptureMarker> markers_;
  std::vector<AskedFrame> extractions_;
  int refused_ = 0;
  int padded_ = 0;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_FAULTY_CAMERA_H_
