// The state of one wizard window: the scan session it owns, the result
// function, the handles of its windows, the review view's state, the port
// table's row controls, the camera frame hand-off, the page shown and the
// texts of the scan. The Win32 shell keeps window handles here as opaque
// pointers and walks the tables of pages.h to create, show and dispatch;
// the decisions (which controls a page shows, the model kind to export,
// the wizard's one end) are made here and need no window.
//
// Threads: everything belongs to the wizard thread except `frames`, which
// the capture thread shares (see FrameHandoff).
#ifndef NSC_WIZARD_WINDOW_STATE_H_
#define NSC_WIZARD_WINDOW_STATE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reconstruct/model_file.h"
#include "session/session.h"
#include "wizard/layout.h"
#include "wizard/pages.h"
#include "wizard/preview.h"
#include "wizard/review_view.h"
#include "wizard/worker_gate.h"

namespace nsc::wizard {

// The model kind that Add to Layout and Save to File… export: the 3D point
// model while the 3D view is shown, else the 2D point model when the
// combo box selects its second item, else the grid model.
ModelKind modelKindFor(bool show3d, int comboSelection);

// What a click on Show 3D leads to.
enum class Show3dStep {
  kShow2d,         // unchecked: back to the 2D view ("Showing 2D preview.")
  kNeedMoreViews,  // checked with fewer than 2 views: uncheck it again
                   // ("Capture at least 2 angles before enabling 3D.")
  kSolve,          // checked with 2 views or more: solve and show the cloud
};
Show3dStep show3dStepFor(bool checked, std::size_t viewCount);

// Whether Show 3D is enabled after a scan: from the second view on.
bool show3dAvailable(std::size_t viewCount);

// The path Add to Layout hands back: the file just exported, or when that
// export failed the one the scan reported.
std::string layoutResultPath(const std::string& exported,
                             const std::string& scanModelPath);

}  // namespace nsc::wizard

namespace nscwin {

// The live preview's Direct2D presenter, made by the Win32 shell.
class PreviewPresenter;

// A window, font or other handle of the system, kept opaque.
using WindowHandle = void*;

// Receives the wizard's outcome once: the accepted model file's path
// (UTF-8), or the empty text when none was accepted.
using ResultFunction = std::function<void(const std::string& text)>;

// Posts a worker's result message to the wizard's window (window, message,
// wParam, lParam, as PostMessageW takes them); false when the queue refused
// it.
using ResultPost =
    std::function<bool(WindowHandle window, unsigned message,
                       std::uintptr_t wparam, std::intptr_t lparam)>;

// How the window is made beyond its session and texts; the defaults are
// the wizard's own.
struct WindowOptions {
  // The DPI the wizard's font and layout are made for; 0 follows the
  // window's.
  unsigned fontDpi = 0;
  // Posts the workers' results; empty: PostMessageW.
  ResultPost postResult;
};

struct ScanWindowState {
  // Takes the session (ownership) and the result function; copies the two
  // texts. Every other field starts at its default.
  ScanWindowState(std::unique_ptr<nsc::ScanSession> session,
                  ResultFunction onResult, std::string initialHost,
                  std::string modelName);
  // Destroys the fields in the reverse of their order here: the texts, the
  // latest frame, the presenter, the row controls' handles, the result
  // function and last the session (whose destructor tears the scan down).
  ~ScanWindowState();
  ScanWindowState(const ScanWindowState&) = delete;
  ScanWindowState& operator=(const ScanWindowState&) = delete;

  WindowHandle& control(nsc::wizard::WizardControl which) {
    return controls[which];
  }

  // Whether the session has a last scan folder (Save Scan Data… is shown
  // only then).
  bool hasScanData() const;

  // Whether `which` is shown on the current page.
  bool shows(nsc::wizard::WizardControl which) const;

  // The wizard's one end. The first call marks the wizard finished, tears
  // the session down (lights dark, controller configuration restored,
  // camera stopped) and then calls onResult with `text`; it returns true,
  // and the caller destroys the main window. When the controller could
  // not be put back, `restoreError` receives the session's text, which
  // names the file that keeps the configuration, for the caller to show;
  // otherwise it is left as it was. Every later call does nothing and
  // returns false.
  bool finish(const std::string& text, std::string* restoreError);

  std::unique_ptr<nsc::ScanSession> session;
  ResultFunction onResult;
  std::atomic<bool> finished{false};
  // One worker at a time; shared with the worker threads (worker_gate.h).
  std::shared_ptr<nsc::wizard::WorkerGate> workers =
      std::make_shared<nsc::wizard::WorkerGate>();
  // Indexed by WizardControl.
  std::array<WindowHandle, nsc::wizard::kWizardControlCount> controls{};
  WindowHandle font = nullptr;
  nsc::wizard::ReviewViewState review;
  // One entry per row of the port table, in port order.
  std::vector<WindowHandle> portCheckboxes;
  std::vector<WindowHandle> portPixelEdits;
  std::vector<WindowHandle> portNullEdits;
  std::vector<WindowHandle> portOrderCombos;
  // The rows' other controls, which are laid out with them.
  std::vector<WindowHandle> portPixelLabels;
  std::vector<WindowHandle> portNullLabels;
  std::vector<WindowHandle> portInfoLabels;
  // Null until the shell attaches one, with the function that frees it.
  std::unique_ptr<PreviewPresenter, void (*)(PreviewPresenter*)> preview{
      nullptr, nullptr};
  nsc::wizard::WizardPage page = nsc::wizard::kPageConnect;
  // The DPI the window is laid out at, and its port rows as laid out.
  unsigned dpi = nsc::wizard::kLayoutDpi;
  nsc::wizard::PortRowLayout portRows;
  // The status text's line that must not break (a path), kept for laying
  // the status line out again at another DPI; empty for none.
  std::wstring statusWholeLine;
  nsc::wizard::FrameHandoff frames;
  nsc::wizard::CameraWatch camera;
  // The running scan worker's note that the camera it had to start first
  // would not start (then the scan never ran); shared with that worker.
  std::shared_ptr<std::atomic<bool>> scanCameraFailed;
  std::string modelPath;  // the model file the last successful scan reported
  // A failed scan's error while the camera restart after it runs: shown
  // again, with the restart's outcome, when the restart reports.
  std::optional<std::string> scanFailure;
  std::string initialHost;
  std::string modelName;
  WindowOptions options;
};

}  // namespace nscwin

#endif  // NSC_WIZARD_WINDOW_STATE_H_
