// The Win32 shell of the wizard's two drawn views: the live camera preview,
// drawn with Direct2D, and the review view, drawn with GDI. The wizard's
// main window (scan_window_win.cpp) attaches the presenter to the camera
// preview control, hands camera frames to it through onCameraFrame and
// presentLatestFrame, and registers reviewPreviewProc for the review view's
// window class. Windows only.
#ifndef NSC_WIZARD_SHELL_WIN_H_
#define NSC_WIZARD_SHELL_WIN_H_

#include <d2d1.h>
#include <windows.h>

#include <cstdint>

#include "capture/capture_source.h"
#include "wizard/window_state.h"

namespace nscwin {

// Draws camera frames into one window, letterboxed on a dark grey
// background. All of it belongs to the wizard thread.
class PreviewPresenter {
 public:
  PreviewPresenter() = default;
  ~PreviewPresenter();
  PreviewPresenter(const PreviewPresenter&) = delete;
  PreviewPresenter& operator=(const PreviewPresenter&) = delete;

  // Draws into `window` from now on; makes the factory the first time and
  // the render target. False when either cannot be made.
  bool attach(HWND window);
  // Makes the render target when there is none. False without one.
  bool ensureTarget();
  // Draws `frame`, or clears the window when the frame is empty.
  void present(const BgraFrame& frame);
  // Follows a change of the window's client size.
  void resize();

 private:
  void releaseTarget();

  HWND target_ = nullptr;
  ID2D1Factory* factory_ = nullptr;
  ID2D1HwndRenderTarget* renderTarget_ = nullptr;
  ID2D1Bitmap* bitmap_ = nullptr;
  std::uint32_t bitmapWidth_ = 0;
  std::uint32_t bitmapHeight_ = 0;
};

// The deleter ScanWindowState::preview is made with.
void destroyPreviewPresenter(PreviewPresenter* presenter);

// The session's frame callback while the camera runs (capture thread):
// keeps the frame and posts kMsgFrameReady to the main window when one is
// due.
void onCameraFrame(ScanWindowState* state, const BgraFrame& frame);

// kMsgFrameReady (wizard thread): draws the newest frame.
void presentLatestFrame(ScanWindowState* state);

// The window procedure of the review view's class; the state pointer is
// in the window's GWLP_USERDATA.
LRESULT CALLBACK reviewPreviewProc(HWND window, UINT message, WPARAM wParam,
                                   LPARAM lParam);

}  // namespace nscwin

#endif  // NSC_WIZARD_SHELL_WIN_H_
