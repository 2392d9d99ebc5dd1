// The whole-scan survey: maps a list of scenario files on the simulated rig,
// each as the demo maps it (connect, prepare, scan every view, 3D solve,
// export; see sim/rig/mapping.h), several at a time, and prints one markdown
// table with a row per scene and view, scored against the ground truth.
//
//   scan_survey [--jobs N] [--out DIR] [--memory] FILE_OR_FOLDER...
//
// A folder stands for every *.json in it, in name order. --jobs (default 2)
// mappings run at once, each with its own rig on its own loopback address;
// the pattern sequence runs in real time, so more jobs than the machine can
// paint and decode in time make the cameras fall behind. --out keeps each
// scene's scan data, models, summary.json and mapping.log in DIR/<file
// name>; without it they go to a new folder in the temporary folder.
// --memory keeps the camera's recordings in memory instead of encoding
// them: the decoder sees the rendered pictures, and the camera keeps its
// frame rate on a machine too busy to encode in real time.
//
// Columns: visible, right, wrong and missed as the demo scores them (right:
// a measured pixel within max(2 px, half the distance to its nearest
// visible neighbour) of its true position in the baseline frame); median
// and p95 error over the right ones; for a camera that drifts or shakes
// also after removing one common offset (the median displacement); the
// settle status and delay of the scan's metadata.json; the brightness
// calibration's text; for several views the 3D status, the chosen field of
// view against the true one (2 atan(width / 2 fx)) and the 3D median error
// after the best similarity alignment in percent of the prop's extent;
// in the notes, how many pixels were estimated and their median distance
// from the truth.
//
// Exits 0 when every scene mapped, 1 when one failed, 2 for bad arguments
// or a bad scenario.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "sim/rig/led_world.h"
#include "sim/rig/mapping.h"
#include "sim/rig/scan_render.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;

struct Scene {
  std::filesystem::path file;
  std::string folder;  // the file's stem: its folder under --out
  Scenario scenario;
  MappingReport report;
  int exitCode = 1;
};

std::string format(const char* f, double v) {
  char text[64];
  std::snprintf(text, sizeof text, f, v);
  return text;
}

// A table cell: no line breaks, no column separators.
std::string cell(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out.empty() ? "-" : out;
}

bool moving(const ScenarioView& view) {
  return view.driftPxPerSec[0] != 0 || view.driftPxPerSec[1] != 0 ||
         view.shakePx > 0;
}

std::string cameraMotion(const ScenarioView& view) {
  std::string m;
  if (view.driftPxPerSec[0] != 0 || view.driftPxPerSec[1] != 0) {
    m += "drift " +
         format("%.1f",
                std::hypot(view.driftPxPerSec[0], view.driftPxPerSec[1])) +
         " px/s";
  }
  if (view.shakePx > 0) {
    m += (m.empty() ? "" : ", ") + format("shake %.1f px", view.shakePx);
  }
  return m.empty() ? "still" : m;
}

