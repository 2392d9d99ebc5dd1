// The wizard's own thread: one per opened wizard, detached, owning the
// session and the window from start to teardown, and reporting the outcome
// once through the caller's callback.
#ifndef NSC_WIZARD_WIZARD_THREAD_H_
#define NSC_WIZARD_WIZARD_THREAD_H_

#include <memory>
#include <string>

#include "capture/capture_source.h"
#include "wizard/window_state.h"

namespace nscwin {

// The caller's result callback: the accepted model file's UTF-8 path, or
// null when none was accepted; then the caller's context pointer.
using WizardResultCallback = void (*)(const char* text, void* userData);

// One export's arguments on their way to the wizard thread, which owns the
// record from the moment it starts.
struct WizardLaunchArgs {
  std::unique_ptr<ICaptureSource> capture;
  std::string cameraId;     // empty for a network camera
  std::string debugDir;     // raw scan data folder; empty for none
  std::string initialHost;  // controller to connect to at once; or empty
  std::string modelName;    // empty: the default at Start Scan
  WizardResultCallback callback = nullptr;  // may be null
  void* userData = nullptr;
  WindowOptions window;
};

// Starts a detached wizard thread that owns `capture` and the texts, and
// returns without waiting for it. When no thread can be started, the
// capture source is destroyed here and `callback` (when given) is called
// once with null on this thread before the call returns, as the wizard
// would have reported a window that could not be made.
void startWizardThread(std::unique_ptr<ICaptureSource> capture,
                       std::string cameraId, std::string debugDir,
                       std::string initialHost, std::string modelName,
                       WizardResultCallback callback, void* userData,
                       WindowOptions window = {});

// The wizard thread's body: a single-threaded COM apartment, the session
// around the record's capture source, the window run to its end, then the
// session torn down. Frees the record. Reports exactly once, a null text
// when no window came up; an exception (no memory for the session or the
// window) ends it that way too rather than leaving the thread. Returns 0.
int wizardThreadMain(WizardLaunchArgs* args);

// Hands `text` to `callback` with `userData`: a null pointer for the empty
// text. Does nothing without a callback.
void forwardResultToHost(WizardResultCallback callback, void* userData,
                         const std::string& text);

}  // namespace nscwin

#endif  // NSC_WIZARD_WIZARD_THREAD_H_
