// The simulated rig: a scenario's controller, its LED world and the cameras
// that watch it, wired together. The controller answers on a loopback
// address of its own; every DDP frame it shows and every change of its
// output configuration reach the world, and each camera it hands out paints
// the world from the view chosen at that moment.
//
// One clock runs through the rig: std::chrono::steady_clock, counted in
// seconds from the moment the rig was made (see now()). DDP arrival times
// enter the world's channel history on it, and the cameras' frame times
// (the `seconds` their renderer gets, their live frames' timestamps) are on
// it too, so the scenario's latency and rise time hold between the two.
#ifndef NSC_SIM_RIG_RIG_H_
#define NSC_SIM_RIG_RIG_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/rig/led_world.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/virtual_camera.h"

namespace nsc::sim {

// True when a controller of this platform configures its outputs through
// the co-bbbStrings form: the platform text names a beagle in any letter
// case. Otherwise it uses co-pixelStrings.
bool rigUsesBbbStrings(std::string_view platform);

// The state a scenario's controller starts from: its system information
// members and credentials; its ports as the output configuration of the
// form its platform uses (buildRigOutputConfig with that form's type names;
// the other form absent); the universe-input file of buildRigUniverseFile()
// unless the scenario says "absent" ("fails" keeps the file: SimulatedRig
// makes reading it fail).
RigControllerState rigStateFor(const ScenarioController& controller);

// The pixel ports that the output configuration in force sets up, as the
// LED world takes them. The configuration in force is the form the
// platform uses (see rigUsesBbbStrings); every object output of every
// channel output whose "virtualStrings" starts with an object gives one
// port, in document order: "portNumber" of the output (-1 when missing),
// "pixelCount", "startChannel" and "nullNodes" of its first string (0 when
// missing), "brightness" (100) and "colorOrder" ("RGB"), numbers read like
// jsonInt. The controller's start channel is already the byte position in
// the DDP channel data, so it is taken unchanged. No form, a text that is
// not JSON, or no "channelOutputs" array: no ports, so no pixel lights.
std::vector<LedPort> rigOutputPorts(const RigControllerState& state);

class SimulatedRig {
 public:
  // The world is made from `scenario` and its configuration from the
  // controller's starting state (rigStateFor). A universe file that
  // "fails" is served with a fault that answers 500 to every GET of it.
  explicit SimulatedRig(Scenario scenario);
  // Stops the controller. Cameras handed out keep showing the world, now
  // frozen with the last channel data and configuration.
  ~SimulatedRig();
  SimulatedRig(const SimulatedRig&) = delete;
  SimulatedRig& operator=(const SimulatedRig&) = delete;

  // Starts and stops the controller (see RigController::start and stop).
  bool start(std::string* error = nullptr);
  void stop();

  // The dotted address the controller listens on (empty before start()).
  const std::string& host() const { return controller_.host(); }

  // The controller, for its records, faults and state; changes made to its
  // state reach the world as requests do.
  RigController& controller() { return controller_; }
  const LedWorld& world() const;
  const Scenario& scenario() const;

  // A camera of the scenario's sensor size and frame rate (limited to 1000
  // frames a second) whose every frame is world().render of the current
  // view at the frame's time on the rig's clock. It is not started; the
  // caller (usually a scan session) owns it, and it stays usable after the
  // rig is gone. Frames come on the camera's own thread whether or not
  // anyone records or takes them.
  // Where the platform can encode, its recordings go through the real
  // recording writer into files, unless recordToFile is false (see
  // VirtualCameraOptions::recordToFile). In memory they keep no pixels and
  // extraction paints the recorded moment again (see
  // VirtualCameraOptions::repaintRecording), so a whole scan fits in memory
  // at any frame size.
  std::unique_ptr<VirtualCamera> makeCamera(
      bool repaintRecording = true,
      std::optional<bool> recordToFile = std::nullopt) const;

  // The view the cameras show from their next frame on: an index into
  // scenario().views. Needs a valid index.
  void setView(int viewIndex);
  int view() const;

  // Seconds on the rig's clock now, and at a steady-clock time (such as a
  // datagram's or request's arrival).
  double now() const;
  double secondsAt(std::chrono::steady_clock::time_point time) const;

 private:
  struct Shared;

  // Shared with the controller's observer and every camera's renderer, so
  // that each keeps what it paints from alive.
  const std::shared_ptr<Shared> shared_;
  RigController controller_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_H_
