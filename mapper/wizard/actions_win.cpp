// The wizard's actions: what each button does, the workers that run the
// session's long steps, the save dialogs and the wizard's end.
//
// One worker at a time: a command that arrives while a worker's result is
// awaited is ignored (Connect and Continue are disabled meanwhile, and so
// are the review page's actions while the camera restarts), and Cancel or
// closing the window waits for that result and then ends the wizard
// without applying it. Workers report by posting and touch nothing after
// that but the shared gate; a result that cannot be posted waits in the
// gate, where the wizard thread collects it (on a timer while a worker
// runs, and before every command and close). No exception leaves a worker
// or a window procedure: a worker's becomes its failure, and one in the
// window ends the wizard as a close would.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <shobjidl.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "wizard/file_copy_win.h"
#include "wizard/pages.h"
#include "wizard/port_table.h"
#include "wizard/scan_window_win.h"
#include "wizard/shell_win.h"
#include "wizard/status_text.h"
#include "wizard/worker_gate.h"

namespace nscwin {
namespace wz = nsc::wizard;

namespace {

constexpr char kNoWorkerThread[] = "could not start a worker thread";
// A worker's step that threw: short texts, so that setting them needs no
// memory.
constexpr char kWorkerNoMemory[] = "out of memory";
constexpr char kWorkerFailed[] = "step failed";

// The review page's actions that would drive the session while the camera
// restarts.
constexpr wz::WizardControl kReviewActions[] = {
    wz::kCaptureAngleButton,
    wz::kDiscardRescanButton,
    wz::kAddToLayoutButton,
    wz::kSaveToFileButton,
    wz::kSaveScanDataButton,
    wz::kShow3dCheck,
    wz::kFovEdit,
};

void enable(ScanWindowState* state, wz::WizardControl which, bool on) {
  if (HWND control = controlWindow(state, which)) EnableWindow(control, on);
}

void setCheck(ScanWindowState* state, wz::WizardControl which, bool on) {
  if (HWND control = controlWindow(state, which)) {
    SendMessageW(control, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

bool isChecked(ScanWindowState* state, wz::WizardControl which) {
  HWND control = controlWindow(state, which);
  return control != nullptr &&
         SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void invalidateReview(ScanWindowState* state) {
  if (HWND review = controlWindow(state, wz::kReviewPreview)) {
    InvalidateRect(review, nullptr, TRUE);
  }
}

// Posts a worker's result with a heap copy of its text for the window to
// free. When there is no memory for the copy or the post is refused, the
// result waits in the gate instead, text and all, for the wizard thread's
// next look.
void deliverResult(HWND window, const ResultPost& post, wz::WorkerGate& gate,
                   UINT message, bool ok, std::string text) noexcept {
  std::string* copy = nullptr;
  try {
    copy = new std::string(text);
  } catch (const std::exception&) {
    copy = nullptr;
  }
  const WPARAM wparam = ok ? 1 : 0;
  const LPARAM lparam = reinterpret_cast<LPARAM>(copy);
  if (copy != nullptr &&
      (post ? post(window, message, wparam, lparam)
            : PostMessageW(window, message, wparam, lparam) != FALSE)) {
    return;
  }
  delete copy;
  gate.parkResult({message, ok, std::move(text)});
}

// Runs `work` (bool(std::string* text)) on a detached worker thread that
// reports its outcome as `message`. The gate must have let this worker
// start. A thread that cannot be started fails the action at once.
template <typename Work>
void startWorker(ScanWindowState* state, UINT message, Work work) {
  HWND main = controlWindow(state, wz::kMainWindow);
  std::shared_ptr<wz::WorkerGate> gate = state->workers;
  try {
    std::thread([main, post = state->options.postResult, gate, message,
                 work = std::move(work)]() mutable {
      std::string text;
      bool ok = false;
      try {
        ok = work(&text);
      } catch (const std::bad_alloc&) {
        ok = false;
        text = kWorkerNoMemory;
      } catch (...) {
        ok = false;
        text = kWorkerFailed;
      }
      deliverResult(main, post, *gate, message, ok, std::move(text));
      gate->workerEnded();
    }).detach();
  } catch (const std::exception&) {
    // The system refused the thread, or there was no memory for it.
    gate->workerEnded();
    onWorkerResult(state, message, false, kNoWorkerThread);
    return;
  }
  // Looks for a result that could not be posted until one arrives.
  SetTimer(main, kParkedResultTimer, kParkedResultCheckMs, nullptr);
}

void onConnect(ScanWindowState* state) {
  const std::string host = windowTextUtf8(controlWindow(state, wz::kHostEdit));
  if (host.empty()) {
    setStatusUtf8(state, wz::kStatusEnterHost);
    return;
  }
  const std::string user = windowTextUtf8(controlWindow(state, wz::kUserEdit));
  const std::string password =
      windowTextUtf8(controlWindow(state, wz::kPasswordEdit));
  setStatusUtf8(state, wz::kStatusConnecting);
  enable(state, wz::kConnectButton, false);
  if (!state->workers->tryStart()) return;
  nsc::ScanSession* session = state->session.get();
  startWorker(state, wz::kMsgConnectDone,
              [session, host, user, password](std::string* text) {
                return session->connect(host, user, password, text);
              });
}

void onContinue(ScanWindowState* state) {
  if (wz::applyPortRows(portRowInputs(state), &state->session->ports()) == 0) {
    setStatusUtf8(state, wz::kStatusNoPortSelected);
    return;
  }
  setStatusUtf8(state, wz::kStatusUpdatingController);
  enable(state, wz::kContinueButton, false);
  if (!state->workers->tryStart()) return;
  nsc::ScanSession* session = state->session.get();
  startWorker(state, wz::kMsgSetupDone,
              [session](std::string* text) { return session->prepare(text); });
}

void onStartScan(ScanWindowState* state) {
  setStatusUtf8(state, wz::kStatusScanning);
  showPage(state, wz::kPageScanning);
  if (!state->workers->tryStart()) return;
  nsc::ScanSession* session = state->session.get();
  const std::string name = wz::scanModelName(state->modelName);
  const bool restartFirst = state->camera.down();
  auto cameraFailed = std::make_shared<std::atomic<bool>>(false);
  state->scanCameraFailed = cameraFailed;
  startWorker(state, wz::kMsgScanDone,
              [session, name, restartFirst, cameraFailed](std::string* text) {
                // A camera that stopped starts again first; one that will not
                // fails the scan with its own text, before any pattern is shown
                // to it.
                if (restartFirst && !session->restartCamera(text)) {
                  cameraFailed->store(true);
                  return false;
                }
                std::string error;
                std::string path = session->runScan(name, &error);
                const bool ok = !path.empty();
                *text = ok ? std::move(path) : std::move(error);
                return ok;
              });
}

void onRestartCamera(ScanWindowState* state) {
  state->review.show3d = false;
  setCheck(state, wz::kShow3dCheck, false);
  setStatusUtf8(state, wz::kStatusRestartingCamera);
  for (wz::WizardControl action : kReviewActions) enable(state, action, false);
  if (!state->workers->tryStart()) return;
  nsc::ScanSession* session = state->session.get();
  startWorker(state, wz::kMsgSetupDone, [session](std::string* text) {
    return session->restartCamera(text);
  });
}

nsc::ModelKind chosenModelKind(ScanWindowState* state) {
  HWND combo = controlWindow(state, wz::kModelKindCombo);
  const int selection =
      combo != nullptr
          ? static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0))
          : 0;
  return wz::modelKindFor(state->review.show3d, selection);
}

void onAddToLayout(ScanWindowState* state) {
  // The export's error is not shown: the scan's own file is handed back.
  std::string ignored;
  const std::string path =
      state->session->exportModel(chosenModelKind(state), &ignored);
  finishWizard(state, wz::layoutResultPath(path, state->modelPath));
}

void solveAndShow3d(ScanWindowState* state) {
  const double fov = static_cast<double>(
      wz::fieldInteger(windowTextWide(controlWindow(state, wz::kFovEdit))));
  std::string error;
  if (state->session->solve3d(fov, &error)) {
    state->review.show3d = true;
    setStatusUtf8(state, wz::solved3dStatus(state->session->statusText()));
  } else {
    setStatusUtf8(state, wz::solveFailedStatus(error));
    state->review.show3d = false;
    setCheck(state, wz::kShow3dCheck, false);
  }
  invalidateReview(state);
}

void onShow3d(ScanWindowState* state) {
  switch (wz::show3dStepFor(isChecked(state, wz::kShow3dCheck),
                            state->session->viewCount())) {
    case wz::Show3dStep::kShow2d:
      state->review.show3d = false;
      setStatusUtf8(state, wz::kStatusShowing2d);
      invalidateReview(state);
      break;
    case wz::Show3dStep::kNeedMoreViews:
      setStatusUtf8(state, wz::kStatusNeedTwoAngles);
      setCheck(state, wz::kShow3dCheck, false);
      break;
    case wz::Show3dStep::kSolve:
      solveAndShow3d(state);
      break;
  }
}

// Shows `dialog` owned by `owner`; the chosen item's file-system path, or
// empty when cancelled or failed.
std::wstring chosenPath(IFileDialog* dialog, HWND owner) {
  std::wstring path;
  if (FAILED(dialog->Show(owner))) return path;
  IShellItem* item = nullptr;
  if (FAILED(dialog->GetResult(&item)) || item == nullptr) return path;
  wchar_t* name = nullptr;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) &&
      name != nullptr) {
    path = name;
    CoTaskMemFree(name);
  }
  item->Release();
  return path;
}

void saveModelToFile(ScanWindowState* state) {
  std::string error;
  const std::string exported =
      state->session->exportModel(chosenModelKind(state), &error);
  if (exported.empty()) {
    setStatusUtf8(state, wz::modelNotProducedStatus(error));
    return;
  }
  IFileSaveDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr,
                              CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              reinterpret_cast<void**>(&dialog))) ||
      dialog == nullptr) {
    return;
  }
  const COMDLG_FILTERSPEC type = {L"Glowbench Model", L"*.gbmodel"};
  dialog->SetFileTypes(1, &type);
  dialog->SetDefaultExtension(L"gbmodel");
  dialog->SetTitle(L"Save mapped model");
  dialog->SetFileName(utf8ToWide(wz::fileNamePart(exported)).c_str());
  const std::wstring chosen =
      chosenPath(dialog, controlWindow(state, wz::kMainWindow));
  dialog->Release();
  // Cancelled: the exported file stays where the export wrote it.
  if (chosen.empty()) return;

  const std::wstring source = utf8ToWide(exported);
  std::string failure;
  const bool copied = copyFileReplacing(source, chosen, &failure);
  DeleteFileW(source.c_str());
  setStatusUtf8(state, copied ? wz::modelSavedStatus(wideToUtf8(chosen))
                              : wz::modelNotSavedStatus(failure));
}

