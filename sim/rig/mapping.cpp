// The whole mapping of a scenario on the rig and its score; see mapping.h.
#include "sim/rig/mapping.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "capture/rtsp_capture.h"
#include "link/http.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/align.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_camera_process.h"
#include "sim/rig/scan_render.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Numbers as the documents write them: shortest round trip, full stop.
std::string number(double v) {
  // JSON has no NaN or infinity, so those become null. `to_chars` without a precision gives the
  // shortest text that reads back to the same double, so 0.1 prints as "0.1", not
  // "0.1000000000000000055". A conversion that does not fit the buffer also falls back to null.
  if (!std::isfinite(v)) return "null";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : "null";
}

// The string comes back quoted and escaped by `appendJsonString`, ready to be placed as a JSON
// value.
std::string jsonText(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Time spent in each phase of a scan, taken from the progress texts: a
// phase runs from its first text to the next phase's first text.
class PhaseClock {
 public:
  // Texts that name no phase, and further texts of the running phase, leave the clock running. A
  // new phase first closes the old one, so each phase's total runs from its first text to the next
  // phase's first text. A phase that comes back later adds to its earlier total.
  void text(const std::string& t) {
    const std::string phase = phaseOf(t);
    if (phase.empty() || phase == current_) return;
    close();
    current_ = phase;
    since_ = Clock::now();
  }
  // Ends the running phase (at the end of a scan).
  void close() {
    // With no running phase (before the first text, or after an earlier `close`), nothing is
    // added.
    if (current_.empty()) return;
    seconds_[current_] +=
        std::chrono::duration<double>(Clock::now() - since_).count();
    current_.clear();
  }
  // Adds to a phase's total directly, without closing or starting the running phase.
  void add(const std::string& phase, double seconds) {
    seconds_[phase] += seconds;
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  // The prefixes are tried in order, so "Calibrating settle" must stay above "Calibrating".
  // Otherwise settle texts would match the shorter prefix and count as calibration.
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
      // `rfind` from position 0 can only match at the start, so this is a starts-with test.
      if (t.rfind(prefix, 0) == 0) return phase;
    }
    return {};
  }

  // Empty while no phase is running; `close` clears it so a second `close` adds nothing.
  std::string current_;
  // Only meaningful while `current_` is non-empty.
  Clock::time_point since_;
  // A `std::map`, so phases come out in alphabetical order when written to JSON.
  std::map<std::string, double> seconds_;
};

