// The wizard's actions: what each button does, the workers that run the
// session's long steps, the save dialogs and the wizard's end.
//
// One worker at a time: a command that arrives while a worker's result is
// awaited is ignored (Connect and Continue are disabled meanwhile, and so
// are the review page's actions while the camera restarts), and Cancel or
// closing the window waits for that result and then ends the wizard
// without applying it. Workers report by posting and touch nothing after
// that but the shared gate.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <shobjidl.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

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

void postResult(HWND window, UINT message, bool ok, const std::string& text) {
  std::string* copy = nullptr;
  try {
    copy = new std::string(text);
  } catch (const std::exception&) {
    // Without its text the result still arrives: the window takes a
    // missing text as the empty one.
  }
  if (!PostMessageW(window, message, ok ? 1 : 0,
                    reinterpret_cast<LPARAM>(copy))) {
    delete copy;  // the window is gone
  }
}

// Runs `work` (bool(std::string* text)) on a detached worker thread that
// posts its outcome as `message`. The gate must have let this worker
// start. A thread that cannot be started fails the action at once.
template <typename Work>
void startWorker(ScanWindowState* state, UINT message, Work work) {
  HWND main = controlWindow(state, wz::kMainWindow);
  std::shared_ptr<wz::WorkerGate> gate = state->workers;
  try {
    std::thread([main, gate, message, work = std::move(work)]() mutable {
      std::string text;
      bool ok = false;
      try {
        ok = work(&text);
      } catch (const std::exception& e) {
        ok = false;
        text = e.what();
      }
      postResult(main, message, ok, text);
      gate->workerEnded();
    }).detach();
  } catch (const std::system_error&) {
    gate->workerEnded();
    onWorkerResult(state, message, false, kNoWorkerThread);
  }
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
  startWorker(state, wz::kMsgScanDone, [session, name](std::string* text) {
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

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return wideToUtf8(text);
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
  const bool copied = CopyFileW(source.c_str(), chosen.c_str(), FALSE) != 0;
  const DWORD code = copied ? 0 : GetLastError();
  DeleteFileW(source.c_str());
  setStatusUtf8(state, copied ? wz::modelSavedStatus(wideToUtf8(chosen))
                              : wz::modelNotSavedStatus(systemMessage(code)));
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

  const std::filesystem::path destination =
      std::filesystem::path(chosen) /
      std::filesystem::path(utf8ToWide(wz::scanFolderName(folder)));
  std::error_code ec;
  std::filesystem::copy(std::filesystem::path(utf8ToWide(folder)), destination,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing,
                        ec);
  if (ec) {
    setStatusUtf8(state, wz::scanDataNotSavedStatus(ec.message()));
  } else {
    setStatusUtf8(state,
                  wz::scanDataSavedStatus(wideToUtf8(destination.wstring())));
  }
}

void onConnectDone(ScanWindowState* state, bool ok, const std::string& error) {
  enable(state, wz::kConnectButton, true);
  if (!ok) {
    setStatusUtf8(state, wz::connectFailedStatus(error));
    return;
  }
  buildPortTable(state);
  setStatusUtf8(state, wz::kStatusSelectPorts);
  showPage(state, wz::kPagePorts);
}

void onSetupDone(ScanWindowState* state, bool ok, const std::string& error) {
  enable(state, wz::kContinueButton, true);
  // After a camera restart: the review page's actions again, Show 3D only
  // with the views it needs.
  for (wz::WizardControl action : kReviewActions) enable(state, action, true);
  enable(state, wz::kShow3dCheck,
         wz::show3dAvailable(state->session->viewCount()));
  if (!ok) {
    setStatusUtf8(state, wz::setupFailedStatus(error));
    return;
  }
  state->session->setFrameCallback(
      [state](const BgraFrame& frame) { onCameraFrame(state, frame); });
  HWND slider = controlWindow(state, wz::kBrightnessSlider);
  state->session->setBrightness(
      slider != nullptr
          ? static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0))
          : wz::kBrightnessStart);
  setStatusUtf8(state, wz::kStatusAimCamera);
  showPage(state, wz::kPageCamera);
}

void onScanDone(ScanWindowState* state, bool ok, const std::string& text) {
  if (!ok) {
    setStatusUtf8(state, wz::scanFailedStatus(text));
    showPage(state, wz::kPageCamera);
    return;
  }
  state->modelPath = text;
  const std::size_t views = state->session->viewCount();
  setStatusUtf8(state,
                wz::scanCompleteStatus(state->session->summary(), views));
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
  // Never a second worker on the session, nor an action beside one.
  if (state->workers->busy() || state->finished.load()) return;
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
  if (state->workers->closeNowOrDefer()) finishWizard(state, "");
}

void onWorkerResult(ScanWindowState* state, UINT message, bool ok,
                    const std::string& text) {
  if (state->finished.load()) return;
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
    MessageBoxW(main, utf8ToWide(restoreError).c_str(),
                utf8ToWide(wz::kScanWindowTitle).c_str(),
                MB_OK | MB_ICONWARNING);
  }
  if (main != nullptr && IsWindow(main)) DestroyWindow(main);
}

}  // namespace nscwin