void printTable(const std::vector<Scene>& scenes) {
  std::printf(
      "| scene | view | pixels | frame | latency/rise ms | noise, camera | "
      "visible | right | wrong | missed | right %% | median px | p95 px | "
      "offset-removed median/p95 px | settle | brightness | 3D status | "
      "FOV chosen/true | 3D median %% of extent | notes |\n");
  std::printf(
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
      "---|---|---|\n");
  for (const Scene& scene : scenes) {
    const Scenario& s = scene.scenario;
    const MappingReport& r = scene.report;
    const std::size_t planned = plannedPixels(s).size();
    const std::string pixels = planned == s.pixels.size()
                                   ? std::to_string(planned)
                                   : std::to_string(planned) + " of " +
                                         std::to_string(s.pixels.size());
    const std::string frame =
        std::to_string(s.camera.width) + "x" + std::to_string(s.camera.height);
    const std::string timing = format("%.0f", s.camera.latencyMs) + "/" +
                               format("%.0f", s.camera.riseMs);
    const int rows = std::max<int>(1, static_cast<int>(s.views.size()));
    for (int v = 0; v < rows; ++v) {
      const ViewReport* view = nullptr;
      for (const ViewReport& candidate : r.views) {
        if (candidate.view == v) view = &candidate;
      }
      const ScenarioView& sv = s.views[static_cast<std::size_t>(v)];
      std::string notes;
      std::string counts[9];
      for (std::string& c : counts) c = "-";
      std::string settle = "-";
      if (view != nullptr) {
        const Accuracy& a = view->accuracy;
        if (view->mapped) {
          counts[0] = std::to_string(a.visible);
          counts[1] = std::to_string(a.correct);
          counts[2] = std::to_string(a.wrong);
          counts[3] = std::to_string(a.missed);
          counts[4] = a.visible > 0
                          ? format("%.1f", 100.0 * a.correct / a.visible)
                          : "-";
          counts[5] = format("%.2f", a.medianError);
          counts[6] = format("%.2f", a.p95Error);
          if (moving(sv)) {
            counts[7] = format("%.2f", a.medianErrorAfterOffset) + "/" +
                        format("%.2f", a.p95ErrorAfterOffset) + " (" +
                        std::to_string(a.correctAfterOffset) + " right, " +
                        format("%+.1f", a.offsetU) + "," +
                        format("%+.1f", a.offsetV) + ")";
          }
          if (a.estimated > 0) {
            notes = std::to_string(a.estimated) + " estimated, median " +
                    format("%.1f", a.estimatedMedianError) + " px off";
          }
          if (a.resolvable < a.visible) {
            if (!notes.empty()) notes += "; ";
            notes += std::to_string(a.correctResolvable) + " of " +
                     std::to_string(a.resolvable) + " resolvable right";
          }
        } else {
          notes = "scan failed: " + view->error;
        }
        if (!view->settleStatus.empty()) {
          settle = view->settleStatus +
                   (view->settleDelaySec >= 0
                        ? format(" %.3f s", view->settleDelaySec)
                        : "");
        }
      } else if (!r.failure.empty()) {
        notes = "FAILED: " + r.failure;
      } else {
        notes = "not scanned";
      }
      std::string status3d = "-";
      std::string fov = "-";
      std::string error3d = "-";
      const bool last = v == rows - 1;
      if (last && r.solve3d.attempted) {
        status3d = r.solve3d.text;
        fov = (r.solve3d.fovDegrees > 0 ? format("%.0f", r.solve3d.fovDegrees)
                                        : std::string("-")) +
              "/" + format("%.1f", trueFovDegrees(s.camera));
        if (r.solve3d.solved) {
          error3d = format("%.2f", 100.0 * r.solve3d.triangulatedError.median);
        }
      }
      if (last && r.failure.empty() && !r.restored) {
        notes += (notes.empty() ? "" : "; ") +
                 std::string("controller NOT restored");
      }
      std::printf(
          "| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | "
          "%s | %s | %s | %s | %s | %s | %s |\n",
          cell(s.name).c_str(), v + 1, pixels.c_str(), frame.c_str(),
          timing.c_str(),
          (format("%.0f", s.camera.noise) + ", " + cameraMotion(sv)).c_str(),
          counts[0].c_str(), counts[1].c_str(), counts[2].c_str(),
          counts[3].c_str(), counts[4].c_str(), counts[5].c_str(),
          counts[6].c_str(), counts[7].c_str(), cell(settle).c_str(),
          cell(r.brightnessText).c_str(), cell(status3d).c_str(), fov.c_str(),
          error3d.c_str(), cell(notes).c_str());
    }
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: scan_survey [--jobs N] [--out DIR] [--memory] "
               "FILE_OR_FOLDER...\n");
  return 2;
}