void saveScanData(ScanWindowState* state) {
  const std::string folder = state->session->lastScanDir();
  if (folder.empty()) {
    setStatusUtf8(state, wz::kStatusNoScanData);
    return;
  }
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr,
                              CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog))) ||
      dialog == nullptr) {
    return;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(L"Choose a folder for the raw scan data");
  const std::wstring chosen =
      chosenPath(dialog, controlWindow(state, wz::kMainWindow));
  dialog->Release();
  if (chosen.empty()) return;

  std::wstring destination = chosen;
  if (!destination.empty() && destination.back() != L'\\' &&
      destination.back() != L'/') {
    destination += L'\\';
  }
  destination += utf8ToWide(wz::scanFolderName(folder));
  std::string failure;
  if (!copyFolderReplacing(utf8ToWide(folder), destination, &failure)) {
    setStatusUtf8(state, wz::scanDataNotSavedStatus(failure));
  } else {
    setStatusUtf8(state, wz::scanDataSavedStatus(wideToUtf8(destination)));
  }
}

void onConnectDone(ScanWindowState* state, bool ok, const std::string& error) {
  enable(state, wz::kConnectButton, true);
  if (!ok) {
    setStatusUtf8(state, wz::connectFailedStatus(error));
    return;
  }
  buildPortTable(state);
  std::string wholeLine;
  const std::string status =
      wz::connectedStatus(state->session->connectNotice(), &wholeLine);
  setStatusUtf8(state, status, wholeLine);
  showPage(state, wz::kPagePorts);
}