// Prints to `f` unless it is null.
[[gnu::format(printf, 2, 3)]] void say(std::FILE* f, const char* format, ...) {
  if (f == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
}

// Observation light ids are 1-based positions in the planned pixel list. Truth for id k is the
// world projection of planned pixel k-1, taken at `baselineSeconds`. It is scaled from the
// scenario camera's width to the decoded image's width: a 640-wide camera decoded at 1280 doubles
// every u and v.
Accuracy measure(const Scenario& scenario, int view, double baselineSeconds,
                 const CapturedView& decoded) {
  Accuracy a;
  const std::vector<std::size_t> planned = plannedPixels(scenario);
  const std::vector<ImagePoint> world =
      groundTruth(scenario, view, 0, baselineSeconds);
  const double scale = decoded.imageWidth / scenario.camera.width;
  std::vector<ImagePoint> truth(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // A planned index beyond the projected points keeps a default `ImagePoint`. It is still scaled
    // below.
    if (planned[i] < world.size()) truth[i] = world[planned[i]];
    truth[i].u *= scale;
    truth[i].v *= scale;
  }
  std::vector<double> reach(truth.size(), 0.0);
  std::vector<bool> resolvable(truth.size(), false);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!truth[i].visible) continue;
    ++a.visible;
    double nearest = 1e18;
    for (std::size_t j = 0; j < truth.size(); ++j) {
      if (j == i || !truth[j].visible) continue;
      nearest = std::min(nearest, std::hypot(truth[i].u - truth[j].u,
                                             truth[i].v - truth[j].v));
    }
    // A decode counts as right within half the distance to the nearest visible neighbour, but
    // never under 2 px. Neighbours 10 px away give a reach of 5 px; neighbours 3 px away give 2
    // px. A pixel with no visible neighbour keeps nearest at 1e18, so almost any match counts for
    // it.
    reach[i] = std::max(2.0, 0.5 * nearest);
    // Pixels closer than `kResolvableSpacingPx` to a neighbour are still scored, but are left out
    // of the `resolvable` counts.
    resolvable[i] = nearest >= kResolvableSpacingPx;
    if (resolvable[i]) ++a.resolvable;
  }
  std::vector<bool> found(truth.size(), false);
  std::vector<double> errors;
  // Measured pixels of visible ids, for the common offset.
  std::vector<std::size_t> matchedIndex;
  std::vector<double> du;
  std::vector<double> dv;
  std::vector<double> estimatedErrors;
  for (const ViewObservation& o : decoded.observations) {
    // An id of 0 wraps to a huge index here. The `lightId >= 1` checks below reject it before
    // `truth` is indexed.
    const auto index = static_cast<std::size_t>(o.lightId - 1);
    // Estimated observations are never counted correct or wrong. Their distance to truth feeds
    // only the estimated median, and only for visible planned ids.
    if (o.estimated) {
      ++a.estimated;
      if (o.lightId >= 1 && index < truth.size() && truth[index].visible) {
        estimatedErrors.push_back(
            std::hypot(o.x - truth[index].u, o.y - truth[index].v));
      }
      continue;
    }
    // An id outside the plan, or one whose pixel the camera cannot see, is a wrong decode.
    if (o.lightId < 1 || index >= truth.size() || !truth[index].visible) {
      ++a.wrong;
      continue;
    }
    // Every matched visible id records its offset, even one beyond reach. The common offset below
    // is therefore the median over all matches, not only the correct ones.
    matchedIndex.push_back(index);
    du.push_back(o.x - truth[index].u);
    dv.push_back(o.y - truth[index].v);
    const double error = std::hypot(o.x - truth[index].u, o.y - truth[index].v);
    // A decode farther than its reach counts as wrong, and its pixel is later counted missed as
    // well.
    if (error <= reach[index]) {
      ++a.correct;
      if (resolvable[index]) ++a.correctResolvable;
      found[index] = true;
      errors.push_back(error);
    } else {
      ++a.wrong;
    }
  }
  // Missed means visible but with no decode inside its reach.
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (truth[i].visible && !found[i]) ++a.missed;
  }
  a.medianError = percentile(errors, 0.5);
  a.p95Error = percentile(errors, 0.95);
  a.estimatedMedianError = percentile(estimatedErrors, 0.5);
  // The common offset is the median of u and v shifts taken separately. If every decode lies 3 px
  // right of truth, offsetU is 3 and the residuals below are 0.
  a.offsetU = percentile(du, 0.5);
  a.offsetV = percentile(dv, 0.5);
  std::vector<double> residuals;
  // Matches are re-scored against the same reach after subtracting the offset. So
  // `correctAfterOffset` can exceed `correct` when the decodes are shifted as a whole.
  for (std::size_t k = 0; k < matchedIndex.size(); ++k) {
    const double error = std::hypot(du[k] - a.offsetU, dv[k] - a.offsetV);
    if (error <= reach[matchedIndex[k]]) residuals.push_back(error);
  }
  a.correctAfterOffset = static_cast<int>(residuals.size());
  a.medianErrorAfterOffset = percentile(residuals, 0.5);
  a.p95ErrorAfterOffset = percentile(residuals, 0.95);
  return a;
}

// Compares the solve's points with the world positions of the same ids.
void measure3d(const Scenario& scenario,
               const std::vector<MappedPoint3D>& points, Solve3dReport* r) {
  // Uses the same 1-based id to planned-pixel mapping as `measure`. Here truth is the scenario
  // pixel's 3D position.
  const std::vector<std::size_t> planned = plannedPixels(scenario);
  std::vector<Vec3> solved;
  std::vector<Vec3> truth;
  std::vector<Vec3> solvedAll;
  std::vector<Vec3> truthAll;
  r->points = static_cast<int>(points.size());
  for (const MappedPoint3D& p : points) {
    // Filled points are counted even when their id is skipped below.
    if (p.interpolated) ++r->filled;
    const auto index = static_cast<std::size_t>(p.lightId - 1);
    // Ids outside the plan, or planned indices outside `scenario.pixels`, have no world position
    // to compare with.
    if (p.lightId < 1 || index >= planned.size() ||
        planned[index] >= scenario.pixels.size()) {
      continue;
    }
    const Vec3 at = {p.x, p.y, p.z};
    solvedAll.push_back(at);
    truthAll.push_back(scenario.pixels[planned[index]]);
    // Interpolated points count only in the "all" comparison; the triangulated comparison holds
    // only measured ones.
    if (!p.interpolated) {
      solved.push_back(at);
      truth.push_back(truthAll.back());
    }
  }
  // Each set is compared after alignment, as `alignedError` from align.h computes it. Both sets
  // are built pair by pair, so index k of the solved set matches index k of the truth set.
  r->triangulatedError = alignedError(solved, truth);
  r->allError = alignedError(solvedAll, truthAll);
}

