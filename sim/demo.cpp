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
// into the output folder.
//
//   nsc_demo [--scenario FILE] [--out DIR]
//
// Exits 0 when every view mapped, the 3D solve (with two or more views)
// succeeded and the controller was restored, 1 when the mapping failed, 2
// for bad arguments or a bad scenario.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/link/json.h"
#include "engine/session/session.h"
#include "engine/session/session_impl.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "sim/align.h"
#include "sim/led_world.h"
#include "sim/rig.h"
#include "sim/scan_render.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;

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

// Numbers as the documents write them: shortest round trip, full stop.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : "null";
}

std::string jsonText(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Time spent in each phase of a scan, taken from the progress texts: a
// phase runs from its first text to the next phase's first text.
class PhaseClock {
 public:
  void text(const std::string& t) {
    const std::string phase = phaseOf(t);
    if (phase.empty() || phase == current_) return;
    close();
    current_ = phase;
    since_ = Clock::now();
  }
  // Ends the running phase (at the end of a scan).
  void close() {
    if (current_.empty()) return;
    seconds_[current_] +=
        std::chrono::duration<double>(Clock::now() - since_).count();
    current_.clear();
  }
  void add(const std::string& phase, double seconds) {
    seconds_[phase] += seconds;
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  static std::string phaseOf(const std::string& t) {
    static const std::pair<std::string_view, const char*> kPhases[] = {
        {"Calibrating settle", "settle probing"},
        {"Calibrating", "calibration"},
        {"Recording scan patterns", "recording"},
        {"Extracting scan frames", "extraction"},
        {"Decoding pixel positions", "decoding"},
        {"Building model", "grid snap and export"},
    };
    for (const auto& [prefix, phase] : kPhases) {
      if (t.rfind(prefix, 0) == 0) return phase;
    }
    return {};
  }

  std::string current_;
  Clock::time_point since_;
  std::map<std::string, double> seconds_;
};

// How one view's decode compares with the ground truth.
struct Accuracy {
  int visible = 0;
  int correct = 0;
  int wrong = 0;
  int missed = 0;
  int estimated = 0;
  double medianError = 0.0;  // frame pixels of the extracted frames
  double p95Error = 0.0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A measured pixel counts as correct when it lies within max(2 px, half the
// distance to its nearest visible neighbour) of where the camera saw it.
Accuracy measure(const Scenario& scenario, int view, double baselineSeconds,
                 const CapturedView& decoded) {
  Accuracy a;
  const std::vector<std::size_t> planned = plannedPixels(scenario);
  const std::vector<ImagePoint> world =
      groundTruth(scenario, view, 0, baselineSeconds);
  const double scale = decoded.imageWidth / scenario.camera.width;
  std::vector<ImagePoint> truth(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i] < world.size()) truth[i] = world[planned[i]];
    truth[i].u *= scale;
    truth[i].v *= scale;
  }
  std::vector<double> reach(truth.size(), 0.0);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!truth[i].visible) continue;
    ++a.visible;
    double nearest = 1e18;
    for (std::size_t j = 0; j < truth.size(); ++j) {
      if (j == i || !truth[j].visible) continue;
      nearest = std::min(nearest, std::hypot(truth[i].u - truth[j].u,
                                             truth[i].v - truth[j].v));
    }
    reach[i] = std::max(2.0, 0.5 * nearest);
  }
  std::vector<bool> found(truth.size(), false);
  std::vector<double> errors;
  for (const ViewObservation& o : decoded.observations) {
    if (o.estimated) {
      ++a.estimated;
      continue;
    }
    const auto index = static_cast<std::size_t>(o.lightId - 1);
    if (o.lightId < 1 || index >= truth.size() || !truth[index].visible) {
      ++a.wrong;
      continue;
    }
    const double error = std::hypot(o.x - truth[index].u, o.y - truth[index].v);
    if (error <= reach[index]) {
      ++a.correct;
      found[index] = true;
      errors.push_back(error);
    } else {
      ++a.wrong;
    }
  }
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (truth[i].visible && !found[i]) ++a.missed;
  }
  a.medianError = percentile(errors, 0.5);
  a.p95Error = percentile(errors, 0.95);
  return a;
}