void onSetupDone(ScanWindowState* state, bool ok, const std::string& error) {
  enable(state, wz::kContinueButton, true);
  // After a camera restart: the review page's actions again, Show 3D only
  // with the views it needs.
  for (wz::WizardControl action : kReviewActions) enable(state, action, true);
  enable(state, wz::kShow3dCheck,
         wz::show3dAvailable(state->session->viewCount()));
  // The restart after a failed scan: back to the camera page either way,
  // where Start Scan tries again, with the scan's failure still shown.
  const std::optional<std::string> scanFailure =
      std::exchange(state->scanFailure, std::nullopt);
  if (!ok) {
    state->camera.failedToStart();
    if (scanFailure) {
      setStatusUtf8(state, wz::scanAndRestartFailedStatus(*scanFailure, error));
      showPage(state, wz::kPageCamera);
    } else {
      setStatusUtf8(state, wz::setupFailedStatus(error));
    }
    return;
  }
  state->camera.started(static_cast<std::uint32_t>(GetTickCount()));
  state->session->setFrameCallback(
      [state](const BgraFrame& frame) { onCameraFrame(state, frame); });
  HWND slider = controlWindow(state, wz::kBrightnessSlider);
  state->session->setBrightness(
      slider != nullptr
          ? static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0))
          : wz::kBrightnessStart);
  setStatusUtf8(state, scanFailure ? wz::scanFailedStatus(*scanFailure)
                                   : std::string(wz::kStatusAimCamera));
  showPage(state, wz::kPageCamera);
}

