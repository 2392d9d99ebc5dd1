// The wizard's window as the wizard thread holds it: the state with the
// session, and `run`, which shows the window and returns when it is gone.
//
// On Windows `run` registers the window classes, builds the window on its
// connect page, runs the thread's message loop until the window is
// destroyed, waits for a worker still running, and makes sure the wizard
// has finished (the session shut down, the result function called once).
// Elsewhere there is no window: `run` finishes at once with the empty
// text.
#ifndef NSC_WIZARD_SCAN_WINDOW_H_
#define NSC_WIZARD_SCAN_WINDOW_H_

#include <memory>
#include <string>

#include "session/session.h"
#include "wizard/window_state.h"

namespace nscwin {

class ScanWindow {
 public:
  // Takes the session (ownership) and the result function; copies the two
  // texts.
  ScanWindow(std::unique_ptr<nsc::ScanSession> session, ResultFunction onResult,
             const std::string& initialHost, const std::string& modelName,
             WindowOptions options = {});
  // Destroys the state, and with it last the session.
  ~ScanWindow();
  ScanWindow(const ScanWindow&) = delete;
  ScanWindow& operator=(const ScanWindow&) = delete;

  // Runs the window on this thread until it is gone; the wizard has
  // finished when it returns.
  void run();

  ScanWindowState& state() { return *state_; }

 private:
  std::unique_ptr<ScanWindowState> state_;
};

}  // namespace nscwin

#endif  // NSC_WIZARD_SCAN_WINDOW_H_
