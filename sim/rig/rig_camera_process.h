// The rig's network camera program (nsc_rig_camera) started from a test or
// the demo: the program runs as a child of this process, its ready line is
// read with a bound, and the object ends the program on every path (stop()
// or the destructor), so no camera outlives its user.
#ifndef NSC_SIM_RIG_RIG_CAMERA_PROCESS_H_
#define NSC_SIM_RIG_RIG_CAMERA_PROCESS_H_

#include <cstdint>
#include <string>

#include "sim/rig/rig_camera_options.h"
#include "sim/testing/subprocess.h"

namespace nsc::sim {

// Bounds of start() and stop(): the program reads its scenario, starts the
// controller and binds the RTSP port in well under a second, and ends
// within a frame period of being asked; these leave room for a loaded
// machine and sanitizer builds.
inline constexpr double kRigCameraReadySeconds = 30.0;
inline constexpr double kRigCameraStopSeconds = 10.0;

class RigCameraProcess {
 public:
  RigCameraProcess() = default;
  // stop().
  ~RigCameraProcess();
  RigCameraProcess(const RigCameraProcess&) = delete;
  RigCameraProcess& operator=(const RigCameraProcess&) = delete;

  // Starts `program` (the path of nsc_rig_camera) with `options`, the
  // password through the environment, and waits at most `readySeconds`
  // for its ready line. False with `error` set, and no program left
  // running, when it could not be started, ended or closed its output
  // before the line ("nsc_rig_camera ended before it was ready (exit
  // status 2)"), printed something else, or did not get ready in time.
  bool start(const std::string& program, const RigCameraOptions& options,
             std::string* error, double readySeconds = kRigCameraReadySeconds);

  // After a successful start: the controller's address and the stream's
  // URL without credentials.
  const std::string& controllerHost() const { return ready_.controllerHost; }
  const std::string& url() const { return ready_.url; }
  // Switches the stream to view `view` of the scenario and waits at most
  // `timeoutSeconds` for the program to confirm it. False with `error` set
  // when the program refused it (no such view), did not answer in time or
  // is not running.
  bool setView(int view, std::string* error,
               double timeoutSeconds = kRigCameraReadySeconds);

  // The program's process id (0 before start).
  std::uint32_t processId() const { return child_.id(); }

  // Ends the program: closes its input and asks it to end, waits up to
  // kRigCameraStopSeconds, then kills it and reaps it. Returns its exit
  // status (0 for a clean stop; 128 + 9 when it had to be killed); -1 when
  // start never started one. A second call gives the same status.
  int stop();

 private:
  platform::ChildProcess child_;
  RigCameraReady ready_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_CAMERA_PROCESS_H_