void onScanDone(ScanWindowState* state, bool ok, const std::string& text) {
  const bool cameraFailed =
      state->scanCameraFailed != nullptr && state->scanCameraFailed->load();
  state->scanCameraFailed.reset();
  if (!ok) {
    setStatusUtf8(state, wz::scanFailedStatus(text));
    if (cameraFailed) {
      // The camera would not start: the scan never ran, and the next Start
      // Scan tries the camera again.
      state->camera.failedToStart();
      showPage(state, wz::kPageCamera);
      return;
    }
    // The scan may have stopped the camera, or left it running with its
    // controls locked: it is restarted before the camera page comes back,
    // so that the preview is live and Start Scan can map again.
    state->scanFailure = text;
    if (!state->workers->tryStart()) {
      state->scanFailure.reset();
      showPage(state, wz::kPageCamera);
      return;
    }
    nsc::ScanSession* session = state->session.get();
    startWorker(state, wz::kMsgSetupDone, [session](std::string* error) {
      return session->restartCamera(error);
    });
    return;
  }
  state->modelPath = text;
  const std::size_t views = state->session->viewCount();
  // A scan folder that could not be written does not fail the scan, but
  // the user must know that its data is missing.
  setStatusUtf8(state, wz::joinedLines(wz::scanCompleteStatus(
                                           state->session->summary(), views),
                                       state->session->scanDataWarning()));
  state->review.show3d = false;
  setCheck(state, wz::kShow3dCheck, false);
  enable(state, wz::kShow3dCheck, wz::show3dAvailable(views));
  if (HWND label = controlWindow(state, wz::kViewsLabel)) {
    SetWindowTextW(label, utf8ToWide(wz::viewsLabelText(views)).c_str());
  }
  showPage(state, wz::kPageReview);
  invalidateReview(state);
  state->session->startPlayback();
}

}  // namespace

