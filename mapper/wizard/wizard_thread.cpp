#include "wizard/wizard_thread.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/media.h"
#include "session/session.h"
#include "wizard/scan_window.h"

namespace nscwin {

void forwardResultToHost(WizardResultCallback callback, void* userData,
                         const std::string& text) {
  if (callback == nullptr) return;
  callback(text.empty() ? nullptr : text.c_str(), userData);
}

int wizardThreadMain(WizardLaunchArgs* args) {
  std::unique_ptr<WizardLaunchArgs> record(args);
  const WizardResultCallback callback = record->callback;
  void* const userData = record->userData;
  // Set by the window's one end; read after the window is gone.
  bool reported = false;
  try {
    // Declared first, so that COM is uninitialised after the window and
    // the session are gone.
    nsc::platform::ComInitGuard com(
        nsc::platform::ComApartment::kApartmentThreaded);
    auto session = std::make_unique<nsc::ScanSession>(
        std::move(record->capture), std::move(record->cameraId),
        std::move(record->debugDir));
    ScanWindow window(
        std::move(session),
        [callback, userData, &reported](const std::string& text) {
          reported = true;
          forwardResultToHost(callback, userData, text);
        },
        std::move(record->initialHost), std::move(record->modelName),
        std::move(record->window));
    window.run();
  } catch (...) {
    // Out of memory while the session or the window was being made: the
    // parts made so far are gone again (the session's destructor puts
    // back whatever it changed), and the wizard ends like one whose window
    // could not be made. The thread itself ends normally.
  }
  if (!reported) forwardResultToHost(callback, userData, "");
  return 0;
}

void startWizardThread(std::unique_ptr<ICaptureSource> capture,
                       std::string cameraId, std::string debugDir,
                       std::string initialHost, std::string modelName,
                       WizardResultCallback callback, void* userData,
                       WindowOptions window) {
  WizardLaunchArgs* args = nullptr;
  try {
    args = new WizardLaunchArgs{std::move(capture),
                                std::move(cameraId),
                                std::move(debugDir),
                                std::move(initialHost),
                                std::move(modelName),
                                callback,
                                userData,
                                std::move(window)};
    std::thread thread(wizardThreadMain, args);
    args = nullptr;  // the thread owns it now
    thread.detach();
    return;
  } catch (const std::exception&) {
    // No thread (or no memory for the record): nothing owns the record but
    // this call, and no wizard will report.
  }
  delete args;
  forwardResultToHost(callback, userData, "");
}

}  // namespace nscwin
