/*
 * Runs nsc_rig_camera as a child process. start launches it with the password moved from the
 * arguments into the environment and takes its first output line as the ready line. setView sends
 * one view command and checks its one-line answer, and stop ends and reaps the child. ready_ is
 * filled only by a successful start and cleared by stop, and setView relies on that.
 */
#include "sim/rig/rig_camera_process.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace nsc::sim {

RigCameraProcess::~RigCameraProcess() { stop(); }

bool RigCameraProcess::start(const std::string& program,
                             const RigCameraOptions& options,
                             std::string* error, double readySeconds) {
  // Every failure goes through stop(), so a launched child is ended and reaped and ready_ is empty
  // whenever start returns false.
  auto fail = [this, error](std::string message) {
    stop();
    if (error) *error = std::move(message);
    return false;
  };
  if (child_.running()) return fail("the camera program already runs");
  RigCameraOptions withoutPassword = options;
  withoutPassword.password.clear();
  // The program may see the file system otherwise than we do (a Linux
  // program started from a Windows build under Wine).
  if (!withoutPassword.scenarioPath.empty()) {
    withoutPassword.scenarioPath =
        platform::pathForProgram(program, withoutPassword.scenarioPath);
  }
  platform::ChildOptions childOptions;
  if (!options.password.empty()) {
    childOptions.environment.emplace_back(kRigCameraPasswordVariable,
                                          options.password);
  }
  std::string startError;
  if (!child_.start(program, rigCameraArguments(withoutPassword), childOptions,
                    &startError)) {
    return fail("could not start " + program + ": " + startError);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(readySeconds);
  std::string line;
  // Only the first line counts: anything but the ready line is a failure, not output to skip.
  const platform::ChildRead r = child_.readLine(
      &line,
      std::chrono::duration<double>(deadline - std::chrono::steady_clock::now())
          .count());
  if (r == platform::ChildRead::kData) {
    if (parseRigCameraReady(line, &ready_)) return true;
    return fail("the camera program printed \"" + line +
                "\" instead of its ready line");
  }
  if (r == platform::ChildRead::kTimeout) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", readySeconds);
    return fail(std::string("the camera program was not ready within ") +
                seconds + " s");
  }
  // Neither data nor a timeout means the output closed. The wait reaps the child for its exit
  // status, and the message shows -1 unless the wait sets it.
  int status = -1;
  child_.wait(kRigCameraStopSeconds, &status);
  return fail("the camera program ended before it was ready (exit status " +
              std::to_string(status) + ")");
}

bool RigCameraProcess::setView(int view, std::string* error,
                               double timeoutSeconds) {
  auto fail = [error](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  if (!child_.running() || ready_.url.empty()) {
    return fail("the camera program is not running");
  }
  if (!child_.writeInput(rigCameraViewCommand(view) + "\n")) {
    return fail("the camera program takes no more commands");
  }
  std::string line;
  const platform::ChildRead r = child_.readLine(&line, timeoutSeconds);
  if (r != platform::ChildRead::kData) {
    return fail("the camera program did not answer the view command");
  }
  // A refusal comes back as "nsc_rig_camera-refused view N", which does not match and is reported
  // with its text.
  if (line != rigCameraViewAnswer(view)) {
    return fail("the camera program answered \"" + line + "\"");
  }
  return true;
}

int RigCameraProcess::stop() {
  // Cleared first so that setView refuses from here on, even when no child was ever started.
  ready_ = RigCameraReady{};
  if (child_.id() == 0) return -1;
  int status = -1;
  if (child_.running()) {
    // The program also ends by itself on closed input. The kill comes only if it is still running
    // after kRigCameraStopSeconds.
    child_.closeInput();
    child_.terminate();
    if (!child_.wait(kRigCameraStopSeconds, &status)) {
      child_.kill();
      child_.wait(kRigCameraStopSeconds, &status);
    }
  } else {
    // The child has already ended, so a wait with no timeout only collects its status.
    child_.wait(0.0, &status);
  }
  return status;
}

}  // namespace nsc::sim