// What the demo records of one view.
struct ViewReport {
  int view = 0;
  bool mapped = false;
  std::string error;
  std::string modelFile;
  ScanSummary summary;
  Accuracy accuracy;
  double scanSeconds = 0.0;
  std::map<std::string, double> phases;
};

// What the demo records of the 3D solve.
struct Solve3dReport {
  bool attempted = false;  // the scenario has two or more views
  bool solved = false;
  std::string text;  // the status text, or the failure text
  int points = 0;
  int filled = 0;  // interpolated along the id order
  // Against the ground truth after the best similarity alignment, relative
  // to the prop's extent: over the triangulated points, and over every
  // point with the filled ones.
  AlignmentError triangulatedError;
  AlignmentError allError;
  std::map<std::string, double> phases;  // the solve and the 3D export
};

// Compares the solve's points with the world positions of the same ids.
void measure3d(const Scenario& scenario,
               const std::vector<MappedPoint3D>& points, Solve3dReport* r) {
  const std::vector<std::size_t> planned = plannedPixels(scenario);
  std::vector<Vec3> solved;
  std::vector<Vec3> truth;
  std::vector<Vec3> solvedAll;
  std::vector<Vec3> truthAll;
  r->points = static_cast<int>(points.size());
  for (const MappedPoint3D& p : points) {
    if (p.interpolated) ++r->filled;
    const auto index = static_cast<std::size_t>(p.lightId - 1);
    if (p.lightId < 1 || index >= planned.size() ||
        planned[index] >= scenario.pixels.size()) {
      continue;
    }
    const Vec3 at = {p.x, p.y, p.z};
    solvedAll.push_back(at);
    truthAll.push_back(scenario.pixels[planned[index]]);
    if (!p.interpolated) {
      solved.push_back(at);
      truth.push_back(truthAll.back());
    }
  }
  r->triangulatedError = alignedError(solved, truth);
  r->allError = alignedError(solvedAll, truthAll);
}

// {"phase": seconds, ...} to the millisecond.
std::string phasesJson(const std::map<std::string, double>& phases) {
  std::string j = "{";
  for (const auto& [phase, seconds] : phases) {
    j += (j.size() > 1 ? ", " : "") + jsonText(phase) + ": " +
         number(std::round(seconds * 1000) / 1000);
  }
  return j + "}";
}

