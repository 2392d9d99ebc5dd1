// The capture-source interface: how every camera, local or on the network,
// reaches the scan session, calibration and the scan run. A source delivers
// live frames to a callback on its own thread, records a video while light
// patterns play, stamps named markers into the recording and afterwards
// reads single frames back from it.
//
// Besides the interface this header holds the rules that every source
// shares, written once: the wait for a recording's first frame and the two
// ways of stamping a marker.
#ifndef NSC_CAPTURE_CAPTURE_SOURCE_H_
#define NSC_CAPTURE_CAPTURE_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nscwin {

// One video frame; a plain value. An empty frame has all numbers 0 and no
// pixel bytes.
struct BgraFrame {
  std::int32_t width = 0;   // pixels per row
  std::int32_t height = 0;  // rows
  // Bytes per row in `pixels`; every frame the system makes has width * 4.
  std::int32_t stride = 0;
  // height * stride bytes, top row first, four bytes a pixel: blue, green,
  // red and a fourth byte that no consumer reads.
  std::vector<std::uint8_t> pixels;
  // Seconds: the device's sample time (local camera), accumulated stream
  // time (network camera), or the position in the recording (extraction).
  double timestamp = 0.0;
};

// One named point of a recording.
struct CaptureMarker {
  std::string label;     // as given to addMarker
  double seconds = 0.0;  // after the recording's first frame; never negative
};

// Receives live frames on the source's thread; may be empty. The frame is
// valid only during the call; a receiver that keeps it copies it.
using FrameCallback = std::function<void(const BgraFrame&)>;

// A camera. An `error` argument may be null; when it is not and the
// operation fails, it receives the failure's message (replacing its
// content), and on success it is left as it was. No operation throws.
class ICaptureSource {
 public:
  ICaptureSource() = default;
  ICaptureSource(const ICaptureSource&) = delete;
  ICaptureSource& operator=(const ICaptureSource&) = delete;

  // Does what stop does, then releases every platform object and the
  // source's share of the Media Foundation start-up.
  virtual ~ICaptureSource() = default;

  // Opens the camera and starts the source's thread, which from then on
  // delivers frames to the frame callback. `deviceId` names a local camera
  // (empty: the first one listed); a network camera ignores it. Needs a
  // stopped source. False with a message when the camera cannot be opened;
  // the source then stays stopped.
  virtual bool start(const std::string& deviceId, std::string* error) = 0;

  // Ends the source's thread and waits for it, finalises a running
  // recording, restores locked camera controls and closes the recording
  // reader. Safe on a source that never started or is stopped; start may
  // follow. Never call it from within the frame callback.
  virtual void stop() = 0;

  // Replaces the frame callback under the source's lock, so that a frame
  // goes to either the old or the new one; an empty callback stops
  // delivery.
  virtual void setFrameCallback(FrameCallback callback) = 0;

  // Sets the exposure to `level` (0 to 1, clamped) of the camera's range in
  // manual mode, saving nothing. A network camera does nothing.
  virtual void setExposure(float level) = 0;

  // Switches automatic exposure, focus, gain and backlight compensation to
  // manual at their present values (with `exposure`: exposure to that level,
  // gain and backlight to their minimum), saving each prior value once for
  // stop to restore. Always true.
  virtual bool lockCameraControls(std::optional<float> exposure) = 0;

  // Begins recording into an H.264 file at `path` (the system passes ".mp4"
  // names), clearing the markers and the previous recording's time base.
  // The recording begins with the next frame the source's thread writes.
  // Called only while no recording runs. False with a message when the
  // recording cannot be started.
  virtual bool startRecording(const std::wstring& path, std::string* error) = 0;

  // Ends the recording and finalises the file. The file's path when a
  // recording was running, empty otherwise. The path stays known for
  // extractFrameAt until the next startRecording.
  virtual std::optional<std::wstring> stopRecording() = 0;

  // Waits until the current recording's first frame is in the file (true,
  // at once when it already is) or `timeoutSeconds` has passed (false).
  virtual bool waitForRecordingStart(double timeoutSeconds) = 0;

  // Appends a marker with `label`, stamped with the current position in
  // the recording.
  virtual void addMarker(const std::string& label) = 0;

  // Moves the markers out in the order they were added; the source's list
  // is left empty.
  virtual std::vector<CaptureMarker> takeMarkers() = 0;

  // Whether the source's stream ended by itself since the last start (a
  // network camera that closed the connection or fell silent): true with
  // the message in `*reason` (may be null). Sources whose thread cannot end
  // so report false.
  virtual bool streamEnded(std::string* /*reason*/) { return false; }

  // Reads from the finished recording the frame on screen at `seconds`
  // (recording time, the scale of a marker's seconds), scaled down so that
  // its longer side is at most `maxDimension` (no scaling below 1), into
  // `out`, whose timestamp becomes the frame's recording time. Fails with
  // kMsgNoRecording when no recording is known, else with the recording
  // reader's messages; `out` is then left as it was. Call it after
  // stopRecording and not at the same time as stop.
  virtual bool extractFrameAt(double seconds, int maxDimension, BgraFrame* out,
                              std::string* error) = 0;
};

// start on a source that was started and not stopped.
inline constexpr char kMsgSourceAlreadyStarted[] = "camera already started";

// extractFrameAt without a recording.
inline constexpr char kMsgNoRecording[] = "no recording";

}  // namespace nscwin

namespace nsc {

// Sample times are counted in 100-nanosecond units.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The rule behind every waitForRecordingStart: waits until `flag` (a
// source's first-frame-written flag) is set or `timeoutSeconds` has passed,
// checking every 5 ms. The deadline is the time-out in whole milliseconds,
// truncated (0.0009 s counts as 0), on a monotonic clock. True at once when
// the flag is already set; false once the deadline has passed. A negative or
// NaN time-out counts as 0; a huge one is capped.
bool waitForFirstFrame(const std::atomic<bool>& flag, double timeoutSeconds);

// Every source's takeMarkers: moves `*markers` out under `mutex`, leaving
// the list empty.
std::vector<nscwin::CaptureMarker> takeMarkersUnder(
    std::mutex& mutex, std::vector<nscwin::CaptureMarker>* markers);

// A marker's seconds in a local camera's recording: (last sample time - time
// base) / 10,000,000, with a time base of 0 while the recording has none
// (`haveTimeBase` false), and a negative result raised to 0. Times are in
// 100-ns units.
double localMarkerSeconds(std::int64_t lastSampleTime, bool haveTimeBase,
                          std::int64_t timeBase);

// A marker's seconds in a network camera's recording: (time of the last
// access unit - time base) / 10,000,000, a negative result raised to 0;
// 0 while the recording has no time base. Times are in 100-ns units.
double networkMarkerSeconds(std::int64_t lastFrameTime, bool haveTimeBase,
                            std::int64_t timeBase);

}  // namespace nsc

#endif  // NSC_CAPTURE_CAPTURE_SOURCE_H_