// {"phase": seconds, ...} to the millisecond.
std::string phasesJson(const std::map<std::string, double>& phases) {
  // Seconds are rounded to the millisecond: 1.23456 becomes 1.235. A `size() > 1` test tells the
  // first entry, which needs no comma, from the rest.
  std::string j = "{";
  for (const auto& [phase, seconds] : phases) {
    j += (j.size() > 1 ? ", " : "") + jsonText(phase) + ": " +
         number(std::round(seconds * 1000) / 1000);
  }
  return j + "}";
}

// Builds the summary text by hand, in a fixed key order. The 3D block appears only when a solve
// was attempted, and its counts and errors only when it solved. A view's accuracy appears only
// when the view mapped.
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
    // Errors are shares of the prop's extent, so they keep five decimals rather than milliseconds.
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
    // Every view after the first is separated from the previous one by a comma.
    j += i ? ",\n    {" : "\n    {";
    j += "\"view\": " + number(v.view);
    j += ", \"mapped\": " + std::string(v.mapped ? "true" : "false");
    if (!v.error.empty()) j += ", \"error\": " + jsonText(v.error);
    j += ", \"gridCols\": " + number(v.summary.gridCols);
    j += ", \"gridRows\": " + number(v.summary.gridRows);
    j += ", \"detected\": " + number(v.summary.detectedCount);
    j += ", \"total\": " + number(v.summary.totalCount);
    // A view that did not map measured nothing to score.
    if (v.mapped) {
      j += ",\n     \"accuracy\": {\"visible\": " + number(a.visible) +
           ", \"correct\": " + number(a.correct) +
           ", \"wrong\": " + number(a.wrong) +
           ", \"missed\": " + number(a.missed) +
           ", \"estimated\": " + number(a.estimated) + ", \"medianErrorPx\": " +
           number(std::round(a.medianError * 1000) / 1000) +
           ", \"p95ErrorPx\": " + number(std::round(a.p95Error * 1000) / 1000) +
           ", \"estimatedMedianErrorPx\": " +
           number(std::round(a.estimatedMedianError * 1000) / 1000) + "}";
    }
    j += ",\n     \"scanSeconds\": " +
         number(std::round(v.scanSeconds * 1000) / 1000);
    j += ", \"phaseSeconds\": " + phasesJson(v.phases) + "}";
  }
  j += "\n  ]\n}\n";
  return j;
}

