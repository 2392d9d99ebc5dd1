// The demo mapping: one whole mapping of a scenario against the simulated
// rig, driven as the wizard drives the library. It starts the rig's
// controller and camera, connects, selects the scenario's ports, prepares,
// sets the brightness, scans every view of the scenario (restarting the
// camera between views), exports the models, tears the session down and
// checks that the controller holds its first configuration again. With
// two or more views it solves the views in 3D before the teardown,
// searching the field of view as the wizard's Show 3D does, and exports
// the 3D point model. It prints the progress and status texts the wizard
// would show and writes the model files, the scan data of every view and
// summary.json (timings of each phase, accuracy against the ground truth)
// into the output folder. The mapping itself is runMapping of
// sim/rig/mapping.h, which the scan survey (bench/scan_survey.cpp) runs too.
//
//   nsc_demo [--scenario FILE] [--out DIR]
//            [--network-camera none|basic|digest] [--camera-latency-ms MS]
//            [--camera-program PATH]
//
// --network-camera films the rig through the network camera program
// (nsc_rig_camera, found beside this program unless --camera-program names
// it) over RTSP with that authentication, instead of the rig's virtual
// local camera; --camera-latency-ms adds network latency to its stream (0
// to 1000 ms). Both options are refused without --network-camera, where
// they would change nothing.
//
// The rig's controller listens on port 80 of a loopback address, so the
// demo runs as root or, as a user, inside `unshare -rn`; elsewhere it fails
// with the system's reason for the refused bind.
//
// Exits 0 when every view mapped (measured at least a quarter of its
// pixels, and one at least, whatever the session returned), the 3D solve (with
// two or more views) succeeded and the controller was restored, 1 when the
// mapping failed, 2 for bad arguments (each named) or a bad scenario.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "sim/rig/led_world.h"
#include "sim/rig/mapping.h"
#include "sim/rig/rig_camera_options.h"
#include "sim/testing/exit_report.h"

namespace nsc::sim {
namespace {

// The built-in scenario: a string of 300 pixels hung in a zig-zag over a
// board of 20 columns, seen by the default camera.
Scenario builtInScenario() {
  Scenario s = defaultScenario();
  s.name = "zigzag-300";
  s.controller.ports[0].pixelCount = 300;
  s.pixels.clear();
  constexpr int kColumns = 20;
  constexpr double kStep = 0.06;  // metres between pixels
  for (int i = 0; i < 300; ++i) {
    const int row = i / kColumns;
    const int within = i % kColumns;
    const int column = row % 2 == 0 ? within : kColumns - 1 - within;
    s.pixels.push_back(
        {(column - (kColumns - 1) / 2.0) * kStep, (row - 7.0) * kStep, 0.0});
  }
  return s;
}

}  // namespace
}  // namespace nsc::sim

int main(int argc, char** argv) {
  const nsc::sim::ExitReport report;
  std::string scenarioPath;
  std::string outDir = "demo-out";
  nsc::sim::MappingCamera camera;
  bool network = false;
  std::string program;
  std::string latency;
  // Names what is wrong with the arguments, then shows the usage.
  auto usage = [](const std::string& problem) {
    std::fprintf(stderr, "nsc_demo: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: nsc_demo [--scenario FILE] [--out DIR]\n"
                 "                [--network-camera none|basic|digest]\n"
                 "                [--camera-latency-ms MS] "
                 "[--camera-program PATH]\n");
    return 2;
  };
  std::string auth;
  const struct {
    std::string_view name;
    std::string* value;
  } flags[] = {{"--scenario", &scenarioPath},
               {"--out", &outDir},
               {"--network-camera", &auth},
               {"--camera-latency-ms", &latency},
               {"--camera-program", &program}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto flag =
        std::find_if(std::begin(flags), std::end(flags),
                     [&](const auto& f) { return f.name == arg; });
    if (flag == std::end(flags)) return usage("unknown option: " + arg);
    if (i + 1 >= argc) return usage(arg + " needs a value");
    *flag->value = argv[++i];
    if (arg == "--network-camera") network = true;
  }
  if (network) {
    if (!nsc::sim::parseRigCameraAuth(auth, &camera.auth)) {
      std::fprintf(stderr,
                   "nsc_demo: --network-camera: expected none, basic or "
                   "digest\n");
      return 2;
    }
  }
  if (!latency.empty() && !network) {
    std::fprintf(stderr,
                 "nsc_demo: --camera-latency-ms needs --network-camera: the "
                 "latency is added to the network camera's stream\n");
    return 2;
  }
  if (!program.empty() && !network) {
    std::fprintf(stderr,
                 "nsc_demo: --camera-program needs --network-camera: the "
                 "program serves the network camera's stream\n");
    return 2;
  }
  if (!latency.empty()) {
    nsc::sim::RigCameraOptions options;
    if (!nsc::sim::parseRigCameraArguments({"--extra-latency-ms", latency},
                                           nullptr, &options, nullptr)) {
      std::fprintf(stderr,
                   "nsc_demo: --camera-latency-ms: expected a number from 0 "
                   "to 1000\n");
      return 2;
    }
    camera.extraLatencyMs = options.extraLatencyMs;
  }
  if (network) {
    camera.networkProgram =
        !program.empty()
            ? program
            : nsc::platform::pathToUtf8(
                  nsc::platform::pathFromUtf8(argv[0]).parent_path() /
                  "nsc_rig_camera");
  }
  nsc::sim::Scenario scenario = nsc::sim::builtInScenario();
  if (!scenarioPath.empty()) {
    std::string error;
    if (!nsc::sim::loadScenario(scenarioPath, &scenario, &error)) {
      std::fprintf(stderr, "nsc_demo: %s\n", error.c_str());
      return 2;
    }
  }
  return report.done(
      nsc::sim::runMapping(scenario, nsc::platform::pathFromUtf8(outDir),
                           nsc::sim::MappingOutput{}, nullptr, camera));
}