void runCommand(ScanWindowState* state, wz::WizardCommand command) {
  using C = wz::WizardCommand;
  if (command == C::kCancel) {
    requestClose(state);
    return;
  }
  collectParkedResult(state);
  // Never a second worker on the session, nor an action beside one.
  if (state->workers->busy() || state->finished.load()) return;
  if (!state->shows(wz::controlOf(command))) return;
  switch (command) {
    case C::kConnect:
      onConnect(state);
      break;
    case C::kContinue:
      onContinue(state);
      break;
    case C::kStartScan:
      onStartScan(state);
      break;
    case C::kAddToLayout:
      onAddToLayout(state);
      break;
    case C::kSaveScanData:
      saveScanData(state);
      break;
    case C::kCaptureAngle:
      state->session->stopPlayback();
      onRestartCamera(state);
      break;
    case C::kShow3d:
      onShow3d(state);
      break;
    case C::kFovChanged:
      if (state->review.show3d) solveAndShow3d(state);
      break;
    case C::kDiscardRescan:
      state->session->discardResults();
      enable(state, wz::kShow3dCheck, false);
      onRestartCamera(state);
      break;
    case C::kSaveToFile:
      saveModelToFile(state);
      break;
    case C::kNone:
    case C::kCancel:
      break;
  }
}

void requestClose(ScanWindowState* state) {
  collectParkedResult(state);
  if (state->workers->closeNowOrDefer()) finishWizard(state, "");
}

void collectParkedResult(ScanWindowState* state) {
  wz::WorkerResult result;
  if (!state->workers->takeParkedResult(&result)) return;
  onWorkerResult(state, result.message, result.ok, result.text);
}

void endAfterException(ScanWindowState* state) noexcept {
  if (state == nullptr) return;
  try {
    requestClose(state);
  } catch (...) {
    // Short of memory even for the end: the session's teardown has run
    // as far as it could, and the caller has heard (finish reports before
    // anything that can fail).
  }
  HWND main = controlWindow(state, wz::kMainWindow);
  if (state->finished.load() && main != nullptr && IsWindow(main)) {
    DestroyWindow(main);
  }
}

void watchCamera(ScanWindowState* state) {
  if (state->page != wz::kPageCamera || state->workers->busy() ||
      state->finished.load()) {
    return;
  }
  std::string why;
  const bool ended = state->session->cameraStopped(&why);
  if (!state->camera.foundStopped(static_cast<std::uint32_t>(GetTickCount()),
                                  ended)) {
    return;
  }
  setStatusUtf8(state, wz::cameraStoppedStatus(ended ? why : ""));
}

void onWorkerResult(ScanWindowState* state, UINT message, bool ok,
                    const std::string& text) {
  if (state->finished.load()) return;
  if (HWND main = controlWindow(state, wz::kMainWindow)) {
    KillTimer(main, kParkedResultTimer);
  }
  if (state->workers->resultArrived() == wz::ResultStep::kFinishDeferred) {
    finishWizard(state, "");
    return;
  }
  switch (message) {
    case wz::kMsgConnectDone:
      onConnectDone(state, ok, text);
      break;
    case wz::kMsgSetupDone:
      onSetupDone(state, ok, text);
      break;
    case wz::kMsgScanDone:
      onScanDone(state, ok, text);
      break;
    default:
      break;
  }
}

void finishWizard(ScanWindowState* state, const std::string& text) {
  std::string restoreError;
  if (!state->finish(text, &restoreError)) return;
  HWND main = controlWindow(state, wz::kMainWindow);
  if (!restoreError.empty()) {
    // The controller keeps the scan's settings: the user must know, and
    // where the saved configuration is.
    try {
      MessageBoxW(main, utf8ToWide(restoreError).c_str(),
                  utf8ToWide(wz::kScanWindowTitle).c_str(),
                  MB_OK | MB_ICONWARNING);
    } catch (const std::exception&) {
      // No memory for the texts: the file named in them stays all the
      // same, and the window still goes.
    }
  }
  if (main != nullptr && IsWindow(main)) DestroyWindow(main);
}

}  // namespace nscwin