// Binary mode keeps the text byte for byte, with no newline translation. The file is closed even
// after a short write; the result is true only if both the write and the close succeeded.
bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(platform::pathToUtf8(path).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The controller's configuration that a mapping must leave as it found it.
struct ControllerSnapshot {
  // Each document is optional, so "absent" and "empty" compare as different.
  std::optional<std::string> pixelStrings;
  std::optional<std::string> bbbStrings;
  std::optional<std::string> universeFile;
  // The defaulted equality compares all three documents, including whether each is present.
  bool operator==(const ControllerSnapshot&) const = default;
};

ControllerSnapshot snapshot(const RigController& controller) {
  const RigControllerState state = controller.state();
  return {state.pixelStrings, state.bbbStrings, state.universeFile};
}

// The same read over the controller's REST API: a document that does not
// answer 200 counts as absent.
ControllerSnapshot snapshotOverHttp(const std::string& host,
                                    const ScenarioController& c) {
  // A transport failure and any status other than 200 both read as absent, so they compare equal
  // to each other.
  auto get = [&](const char* path) -> std::optional<std::string> {
    const HttpResponse r =
        httpRequest(host, "GET", path, "", "", c.user, c.password);
    if (!r.transportOk || r.status != 200) return std::nullopt;
    return r.body;
  };
  return {get(kRigPixelStringsPath), get(kRigBbbStringsPath),
          get(kRigUniverseFilePath)};
}

// The rig a mapping runs against, and how its camera reaches the session.
class MappingRig {
 public:
  // `start` must succeed before the other calls. `snapshot` is taken before and after the session,
  // and the two are compared.
  virtual ~MappingRig() = default;
  // Starts the rig; false with `error` set.
  virtual bool start(std::string* error) = 0;
  // The controller's address.
  virtual std::string host() const = 0;
  // A camera source on the rig, not started.
  virtual std::unique_ptr<nscwin::ICaptureSource> makeCamera() = 0;
  // Shows view `view` from the next frame on.
  virtual bool setView(int view, std::string* error) = 0;
  // Seconds on the rig's clock.
  virtual double now() const = 0;
  // The controller's configuration as the restore check compares it.
  virtual ControllerSnapshot snapshot() = 0;
};

// The rig in this process, filmed by its virtual local camera.
class LocalRig final : public MappingRig {
 public:
  // When `recordInMemory` is set, the camera is told false; otherwise nothing is passed and the
  // rig uses its own default.
  LocalRig(const Scenario& scenario, bool recordInMemory)
      : rig_(scenario), recordInMemory_(recordInMemory) {}
  bool start(std::string* error) override {
    std::string why;
    if (rig_.start(&why)) return true;
    *error = "could not start the rig's controller: " + why;
    return false;
  }
  std::string host() const override { return rig_.host(); }
  std::unique_ptr<nscwin::ICaptureSource> makeCamera() override {
    return rig_.makeCamera(
        /*repaintRecording=*/true,
        recordInMemory_ ? std::optional<bool>(false) : std::nullopt);
  }
  // A local rig switches views in process, so this always succeeds and leaves `error` untouched.
  bool setView(int view, std::string*) override {
    rig_.setView(view);
    return true;
  }
  double now() const override { return rig_.now(); }
  ControllerSnapshot snapshot() override {
    return sim::snapshot(rig_.controller());
  }

 private:
  SimulatedRig rig_;
  bool recordInMemory_ = false;
};

// A password made afresh for one mapping's network camera.
std::string freshPassword() {
  // Each call makes 24 hex digits from `std::random_device`. Because 16 divides 2^32, taking the
  // value modulo 16 favours no digit.
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 24; ++i) out += kDigits[random() % 16];
  return out;
}

// The rig in the network camera program, filmed over RTSP.
class NetworkRig final : public MappingRig {
 public:
  // The scenario is held by reference, so it must outlive the rig. The scenario file lies in the
  // output folder under a dot name.
  NetworkRig(const Scenario& scenario, const std::filesystem::path& out,
             const MappingCamera& camera)
      : scenario_(scenario),
        scenarioFile_(out / ".network-camera-scenario.json"),
        camera_(camera) {}
  // The program is stopped before its scenario file is removed. A failed removal is ignored.
  ~NetworkRig() override {
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove(scenarioFile_, ignored);
  }
  // The scenario file must exist before the program starts, since the program is given its path.
  // Credentials are made only when authentication is on and are kept for `makeCamera`, so `start`
  // must come first. An empty user and password mean no authentication.
  bool start(std::string* error) override {
    if (!writeFile(scenarioFile_, scenarioJson(scenario_))) {
      *error = "cannot write " + platform::pathToUtf8(scenarioFile_);
      return false;
    }
    RigCameraOptions options;
    options.scenarioPath = platform::pathToUtf8(scenarioFile_);
    options.auth = camera_.auth;
    if (camera_.auth != RigCameraAuth::kNone) {
      options.user = "nodescout";
      options.password = freshPassword();
    }
    options.extraLatencyMs = camera_.extraLatencyMs;
    user_ = options.user;
    password_ = options.password;
    std::string why;
    if (!process_.start(camera_.networkProgram, options, &why)) {
      *error = "the network camera could not start: " + why;
      return false;
    }
    // The rig clock restarts here, so `now` counts from the program's start, not from
    // construction.
    origin_ = Clock::now();
    return true;
  }
  std::string host() const override { return process_.controllerHost(); }
  const std::string& url() const { return process_.url(); }
  // The RTSP source gets the same user and password the program was started with.
  std::unique_ptr<nscwin::ICaptureSource> makeCamera() override {
    return std::make_unique<nscwin::RTSPCapture>(process_.url(), user_,
                                                 password_);
  }
  // The view change is made by the camera program, so it can fail, and the reason comes back
  // through `error`.
  bool setView(int view, std::string* error) override {
    return process_.setView(view, error);
  }
  double now() const override {
    return std::chrono::duration<double>(Clock::now() - origin_).count();
  }
  // The controller is read with the scenario's own credentials, the same ones the session uses.
  ControllerSnapshot snapshot() override {
    return snapshotOverHttp(host(), scenario_.controller);
  }

