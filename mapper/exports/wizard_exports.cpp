// The wizard exports: each builds the capture source for the chosen camera
// and hands it with copies of the caller's texts to a new wizard thread.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "capture/local_camera.h"
#include "capture/rtsp_capture.h"
#include "include/nodescout.h"
#include "wizard/wizard_thread.h"

namespace {

std::string textOf(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// No exception leaves an export: a wizard that cannot even be set up (no
// memory for the texts or the source) reports as one without a thread.
template <typename MakeSource>
void present(MakeSource makeSource, const char* cameraId, const char* debugDir,
             const char* host, const char* modelName,
             ScanResultCallback callback, void* userData) {
  try {
    std::unique_ptr<nscwin::ICaptureSource> capture = makeSource();
    nscwin::startWizardThread(std::move(capture), textOf(cameraId),
                              textOf(debugDir), textOf(host), textOf(modelName),
                              callback, userData);
    return;
  } catch (const std::exception&) {
  }
  if (callback != nullptr) callback(nullptr, userData);
}

}  // namespace

extern "C" {

NSC_EXPORT void nsc_present_scan_window_host(
    const char* cameraId, const char* debugDir, const char* host,
    const char* modelName, ScanResultCallback callback, void* userData) {
  present([] { return std::make_unique<nscwin::MFCapture>(); }, cameraId,
          debugDir, host, modelName, callback, userData);
}

NSC_EXPORT void nsc_present_scan_window(const char* cameraId,
                                        const char* debugDir,
                                        ScanResultCallback callback,
                                        void* userData) {
  nsc_present_scan_window_host(cameraId, debugDir, nullptr, nullptr, callback,
                               userData);
}

NSC_EXPORT void nsc_present_scan_window_rtsp_host(
    const char* url, const char* user, const char* password,
    const char* debugDir, const char* host, const char* modelName,
    ScanResultCallback callback, void* userData) {
  present(
      [&] {
        return std::make_unique<nscwin::RTSPCapture>(textOf(url), textOf(user),
                                                     textOf(password));
      },
      nullptr, debugDir, host, modelName, callback, userData);
}

NSC_EXPORT void nsc_present_scan_window_rtsp(const char* url, const char* user,
                                             const char* password,
                                             const char* debugDir,
                                             ScanResultCallback callback,
                                             void* userData) {
  nsc_present_scan_window_rtsp_host(url, user, password, debugDir, nullptr,
                                    nullptr, callback, userData);
}

}  // extern "C"