std::string summaryJson(const Scenario& scenario,
                        const std::vector<ViewReport>& views,
                        const std::vector<std::string>& statusTexts,
                        const std::vector<std::string>& modelFiles,
                        const Solve3dReport& solve3d, bool restored,
                        double totalSeconds) {
  std::string j = "{\n";
  j += "  \"scenario\": " + jsonText(scenario.name) + ",\n";
  j += "  \"pixels\": " + number(static_cast<double>(scenario.pixels.size())) +
       ",\n";
  j += "  \"controllerRestored\": " + std::string(restored ? "true" : "false") +
       ",\n";
  j += "  \"totalSeconds\": " + number(totalSeconds) + ",\n";
  j += "  \"statusTexts\": [";
  for (std::size_t i = 0; i < statusTexts.size(); ++i) {
    j += (i ? ", " : "") + jsonText(statusTexts[i]);
  }
  j += "],\n  \"modelFiles\": [";
  for (std::size_t i = 0; i < modelFiles.size(); ++i) {
    j += (i ? ", " : "") + jsonText(modelFiles[i]);
  }
  j += "],\n";
  if (solve3d.attempted) {
    auto error = [](const AlignmentError& e) {
      return "{\"count\": " + number(e.count) +
             ", \"median\": " + number(std::round(e.median * 1e5) / 1e5) +
             ", \"p95\": " + number(std::round(e.p95 * 1e5) / 1e5) +
             ", \"max\": " + number(std::round(e.maximum * 1e5) / 1e5) + "}";
    };
    j += "  \"status3d\": " + jsonText(solve3d.text) + ",\n";
    j += "  \"solve3d\": {\"solved\": " +
         std::string(solve3d.solved ? "true" : "false");
    if (solve3d.solved) {
      j += ", \"points\": " + number(solve3d.points) +
           ", \"triangulated\": " + number(solve3d.points - solve3d.filled) +
           ", \"filled\": " + number(solve3d.filled) +
           ",\n    \"propExtentMetres\": " +
           number(std::round(solve3d.allError.extent * 1e4) / 1e4) +
           ",\n    \"errorOfExtent\": {\"triangulated\": " +
           error(solve3d.triangulatedError) +
           ",\n                      \"all\": " + error(solve3d.allError) + "}";
    }
    j += ",\n    \"phaseSeconds\": " + phasesJson(solve3d.phases) + "},\n";
  }
  j += "  \"views\": [";
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ViewReport& v = views[i];
    const Accuracy& a = v.accuracy;
    j += i ? ",\n    {" : "\n    {";
    j += "\"view\": " + number(v.view);
    j += ", \"mapped\": " + std::string(v.mapped ? "true" : "false");
    if (!v.error.empty()) j += ", \"error\": " + jsonText(v.error);
    j += ", \"gridCols\": " + number(v.summary.gridCols);
    j += ", \"gridRows\": " + number(v.summary.gridRows);
    j += ", \"detected\": " + number(v.summary.detectedCount);
    j += ", \"total\": " + number(v.summary.totalCount);
    j += ",\n     \"accuracy\": {\"visible\": " + number(a.visible) +
         ", \"correct\": " + number(a.correct) +
         ", \"wrong\": " + number(a.wrong) +
         ", \"missed\": " + number(a.missed) +
         ", \"estimated\": " + number(a.estimated) + ", \"medianErrorPx\": " +
         number(std::round(a.medianError * 1000) / 1000) +
         ", \"p95ErrorPx\": " + number(std::round(a.p95Error * 1000) / 1000) +
         "}";
    j += ",\n     \"scanSeconds\": " +
         number(std::round(v.scanSeconds * 1000) / 1000);
    j += ", \"phaseSeconds\": " + phasesJson(v.phases) + "}";
  }
  j += "\n  ]\n}\n";
  return j;
}

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(platform::pathToUtf8(path).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The controller's configuration that a mapping must leave as it found it.
struct ControllerSnapshot {
  std::optional<std::string> pixelStrings;
  std::optional<std::string> bbbStrings;
  std::optional<std::string> universeFile;
  bool operator==(const ControllerSnapshot&) const = default;
};

ControllerSnapshot snapshot(const RigController& controller) {
  const RigControllerState state = controller.state();
  return {state.pixelStrings, state.bbbStrings, state.universeFile};
}

int run(const Scenario& scenario, const std::filesystem::path& out) {
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "nsc_demo: cannot create %s: %s\n",
                 platform::pathToUtf8(out).c_str(), ec.message().c_str());
    return 1;
  }
  const Clock::time_point started = Clock::now();
  SimulatedRig rig(scenario);
  if (!rig.start()) {
    std::fprintf(stderr, "nsc_demo: the rig controller could not start\n");
    return 1;
  }
  const ControllerSnapshot before = snapshot(rig.controller());
  std::printf("Scenario \"%s\": %zu pixels, %zu view(s), controller at %s\n",
              scenario.name.c_str(), scenario.pixels.size(),
              scenario.views.size(), rig.host().c_str());

  ScanSession session(rig.makeCamera(), "", platform::pathToUtf8(out));
  PhaseClock phases;
  std::string lastCounter;
  double recordingStarted = -1.0;
  session.setProgressCallback([&](const std::string& text) {
    phases.text(text);
    if (text.rfind("Recording scan patterns", 0) == 0) {
      recordingStarted = rig.now();
    }
    // Counters ("… 3/57") print only their first and last step.
    const std::size_t slash = text.rfind('/');
    const std::size_t space = text.rfind(' ');
    if (slash != std::string::npos && space != std::string::npos &&
        slash > space) {
      const std::string step = text.substr(space + 1, slash - space - 1);
      const std::string total = text.substr(slash + 1);
      if (step != "1" && step != total) return;
    }
    std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
  });

  std::string error;
  const ScenarioController& c = scenario.controller;
  if (!session.connect(rig.host(), c.user, c.password, &error)) {
    std::fprintf(stderr, "nsc_demo: connect failed: %s\n", error.c_str());
    return 1;
  }
  for (PortRecord& port : session.ports()) {
    port.selected = std::find(scenario.select.begin(), scenario.select.end(),
                              port.portNumber) != scenario.select.end();
  }
  if (!session.prepare(&error)) {
    std::fprintf(stderr, "nsc_demo: prepare failed: %s\n", error.c_str());
    if (!session.shutdown(&error)) {
      std::fprintf(stderr, "nsc_demo: teardown failed: %s\n", error.c_str());
    }
    return 1;
  }
  session.setBrightness(kPlanDefaultLevel);

  std::vector<ViewReport> reports;
  std::vector<std::string> statusTexts;
  std::vector<std::string> modelFiles;
  bool allMapped = true;
  auto keepModel = [&](const std::string& path, const std::string& name) {
    const std::filesystem::path target = out / platform::pathFromUtf8(name);
    std::filesystem::copy_file(
        platform::pathFromUtf8(path), target,
        std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) modelFiles.push_back(name);
  };
  for (int v = 0; v < static_cast<int>(scenario.views.size()); ++v) {
    ViewReport report;
    report.view = v;
    std::printf("View %d of %zu\n", v + 1, scenario.views.size());
    rig.setView(v);
    if (v > 0 && !session.restartCamera(&error)) {
      report.error = error;
      reports.push_back(report);
      allMapped = false;
      break;
    }
    const Clock::time_point scanStart = Clock::now();
    const std::string model = session.runScan(scenario.name, &error);
    phases.close();
    report.scanSeconds =
        std::chrono::duration<double>(Clock::now() - scanStart).count();
    report.phases = phases.seconds();
    phases = PhaseClock();
    report.summary = session.summary();
    if (model.empty()) {
      report.error = error;
      std::printf("  Scan failed: %s\n", error.c_str());
      allMapped = false;
    } else {
      report.mapped = true;
      char status[160];
      std::snprintf(status, sizeof status,
                    "Mapped %u of %u pixels (%ux%u grid)",
                    report.summary.detectedCount, report.summary.totalCount,
                    report.summary.gridCols, report.summary.gridRows);
      statusTexts.push_back(status);
      std::printf("  %s\n", status);
      const auto& captured = session.state().views;
      if (!captured.empty()) {
        // The baseline frame is the first pattern, shown just after the
        // recording started.
        report.accuracy =
            measure(scenario, v,
                    recordingStarted + scenario.camera.latencyMs / 1000.0 + 0.2,
                    captured.back());
      }
      keepModel(model, scenario.name + "-view" + std::to_string(v + 1) +
                           kModelFileExtension);
    }
    reports.push_back(report);
  }

  if (allMapped) {
    const Clock::time_point exportStart = Clock::now();
    const std::string model = session.exportModel(kModelMultiPoint2D, &error);
    if (!reports.empty()) {
      reports.back().phases["point model export"] =
          std::chrono::duration<double>(Clock::now() - exportStart).count();
    }
    if (model.empty()) {
      std::printf("Export failed: %s\n", error.c_str());
      allMapped = false;
    } else {
      keepModel(model, scenario.name + "-points" + kModelFileExtension);
    }
  }
  Solve3dReport solve3d;
  if (scenario.views.size() >= 2) {
    solve3d.attempted = true;
    std::printf("Solving in 3D\n");
    const Clock::time_point solveStart = Clock::now();
    solve3d.solved = session.solve3d(0, &error);
    const double solveSeconds =
        std::chrono::duration<double>(Clock::now() - solveStart).count();
    solve3d.phases["3D solve"] = solveSeconds;
    if (solve3d.solved) {
      solve3d.text = session.statusText();
      measure3d(scenario, session.points3d(), &solve3d);
      std::printf("  %s\n", solve3d.text.c_str());
      const Clock::time_point exportStart = Clock::now();
      const std::string model = session.exportModel(kModelMultiPoint3D, &error);
      solve3d.phases["3D model export"] =
          std::chrono::duration<double>(Clock::now() - exportStart).count();
      if (model.empty()) {
        std::printf("3D export failed: %s\n", error.c_str());
        solve3d.solved = false;
      } else {
        keepModel(model, scenario.name + "-points3d" + kModelFileExtension);
      }
    } else {
      solve3d.text = error;
      std::printf("  %s\n", error.c_str());
    }
  }
  std::string restoreError;
  if (!session.shutdown(&restoreError)) {
    std::printf("Teardown failed: %s\n", restoreError.c_str());
  }
  const bool restored = snapshot(rig.controller()) == before;
  std::printf("Controller %s\n", restored
                                     ? "restored to its first configuration"
                                     : "NOT restored");
  const double total =
      std::chrono::duration<double>(Clock::now() - started).count();
  const std::string summary = summaryJson(scenario, reports, statusTexts,
                                          modelFiles, solve3d, restored, total);
  writeFile(out / "summary.json", summary);
  for (const ViewReport& r : reports) {
    const Accuracy& a = r.accuracy;
    std::printf(
        "View %d: %d of %d visible pixels correct, %d wrong, %d missed, %d "
        "estimated; error median %.2f px, p95 %.2f px; scan %.1f s\n",
        r.view + 1, a.correct, a.visible, a.wrong, a.missed, a.estimated,
        a.medianError, a.p95Error, r.scanSeconds);
  }
  if (solve3d.solved) {
    const AlignmentError& t = solve3d.triangulatedError;
    const AlignmentError& a = solve3d.allError;
    std::printf(
        "3D: %d points, %d filled; error after alignment, share of the "
        "prop's extent (%.2f m): triangulated median %.4f, p95 %.4f, max "
        "%.4f; all points median %.4f, p95 %.4f, max %.4f\n",
        solve3d.points, solve3d.filled, a.extent, t.median, t.p95, t.maximum,
        a.median, a.p95, a.maximum);
  }
  std::printf("Output in %s\n", platform::pathToUtf8(out).c_str());
  const bool solvedIfAsked = !solve3d.attempted || solve3d.solved;
  return allMapped && solvedIfAsked && restored ? 0 : 1;
}

}  // namespace
}  // namespace nsc::sim

int main(int argc, char** argv) {
  std::string scenarioPath;
  std::string outDir = "demo-out";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--scenario" || arg == "--out") && i + 1 < argc) {
      (arg == "--scenario" ? scenarioPath : outDir) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: nsc_demo [--scenario FILE] [--out DIR]\n");
      return 2;
    }
  }
  nsc::sim::Scenario scenario = nsc::sim::builtInScenario();
  if (!scenarioPath.empty()) {
    std::string error;
    if (!nsc::sim::loadScenario(scenarioPath, &scenario, &error)) {
      std::fprintf(stderr, "nsc_demo: %s\n", error.c_str());
      return 2;
    }
  }
  return nsc::sim::run(scenario, nsc::platform::pathFromUtf8(outDir));
}
