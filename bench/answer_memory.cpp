// Peak memory and time of a session's connect (and prepare) against the
// answers a careless or hostile controller may give: huge output lists,
// many small values, long texts, all under the HTTP client's body cap, and
// a pixel count near the channel limit.
//
//   answer_memory          every case, each in a process of its own
//   answer_memory CASE     one case
//
// Prints one markdown row per case: the answer's size, what connect (or
// prepare) said, its time and the growth of the process's peak resident
// memory over what it held before the call (the rig in the same process
// holds the answer's text, and its sending copies it once), as Linux
// reports it (VmHWM of /proc/self/status).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/http.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/virtual_camera.h"

namespace nsc::sim {
namespace {

// The process's peak resident memory, in kilobytes; 0 when unknown.
long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kilobytes = 0;
      status >> kilobytes;
      return kilobytes;
    }
  }
  return 0;
}

std::string repeated(std::string_view piece, std::size_t count,
                     std::string_view separator) {
  std::string out;
  out.reserve(count * (piece.size() + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

std::string outputsConfig(const std::string& outputs,
                          const std::string& extra = "") {
  return R"({"channelOutputs":[{"type":"OrvelPixels","outputCount":0,)" +
         extra + R"("outputs":[)" + outputs + "]}]}";
}

std::vector<RigPort> ports(int count, int pixels) {
  std::vector<RigPort> list;
  for (int i = 0; i < count; ++i) {
    list.push_back({.portNumber = i,
                    .pixelCount = pixels,
                    .startChannel = 1 + i * pixels * 3});
  }
  return list;
}

struct Case {
  const char* name;
  std::function<std::string()> pixelStrings;
  // Selects what prepare scans; null: connect alone.
  std::function<void(ScanSession::Impl&)> select;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"48 ports (a real controller)",
       [] { return buildRigOutputConfig(ports(48, 100)); }, nullptr},
      {"1024 ports (the outputs bound)",
       [] { return buildRigOutputConfig(ports(1024, 4)); }, nullptr},
      {"700000 empty outputs",
       [] { return outputsConfig(repeated("{}", 700000, ",")); }, nullptr},
      {"1400000 empty outputs",
       [] { return outputsConfig(repeated("{}", 1400000, ",")); }, nullptr},
      {"3.9 million numbers",
       [] {
         return outputsConfig("",
                              R"("x":[)" + repeated("0", 3900000, ",") + "],");
       },
       nullptr},
      {"120 texts of 64 KiB",
       [] {
         const std::string text = "\"" + std::string(65000, 'a') + "\"";
         return outputsConfig(
             R"({"portNumber":0,"virtualStrings":[{"pixelCount":10}]})",
             R"("x":[)" + repeated(text, 120, ",") + "],");
       },
       nullptr},
      {"7 x 10^8 pixels selected",
       [] { return buildRigOutputConfig(ports(1, 100)); },
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         s.ports[0].scanCount = 700000000;
       }},
  };
  return list;
}

int runCase(const Case& c) {
  RigControllerState state = defaultRigState();
  state.pixelStrings = c.pixelStrings();
  const std::size_t answerBytes = state.pixelStrings->size();
  RigController rig(state);
  if (!rig.start()) {
    std::fprintf(stderr, "no loopback address for the rig\n");
    return 1;
  }
  VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  ScanSession session(std::make_unique<VirtualCamera>(options), "cam", "");

  std::string text = "connected";
  const long before = peakKilobytes();
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  bool ok = session.connect(rig.host(), "", "", &error);
  if (ok && c.select) {
    c.select(session.state());
    ok = session.prepare(&error);
    text = ok ? "prepared" : error;
  } else if (!ok) {
    text = error;
  }
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  const long after = peakKilobytes();
  session.shutdown();
  std::printf("| %s | %.2f MB | %s | %.0f ms | %.1f MB |\n", c.name,
              static_cast<double>(answerBytes) / 1e6, text.c_str(), ms,
              static_cast<double>(after - before) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace nsc::sim

int main(int argc, char** argv) {
  using nsc::sim::cases;
  if (argc == 2) {
    for (const auto& c : cases()) {
      if (std::string_view(argv[1]) == c.name) return nsc::sim::runCase(c);
    }
    std::fprintf(stderr, "no case \"%s\"\n", argv[1]);
    return 2;
  }
  std::printf(
      "| answer | size | outcome | time | peak memory growth |\n"
      "|---|---|---|---|---|\n");
  std::fflush(stdout);
  int rc = 0;
  for (const auto& c : cases()) {
    const std::string command =
        std::string("\"") + argv[0] + "\" \"" + c.name + "\"";
    if (std::system(command.c_str()) != 0) rc = 1;
  }
  return rc;
}
