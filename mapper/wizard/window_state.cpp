/*
 * Holds the wizard's window-free decisions and the teardown of its state. Three free functions map
 * view and combo-box inputs to the model kind, the Show 3D outcome and the layout path.
 * ScanWindowState answers which controls the current page shows. finish() ends the wizard exactly
 * once: it shuts the session down, then calls the result function.
 */
#include "wizard/window_state.h"

#include <utility>

#include "base/text.h"

namespace nsc::wizard {

ModelKind modelKindFor(bool show3d, int comboSelection) {
  if (show3d) return kModelMultiPoint3D;
  // Only selection 1 picks the 2D model; -1 (nothing selected), 0 or 2 all give kModelCustom.
  return comboSelection == 1 ? kModelMultiPoint2D : kModelCustom;
}

Show3dStep show3dStepFor(bool checked, std::size_t viewCount) {
  if (!checked) return Show3dStep::kShow2d;
  // A checked box with one view gives kNeedMoreViews; with two it gives kSolve.
  return show3dAvailable(viewCount) ? Show3dStep::kSolve
                                    : Show3dStep::kNeedMoreViews;
}

bool show3dAvailable(std::size_t viewCount) { return viewCount >= 2; }

std::string layoutResultPath(const std::string& exported,
                             const std::string& scanModelPath) {
  // An empty export path means the export failed, so the scan's own path is used.
  return exported.empty() ? scanModelPath : exported;
}

}  // namespace nsc::wizard

namespace nscwin {
namespace {

constexpr char kMsgTeardownNoMemory[] =
    "could not restore controller configuration (out of memory)";

}  // namespace

ScanWindowState::ScanWindowState(std::unique_ptr<nsc::ScanSession> session,
                                 ResultFunction onResult,
                                 std::string initialHost, std::string modelName)
    : session(std::move(session)),
      onResult(std::move(onResult)),
      initialHost(std::move(initialHost)),
      modelName(std::move(modelName)) {}

ScanWindowState::~ScanWindowState() = default;

bool ScanWindowState::hasScanData() const {
  // A null session, such as one already reset, counts as having no scan data.
  return session != nullptr && !session->lastScanDir().empty();
}

bool ScanWindowState::shows(nsc::wizard::WizardControl which) const {
  // The main window is shown on every page, so it needs no control spec.
  if (which == nsc::wizard::kMainWindow) return true;
  const nsc::wizard::ControlSpec* spec = nsc::wizard::controlSpec(which);
  return spec != nullptr &&
         nsc::wizard::controlShownOn(*spec, page, hasScanData());
}

bool ScanWindowState::finish(const std::string& text,
                             std::string* restoreError) {
  // With several threads racing, exchange lets only the first caller through.
  if (finished.exchange(true)) return false;
  if (session != nullptr) {
    try {
      std::string error;
      if (!session->shutdown(&error)) nsc::setError(restoreError, error);
    } catch (const std::exception&) {
      // Out of memory in the middle of the teardown: the session keeps
      // what it has not put back, and its destructor tries again. The
      // caller still hears the end, once.
      try {
        nsc::setError(restoreError, kMsgTeardownNoMemory);
      } catch (const std::exception&) {
        // No text either; the end is still reported.
      }
    }
  }
  // This runs after shutdown, so the callback sees the controller already restored.
  if (onResult) onResult(text);
  return true;
}

}  // namespace nscwin
