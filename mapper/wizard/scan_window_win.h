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

// The status line.
void setStatus(ScanWindowState* state, const std::wstring& text);
void setStatusUtf8(ScanWindowState* state, const std::string& text);

void showPage(ScanWindowState* state, nsc::wizard::WizardPage page);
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

}  // namespace nscwin

#endif  // NSC_WIZARD_SCAN_WINDOW_WIN_H_