 private:
  const Scenario& scenario_;
  const std::filesystem::path scenarioFile_;
  const MappingCamera camera_;
  RigCameraProcess process_;
  std::string user_;
  std::string password_;
  // Set at construction so `now` has an origin before `start`, then reset in `start`.
  Clock::time_point origin_ = Clock::now();
};

// The settle block of the scan's metadata.json, when there is one.
void readSettle(ViewReport* r) {
  // Leaves the report untouched when there is no new scan folder, metadata.json is missing, empty
  // or not JSON, or it has no "calibration" object.
  if (r->scanDir.empty()) return;
  std::ifstream in(platform::pathFromUtf8(r->scanDir) / "metadata.json",
                   std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in),
                         std::istreambuf_iterator<char>()};
  JsonValue document;
  if (text.empty() || !parseJson(text, document)) return;
  const JsonValue* block = jsonFind(document, "calibration");
  if (block == nullptr || block->kind != kObject) return;
  r->settleStatus = jsonString(*block, "status", "");
  const std::string colourCheck = jsonString(*block, "colourCheck", "");
  // A colour check other than "confirmed" is appended: "ok" with "mismatch" becomes "ok, colours
  // mismatch".
  if (!colourCheck.empty() && colourCheck != "confirmed") {
    r->settleStatus += ", colours " + colourCheck;
  }
  const JsonValue* delay = jsonFind(*block, "effectiveOffsetSec");
  // Only a numeric offset is taken; any other kind leaves `settleDelaySec` as it was.
  if (delay != nullptr && delay->kind == kNumber) {
    r->settleDelaySec = delay->number;
  }
}

// The field of view in a 3D status text ("… (FOV 60°)"); 0 when none.
double fovOfStatus(const std::string& text) {
  // The last "FOV " is used, so "… (FOV 60°)" gives 60. `from_chars` stops at the degree sign.
  // With no number after the marker the result is 0.
  const std::size_t at = text.rfind("FOV ");
  if (at == std::string::npos) return 0.0;
  double fov = 0.0;
  const char* begin = text.data() + at + 4;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), fov);
  return ec == std::errc() ? fov : 0.0;
}

// The file of the scenario's model `suffix` ("-view1", "-points"), named
// as the library's export names a model file, so that it lies directly in
// the output folder whatever the scenario's name holds. A name cut to the
// length of a file name is cut before the suffix, which keeps the models
// apart.
std::string modelFileOf(std::string scenarioName, const std::string& suffix) {
  // The name is shortened only while the library's file name no longer ends with the suffix and
  // extension. So a name cut for length still keeps "-view1", "-points" and so on. If the name
  // empties first, the last file name made is returned as it is.
  const std::string end = suffix + kModelFileExtension;
  std::string file = modelFileName(scenarioName + suffix);
  while (!file.ends_with(end) && !scenarioName.empty()) {
    // Drop the last character, never half of one.
    char dropped = 0;
    // UTF-8 continuation bytes (10xxxxxx) are dropped together with their lead byte. For a name
    // ending in "é" (C3 A9), A9 goes first as a continuation byte, then C3, which stops the loop.
    do {
      dropped = scenarioName.back();
      scenarioName.pop_back();
    } while (!scenarioName.empty() &&
             (static_cast<unsigned char>(dropped) & 0xC0) == 0x80);
    file = modelFileName(scenarioName + suffix);
  }
  return file;
}

}  // namespace

// Nearest rank, rounded: the index is p·(n−1)+0.5, truncated. With five values, p=0.5 gives index
// 2 and p=0.95 gives 3.8+0.5, index 4. An empty list gives 0. The vector is taken by value, so the
// sort leaves the caller's copy alone.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Horizontal field of view of a pinhole camera. A width of 640 with fx 320 gives 2·atan(1) = 90°.
double trueFovDegrees(const ScenarioCamera& camera) {
  return 2.0 * std::atan(camera.width / (2.0 * camera.fx)) * 180.0 /
         std::numbers::pi;
}

