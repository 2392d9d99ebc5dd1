// nsc_rig_camera: the rig's network camera as a program of its own (see
// sim/rig/rig_camera_options.h for its command line and
// sim/rig/rig_camera_server.h for what it serves). It prints one ready line on
// its standard output once both the controller and the stream are up, then
// serves until SIGTERM or SIGINT arrives or its standard input closes (so it
// also ends when the program that started it dies).
//
// Exits 0 after a requested stop, 1 when serving could not start, 2 for
// bad arguments or a bad scenario.
#include <gst/gst.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/rig/led_world.h"
#include "sim/rig/rig_camera_options.h"
#include "sim/rig/rig_camera_server.h"

namespace {

std::atomic<bool> stopRequested{false};

// A command line longer than this is cut (and then refused).
constexpr std::size_t kMaxCommandBytes = 256;

// Lines read from the standard input, not yet carried out.
struct Commands {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
};

extern "C" void onSignal(int) { stopRequested.store(true); }

}  // namespace

// In the sanitizer build: GLib and GStreamer keep type registrations,
// plugin caches and thread pools until the process ends, which the leak
// checker would report at every exit. Leaks in our own code still count
// unless they were made on a GLib callback's stack.
extern "C" __attribute__((visibility("default"))) const char*
__lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\nleak:libgstrtspserver-1.0.so\n";
}
// In the ThreadSanitizer build: GStreamer's libraries are not
// instrumented, so what their threads do to memory (and to GLib's locks)
// is not seen, and the reports that run through them are false ones. The
// program is a test peer; its users (the test processes) keep theirs.
extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_options() {
  return "report_bugs=0";
}
extern "C" __attribute__((visibility("default"))) const char*
__lsan_default_options() {
  return "print_suppressions=0";
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  nsc::sim::RigCameraOptions options;
  std::string error;
  if (!nsc::sim::parseRigCameraArguments(
          arguments, std::getenv(nsc::sim::kRigCameraPasswordVariable),
          &options, &error)) {
    std::fprintf(stderr, "nsc_rig_camera: %s\n", error.c_str());
    return 2;
  }
  nsc::sim::Scenario scenario = nsc::sim::defaultScenario();
  if (!options.scenarioPath.empty() &&
      !nsc::sim::loadScenario(options.scenarioPath, &scenario, &error)) {
    std::fprintf(stderr, "nsc_rig_camera: %s\n", error.c_str());
    return 2;
  }

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  // Commands come on the standard input and are carried out on the main
  // loop's thread; end of input means the starter is done with us (or
  // gone). The reader blocks in the C library, so it is left to end with
  // the process.
  auto commands = std::make_shared<Commands>();
  std::thread([commands] {
    std::string line;
    for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
      if (c != '\n') {
        if (line.size() < kMaxCommandBytes) line += static_cast<char>(c);
        continue;
      }
      std::lock_guard<std::mutex> lock(commands->mutex);
      commands->lines.push_back(std::move(line));
      line.clear();
    }
    stopRequested.store(true);
  }).detach();

  gst_init(nullptr, nullptr);
  int status = 0;
  {
    nsc::sim::RigCameraServer server;
    if (!server.start(scenario, options, &error)) {
      std::fprintf(stderr, "nsc_rig_camera: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("%s\n",
                  nsc::sim::formatRigCameraReady(server.ready()).c_str());
      std::fflush(stdout);
      server.run([&server, &commands] {
        std::vector<std::string> lines;
        {
          std::lock_guard<std::mutex> lock(commands->mutex);
          lines.swap(commands->lines);
        }
        for (const std::string& line : lines) {
          int view = -1;
          if (nsc::sim::parseRigCameraViewCommand(line, &view) &&
              server.setView(view)) {
            std::printf("%s\n", nsc::sim::rigCameraViewAnswer(view).c_str());
          } else {
            std::printf("%s %s\n", nsc::sim::kRigCameraRefusedWord,
                        line.c_str());
          }
          std::fflush(stdout);
        }
        return !stopRequested.load();
      });
      server.stop();
    }
  }
  return status;
}