int run(int argc, char** argv) {
  int jobs = 2;
  std::filesystem::path out;
  MappingCamera camera;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
      if (jobs < 1) return usage();
    } else if (arg == "--out" && i + 1 < argc) {
      out = platform::pathFromUtf8(argv[++i]);
    } else if (arg == "--memory") {
      camera.recordInMemory = true;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      const std::filesystem::path path = platform::pathFromUtf8(argv[i]);
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::filesystem::path> inFolder;
        for (const auto& entry :
             std::filesystem::directory_iterator(path, ec)) {
          if (entry.is_regular_file() && entry.path().extension() == ".json") {
            inFolder.push_back(entry.path());
          }
        }
        std::sort(inFolder.begin(), inFolder.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
      } else {
        files.push_back(path);
      }
    }
  }
  if (files.empty()) return usage();

  std::vector<Scene> scenes;
  for (const std::filesystem::path& file : files) {
    Scene scene;
    scene.file = file;
    scene.folder = platform::pathToUtf8(file.stem());
    std::string error;
    if (!loadScenario(platform::pathToUtf8(file), &scene.scenario, &error)) {
      std::fprintf(stderr, "scan_survey: %s\n", error.c_str());
      return 2;
    }
    scenes.push_back(std::move(scene));
  }
  if (out.empty()) {
    const auto stamp =
        std::chrono::system_clock::now().time_since_epoch().count();
    out = platform::temporaryFolder() /
          platform::pathFromUtf8("scan_survey-" + std::to_string(stamp));
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "scan_survey: cannot create %s: %s\n",
                 platform::pathToUtf8(out).c_str(), ec.message().c_str());
    return 2;
  }

  int viewCount = 0;
  for (const Scene& scene : scenes) {
    viewCount += static_cast<int>(scene.scenario.views.size());
  }
  std::fprintf(stderr, "scan_survey: %zu scenes, %d views, %d at a time; %s\n",
               scenes.size(), viewCount, jobs,
               platform::pathToUtf8(out).c_str());

  const Clock::time_point started = Clock::now();
  std::atomic<std::size_t> next{0};
  std::mutex printMutex;
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= scenes.size()) return;
      Scene& scene = scenes[i];
      const std::filesystem::path folder =
          out / platform::pathFromUtf8(scene.folder);
      std::error_code folderError;
      std::filesystem::create_directories(folder, folderError);
      std::FILE* log = std::fopen(
          platform::pathToUtf8(folder / "mapping.log").c_str(), "wb");
      const Clock::time_point sceneStart = Clock::now();
      scene.exitCode = runMapping(scene.scenario, folder,
                                  MappingOutput{log, log, "scan_survey"},
                                  &scene.report, camera);
      if (log) std::fclose(log);
      const double seconds =
          std::chrono::duration<double>(Clock::now() - sceneStart).count();
      std::lock_guard<std::mutex> lock(printMutex);
      std::fprintf(stderr, "  %s: %s in %.0f s\n", scene.folder.c_str(),
                   scene.exitCode == 0 ? "mapped" : "FAILED", seconds);
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::min<int>(jobs, static_cast<int>(scenes.size()));
       ++j) {
    threads.emplace_back(worker);
  }
  for (std::thread& t : threads) t.join();
  const double total =
      std::chrono::duration<double>(Clock::now() - started).count();

  printTable(scenes);
  std::printf(
      "\nTotal %.0f s for %zu scenes and %d views with %d jobs: %.1f s per "
      "view.\n",
      total, scenes.size(), viewCount, jobs,
      viewCount > 0 ? total / viewCount : 0.0);
  const bool allMapped =
      std::all_of(scenes.begin(), scenes.end(),
                  [](const Scene& scene) { return scene.exitCode == 0; });
  return allMapped ? 0 : 1;
}

}  // namespace
}  // namespace nsc::sim

int main(int argc, char** argv) { return nsc::sim::run(argc, argv); }
