// The live camera preview's logic: the hand-off of camera frames from the
// capture thread to the wizard thread (one frame slot, at most one
// notification pending, at most one posted per 60 ms), and where a frame is
// drawn in the preview control (letterboxed: the whole picture, its aspect
// kept, centred). The Direct2D presenter of the Win32 shell draws what this
// decides.
#ifndef NSC_WIZARD_PREVIEW_H_
#define NSC_WIZARD_PREVIEW_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "capture/capture_source.h"

namespace nsc::wizard {

// The least time between two frame notifications.
inline constexpr std::uint32_t kFramePostIntervalMs = 60;

// The preview's background: red, green and blue 0.05, opaque.
inline constexpr float kPreviewBackgroundLevel = 0.05f;

// The newest camera frame and the throttle of its notifications. The
// capture thread calls onCameraFrame, the wizard thread takeLatestFrame
// when it handles the notification; the frame is copied under the lock
// and nothing else is done while holding it.
struct FrameHandoff {
  // Capture thread: keeps a copy of `frame` (reusing the slot's storage)
  // and tells whether to post the frame notification now. `nowMs` is the
  // system's millisecond tick count, which wraps around after 2^32. No
  // post within 60 ms of the last time one was due, nor while one is still
  // pending; otherwise the pending mark is set and the caller posts. A post
  // that fails leaves the mark set.
  bool onCameraFrame(const nscwin::BgraFrame& frame, std::uint32_t nowMs);

  // Wizard thread, on the notification: clears the pending mark first (so
  // that a frame arriving during the copy posts again), then copies the
  // newest frame into `*out` (reusing its storage).
  void takeLatestFrame(nscwin::BgraFrame* out);

  std::mutex frameMutex;                  // guards latestFrame
  nscwin::BgraFrame latestFrame;          // newest camera frame
  std::atomic<bool> framePending{false};  // a notification waits
  // Tick of the last time a notification was due; capture thread only.
  std::uint32_t lastFramePostTick = 0;
};

// A camera that shows no picture for this long while the camera page
// shows counts as stopped: a camera streams many frames a second, and a
// network camera's own time-out for a silent stream is longer.
inline constexpr std::uint32_t kCameraSilenceMs = 3000;

// What the camera page knows of its camera (wizard thread): started by a
// setup or a camera restart, its pictures shown, found stopped by the
// camera page's periodic look, or not started by a failed restart. Start
// Scan restarts a camera that is down before it scans. Times are the
// system's millisecond tick count, which wraps around after 2^32.
class CameraWatch {
 public:
  // The camera runs from `nowMs`: silence counts from here.
  void started(std::uint32_t nowMs);
  // A restart failed: the camera does not run.
  void failedToStart() { down_ = true; }
  // A picture of the camera was shown at `nowMs`.
  void frameShown(std::uint32_t nowMs) { lastSignMs_ = nowMs; }
  // The camera page's look: true once, when the camera is first found
  // stopped, because its stream ended (`streamEnded`) or no picture came
  // for kCameraSilenceMs since its start or its last picture. A camera
  // that is down already, or was never started, is not found again.
  bool foundStopped(std::uint32_t nowMs, bool streamEnded);
  // Whether Start Scan must restart the camera first.
  bool down() const { return down_; }

 private:
  bool watching_ = false;
  bool down_ = false;
  std::uint32_t lastSignMs_ = 0;
};

// Whether `frame` can be drawn: at least 1 x 1 with rows of at least four
// bytes a pixel, and enough pixel bytes for every row its stride promises
// (the upload reads height rows `stride` apart). Anything else clears the
// preview instead.
bool framePresentable(const nscwin::BgraFrame& frame);

// Where a frame is drawn in a target of the given drawing size.
struct DrawRect {
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// The letterboxed rectangle of a frameWidth x frameHeight picture in a
// target of targetWidth x targetHeight: scaled by the smaller of the two
// side ratios and centred, with bars on two sides. False for a frame with
// no area; a target with no area gives a rectangle of no area.
bool letterboxRect(float targetWidth, float targetHeight,
                   std::int32_t frameWidth, std::int32_t frameHeight,
                   DrawRect* rect);

// The size a render target is made with for a window client area: each
// side at least 1 pixel.
struct PixelSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
PixelSize renderTargetSize(std::int32_t clientWidth, std::int32_t clientHeight);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_PREVIEW_H_
