// What the wizard window's two Windows files share: the window and its
// controls (scan_window_win.cpp) and the actions and workers behind its
// buttons (actions_win.cpp). Windows only; not part of the library's
// interface.
#ifndef NSC_WIZARD_SCAN_WINDOW_WIN_H_
#define NSC_WIZARD_SCAN_WINDOW_WIN_H_

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "wizard/pages.h"
#include "wizard/port_table.h"
#include "wizard/window_state.h"

namespace nscwin {

// The control's window handle (null when it could not be made).
inline HWND controlWindow(ScanWindowState* state,
                          nsc::wizard::WizardControl which) {
  return static_cast<HWND>(state->control(which));
}

// Texts between the controls (wide) and the session (UTF-8).
std::string windowTextUtf8(HWND window);
std::wstring windowTextWide(HWND window);
std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

// The status line, which grows to show `text` in full. `wholeLine`, when
// not empty, is a line of `text` (a path) that must not break: the status
// line, and the window with it, also grows wide enough to hold it.
void setStatus(ScanWindowState* state, const std::wstring& text,
               const std::wstring& wholeLine = {});
void setStatusUtf8(ScanWindowState* state, const std::string& text,
                   const std::string& wholeLine = {});

void showPage(ScanWindowState* state, nsc::wizard::WizardPage page);
// Lays the window out again at `dpi` (0: 96): a new font, every control
// and port row placed and sized for it, the window grown to hold them.
void applyDpi(ScanWindowState* state, unsigned dpi);
void buildPortTable(ScanWindowState* state);
void updateLedTotal(ScanWindowState* state);
// The port table's rows as typed.
std::vector<nsc::wizard::PortRowInput> portRowInputs(ScanWindowState* state);

// Actions (wizard thread).
void runCommand(ScanWindowState* state, nsc::wizard::WizardCommand command);
// Cancel or closing the window: finishes now, or when the running worker
// reports.
void requestClose(ScanWindowState* state);
// kMsgConnectDone, kMsgSetupDone or kMsgScanDone with its text.
void onWorkerResult(ScanWindowState* state, UINT message, bool ok,
                    const std::string& text);
// The wizard's end with `text`: the session shut down, the result
// reported, a failed restore of the controller shown, the window
// destroyed. Only the first call does anything.
void finishWizard(ScanWindowState* state, const std::string& text);

// The session's progress callback: posts kMsgProgress with a copy of
// `text` to `window` (any thread).
void postProgressToWindow(HWND window, const std::string& text);

// The main window's timer that looks for a worker result which could not
// be posted (worker_gate.h), and how often it looks while a worker runs.
inline constexpr UINT_PTR kParkedResultTimer = 1;
inline constexpr UINT kParkedResultCheckMs = 250;
// Applies a parked worker result, if there is one, as its message would
// have been (wizard thread).
void collectParkedResult(ScanWindowState* state);

// The main window's timer that looks at the camera while the camera page
// shows (a stream that ended, a camera silent for kCameraSilenceMs), and
// how often it looks.
inline constexpr UINT_PTR kCameraWatchTimer = 2;
inline constexpr UINT kCameraWatchCheckMs = 500;
// The look itself: a camera found stopped is said on the status line, and
// the next Start Scan restarts it (wizard thread).
void watchCamera(ScanWindowState* state);

// An exception that reached one of the wizard's window procedures. None
// may unwind through the system's window code, so the wizard ends instead
// (now, or when the running worker reports), the controller put back and
// the caller told once. A null state does nothing.
void endAfterException(ScanWindowState* state) noexcept;

// A window procedure's body run so that an exception it throws ends the
// wizard rather than leaving the procedure.
template <typename Handler>
LRESULT guardedMessage(ScanWindowState* state, Handler handler) noexcept {
  try {
    return handler();
  } catch (...) {
    endAfterException(state);
    return 0;
  }
}

}  // namespace nscwin

#endif  // NSC_WIZARD_SCAN_WINDOW_WIN_H_