// Returns 0 only when every view mapped, the point model exported, the 3D solve (when two or more
// views ask for it) solved and exported, and the controller ends as it began. Otherwise it returns
// 1.
int runMapping(const Scenario& scenario, const std::filesystem::path& out,
               const MappingOutput& output, MappingReport* report,
               const MappingCamera& camera) {
  MappingReport local;
  // Without a caller's report the results go to a local one. Either way it is reset, so nothing
  // from an earlier run remains.
  MappingReport& r = report ? *report : local;
  r = MappingReport();
  std::FILE* const log = output.log;
  const char* const program = output.program.c_str();
  auto fail = [&](const std::string& text) {
    r.failure = text;
    say(output.errors, "%s: %s\n", program, text.c_str());
  };
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    fail("cannot create " + platform::pathToUtf8(out) + ": " + ec.message());
    return 1;
  }
  const Clock::time_point started = Clock::now();
  std::unique_ptr<MappingRig> rigHolder;
  // An empty network program name selects the in-process rig; any name runs the network camera
  // program.
  if (camera.networkProgram.empty()) {
    rigHolder = std::make_unique<LocalRig>(scenario, camera.recordInMemory);
  } else {
    rigHolder = std::make_unique<NetworkRig>(scenario, out, camera);
  }
  MappingRig& rig = *rigHolder;
  std::string rigError;
  if (!rig.start(&rigError)) {
    fail(rigError);
    return 1;
  }
  // Taken after the rig starts but before the session connects. The restore check at the end
  // compares against it.
  const ControllerSnapshot before = rig.snapshot();
  // What the camera was told to take from a DDP frame to its picture.
  const double givenLatency =
      (scenario.camera.latencyMs +
       (camera.networkProgram.empty() ? 0.0 : camera.extraLatencyMs)) /
      1000.0;
  // %u rather than %zu: the Windows C library's printf knows no z.
  say(log, "Scenario \"%s\": %u pixels, %u view(s), controller at %s\n",
      scenario.name.c_str(), static_cast<unsigned>(scenario.pixels.size()),
      static_cast<unsigned>(scenario.views.size()), rig.host().c_str());

  if (!camera.networkProgram.empty()) {
    // The cast holds because this branch matches the one that built a `NetworkRig`.
    say(log, "Network camera: %s, %s authentication, %.0f ms added latency\n",
        static_cast<NetworkRig&>(rig).url().c_str(),
        camera.auth == RigCameraAuth::kNone    ? "no"
        : camera.auth == RigCameraAuth::kBasic ? "Basic"
                                               : "Digest",
        camera.extraLatencyMs);
  }
  // The session owns the camera source from here on.
  ScanSession session(rig.makeCamera(), "", platform::pathToUtf8(out));
  PhaseClock phases;
  double recordingStarted = -1.0;
  // Every text feeds the phase clock, even texts the counter filter keeps out of the log. The
  // recording time is read on the rig's clock, so the ground truth in `measure` uses the rig's
  // time base.
  session.setProgressCallback([&](const std::string& text) {
    phases.text(text);
    if (text.rfind("Recording scan patterns", 0) == 0) {
      recordingStarted = rig.now();
    }
    if (text.rfind("Auto brightness", 0) == 0 ||
        text.rfind("Calibration skipped", 0) == 0) {
      r.brightnessText = text;
    }
    // Counters ("… 3/57") print only their first and last step.
    const std::size_t slash = text.rfind('/');
    const std::size_t space = text.rfind(' ');
    // "Recording 3/57" gives step "3" and total "57" and is not logged; "1/57" and "57/57" are.
    // Texts whose last slash comes before the last space are always logged.
    if (slash != std::string::npos && space != std::string::npos &&
        slash > space) {
      const std::string step = text.substr(space + 1, slash - space - 1);
      const std::string total = text.substr(slash + 1);
      if (step != "1" && step != total) return;
    }
    say(log, "  %s\n", text.c_str());
    if (log) std::fflush(log);
  });

  std::string error;
  const ScenarioController& c = scenario.controller;
  if (!session.connect(rig.host(), c.user, c.password, &error)) {
    fail("connect failed: " + error);
    return 1;
  }
  // Only ports listed in the scenario's `select` take part; every other port is deselected.
  for (PortRecord& port : session.ports()) {
    port.selected = std::find(scenario.select.begin(), scenario.select.end(),
                              port.portNumber) != scenario.select.end();
  }
  // A failed prepare still shuts the session down so it can put back what it changed.
  if (!session.prepare(&error)) {
    fail("prepare failed: " + error);
    if (!session.shutdown(&error)) {
      say(output.errors, "%s: teardown failed: %s\n", program, error.c_str());
    }
    return 1;
  }
  session.setBrightness(kPlanDefaultLevel);

  std::vector<ViewReport>& reports = r.views;
  std::vector<std::string>& statusTexts = r.statusTexts;
  std::vector<std::string>& modelFiles = r.modelFiles;
  bool allMapped = true;
  // The library exports into the temporary folder; the model moves from
  // there into `out`, so that mappings leave nothing in the temporary
  // folder (a copy that fails leaves the export where it is).
  auto keepModel = [&](const std::string& path, const std::string& name) {
    const std::filesystem::path exported = platform::pathFromUtf8(path);
    const std::filesystem::path target = out / platform::pathFromUtf8(name);
    std::filesystem::copy_file(
        exported, target, std::filesystem::copy_options::overwrite_existing,
        ec);
    if (ec) return;
    modelFiles.push_back(name);
    std::error_code ignored;
    std::filesystem::remove(exported, ignored);
  };
  for (int v = 0; v < static_cast<int>(scenario.views.size()); ++v) {
    ViewReport view;
    view.view = v;
    say(log, "View %d of %u\n", v + 1,
        static_cast<unsigned>(scenario.views.size()));
    // The first view uses the camera as the session started it; later views restart it after the
    // view changes. A failure ends the loop, so later views get no report.
    if (!rig.setView(v, &error) || (v > 0 && !session.restartCamera(&error))) {
      view.error = error;
      reports.push_back(view);
      allMapped = false;
      break;
    }
    // A changed scan folder after the scan tells whether this view's scan wrote one; only then is
    // its metadata read.
    const std::string dirBefore = session.lastScanDir();
    const Clock::time_point scanStart = Clock::now();
    const std::string model = session.runScan(scenario.name, &error);
    // Closing here counts the last phase up to the scan's end. The clock is then reset so each
    // view's phases are its own.
    phases.close();
    view.scanSeconds =
        std::chrono::duration<double>(Clock::now() - scanStart).count();
    view.phases = phases.seconds();
    phases = PhaseClock();
    // A failed scan keeps the earlier views' summary in the session.
    if (!model.empty()) view.summary = session.summary();
    if (session.lastScanDir() != dirBefore) {
      view.scanDir = session.lastScanDir();
      readSettle(&view);
      if (view.settleDelaySec >= 0) {
        say(log, "  Settle estimate %.3f s (%s); camera latency given %.3f s\n",
            view.settleDelaySec, view.settleStatus.c_str(), givenLatency);
      }
    }
    // A model of too few measured pixels maps nothing, whatever the
    // session made of it.
    const std::string tooFew =
        model.empty() ? std::string()
                      : tooFewMeasuredError(view.summary.detectedCount,
                                            view.summary.totalCount);
    // A failed scan reports the session's error; a model with too few measured pixels reports the
    // `tooFewMeasuredError` text instead.
    if (model.empty() || !tooFew.empty()) {
      view.error = model.empty() ? error : tooFew;
      say(log, "  Scan failed: %s\n", view.error.c_str());
      if (!model.empty()) {
        say(log, "  (the session returned a model with %u of %u pixels)\n",
            view.summary.detectedCount, view.summary.totalCount);
      }
      allMapped = false;
    } else {
      view.mapped = true;
      char status[160];
      std::snprintf(status, sizeof status,
                    "Mapped %u of %u pixels (%ux%u grid)",
                    view.summary.detectedCount, view.summary.totalCount,
                    view.summary.gridCols, view.summary.gridRows);
      statusTexts.push_back(status);
      say(log, "  %s\n", status);
      const auto& captured = session.state().views;
      if (!captured.empty()) {
        // The baseline frame is the first pattern, shown just after the
        // recording started.
        view.accuracy =
            measure(scenario, v,
                    recordingStarted + scenario.camera.latencyMs / 1000.0 + 0.2,
                    captured.back());
      }
      view.modelFile =
          modelFileOf(scenario.name, "-view" + std::to_string(v + 1));
      keepModel(model, view.modelFile);
    }
    reports.push_back(view);
  }

  // The combined point model is exported only when every view mapped. Its export time is added to
  // the last view's phases.
  if (allMapped) {
    const Clock::time_point exportStart = Clock::now();
    const std::string model = session.exportModel(kModelMultiPoint2D, &error);
    if (!reports.empty()) {
      reports.back().phases["point model export"] =
          std::chrono::duration<double>(Clock::now() - exportStart).count();
    }
    if (model.empty()) {
      say(log, "Export failed: %s\n", error.c_str());
      allMapped = false;
    } else {
      keepModel(model, modelFileOf(scenario.name, "-points"));
    }
  }
  Solve3dReport& solve3d = r.solve3d;
  // The 3D solve runs for any scenario of two or more views, even when a view failed to map.
  if (scenario.views.size() >= 2) {
    solve3d.attempted = true;
    say(log, "Solving in 3D\n");
    const Clock::time_point solveStart = Clock::now();
    solve3d.solved = session.solve3d(0, &error);
    const double solveSeconds =
        std::chrono::duration<double>(Clock::now() - solveStart).count();
    solve3d.phases["3D solve"] = solveSeconds;
    if (solve3d.solved) {
      solve3d.text = session.statusText();
      solve3d.fovDegrees = fovOfStatus(solve3d.text);
      measure3d(scenario, session.points3d(), &solve3d);
      say(log, "  %s\n", solve3d.text.c_str());
      const Clock::time_point exportStart = Clock::now();
      const std::string model = session.exportModel(kModelMultiPoint3D, &error);
      solve3d.phases["3D model export"] =
          std::chrono::duration<double>(Clock::now() - exportStart).count();
      if (model.empty()) {
        say(log, "3D export failed: %s\n", error.c_str());
        // A solve whose model cannot be exported counts as unsolved, in the summary and in the
        // return value.
        solve3d.solved = false;
      } else {
        keepModel(model, modelFileOf(scenario.name, "-points3d"));
      }
    } else {
      solve3d.text = error;
      say(log, "  %s\n", error.c_str());
    }
  }
  std::string restoreError;
  // A failed teardown is only logged; the snapshot comparison below decides whether the controller
  // was restored.
  if (!session.shutdown(&restoreError)) {
    say(log, "Teardown failed: %s\n", restoreError.c_str());
  }
  // The same read as before the session, so any change the shutdown did not undo shows up here.
  const bool restored = rig.snapshot() == before;
  r.restored = restored;
  say(log, "Controller %s\n",
      restored ? "restored to its first configuration" : "NOT restored");
  const double total =
      std::chrono::duration<double>(Clock::now() - started).count();
  r.totalSeconds = total;
  const std::string summary = summaryJson(scenario, reports, statusTexts,
                                          modelFiles, solve3d, restored, total);
  // The summary is written before the per-view lines are logged, with the same numbers.
  writeFile(out / "summary.json", summary);
  for (const ViewReport& view : reports) {
    const Accuracy& a = view.accuracy;
    if (!view.mapped) {
      say(log, "View %d: not mapped: %s\n", view.view + 1, view.error.c_str());
      continue;
    }
    say(log,
        "View %d: %d of %d visible pixels correct, %d wrong, %d missed, %d "
        "estimated; error median %.2f px, p95 %.2f px; scan %.1f s\n",
        view.view + 1, a.correct, a.visible, a.wrong, a.missed, a.estimated,
        a.medianError, a.p95Error, view.scanSeconds);
  }
  if (solve3d.solved) {
    const AlignmentError& t = solve3d.triangulatedError;
    const AlignmentError& a = solve3d.allError;
    say(log,
        "3D: %d points, %d filled; error after alignment, share of the "
        "prop's extent (%.2f m): triangulated median %.4f, p95 %.4f, max "
        "%.4f; all points median %.4f, p95 %.4f, max %.4f\n",
        solve3d.points, solve3d.filled, a.extent, t.median, t.p95, t.maximum,
        a.median, a.p95, a.maximum);
  }
  say(log, "Output in %s\n", platform::pathToUtf8(out).c_str());
  // Scenarios of fewer than two views never attempt a solve, so they pass this test.
  const bool solvedIfAsked = !solve3d.attempted || solve3d.solved;
  return allMapped && solvedIfAsked && restored ? 0 : 1;
}

}  // namespace nsc::sim
