// One whole mapping of a scenario on the simulated rig, driven as the
// wizard drives the library, and its score against the scenario's ground
// truth. The demo runs one; the scan survey runs many, several at a time
// (each mapping starts its own rig on its own loopback address).
//
// runMapping starts the rig's controller and camera, connects, selects the
// scenario's ports, prepares, sets the brightness, scans every view
// (restarting the camera between views), exports the models, with two or
// more views solves them in 3D (searching the field of view as the
// wizard's Show 3D does) and exports the 3D point model, tears the session
// down and checks that the controller holds its first configuration again.
// It prints the progress and status texts the wizard would show and writes
// the model files, the scan data of every view and summary.json (timings
// of each phase, accuracy against the ground truth) into the output folder.
// The model files are named as the library's export names a model file
// (modelFileName of reconstruct/model_file.h) after the scenario's name and
// "-view1", "-points" or "-points3d", so that whatever the name holds
// ("../x", an absolute path) they lie directly in the output folder.
#ifndef NSC_SIM_RIG_MAPPING_H_
#define NSC_SIM_RIG_MAPPING_H_

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/results.h"
#include "sim/rig/align.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig_camera_options.h"

namespace nsc::sim {

// How one view's decode compares with the ground truth. A measured pixel
// counts as correct when it lies within max(2 px, half the distance to its
// nearest visible neighbour) of where the camera saw it in the baseline
// frame.
inline constexpr double kResolvableSpacingPx = 4.0;

struct Accuracy {
  int visible = 0;
  int correct = 0;
  int wrong = 0;
  int missed = 0;
  int estimated = 0;
  // Visible ids whose nearest other visible pixel lies at least
  // kResolvableSpacingPx away in the extracted frames (closer lights merge
  // into one spot, which no decoder can split), and how many of them are
  // correct.
  int resolvable = 0;
  int correctResolvable = 0;
  double medianError = 0.0;  // frame pixels of the extracted frames
  double p95Error = 0.0;
  // Median distance of the estimated pixels of visible ids from their
  // truth: how far the filling places what was not measured.
  double estimatedMedianError = 0.0;
  // The same with one common offset removed, for a camera that moved: the
  // offset is the median displacement (per axis) of every measured pixel
  // of a visible id; a pixel counts as correct when its position less the
  // offset lies within its reach.
  double offsetU = 0.0;
  double offsetV = 0.0;
  int correctAfterOffset = 0;
  double medianErrorAfterOffset = 0.0;
  double p95ErrorAfterOffset = 0.0;
};

// What a mapping records of one view.
struct ViewReport {
  int view = 0;
  // The scan gave a model that measured at least a quarter of its pixels,
  // and one at least (see tooFewMeasuredError); `accuracy` is only
  // measured then. A model of fewer counts as a failed scan, with that
  // text as its `error`.
  bool mapped = false;
  std::string error;
  std::string modelFile;
  // The scan's summary; zero when the scan returned no model.
  ScanSummary summary;
  Accuracy accuracy;
  double scanSeconds = 0.0;
  std::map<std::string, double> phases;
  std::string scanDir;  // the view's scan-data folder (empty: none)
  // The settle block of the scan's metadata.json: its status (empty when
  // the document has none) and the delay it used in seconds.
  std::string settleStatus;
  double settleDelaySec = -1.0;
};

// What a mapping records of the 3D solve.
struct Solve3dReport {
  bool attempted = false;  // the scenario has two or more views
  bool solved = false;
  std::string text;  // the status text, or the failure text
  int points = 0;
  int filled = 0;  // interpolated along the id order
  // The field of view the status text names, in degrees; 0 when none.
  double fovDegrees = 0.0;
  // Against the ground truth after the best similarity alignment, relative
  // to the prop's extent: over the triangulated points, and over every
  // point with the filled ones.
  AlignmentError triangulatedError;
  AlignmentError allError;
  std::map<std::string, double> phases;  // the solve and the 3D export
};

// Everything a mapping records.
struct MappingReport {
  std::vector<ViewReport> views;
  std::vector<std::string> statusTexts;
  std::vector<std::string> modelFiles;
  Solve3dReport solve3d;
  // The last progress text of the brightness calibration ("Auto
  // brightness: …" or why it was skipped); empty when there was none.
  std::string brightnessText;
  bool restored = false;
  double totalSeconds = 0.0;
  // The failure that stopped the mapping before the scans (connect,
  // prepare, the rig), empty when it got as far as the scans.
  std::string failure;
};

// Where a mapping's texts go: the progress and results to `log`, failures
// to `errors` (each may be null: not printed), the failures prefixed with
// "<program>: ".
struct MappingOutput {
  std::FILE* log = stdout;
  std::FILE* errors = stderr;
  std::string program = "nsc_demo";
};

// The camera a mapping films through.
struct MappingCamera {
  // Empty: the rig's virtual local camera, with the rig in this process.
  // Otherwise the path of the network camera program (nsc_rig_camera): the
  // rig runs in that program, and the session films it through the
  // network camera source over RTSP (on 127.0.0.1), switching views
  // through the program.
  std::string networkProgram;
  // The network camera's authentication, with a user and a password made
  // afresh for each mapping.
  RigCameraAuth auth = RigCameraAuth::kDigest;
  // Network latency the network camera adds (0 to 1000 ms).
  double extraLatencyMs = 0.0;
  // The virtual local camera keeps its recordings in memory instead of
  // encoding them: the decoder then sees the rendered pictures, and a
  // loaded machine cannot starve the camera's encoder.
  bool recordInMemory = false;
};

// Maps `scenario` into the folder `out` (created when missing) with
// `camera`. Returns 0 when every view mapped (see ViewReport::mapped), the
// 3D solve (with two or more views) succeeded and the controller was
// restored, else 1.
// `report` (may be null) receives what the mapping recorded. With the
// network camera the controller's configuration is compared over its REST
// API, and the ground truth's times (which only drift and shake use) are
// taken on this process's clock from the program's ready line, within a
// few milliseconds of the program's own.
int runMapping(const Scenario& scenario, const std::filesystem::path& out,
               const MappingOutput& output, MappingReport* report = nullptr,
               const MappingCamera& camera = {});

// The p-quantile (0 to 1, nearest rank) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

// The camera's true horizontal field of view in degrees:
// 2 atan(width / (2 fx)).
double trueFovDegrees(const ScenarioCamera& camera);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_MAPPING_H_
