/*
 * Tests ScanSession against simulated controllers and a VirtualCamera that the session owns. A
 * session is driven in a fixed order: connect reads the system information, the output
 * configuration twice and the universe file, and saves those texts; the caller then selects ports;
 * prepare lays out the scan, posts a scan configuration and a universe input, and starts the
 * camera and the thread that resends the current frame; shutdown or the destructor stops the
 * threads and posts the saved texts back. That restore retries a bounded number of times and keeps
 * a backup file while it cannot succeed. The tests reach the session's shared internals through
 * state() and check the rig's recorded requests, datagrams and channels.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "link/controller.h"
#include "link/http.h"
#include "patterns/plan.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "session/session_impl.h"
#include "sim/rig/loopback.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/scripted_controller.h"
#include "sim/rig/tcp_server.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

using sim::RigController;
using sim::RigControllerState;
using sim::RigFault;
using sim::RigFaultAction;
using sim::VirtualCamera;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Bound of every wait on the rig or a thread; generous for loaded machines,
// sanitizers and Wine.
constexpr int kWaitMs = 20000;

// Polls `done` every 2 ms and returns true once it holds, or false when the deadline passes first.
// `done` is evaluated before each deadline check, so it runs at least once even with a zero bound.
template <typename Done>
bool waitUntil(Done done, int timeoutMs = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Elapsed time as a double, used for the time bounds the fault tests print and check.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A session on a fresh virtual camera with small frames; `camera` receives
// the camera, which the session owns.
std::unique_ptr<ScanSession> makeSession(VirtualCamera** camera = nullptr) {
  sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  auto source = std::make_unique<VirtualCamera>(options);
  // The raw pointer stays usable only while the returned session lives, since the camera is moved
  // into the session on the next line.
  if (camera != nullptr) *camera = source.get();
  return std::make_unique<ScanSession>(std::move(source), "cam", "");
}

// EXPECT rather than ASSERT: a rig that failed to bind is still returned, and the test's later
// connect fails instead.
std::unique_ptr<RigController> startRig(const RigControllerState& state) {
  auto rig = std::make_unique<RigController>(state);
  EXPECT_TRUE(rig->start()) << "no loopback address could be bound";
  return rig;
}

// Port 0: 50 RGB pixels from channel 1 (ends at 151); port 1: 20 GRBW pixels
// from channel 151 (ends at 231). A universe-input file that the controller
// also has as its universe inputs.
RigControllerState scanState() {
  RigControllerState state = sim::defaultRigState();
  // Port 1 is GRBW, four channels a pixel, so 151 + 20 x 4 = 231; this is where the scan of port 0
  // begins while port 1 stays unselected.
  state.pixelStrings = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 50, .startChannel = 1},
       {.portNumber = 1,
        .pixelCount = 20,
        .startChannel = 151,
        .colorOrder = "GRBW",
        .nullNodes = 2}});
  state.universeFile = sim::buildRigUniverseFile(1);
  // The controller's live universe inputs start equal to the file text, so after teardown a
  // universeInputs comparison shows the file went back unchanged.
  state.universeInputs = *state.universeFile;
  return state;
}

// With port 0 of scanState() selected: its pixels at 231, 234, ..., 378.
constexpr std::uint32_t kScanBase = 231;
constexpr std::int32_t kScanPixels = 50;
// 231 + 49 x 3 = 378 is the last pixel's first channel; its three channels bring the frame to 381
// bytes.
constexpr std::int32_t kScanChannels = 231 + 49 * 3 + 3;

std::vector<std::uint32_t> scanStarts() {
  std::vector<std::uint32_t> starts;
  for (std::int32_t k = 0; k < kScanPixels; ++k) {
    // For k = 0..49 this gives 231, 234, ..., 378, the list prepare writes into
    // pixelStartChannels.
    starts.push_back(kScanBase + 3 * k);
  }
  return starts;
}

// A frame in which every pixel's first channel shows `level`.
Bytes flood(std::uint8_t level) {
  // The frame is indexed by channel number: frame[231] is the first pixel's first channel.
  // Channels below kScanBase and each pixel's second and third channels stay 0.
  Bytes frame(kScanChannels, 0);
  for (const std::uint32_t start : scanStarts()) frame[start] = level;
  return frame;
}

// The scan configuration prepare posts for port 0 of scanState().
std::string scanConfigFor(const std::string& original) {
  // The fields are port number, start channel, pixel count, channels per pixel and null nodes, in
  // the order the layout test reads them: port 0's 50 RGB pixels moved to 231, with no null nodes.
  const PortScanSpec spec{0, kScanBase, kScanPixels, 3, 0};
  // The builder returns a malloc'd text that is released with free, or null when it cannot rewrite
  // `original`; after the failure is recorded, null becomes an empty string.
  char* text = ctrl_build_scan_config(original.c_str(), &spec, 1);
  EXPECT_NE(text, nullptr);
  std::string copy = text != nullptr ? text : "";
  std::free(text);
  return copy;
}

// "METHOD path" of every request, oldest first.
std::vector<std::string> calls(const RigController& rig) {
  std::vector<std::string> out;
  // Requests are compared as strings such as kGetInfo, which the constants below are built to
  // match.
  for (const auto& r : rig.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::vector<std::string> bodies(const RigController& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.requests()) out.push_back(r.body);
  return out;
}

const std::string kGetInfo = std::string("GET ") + kCtrlSystemInfoPath;
const std::string kGetPixel = std::string("GET ") + kCtrlPixelStringsPath;
const std::string kPostPixel = std::string("POST ") + kCtrlPixelStringsPath;
const std::string kGetBbb = std::string("GET ") + kCtrlBbbStringsPath;
const std::string kPostBbb = std::string("POST ") + kCtrlBbbStringsPath;
const std::string kPostInputs = std::string("POST ") + kCtrlUniverseInputsPath;
const std::string kGetFile = std::string("GET ") + kCtrlUniverseFilePath;
const std::string kDeleteFile = std::string("DELETE ") + kCtrlUniverseFilePath;

// A count of -1 applies the fault to every matching request, a positive count to that many. The
// tests pass an empty method or path where a fault is to meet requests of any method or path.
RigFault fault(RigFaultAction action, const std::string& method = "",
               const std::string& path = "", int count = -1) {
  RigFault f;
  f.action = action;
  f.method = method;
  f.path = path;
  f.count = count;
  return f;
}

// Connects to the rig and selects port 0 (see scanState()).
void connectAndSelect(ScanSession& session, const RigController& rig) {
  std::string error;
  // An ASSERT inside a void helper returns from the helper only. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that the test stops too.
  ASSERT_TRUE(session.connect(rig.host(), "", "", &error)) << error;
  ASSERT_FALSE(session.ports().empty());
  // ports() hands out the session's own vector, so this selection is what prepare later lays out.
  session.ports()[0].selected = true;
}

void prepareOk(ScanSession& session) {
  std::string error;
  ASSERT_TRUE(session.prepare(&error)) << error;
}

Bytes currentFrame(ScanSession& session) {
  ScanSession::Impl& s = session.state();
  // The refresh thread and the sweep thread read and replace currentFrame under frameMutex, so the
  // copy is taken under the same lock.
  std::lock_guard<std::mutex> lock(s.frameMutex);
  return s.currentFrame;
}

// Only the three stored configuration texts are compared. universeInputs is checked separately
// where a universe file existed.
void expectControllerAsBefore(const RigControllerState& before,
                              const RigControllerState& after) {
  EXPECT_EQ(after.pixelStrings, before.pixelStrings);
  EXPECT_EQ(after.bbbStrings, before.bbbStrings);
  EXPECT_EQ(after.universeFile, before.universeFile);
}

// A cols x rows grid whose cells hold the ids 1..ids row by row (empty
// beyond), in the memory layout grid_snap_free releases.
GridOwner makeGrid(std::uint32_t cols, std::uint32_t rows, std::uint32_t ids) {
  // malloc and calloc are used because GridOwner releases the grid through grid_snap_free. calloc
  // zeroes the cells, so cells past `ids` read as empty.
  auto* grid =
      static_cast<GridSnapResult*>(std::malloc(sizeof(GridSnapResult)));
  grid->cols = cols;
  grid->rows = rows;
  grid->depth = 1;
  grid->cells = static_cast<std::uint32_t*>(
      std::calloc(std::size_t{cols} * rows, sizeof(std::uint32_t)));
  // min caps the fill at the cell count: makeGrid(10, 5, 50) fills all 50 cells with 1..50, while
  // makeGrid(3, 1, 5) fills only three.
  for (std::uint32_t i = 0; i < std::min(ids, cols * rows); ++i) {
    grid->cells[i] = i + 1;
  }
  return GridOwner(grid);
}

// ---------------------------------------------------------------------------
// The scan layout.

PortRecord port(std::int32_t number, std::int32_t start, std::int32_t pixels,
                std::int32_t cpp, bool selected, std::int32_t scanCount,
                std::int32_t nullNodes = 0) {
  // Builds one port as connect would record it. nullNodes defaults to 0, as most cases below need.
  PortRecord p;
  p.portNumber = number;
  p.startChannel = start;
  p.pixelCount = pixels;
  p.channelsPerPixel = cpp;
  p.selected = selected;
  p.scanCount = scanCount;
  p.nullNodes = nullNodes;
  return p;
}

// run(151, 20, 3) gives 151, 154, ..., 208: the first channels of 20 RGB pixels from channel 151.
std::vector<std::uint32_t> run(std::uint32_t first, std::uint32_t count,
                               std::uint32_t step) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t k = 0; k < count; ++k) out.push_back(first + k * step);
  return out;
}

// `a` is taken by value and extended, so callers can pass the results of run() directly.
std::vector<std::uint32_t> join(std::vector<std::uint32_t> a,
                                const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case sets s.ports directly and checks what buildScanLayout derives. Selected ports are
// packed one after another from where the unselected ports' channels end (channel 1 if none end
// above it). Each takes scanCount pixels, or all its pixels when scanCount is below 1. In the
// worked example, port 1 ends at 1 + 50 x 3 = 151, so port 3 takes 151..210 and port 4 starts at
// 211 with 10 four-channel pixels; port 2 has no pixels and moves nothing.
TEST(SessionLayoutTest, SelectedPortsFollowEveryUsedChannel) {
  const struct {
    const char* name;
    std::vector<PortRecord> ports;
    bool fits;
    std::vector<PortScanSpec> specs;  // segments are the same numbers
    std::vector<std::uint32_t> starts;
    std::int32_t pixelCount;
  } cases[] = {
      {"the worked example",
       {port(1, 1, 50, 3, false, 50), port(2, 400, 0, 3, false, 0),
        port(3, 7, 20, 3, true, 0, 5), port(4, 900, 30, 4, true, 10, 1)},
       true,
       {{3, 151, 20, 3, 5}, {4, 211, 10, 4, 1}},
       join(run(151, 20, 3), run(211, 10, 4)),
       30},
      {"every port selected starts at channel 1",
       {port(0, 500, 10, 3, true, 10), port(1, 0, 5, 4, true, 0)},
       true,
       {{0, 1, 10, 3, 0}, {1, 31, 5, 4, 0}},
       join(run(1, 10, 3), run(31, 5, 4)),
       15},
      {"channels per pixel below 1 count as 3",
       {port(0, 1, 10, -1, false, 10), port(1, 1, 4, 0, true, 2)},
       true,
       {{1, 31, 2, 3, 0}},
       run(31, 2, 3),
       2},
      {"scan count below 1 scans the whole port",
       {port(0, 1, 6, 3, true, -3)},
       true,
       {{0, 1, 6, 3, 0}},
       run(1, 6, 3),
       6},
      {"an unselected port ending before channel 1",
       {port(0, -100, 5, 3, false, 5), port(1, 0, 2, 3, true, 2)},
       true,
       {{1, 1, 2, 3, 0}},
       run(1, 2, 3),
       2},
      {"nothing selected", {port(0, 1, 6, 3, false, 6)}, true, {}, {}, 0},
      {"selected ports without pixels",
       {port(0, 1, 0, 3, true, 0), port(1, 1, -4, 3, true, -4)},
       true,
       {{0, 1, 0, 3, 0}, {1, 1, 0, 3, 0}},
       {},
       0},
      {"beyond the signed 32-bit channel range",
       {port(0, 2147483000, 1000, 3, false, 1000), port(1, 1, 10, 3, true, 10)},
       false,
       {},
       {},
       0},
  };
  auto session = makeSession();
  ScanSession::Impl& s = session->state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case replaces the ports on the same session, so no case depends on what an earlier one
    // left.
    s.ports = c.ports;
    s.pixelStartChannels = {99};  // replaced, never appended to
    ScanLayout layout;
    // In the last case 2147483000 + 1000 x 3 exceeds 2147483647. The call then returns false and
    // leaves no specs and a pixel count of 0.
    EXPECT_EQ(s.buildScanLayout(&layout), c.fits);
    EXPECT_EQ(layout.pixelCount, c.pixelCount);
    EXPECT_EQ(s.pixelStartChannels, c.starts);
    ASSERT_EQ(layout.specs.size(), c.specs.size());
    // Each segment repeats its spec's start, pixel count and channels per pixel, so the table
    // lists the specs only.
    ASSERT_EQ(layout.segments.size(), c.specs.size());
    for (std::size_t i = 0; i < c.specs.size(); ++i) {
      const PortScanSpec& want = c.specs[i];
      const PortScanSpec& spec = layout.specs[i];
      EXPECT_EQ(spec.portNumber, want.portNumber);
      EXPECT_EQ(spec.startChannel, want.startChannel);
      EXPECT_EQ(spec.pixelCount, want.pixelCount);
      EXPECT_EQ(spec.channelsPerPixel, want.channelsPerPixel);
      EXPECT_EQ(spec.nullNodes, want.nullNodes);
      EXPECT_EQ(layout.segments[i].startChannel, want.startChannel);
      EXPECT_EQ(layout.segments[i].pixelCount, want.pixelCount);
      EXPECT_EQ(layout.segments[i].channelsPerPixel, want.channelsPerPixel);
    }
  }
}

// ---------------------------------------------------------------------------
// Connect.

TEST(SessionConnectTest, FailureTexts) {
  // A password distinctive enough that its appearance in any error text would be caught below.
  const std::string secret = "pw-Secret-42";
  // With a count of 1, this slow but successful answer takes connect's first read of the port
  // configuration, so a fault added after it meets only the second read.
  const RigFault passOnce =
      fault(RigFaultAction::kSlow, "GET", kCtrlPixelStringsPath, /*count=*/1);
  const struct {
    const char* name;
    std::function<void(RigControllerState&)> change;
    std::vector<RigFault> faults;
    std::string text;
  } cases[] = {
      {"401",
       [](RigControllerState& st) { st.password = "other"; },
       {},
       "authentication required"},
      {"not a controller",
       [](RigControllerState& st) { st.systemInfoText = R"({"Version":"7"})"; },
       {},
       "not an Orvel controller"},
      {"system information not an object",
       [](RigControllerState& st) { st.systemInfoText = "[1]"; },
       {},
       "could not connect to Orvel: not a JSON object"},
      {"500",
       nullptr,
       {fault(RigFaultAction::kStatus500, "GET", kCtrlSystemInfoPath)},
       "could not connect to Orvel: error status 500"},
      {"no output configuration",
       [](RigControllerState& st) { st.pixelStrings.reset(); },
       {},
       "controller reports no pixel ports: co-pixelStrings: error status 404; "
       "co-bbbStrings: error status 404"},
      {"no outputs",
       [](RigControllerState& st) {
         // An output configuration with no outputs parses, but it yields no ports.
         st.pixelStrings = sim::buildRigOutputConfig({});
       },
       {},
       "controller reports no pixel ports"},
      {"second read of the port configuration fails",
       nullptr,
       {passOnce,
        fault(RigFaultAction::kStatus500, "GET", kCtrlPixelStringsPath)},
       "could not read controller port configuration"},
      // Teardown would post back whatever connect saved.
      {"second read is an error document",
       nullptr,
       {passOnce,
        fault(RigFaultAction::kErrorStatus, "GET", kCtrlPixelStringsPath)},
       "could not read controller port configuration"},
      {"second read cut short",
       nullptr,
       {passOnce,
        fault(RigFaultAction::kDropMidAnswer, "GET", kCtrlPixelStringsPath)},
       "could not read controller port configuration"},
  };
  // Every case gets a fresh rig with credentials, so a 401 comes only from the case that changes
  // the password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state = scanState();
    state.user = "admin";
    state.password = secret;
    // A null change keeps scanState() as it is; those cases act through faults alone.
    if (c.change) c.change(state);
    auto rig = startRig(state);
    // Faults go in before connect, so connect's own reads meet them.
    for (const RigFault& f : c.faults) rig->addFault(f);
    auto session = makeSession();
    std::string error;
    EXPECT_FALSE(session->connect(rig->host(), "admin", secret, &error));
    EXPECT_EQ(error, c.text);
    // The password must not appear in any failure text.
    EXPECT_EQ(error.find(secret), std::string::npos);
    // Each failure leaves savedOutputConfig empty, which is why the following shutdown sends
    // nothing.
    EXPECT_TRUE(session->state().savedOutputConfig.empty());
    // Nothing was saved, so nothing is put back.
    rig->clearRequests();
    session->shutdown();
    EXPECT_EQ(rig->requestCount(), 0u);
    // Without an error out-parameter the failure is the same, silently.
    EXPECT_FALSE(session->connect(rig->host(), "admin", secret, nullptr));
  }

  // Nothing listens any more.
  auto rig = startRig(scanState());
  // The host is kept before stop(), so connect aims at a loopback address where nothing accepts
  // any more and fails with the bare connect text.
  const std::string host = rig->host();
  rig->stop();
  auto session = makeSession();
  std::string error;
  EXPECT_FALSE(session->connect(host, "", "", &error));
  EXPECT_EQ(error, "could not connect to Orvel");
}

// An address that would add lines to the controller's requests reaches no
// controller; blanks around it are dropped, as before.
TEST(SessionConnectTest, AddressThatWouldAddLinesIsRefusedUnsent) {
  // The cases are: CR LF in the host, a trailing CR LF after a port, a space inside the URL, and a
  // host padded only by blanks and a trailing slash. Only the last one connects.
  auto rig = startRig(scanState());
  const struct {
    std::string host;
    bool connects;
  } cases[] = {
      {rig->host() + "\r\nX-Injected: yes", false},
      {rig->host() + ":80\r\n", false},
      {"http://" + rig->host() + " x/", false},
      {" \t" + rig->host() + "/ ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    rig->clearRequests();
    auto session = makeSession();
    std::string error;
    EXPECT_EQ(session->connect(c.host, "", "", &error), c.connects) << error;
    // A refused host is rejected before any request is made, so the rig records nothing.
    if (!c.connects) {
      EXPECT_EQ(error,
                "could not connect to Orvel: control character or space in "
                "the URL");
      EXPECT_EQ(rig->requestCount(), 0u);
    }
    // Each session is shut down, including the one that connected, so the rig is put back before
    // the next case.
    session->shutdown();
  }
}

// Returns false once the client has gone, which ends the endless answer below.
bool sendText(net::Socket client, const std::string& bytes) {
  return net::sendAll(client, bytes.data(), bytes.size());
}

// The controller of HostileAnswers, its answers written from RFC 9110 and
// RFC 9112.
using sim::ScriptedController;

// Every scripted answer is a 200 with a JSON content type; only the body differs.
ScriptedController::Answer jsonAnswer(const std::string& body) {
  return sim::scriptedAnswer(200, {{"Content-Type", "application/json"}}, body);
}

// Connect's texts say what the controller's answers were, and connect
// sends nothing but reads to a controller whose answers it cannot use.
TEST(SessionConnectTest, HostileAnswersAreNamed) {
  using Answer = ScriptedController::Answer;
  // A valid system information answer, so that cases using it fail on the output configuration
  // alone.
  const Answer info = jsonAnswer(R"({"Platform":"Orvel-P16","Version":"7"})");
  const std::string config = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 50, .startChannel = 1}});
  // Fewer body bytes than Content-Length, then the close (RFC 9112 8).
  const Answer cut = [config](net::Socket client) {
    // Content-Length promises the whole configuration, but only its first half is sent before the
    // handler returns and the connection closes.
    sendText(client, "HTTP/1.1 200 OK\r\nContent-Length: " +
                         std::to_string(config.size()) + "\r\n\r\n" +
                         config.substr(0, config.size() / 2));
  };
  // Chunks that never end, until the client goes (RFC 9112 7.1).
  const Answer endless = [](net::Socket client) {
    // If even the header cannot be sent, the client is already gone.
    if (!sendText(client,
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    const std::string chunk = "8000\r\n" + std::string(0x8000, ' ') + "\r\n";
    // Sends chunks until the socket refuses them.
    while (sendText(client, chunk)) {
    }
  };
  // Arrays nested one level past kJsonMaxDepth and closed again, so the text is valid JSON except
  // for its depth.
  const std::string deep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  const Answer deepConfig = jsonAnswer("{\"channelOutputs\":" + deep + "}");
  const Answer deepInfo = jsonAnswer(
      R"({"Platform":"Orvel-P16","Version":"7","capeInfo":)" + deep + "}");
  // RFC 9110 15.4.2.
  const Answer moved = [](net::Socket client) {
    // The redirect is not followed: the expected text reports the 301, and the requests show only
    // the information GET.
    sim::scriptedAnswer(301, {{"Location", "http://10.0.0.9/api/system/info"}},
                        "")(client);
  };

  // Well under the answer cap, far over any controller's: 700,000 empty
  // outputs (2.1 MB), 1,025 outputs, a host name of 70,000 bytes.
  std::string emptyOutputs;
  // 700000 values joined by commas make 700000 x 3 - 1 bytes, about 2.1 MB. That is below the
  // answer cap but past the 100000-value limit that the expected text names.
  for (int i = 0; i < 700000; ++i) emptyOutputs += i == 0 ? "{}" : ",{}";
  const Answer manyValues =
      jsonAnswer(R"({"channelOutputs":[{"type":"OrvelPixels","outputs":[)" +
                 emptyOutputs + "]}]}");
  std::vector<sim::RigPort> ports;
  // The <= gives kCtrlMaxOutputs + 1 ports, one more than allowed. Each starts at 1 + i, so no two
  // share a channel.
  for (int i = 0; i <= static_cast<int>(kCtrlMaxOutputs); ++i) {
    ports.push_back({.portNumber = i, .pixelCount = 1, .startChannel = 1 + i});
  }
  const Answer manyOutputs = jsonAnswer(sim::buildRigOutputConfig(ports));
  // One string of 70000 bytes, past the 65536-byte text bound named in the expected error.
  const Answer longText =
      jsonAnswer(R"({"Platform":"Orvel-P16","Version":"7","HostName":")" +
                 std::string(70000, 'h') + "\"}");

  const std::string getInfo = std::string("GET ") + kCtrlSystemInfoPath;
  const std::string getPixel = std::string("GET ") + kCtrlPixelStringsPath;
  const std::string getBbb = std::string("GET ") + kCtrlBbbStringsPath;
  // A connect that fails on the pixel strings still tries the bbb endpoint before giving up, and
  // it sends nothing else.
  const std::vector<std::string> probed = {getInfo, getPixel, getBbb};
  const struct {
    const char* name;
    Answer info;
    Answer pixelStrings;
    std::string text;
    std::vector<std::string> requests;
  } cases[] = {
      {"output configuration cut short", info, cut,
       "controller reports no pixel ports: co-pixelStrings: answer cut short; "
       "co-bbbStrings: error status 404",
       probed},
      {"output configuration without end", info, endless,
       "controller reports no pixel ports: co-pixelStrings: answer too large; "
       "co-bbbStrings: error status 404",
       probed},
      {"output configuration nested too deeply", info, deepConfig,
       "controller reports no pixel ports: co-pixelStrings: JSON nested too "
       "deeply; co-bbbStrings: error status 404",
       probed},
      {"output configuration of 700000 empty outputs", info, manyValues,
       "controller reports no pixel ports: co-pixelStrings: more than 100000 "
       "JSON values; co-bbbStrings: error status 404",
       probed},
      {"output configuration of more outputs than any controller has", info,
       manyOutputs,
       "controller reports no pixel ports: co-pixelStrings: more than 1024 "
       "outputs; co-bbbStrings: error status 404",
       probed},
      {"system information with a text beyond the bound",
       longText,
       nullptr,
       "could not connect to Orvel: a JSON text longer than 65536 bytes",
       {getInfo}},
      {"system information cut short",
       cut,
       nullptr,
       "could not connect to Orvel: answer cut short",
       {getInfo}},
      {"system information nested too deeply",
       deepInfo,
       nullptr,
       "could not connect to Orvel: JSON nested too deeply",
       {getInfo}},
      {"system information moved",
       moved,
       nullptr,
       "could not connect to Orvel: redirect status 301",
       {getInfo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths not in the map, such as the bbb strings, get the 404 that the expected texts name.
    std::map<std::string, Answer> answers = {{kCtrlSystemInfoPath, c.info}};
    // Cases that fail on system information script no output answer, since connect must not ask
    // for one.
    if (c.pixelStrings) answers[kCtrlPixelStringsPath] = c.pixelStrings;
    ScriptedController controller(std::move(answers));
    ASSERT_FALSE(controller.host().empty()) << "no loopback address";
    {
      // The session ends with this block, before the requests are read, so the list below also
      // covers whatever its destructor sent: nothing.
      auto session = makeSession();
      std::string error;
      EXPECT_FALSE(session->connect(controller.host(), "", "", &error));
      EXPECT_EQ(error, c.text);
      session->shutdown();
    }
    // Read only, before and after the session's teardown and its end.
    EXPECT_EQ(controller.requests(), c.requests);
  }
}

TEST(SessionConnectTest, PortRecordsAndSavedConfiguration) {
  // Four ports in one configuration text, one of which gives no colour order.
  RigControllerState state = sim::defaultRigState();
  // Port 2's string names no colour order.
  state.pixelStrings =
      R"({"channelOutputs":[{"type":"OrvelPixels","outputs":[)"
      R"({"portNumber":0,"virtualStrings":[{"startChannel":1,"pixelCount":40,)"
      R"("colorOrder":"BGR","nullNodes":3}]},)"
      R"({"portNumber":1,"virtualStrings":[{"startChannel":121,)"
      R"("pixelCount":12,"colorOrder":"GRBW"}]},)"
      R"({"portNumber":2,"virtualStrings":[{"startChannel":169,)"
      R"("pixelCount":7}]},)"
      R"({"portNumber":3,"virtualStrings":[{"startChannel":190,)"
      R"("pixelCount":2,"colorOrder":"RGBWW"}]}]}]})";
  state.universeFile = sim::buildRigUniverseFile(0);
  auto rig = startRig(state);
  auto session = makeSession();
  std::string error;
  ASSERT_TRUE(session->connect(rig->host(), "", "", &error)) << error;

  // Channels per pixel follow the colour order: BGR and the default RGB give 3, GRBW gives 4, and
  // RGBWW is expected to count 4 as well.
  const struct {
    std::int32_t number, start, pixels;
    const char* order;
    std::int32_t cpp, nulls;
  } want[] = {{0, 1, 40, "BGR", 3, 3},
              {1, 121, 12, "GRBW", 4, 0},
              {2, 169, 7, "RGB", 3, 0},
              {3, 190, 2, "RGBWW", 4, 0}};
  const std::vector<PortRecord>& ports = session->ports();
  ASSERT_EQ(ports.size(), std::size(want));
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ports[i].portNumber, want[i].number);
    EXPECT_EQ(ports[i].startChannel, want[i].start);
    EXPECT_EQ(ports[i].pixelCount, want[i].pixels);
    EXPECT_EQ(ports[i].colorOrder, want[i].order);
    EXPECT_EQ(ports[i].channelsPerPixel, want[i].cpp);
    EXPECT_EQ(ports[i].nullNodes, want[i].nulls);
    // Every port starts unselected, with scanCount equal to its pixel count, so selecting a port
    // scans it whole.
    EXPECT_FALSE(ports[i].selected);
    EXPECT_EQ(ports[i].scanCount, want[i].pixels);
  }

  const ScanSession::Impl& s = session->state();
  // The pixel strings answered, so the bbb endpoint is not used.
  EXPECT_FALSE(s.usesBBB);
  EXPECT_EQ(s.savedOutputConfig, *state.pixelStrings);  // byte for byte
  EXPECT_EQ(s.savedUniverseConfig, *state.universeFile);
  // The file was found and read, so teardown will post it back rather than delete it.
  EXPECT_TRUE(s.universeFileExisted);
  EXPECT_EQ(s.universeReadStatus, kCtrlOk);
  // The port configuration is read twice: the ports come from the first read and the kept text
  // from the second. The bbb endpoint is not tried, because the pixel strings answered.
  EXPECT_EQ(calls(*rig), (std::vector<std::string>{kGetInfo, kGetPixel,
                                                   kGetPixel, kGetFile}));

  // The port list is the session's own, edited in place.
  session->ports()[1].selected = true;
  EXPECT_TRUE(session->state().ports[1].selected);
}

TEST(SessionConnectTest, BeagleBoneUsesTheBbbEndpoint) {
  RigControllerState state = scanState();
  // This platform name switches connect, prepare and teardown to the bbb strings path.
  state.platform = "BeagleBone Black";
  state.bbbStrings = state.pixelStrings;
  // The rig now holds the outputs only under the bbb path; the pixel path would answer 404.
  state.pixelStrings.reset();
  auto rig = startRig(state);
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  EXPECT_TRUE(session->state().usesBBB);
  EXPECT_EQ(calls(*rig),
            (std::vector<std::string>{kGetInfo, kGetBbb, kGetBbb, kGetFile}));

  rig->clearRequests();
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  EXPECT_EQ(calls(*rig), (std::vector<std::string>{kPostBbb, kPostInputs}));
  // Prepare's scan configuration is built from the bbb text that connect saved.
  EXPECT_EQ(bodies(*rig).front(), scanConfigFor(*state.bbbStrings));
  rig->clearRequests();
  session->shutdown();
  // Teardown posts the saved bbb text back, then the universe inputs.
  EXPECT_EQ(calls(*rig), (std::vector<std::string>{kPostBbb, kPostInputs}));
  expectControllerAsBefore(state, rig->state());
}

TEST(SessionConnectTest, NulInAControllerTextStillConnects) {
  RigControllerState state = scanState();
  // Nine bytes with a NUL in the middle; the length argument keeps all of them.
  state.hostName = std::string("prop\0left", 9);
  auto rig = startRig(state);
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // The whole output text is saved and both ports are found, so the NUL in the system information
  // does not cut connect short.
  EXPECT_EQ(session->state().savedOutputConfig, *state.pixelStrings);
  EXPECT_EQ(session->ports().size(), 2u);
}

// ---------------------------------------------------------------------------
// Prepare and teardown against the controller.

TEST(SessionRestoreTest, ControllerEndsAsItBegan) {
  const struct {
    const char* name;
    bool fileExists;
    std::optional<RigFaultAction> readFault;
    std::vector<std::string> restore;  // teardown's requests
    // Only the empty-file case sets this.
    bool emptyFile = false;
  } cases[] = {
      {"file existed", true, std::nullopt, {kPostPixel, kPostInputs}},
      {"file existed but empty",
       true,
       std::nullopt,
       {kPostPixel, kPostInputs},
       true},
      {"file absent", false, std::nullopt, {kPostPixel, kDeleteFile}},
      {"file read failed", true, RigFaultAction::kStatus500, {kPostPixel}},
      {"file read cut short",
       true,
       RigFaultAction::kDropMidAnswer,
       {kPostPixel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState before = scanState();
    // Absent means no file and no live inputs; the empty case below keeps a file of zero bytes.
    if (!c.fileExists) {
      before.universeFile.reset();
      before.universeInputs.clear();
    }
    if (c.emptyFile) {
      before.universeFile = "";
      before.universeInputs.clear();
    }
    // A faulted GET of the universe file leaves universeReadStatus other than kCtrlOk.
    const bool readFails = c.readFault.has_value();
    auto rig = startRig(before);
    if (readFails) {
      // A count of -1 makes every read of the file fail, however often connect asks.
      rig->addFault(fault(*c.readFault, "GET", kCtrlUniverseFilePath));
    }
    auto session = makeSession();
    ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
    const ScanSession::Impl& s = session->state();
    // The file counts as existing only when it was there and was read.
    EXPECT_EQ(s.universeFileExisted, c.fileExists && !readFails);
    EXPECT_EQ(s.universeReadStatus != kCtrlOk, readFails);

    rig->clearRequests();
    std::string error;
    if (readFails) {
      // The scan would replace a universe configuration nobody kept.
      EXPECT_FALSE(session->prepare(&error));
      EXPECT_EQ(error, "could not read controller universe configuration");
      // The refusal comes before any post, so the controller's outputs stay untouched.
      EXPECT_EQ(rig->requestCount(), 0u);
      EXPECT_FALSE(s.prepared);
    } else {
      ASSERT_TRUE(session->prepare(&error)) << error;
      EXPECT_EQ(calls(*rig),
                (std::vector<std::string>{kPostPixel, kPostInputs}));
      // Prepare posts the scan configuration first, then the fixed universe-input body.
      EXPECT_EQ(bodies(*rig),
                (std::vector<std::string>{scanConfigFor(*before.pixelStrings),
                                          kCtrlUniverseInputBody}));
      EXPECT_TRUE(s.prepared);
    }

    rig->clearRequests();
    session->shutdown();
    // An existing file, even an empty one, is posted back; an absent file is deleted; an unread
    // file is left alone, since no copy of it was kept.
    EXPECT_EQ(calls(*rig), c.restore);
    ASSERT_FALSE(bodies(*rig).empty());
    // Teardown posts the saved outputs first, also when prepare was refused.
    EXPECT_EQ(bodies(*rig).front(), *before.pixelStrings);
    const RigControllerState after = rig->state();
    expectControllerAsBefore(before, after);
    // This also holds in the read-failure cases, because teardown never posted to the universe
    // inputs there.
    if (c.fileExists) {
      EXPECT_EQ(after.universeInputs, before.universeInputs);
    }
    if (c.emptyFile) {
      // An empty file goes back as an empty body, not as a delete.
      EXPECT_EQ(bodies(*rig).back(), "");
    }
    // Teardown resets prepared and drops the saved texts, the plan and the DDP sender, so a second
    // shutdown has nothing to send.
    EXPECT_FALSE(s.prepared);
    EXPECT_TRUE(s.savedOutputConfig.empty());
    EXPECT_EQ(s.plan, nullptr);
    EXPECT_EQ(s.ddp, nullptr);

    rig->clearRequests();
    session->shutdown();
    EXPECT_EQ(rig->requestCount(), 0u);
  }
}

// After connect alone, without prepare, shutdown still posts both saved texts back and stops the
// camera; a second shutdown sends nothing.
TEST(SessionRestoreTest, TeardownAfterConnectPostsTheSavedTexts) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  VirtualCamera* camera = nullptr;
  auto session = makeSession(&camera);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  rig->clearRequests();
  session->shutdown();
  EXPECT_EQ(calls(*rig), (std::vector<std::string>{kPostPixel, kPostInputs}));
  EXPECT_EQ(bodies(*rig), (std::vector<std::string>{*before.pixelStrings,
                                                    *before.universeFile}));
  EXPECT_GE(camera->calls().stop, 1);
  rig->clearRequests();
  session->shutdown();
  EXPECT_EQ(rig->requestCount(), 0u);
}

TEST(SessionRestoreTest, DestructorTearsDown) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  {
    auto session = makeSession();
    ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
    ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
    // With a grid set, startPlayback runs its sweep thread, so the destructor has to stop that
    // thread too before it restores.
    session->state().grid = makeGrid(10, 5, kScanPixels);
    session->startPlayback();
    // Requests are cleared inside the block, so the list below holds only the destructor's
    // requests.
    rig->clearRequests();
  }
  EXPECT_EQ(calls(*rig), (std::vector<std::string>{kPostPixel, kPostInputs}));
  expectControllerAsBefore(before, rig->state());
  // The channels read zero only after the final blank datagram arrives, so this waits instead of
  // checking once.
  EXPECT_TRUE(
      waitUntil([&] { return rig->channels() == Bytes(kScanChannels, 0); }));
}

TEST(SessionPrepareTest, RefusalsSendNothing) {
  auto session = makeSession();
  std::string error;
  // Before any connect, prepare refuses with "not connected", with or without an error pointer.
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_EQ(error, "not connected");
  EXPECT_FALSE(session->prepare(nullptr));

  const struct {
    const char* name;
    std::function<void(ScanSession::Impl&)> change;
    std::string text;
  } cases[] = {
      {"no port selected", [](ScanSession::Impl&) {}, "no ports selected"},
      {"selected ports hold no pixels",
       [](ScanSession::Impl& s) {
         for (PortRecord& p : s.ports) {
           p.selected = true;
           // Selected ports whose pixel count and scanCount are both 0 count as no selection at
           // all.
           p.pixelCount = 0;
           p.scanCount = 0;
         }
       },
       "no ports selected"},
      {"configuration cannot be rewritten",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         // The saved text lists no port, so port 0 cannot be rewritten in it.
         s.savedOutputConfig = R"({"channelOutputs":[]})";
       },
       "could not build scan config"},
      {"channels beyond any frame",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         // Unselected port 1 would end at 2147483000 + 1000 x 3, past the signed 32-bit range, so
         // buildScanLayout fails.
         s.ports[1].startChannel = 2147483000;
         s.ports[1].pixelCount = 1000;
       },
       "could not build scan plan"},
      // Refused before anything is laid out: the one check of the channel
      // range alone would let 7 x 10^8 pixels through to the allocations.
      {"more pixels than one scan tells apart",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         s.ports[0].scanCount = 700000000;
       },
       "could not build scan plan: 700000000 pixels selected; one scan tells "
       "at most 4500 apart: select fewer ports, or fewer pixels of each"},
      {"one pixel over, across two ports",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         // 4000 + 501 = 4501, one pixel over the 4500 limit.
         s.ports[0].scanCount = 4000;
         s.ports[1].selected = true;
         s.ports[1].scanCount = 501;
       },
       "could not build scan plan: 4501 pixels selected; one scan tells at "
       "most 4500 apart: select fewer ports, or fewer pixels of each"},
      // The scan configuration would give these ports nothing, or the
      // same string to two ports.
      {"negative port number",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         s.ports[0].portNumber = -1;
       },
       "could not build scan config: port number -1 is negative or repeated"},
      {"port number shared with an unselected port",
       [](ScanSession::Impl& s) {
         s.ports[0].selected = true;
         s.ports[1].portNumber = s.ports[0].portNumber;
       },
       "could not build scan config: port number 0 is negative or repeated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so every refusal is checked against a controller that nothing
    // else has touched.
    auto rig = startRig(scanState());
    auto s2 = makeSession();
    ASSERT_TRUE(s2->connect(rig->host(), "", "", &error)) << error;
    // The change edits the connected state directly, after connect and before prepare.
    c.change(s2->state());
    rig->clearRequests();
    EXPECT_FALSE(s2->prepare(&error));
    EXPECT_EQ(error, c.text);
    // Each refusal sends no request, leaves the session unprepared and starts no refresh thread.
    EXPECT_EQ(rig->requestCount(), 0u);
    EXPECT_FALSE(s2->state().prepared);
    EXPECT_FALSE(s2->state().ddpRunning.load());
  }
}

// The largest scan one plan and decode serve is set up, across two ports.
TEST(SessionPrepareTest, TheMostPixelsOneScanTakesAreSetUp) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  {
    auto session = makeSession();
    ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
    // Port 0 has only 50 pixels, yet scanCount sets how many pixels its segment takes, so
    // (kMaxScanPixels - 1) + 1 reaches the limit exactly.
    session->ports()[0].scanCount = kMaxScanPixels - 1;
    session->ports()[1].selected = true;
    session->ports()[1].scanCount = 1;
    ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
    EXPECT_EQ(session->state().pixelCount, kMaxScanPixels);
    // Teardown of the largest scan must also report success.
    EXPECT_TRUE(session->shutdown());
  }
  expectControllerAsBefore(before, rig->state());
}

TEST(SessionPrepareTest, NoDdpSocketForATypedScheme) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  auto session = makeSession();
  // HTTP takes the scheme, DDP cannot resolve it.
  std::string error;
  ASSERT_TRUE(session->connect("http://" + rig->host(), "", "", &error))
      << error;
  session->ports()[0].selected = true;
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_EQ(error, "could not open DDP socket");
  const ScanSession::Impl& s = session->state();
  // Prepare got as far as building the plan, then failed to open the DDP socket, so no refresh
  // thread was started.
  EXPECT_NE(s.plan, nullptr);
  EXPECT_EQ(s.ddp, nullptr);
  EXPECT_FALSE(s.prepared);
  EXPECT_FALSE(s.ddpThread.joinable());
  // The controller was reconfigured, and put back when prepare failed.
  expectControllerAsBefore(before, rig->state());
  // The restore run on this failure succeeded, so nothing is left pending.
  EXPECT_FALSE(s.restorePending);
  EXPECT_TRUE(session->shutdown(&error)) << error;
  expectControllerAsBefore(before, rig->state());
}

TEST(SessionPrepareTest, CameraFailureThenRepeatedPrepare) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  VirtualCamera* camera = nullptr;
  auto session = makeSession(&camera);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  const ScanSession::Impl& s = session->state();

  // The next camera start fails with this text. It comes after the controller was reconfigured, so
  // prepare must put the controller back.
  camera->failStart("camera unplugged");
  std::string error;
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_EQ(error, "camera unplugged");
  // The plan and DDP sender built before the camera failed are kept, but the session is not
  // prepared, the refresh thread is stopped and no frame is set.
  EXPECT_NE(s.plan, nullptr);
  EXPECT_NE(s.ddp, nullptr);
  EXPECT_FALSE(s.prepared);
  EXPECT_FALSE(s.ddpRunning.load());
  EXPECT_TRUE(currentFrame(*session).empty());

  // nullopt lets the next start succeed.
  camera->failStart(std::nullopt);
  rig->clearRequests();
  ASSERT_TRUE(session->prepare(&error)) << error;
  // The second prepare posts the same configuration, built anew.
  EXPECT_EQ(bodies(*rig),
            (std::vector<std::string>{scanConfigFor(*before.pixelStrings),
                                      kCtrlUniverseInputBody}));
  EXPECT_NE(s.plan, nullptr);
  EXPECT_NE(s.ddp, nullptr);
  EXPECT_TRUE(s.prepared);
  // 381 channels and 50 pixels come from the layout, and the frame count comes from the plan.
  EXPECT_EQ(s.channelCount, kScanChannels);
  EXPECT_EQ(s.pixelCount, kScanPixels);
  EXPECT_EQ(s.frameCount, plan_frame_count(s.plan.get()));
  EXPECT_EQ(s.pixelStartChannels, scanStarts());
  // Once for each prepare.
  EXPECT_EQ(camera->calls().start, 2);
  rig->clearDatagrams();
  // Every datagram carries the flood frame at 192, the default brightness.
  ASSERT_TRUE(rig->waitForDatagrams(5, kWaitMs));
  for (const auto& d : rig->datagrams()) EXPECT_EQ(d.payload(), flood(192));

  session->shutdown();
  expectControllerAsBefore(before, rig->state());
}

// ---------------------------------------------------------------------------
// Faults of the controller around prepare and teardown.

// Every request that changes the controller, and where it comes from.
enum class Step {
  kPrepareOutputs,   // prepare's scan configuration
  kPrepareUniverse,  // prepare's universe input
  kRestoreOutputs,   // teardown's saved output configuration
  kRestoreUniverse,  // teardown's saved universe-input file
  kRestoreDelete,    // teardown's delete of a universe file that was absent
};

// What the controller does to that request.
enum class Misbehaviour {
  k500,
  k401,
  kErrorDocument,  // 200 with an ERROR status document
  kDropped,        // takes the change, then cuts the answer
  kSilent,         // never answers
  kOnce,           // a 500 once, then healthy
};

// One test parameter: which request fails, and how.
struct StepFault {
  Step step;
  Misbehaviour misbehaviour;
};

// What the rig needs to meet each step's request, and the step's name.
struct StepRecord {
  const char* name;
  const char* method;
  const char* path;
};

// Indexed by the enum's value, so the rows must stay in the order Step declares them. The prepare
// and restore steps of the same kind share a method and path, so a fault on either one also meets
// the other request.
const StepRecord& recordOf(Step step) {
  static const StepRecord kSteps[] = {
      {"PrepareOutputs", "POST", kCtrlPixelStringsPath},
      {"PrepareUniverse", "POST", kCtrlUniverseInputsPath},
      {"RestoreOutputs", "POST", kCtrlPixelStringsPath},
      {"RestoreUniverse", "POST", kCtrlUniverseInputsPath},
      {"RestoreDelete", "DELETE", kCtrlUniverseFilePath},
  };
  return kSteps[static_cast<int>(step)];
}

// How the rig misbehaves, how often (-1: every time), and the reason the
// session gives for a request that met it every time.
struct MisbehaviourRecord {
  const char* name;
  RigFaultAction action;
  int count;
  const char* reason;
};

// Indexed by the enum's value, like kSteps; only OnceThenHealthy has a count of 1.
const MisbehaviourRecord& recordOf(Misbehaviour m) {
  static const MisbehaviourRecord kMisbehaviours[] = {
      {"500", RigFaultAction::kStatus500, -1, "error status"},
      {"401", RigFaultAction::kStatus401, -1, "authentication required"},
      {"ErrorDocument", RigFaultAction::kErrorStatus, -1,
       "refused by the controller"},
      {"Dropped", RigFaultAction::kDropMidAnswer, -1, "no answer"},
      {"Silent", RigFaultAction::kHold, -1, "no answer"},
      {"OnceThenHealthy", RigFaultAction::kStatus500, 1, "error status"},
  };
  return kMisbehaviours[static_cast<int>(m)];
}

std::string reasonOf(Misbehaviour m) { return recordOf(m).reason; }

// The fault for a case: what happens and how often come from the misbehaviour, and which request
// it meets comes from the step.
RigFault faultFor(const StepFault& c) {
  RigFault f;
  f.action = recordOf(c.misbehaviour).action;
  f.count = recordOf(c.misbehaviour).count;
  f.method = recordOf(c.step).method;
  f.path = recordOf(c.step).path;
  return f;
}

// Yields an empty string when the file cannot be opened. A second overload below takes a
// filesystem path.
std::string readFile(const std::string& utf8Path) {
  std::ifstream in(platform::pathFromUtf8(utf8Path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// rfind starting at position 0 can only find a match at the start.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class SessionStepFaultTest : public ::testing::TestWithParam<StepFault> {};

// A controller that fails one request: no failure passes as success, the
// controller ends as it began, and the saved configuration with its backup
// file stays until the controller has taken it back.
TEST_P(SessionStepFaultTest, ControllerEndsAsItBeganAndTheCallerIsTold) {
  const StepFault& c = GetParam();
  RigControllerState before = scanState();
  before.user = "admin";
  before.password = "pw-Secret-42";
  // The delete step is reached only when connect found no universe file.
  if (c.step == Step::kRestoreDelete) {
    before.universeFile.reset();
    before.universeInputs.clear();
  }
  auto rig = startRig(before);
  auto session = makeSession();
  std::string error;
  ASSERT_TRUE(
      session->connect(rig->host(), before.user, before.password, &error))
      << error;
  session->ports()[0].selected = true;
  const ScanSession::Impl& s = session->state();
  const bool inPrepare =
      c.step == Step::kPrepareOutputs || c.step == Step::kPrepareUniverse;
  const bool once = c.misbehaviour == Misbehaviour::kOnce;
  // Prepare's requests fail once; the restore gets its retries.
  const std::string stepText = c.step == Step::kPrepareOutputs
                                   ? "could not reconfigure controller outputs"
                                   : "could not enable controller universe "
                                     "input";
  // The restore request that meets the fault shares the faulted method and path. An outputs fault
  // in prepare also meets teardown's outputs post, and the delete step is reported as "universe
  // inputs".
  const std::string restoreText =
      c.step == Step::kRestoreOutputs || c.step == Step::kPrepareOutputs
          ? "outputs " + reasonOf(c.misbehaviour)
          : "universe inputs " + reasonOf(c.misbehaviour);

  if (inPrepare) {
    // The fault goes in before prepare, so prepare's own request meets it.
    rig->addFault(faultFor(c));
    EXPECT_FALSE(session->prepare(&error));
    EXPECT_FALSE(s.prepared);
    EXPECT_FALSE(s.ddpRunning.load());
    if (once) {
      // The restore's retry got through: the controller is back as it was
      // and prepare can be repeated.
      EXPECT_EQ(error, stepText + ": error status");
      EXPECT_FALSE(s.restorePending);
      expectControllerAsBefore(before, rig->state());
      EXPECT_EQ(session->backupPath(), "");
      // After the single 500 the controller is healthy again, so a second prepare succeeds.
      ASSERT_TRUE(session->prepare(&error)) << error;
    } else {
      // The restore meets the same fault, so prepare says so and keeps the
      // configuration and its backup.
      EXPECT_TRUE(startsWith(error, stepText + ": " + reasonOf(c.misbehaviour) +
                                        "; could not restore controller "
                                        "configuration: " +
                                        restoreText))
          << error;
      // The backup file exists, and the error text tells the caller where it is.
      EXPECT_NE(session->backupPath(), "");
      EXPECT_NE(error.find(session->backupPath()), std::string::npos) << error;
      EXPECT_TRUE(s.restorePending);
      // Clearing the faults lets the teardown below restore.
      rig->clearFaults();
    }
    EXPECT_EQ(error.find(before.password), std::string::npos);
  } else {
    // For the restore steps, prepare succeeds and the fault goes in only afterwards, so it meets
    // teardown alone.
    ASSERT_TRUE(session->prepare(&error)) << error;
    EXPECT_TRUE(s.restorePending);
    rig->addFault(faultFor(c));
  }

  const std::string backup = session->backupPath();
  rig->clearRequests();
  const Clock::time_point start = Clock::now();
  const bool restored = session->shutdown(&error);
  const double teardownSeconds = secondsSince(start);
  // The prepare cases have no fault left, and Once fails a single try before a retry succeeds.
  if (inPrepare || once) {
    EXPECT_TRUE(restored) << error;
  } else {
    // Teardown tried every restore request it has and kept the copy.
    EXPECT_FALSE(restored);
    EXPECT_EQ(error, "could not restore controller configuration: " +
                         restoreText + "; it is saved in " + backup);
    ASSERT_NE(backup, "");
    JsonValue saved;
    const std::string backupText = readFile(backup);
    ASSERT_TRUE(parseJson(backupText, saved)) << backupText;
    // The backup holds the host, the saved outputs and the universe file (empty when there was
    // none), but never the password.
    EXPECT_EQ(jsonString(saved, "host", ""), rig->host());
    EXPECT_EQ(jsonString(saved, "outputConfig", ""), *before.pixelStrings);
    EXPECT_EQ(jsonString(saved, "universeFile", ""),
              before.universeFile.value_or(""));
    EXPECT_EQ(backupText.find(before.password), std::string::npos);
    EXPECT_FALSE(s.savedOutputConfig.empty());
    EXPECT_TRUE(s.restorePending);
    // Each request is tried a bounded number of times.
    std::size_t tries = 0;
    const RigFault f = faultFor(c);
    for (const auto& r : rig->requests()) {
      if (r.method == f.method && r.path == f.path) ++tries;
    }
    // The faulted request is tried exactly kRestoreAttempts times, no fewer and no more.
    EXPECT_EQ(tries, static_cast<std::size_t>(kRestoreAttempts));
    // Each try may wait out the idle time-out and then pause; 20 s is the slack for loaded
    // machines.
    EXPECT_LT(
        teardownSeconds,
        kRestoreAttempts * (kHttpIdleTimeoutMs + kRestorePauseMs) / 1000.0 +
            20.0);
    // The controller recovers: the next teardown puts it back.
    rig->clearFaults();
    // The restore that is still pending is tried again by the next shutdown.
    EXPECT_TRUE(session->shutdown(&error)) << error;
  }
  expectControllerAsBefore(before, rig->state());
  if (before.universeFile) {
    EXPECT_EQ(rig->state().universeInputs, before.universeInputs);
  }
  // After a successful restore, the saved texts, the pending flag and the backup file are all
  // gone.
  EXPECT_TRUE(s.savedOutputConfig.empty());
  EXPECT_FALSE(s.restorePending);
  EXPECT_EQ(session->backupPath(), "");
  if (!backup.empty()) {
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUtf8(backup)));
  }

  // Nothing is left to put back.
  rig->clearRequests();
  // A later shutdown succeeds and sends nothing.
  EXPECT_TRUE(session->shutdown(&error));
  EXPECT_EQ(rig->requestCount(), 0u);
}

// 5 steps x 6 misbehaviours give 30 instances.
std::vector<StepFault> stepFaults() {
  std::vector<StepFault> cases;
  for (const Step step :
       {Step::kPrepareOutputs, Step::kPrepareUniverse, Step::kRestoreOutputs,
        Step::kRestoreUniverse, Step::kRestoreDelete}) {
    for (const Misbehaviour m :
         {Misbehaviour::k500, Misbehaviour::k401, Misbehaviour::kErrorDocument,
          Misbehaviour::kDropped, Misbehaviour::kSilent, Misbehaviour::kOnce}) {
      cases.push_back({step, m});
    }
  }
  return cases;
}

// Instance names join the two record names, as in RestoreDelete_Silent.
INSTANTIATE_TEST_SUITE_P(Requests, SessionStepFaultTest,
                         ::testing::ValuesIn(stepFaults()),
                         [](const ::testing::TestParamInfo<StepFault>& info) {
                           return std::string(recordOf(info.param.step).name) +
                                  "_" + recordOf(info.param.misbehaviour).name;
                         });

TEST(SessionFaultTest, ChunkedAnswersAreAccepted) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  // No method, path or count, so every answer of the rig comes chunked.
  rig->addFault(fault(RigFaultAction::kChunked));
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // The decoded body equals the controller's text byte for byte.
  EXPECT_EQ(session->state().savedOutputConfig, *before.pixelStrings);
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  std::string error;
  EXPECT_TRUE(session->shutdown(&error)) << error;
  expectControllerAsBefore(before, rig->state());
}

TEST(SessionFaultTest, RefusedPrepareMapsNothing) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // A count of 1: prepare's post is refused, and the restore's post of the same path succeeds.
  rig->addFault(fault(RigFaultAction::kErrorStatus, "POST",
                      kCtrlPixelStringsPath, /*count=*/1));
  std::string error;
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_EQ(error,
            "could not reconfigure controller outputs: refused by the "
            "controller");
  const std::string name = "refused-" + rig->host();
  const std::filesystem::path model =
      platform::temporaryFolder() / platform::pathFromUtf8(modelFileName(name));
  // runScan on an unprepared session returns an empty path and writes no model file to the
  // temporary folder.
  EXPECT_EQ(session->runScan(name, &error), "");
  EXPECT_EQ(error, "not prepared");
  EXPECT_FALSE(std::filesystem::exists(model));
  // No scan ran, so the summary stays invalid.
  EXPECT_FALSE(session->summary().valid);
  EXPECT_TRUE(session->shutdown(&error)) << error;
  expectControllerAsBefore(before, rig->state());
}

TEST(SessionFaultTest, SilentControllerBoundsPrepareAndTeardown) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // No method or path, so every request is held unanswered.
  rig->addFault(fault(RigFaultAction::kHold));

  Clock::time_point start = Clock::now();
  std::string error;
  EXPECT_FALSE(session->prepare(&error));
  const double prepareSeconds = secondsSince(start);
  EXPECT_TRUE(startsWith(error,
                         "could not reconfigure controller outputs: no answer; "
                         "could not restore controller configuration: "
                         "outputs no answer, universe inputs no answer"))
      << error;
  start = Clock::now();
  // Teardown tries both restore requests again, and both fail.
  EXPECT_FALSE(session->shutdown(&error));
  const double teardownSeconds = secondsSince(start);
  std::cout << "silent controller: prepare " << prepareSeconds
            << " s, teardown " << teardownSeconds << " s\n";
  // One request, then two restore requests of kRestoreAttempts tries, each
  // given up after the client's idle time-out.
  const double bound = (1 + 2 * kRestoreAttempts) *
                           (kHttpIdleTimeoutMs + kRestorePauseMs) / 1000.0 +
                       20.0;
  // At least one idle time-out for each try of both restore requests, less a second: the client
  // waited out every try.
  EXPECT_GE(teardownSeconds,
            2 * kRestoreAttempts * kHttpIdleTimeoutMs / 1000.0 - 1.0);
  EXPECT_LT(prepareSeconds, bound);
  EXPECT_LT(teardownSeconds, bound);
  // Nothing was lit, and the controller took nothing.
  expectControllerAsBefore(before, rig->state());
  // No datagram lit a channel, since prepare never got past its first post.
  const Bytes channels = rig->channels();
  EXPECT_EQ(std::count(channels.begin(), channels.end(), 0),
            static_cast<std::ptrdiff_t>(channels.size()));
  // With the faults gone, the pending restore succeeds.
  rig->clearFaults();
  EXPECT_TRUE(session->shutdown(&error)) << error;
}

TEST(SessionFaultTest, VanishedControllerFailsFast) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // After stop, connections are refused rather than held, so each try fails at once.
  rig->stop();
  Clock::time_point start = Clock::now();
  std::string error;
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_TRUE(startsWith(error,
                         "could not reconfigure controller outputs: no answer; "
                         "could not restore controller configuration"))
      << error;
  const double prepareSeconds = secondsSince(start);
  start = Clock::now();
  EXPECT_FALSE(session->shutdown(&error));
  const double teardownSeconds = secondsSince(start);
  std::cout << "vanished controller: prepare " << prepareSeconds
            << " s, teardown " << teardownSeconds << " s\n";
  // 20 s is far below what waiting out idle time-outs would take.
  EXPECT_LT(prepareSeconds, 20.0);
  EXPECT_LT(teardownSeconds, 20.0);
  EXPECT_FALSE(session->state().prepared);
  EXPECT_FALSE(session->state().ddpRunning.load());
}

TEST(SessionFaultTest, ConnectAgainPutsTheControllerBackFirst) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  VirtualCamera* camera = nullptr;
  auto session = makeSession(&camera);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // Prepare reconfigures the controller, then the camera fails and the
  // controller refuses to be put back.
  rig->addFault(fault(RigFaultAction::kSlow, "POST", kCtrlPixelStringsPath,
                      /*count=*/1));
  rig->addFault(
      fault(RigFaultAction::kStatus500, "POST", kCtrlPixelStringsPath));
  camera->failStart("camera unplugged");
  std::string error;
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_TRUE(startsWith(error,
                         "camera unplugged; could not restore "
                         "controller configuration: outputs error "
                         "status; it is saved in "))
      << error;
  // The controller is left holding the scan configuration.
  EXPECT_NE(rig->state().pixelStrings, before.pixelStrings);

  // Connecting while the controller is still refusing fails and keeps the
  // original.
  EXPECT_FALSE(session->connect(rig->host(), "", "", &error));
  EXPECT_TRUE(startsWith(error, "could not restore controller configuration"))
      << error;
  // The refused connect did not replace the saved text.
  EXPECT_EQ(session->state().savedOutputConfig, *before.pixelStrings);

  // Once it answers again, connect puts the original back before it reads,
  // so the original stays the one saved.
  rig->clearFaults();
  camera->failStart(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  // Connect restored the controller before reading it, so the saved text is still the one the
  // controller began with, not the scan configuration.
  EXPECT_EQ(session->state().savedOutputConfig, *before.pixelStrings);
  EXPECT_FALSE(session->state().restorePending);
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  EXPECT_TRUE(session->shutdown(&error)) << error;
  expectControllerAsBefore(before, rig->state());
}

// The same as the UTF-8 overload, for callers that already hold a filesystem path.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// appendJsonString writes the text as a quoted JSON string, so a search finds the configuration in
// the form it takes inside a backup document.
std::string jsonQuoted(const std::string& text) {
  std::string quoted;
  appendJsonString(quoted, text);
  return quoted;
}

// The first backup name for a host. Later backups add -2, -3 and so on before .json, as
// ABackupLeftBehindIsKeptAndNamed expects.
std::filesystem::path plainBackupOf(const std::string& host) {
  return platform::temporaryFolder() /
         ("nodescout-controller-" + host + ".json");
}

// Removes every backup of `host` from the temporary folder. Under Wine
// every rig is 127.0.0.1, so a backup another test left on purpose would
// otherwise be named at this test's connects.
void removeBackupsOf(const std::string& host) {
  // Errors are ignored, since most of these files do not exist.
  std::error_code ignored;
  std::filesystem::remove(plainBackupOf(host), ignored);
  // Only the suffixes -2 to -16 are covered.
  for (int n = 2; n <= 16; ++n) {
    std::filesystem::remove(
        platform::temporaryFolder() / ("nodescout-controller-" + host + "-" +
                                       std::to_string(n) + ".json"),
        ignored);
  }
}

// Removes `path` when the test ends.
struct RemovedAtEnd {
  std::filesystem::path path;
  // An empty path is skipped, and removal errors are ignored, so the destructor never throws.
  ~RemovedAtEnd() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

// A controller that takes requests a few kilobytes a second once told to:
// it serves the calls of a session (system information, the outputs of
// co-pixelStrings, no universe-input file) on port 80 of a loopback address
// of its own, and stores a posted output configuration only when the whole
// request arrived.
class SlowReadingController {
 public:
  // outputs_ starts as the text served as the controller's output configuration.
  explicit SlowReadingController(std::string outputs)
      : outputs_(std::move(outputs)) {}

  // Up to 50 loopback addresses are tried, because port 80 may be taken on some. host_ ends as the
  // last address tried, which is the bound one on success.
  bool start() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      host_ = sim::nextLoopbackAddress();
      if (server_.start(host_, 80,
                        [this](net::Socket client) { return serve(client); })) {
        return true;
      }
    }
    return false;
  }
  const std::string& host() const { return host_; }
  // Atomic, because the server thread reads it before each piece while the test thread changes it.
  void readSlowly(bool slowly) { slow_.store(slowly); }
  // A copy is taken under the lock, because the server thread may replace the text.
  std::string outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  // Reads one request whole: the header block, then its Content-Length
  // bytes; while slow, 1 KiB every 250 ms (4 KiB a second). False when the
  // client goes first or the server stops.
  bool readRequest(net::Socket client, std::string* head, std::string* body) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    std::vector<char> piece(64 * 1024);
    // Loops until the header end is found and the data holds headEnd + length bytes. A request
    // without Content-Length ends at its header.
    while (headEnd == std::string::npos || data.size() < headEnd + length) {
      const bool slow = slow_.load();
      // While slow, each piece waits 250 ms first. waitForStop returns true when the server is
      // stopping, which ends the read early.
      if (slow && server_.waitForStop(250)) return false;
      std::size_t received = 0;
      // Any result other than data, such as a close or a failure, ends the read with false, so a
      // posted configuration is not stored.
      if (net::receive(client, piece.data(), slow ? 1024 : piece.size(),
                       &received) != net::ReadResult::kData) {
        return false;
      }
      data.append(piece.data(), received);
      // Once the header is parsed, only the body remains.
      if (headEnd != std::string::npos) continue;
      const std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headEnd = end + 4;
      // Content-Length counts only when it is found inside the header block. stoul reads the
      // digits after the 16 characters of "Content-Length: ".
      const std::size_t field = data.find("Content-Length: ");
      if (field < end) length = std::stoul(data.substr(field + 16));
    }
    *head = data.substr(0, data.find("\r\n"));
    *body = data.substr(headEnd, length);
    return true;
  }

  sim::AfterHandler serve(net::Socket client) {
    std::string line;
    std::string body;
    // A request cut short is answered only by closing the connection.
    if (!readRequest(client, &line, &body)) return sim::AfterHandler::kClose;
    int status = 200;
    std::string answer = "{\"status\":\"OK\"}";
    const auto is = [&line](const char* method, const char* path) {
      // The request line must match exactly, so any other target or version falls through to 404.
      return line == std::string(method) + " " + path + " HTTP/1.1";
    };
    if (is("GET", kCtrlSystemInfoPath)) {
      answer = "{\"Platform\":\"Raspberry Pi\",\"Version\":\"7.1\"}";
    } else if (is("GET", kCtrlPixelStringsPath)) {
      answer = outputs();
    } else if (is("POST", kCtrlPixelStringsPath)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Reached only with the whole body, so a restore that gave up mid-send leaves the scan
      // configuration in place.
      outputs_ = body;
    } else if (!is("POST", kCtrlUniverseInputsPath) &&
               !is("DELETE", kCtrlUniverseFilePath)) {
      // The universe post and the file delete get the OK document without changing anything, since
      // this controller keeps no universe file.
      status = 404;
    }
    const std::string text =
        sim::httpAnswer(status, {{"Content-Type", "application/json"}}, answer);
    net::sendAll(client, text.data(), text.size());
    // One request per connection.
    return sim::AfterHandler::kClose;
  }

  sim::TcpServer server_;
  std::string host_;
  std::atomic<bool> slow_{false};
  std::mutex mutex_;
  std::string outputs_;
};

// A saved configuration far larger than the socket buffers hold, posted
// back to a controller that reads it a few kilobytes a second: no try goes
// past the HTTP client's deadline, teardown ends within its bound and
// says where the configuration is kept, and the controller, reading fast
// again, takes it back byte for byte.
TEST(SessionFaultTest, SlowReadingControllerBoundsTeardown) {
  // 6 MiB, most of it white space, so that no limit on outputs or texts is
  // what this meets.
  const std::string rigOutputs = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 50, .startChannel = 1}});
  // 6 MiB of spaces sit between "{" and the rest of rigOutputs after its own "{", so it is still
  // the same JSON object. At 4 KiB a second its post would take 1536 s.
  const std::string original =
      "{" + std::string(6 * 1024 * 1024, ' ') + rigOutputs.substr(1);
  SlowReadingController controller(original);
  ASSERT_TRUE(controller.start()) << "no loopback address could be bound";
  auto session = makeSession();
  std::string error;
  ASSERT_TRUE(session->connect(controller.host(), "", "", &error)) << error;
  ASSERT_FALSE(session->ports().empty());
  session->ports()[0].selected = true;
  ASSERT_TRUE(session->prepare(&error)) << error;
  // Prepare replaced the outputs with the scan configuration.
  ASSERT_NE(controller.outputs(), original);
  const std::string backup = session->backupPath();
  ASSERT_NE(backup, "");
  // The backup is removed when the test ends, even if an assertion below stops it.
  const RemovedAtEnd removeBackup{platform::pathFromUtf8(backup)};

  // From here on, every piece of a request waits 250 ms.
  controller.readSlowly(true);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(session->shutdown(&error));
  const double teardownSeconds = secondsSince(start);
  std::cout << "slow-reading controller: teardown " << teardownSeconds
            << " s, bound " << kTeardownBoundMs / 1000.0 << " s\n";
  EXPECT_TRUE(
      startsWith(error, "could not restore controller configuration: outputs "))
      << error;
  const std::string kept = "; it is saved in " + backup;
  // Compares the tail of the error with `kept`; min keeps substr in range when the error is
  // shorter.
  EXPECT_EQ(error.substr(error.size() - std::min(error.size(), kept.size())),
            kept)
      << error;
  JsonValue saved;
  ASSERT_TRUE(parseJson(readFile(backup), saved));
  EXPECT_EQ(jsonString(saved, "outputConfig", ""), original);
  // Every try of the outputs waited at least the send time-out (the socket
  // takes nothing for longer, or the deadline passes), none beyond the
  // bound.
  EXPECT_GE(teardownSeconds,
            kRestoreAttempts * kHttpSendTimeoutMs / 1000.0 - 1.0);
  EXPECT_LT(teardownSeconds, kTeardownBoundMs / 1000.0);
  // None of the slow tries got its whole body through, so the controller stored nothing.
  EXPECT_NE(controller.outputs(), original);

  // Reading fast again, the controller takes the whole text on the next shutdown, and the backup
  // goes.
  controller.readSlowly(false);
  EXPECT_TRUE(session->shutdown(&error)) << error;
  EXPECT_TRUE(controller.outputs() == original);
  EXPECT_EQ(session->backupPath(), "");
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUtf8(backup)));
}

// A second session on a controller that one holds would save the first
// one's scan configuration as the controller's own: it is refused, the
// first goes on, and the controller ends as it began.
TEST(SessionClaimTest, OneSessionPerController) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  // Backups left for the same host by earlier tests would otherwise change the backup names and
  // connect notices here.
  removeBackupsOf(rig->host());
  auto first = makeSession();
  auto second = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*first, *rig));

  std::string error;
  rig->clearRequests();
  // The second session is refused before it sends any request.
  EXPECT_FALSE(second->connect(rig->host(), "", "", &error));
  EXPECT_EQ(error, kMsgControllerInUse);
  EXPECT_EQ(rig->requestCount(), 0u);
  EXPECT_TRUE(second->state().savedOutputConfig.empty());

  ASSERT_NO_FATAL_FAILURE(prepareOk(*first));
  const std::filesystem::path backup =
      platform::pathFromUtf8(first->backupPath());
  const std::string backupText = readFile(backup);
  EXPECT_NE(backupText.find("\"outputConfig\""), std::string::npos);
  // The second refusal leaves the first session's backup file untouched.
  EXPECT_FALSE(second->connect(rig->host(), "", "", &error));
  EXPECT_EQ(error, kMsgControllerInUse);
  EXPECT_EQ(readFile(backup), backupText);
  // A refused session's teardown sends nothing.
  rig->clearRequests();
  EXPECT_TRUE(second->shutdown(&error)) << error;
  EXPECT_EQ(rig->requestCount(), 0u);

  // The first session's teardown restores the controller, removes its backup and releases its hold
  // on the controller.
  EXPECT_TRUE(first->shutdown(&error)) << error;
  expectControllerAsBefore(before, rig->state());
  EXPECT_FALSE(std::filesystem::exists(backup));

  // Once the first has put the controller back, the second may have it.
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*second, *rig));
  EXPECT_EQ(second->state().savedOutputConfig, *before.pixelStrings);
  // No backup is left, so connect has nothing to tell.
  EXPECT_EQ(second->connectNotice(), "");
  ASSERT_NO_FATAL_FAILURE(prepareOk(*second));
  // A destroyed session lets go of the controller too.
  second.reset();
  expectControllerAsBefore(before, rig->state());
  auto third = makeSession();
  // After the destructor has run, a third session may take the controller.
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*third, *rig));
}

// A session that could not put the controller back leaves its backup; the
// next connect says where it is, and no later session writes over it or
// removes it.
TEST(SessionClaimTest, ABackupLeftBehindIsKeptAndNamed) {
  const RigControllerState before = scanState();
  auto rig = startRig(before);
  // Removes the left backup when the test ends.
  const RemovedAtEnd plain{plainBackupOf(rig->host())};
  removeBackupsOf(rig->host());
  {
    auto crashed = makeSession();
    ASSERT_NO_FATAL_FAILURE(connectAndSelect(*crashed, *rig));
    ASSERT_NO_FATAL_FAILURE(prepareOk(*crashed));
    // The first session on a host with no backups gets the plain name.
    EXPECT_EQ(platform::pathFromUtf8(crashed->backupPath()), plain.path);
    // The controller refuses its configuration back until the session is
    // gone.
    rig->addFault(fault(RigFaultAction::kStatus500, "POST"));
  }
  // The faults are cleared only after the destructor has given up.
  rig->clearFaults();
  const std::string left = readFile(plain.path);
  // The left backup still holds the controller's starting outputs, in quoted JSON form.
  ASSERT_NE(left.find(jsonQuoted(*before.pixelStrings)), std::string::npos);
  // The controller kept the scan configuration, and this is what the next session finds.
  const RigControllerState changed = rig->state();
  ASSERT_NE(changed.pixelStrings, before.pixelStrings);

  auto next = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*next, *rig));
  // Connect names the left backup's path in its notice.
  EXPECT_EQ(next->connectNotice(),
            "An earlier scan did not put this controller back; the "
            "configuration it saved is kept in " +
                platform::pathToUtf8(plain.path) + ".");
  ASSERT_NO_FATAL_FAILURE(prepareOk(*next));
  const RemovedAtEnd own{platform::pathFromUtf8(next->backupPath())};
  // The plain name is taken, so this session's backup gets the -2 suffix.
  EXPECT_NE(own.path, plain.path);
  EXPECT_EQ(own.path.filename(),
            "nodescout-controller-" + rig->host() + "-2.json");
  EXPECT_EQ(readFile(plain.path), left);
  std::string error;
  EXPECT_TRUE(next->shutdown(&error)) << error;
  // As this session found it, and the earlier original still kept.
  expectControllerAsBefore(changed, rig->state());
  EXPECT_FALSE(std::filesystem::exists(own.path));
  EXPECT_EQ(readFile(plain.path), left);
}

// The ports come from connect's first read of the configuration, the text
// to rewrite from its second: a port that the controller dropped in
// between is refused before anything is sent.
TEST(SessionPrepareTest, APortGoneBetweenConnectsTwoReads) {
  auto rig = startRig(scanState());
  // kAnswerText with a count of 1 replaces only connect's first read, listing ports 0 and 5. The
  // second read returns the rig's real ports, 0 and 1.
  RigFault earlier = fault(RigFaultAction::kAnswerText, "GET",
                           kCtrlPixelStringsPath, /*count=*/1);
  earlier.text = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 50, .startChannel = 1},
       {.portNumber = 5, .pixelCount = 10, .startChannel = 151}});
  rig->addFault(earlier);
  auto session = makeSession();
  std::string error;
  ASSERT_TRUE(session->connect(rig->host(), "", "", &error)) << error;
  ASSERT_EQ(session->ports().size(), 2u);
  // The ports come from the first read, so port 5 is offered.
  ASSERT_EQ(session->ports()[1].portNumber, 5);
  session->ports()[1].selected = true;
  rig->clearRequests();
  // Prepare finds port 5 absent from the saved text and stops before any request or backup.
  EXPECT_FALSE(session->prepare(&error));
  EXPECT_EQ(error,
            "could not build scan config: port 5 is not in the controller's "
            "saved configuration");
  EXPECT_EQ(rig->requestCount(), 0u);
  EXPECT_EQ(session->backupPath(), "");
  EXPECT_FALSE(session->state().prepared);
}

// A controller applies a new output configuration in its own time: the
// first pixel data follows the reconfiguration by at least 500 ms.
TEST(SessionPrepareTest, TheControllerGetsTimeToApplyTheScanConfiguration) {
  auto rig = startRig(scanState());
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  rig->clearRequests();
  rig->clearDatagrams();
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  ASSERT_TRUE(rig->waitForDatagrams(1, kWaitMs));
  const std::vector<sim::RigRequest> requests = rig->requests();
  ASSERT_EQ(calls(*rig), (std::vector<std::string>{kPostPixel, kPostInputs}));
  // The gap runs from the arrival of the last request, the universe-input post, to the first
  // datagram.
  const auto gap = rig->datagrams().front().arrival - requests.back().arrival;
  EXPECT_GE(gap, std::chrono::milliseconds(500));
}

// ---------------------------------------------------------------------------
// Brightness and the DDP refresh.

TEST(SessionRefreshTest, BrightnessBeforePrepareOnlyStoresTheLevel) {
  auto session = makeSession();
  const struct {
    int level;
    std::int32_t stored;
  } cases[] = {{0, 1}, {-7, 1}, {1, 1}, {300, 255}, {255, 255}, {77, 77}};
  // Levels are clamped to 1..255: 0 and -7 become 1, and 300 becomes 255.
  for (const auto& c : cases) {
    session->setBrightness(c.level);
    EXPECT_EQ(session->state().brightness, c.stored) << c.level;
    // Before prepare no frame is built.
    EXPECT_TRUE(currentFrame(*session).empty());
  }

  // Prepare shows the stored level.
  auto rig = startRig(scanState());
  // The same session connects and prepares; the stored brightness of 77 carries over.
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  // Prepare's first frame and the plan's level both use the stored 77.
  EXPECT_EQ(currentFrame(*session), flood(77));
  EXPECT_EQ(plan_level(session->state().plan.get()), 77);
}

TEST(SessionRefreshTest, CurrentFrameGoesOutEvery25Ms) {
  auto rig = startRig(scanState());
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  EXPECT_TRUE(session->state().ddpRunning.load());

  // The first flood frame at the default brightness.
  EXPECT_EQ(currentFrame(*session), flood(192));
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == flood(192); }));

  // The rate, from the datagrams' arrival times (one datagram a frame).
  rig->clearDatagrams();
  // 41 datagrams give 40 intervals. At one frame every 25 ms the rate is 40 a second, accepted
  // within 15..45 to allow for load.
  constexpr std::size_t kFrames = 41;
  ASSERT_TRUE(rig->waitForDatagrams(kFrames, kWaitMs));
  const std::vector<sim::RigDatagram> datagrams = rig->datagrams();
  for (const auto& d : datagrams) {
    // Each frame goes out as one datagram from offset 0 with push set.
    EXPECT_TRUE(d.push());
    EXPECT_EQ(d.offset, 0u);
  }
  const double seconds =
      std::chrono::duration<double>(datagrams[kFrames - 1].arrival -
                                    datagrams[0].arrival)
          .count();
  const double perSecond = (kFrames - 1) / seconds;
  std::cout << "refresh: " << perSecond << " frames a second\n";
  EXPECT_GE(perSecond, 15.0);
  EXPECT_LE(perSecond, 45.0);

  // Brightness changes reach the pixels.
  session->setBrightness(300);
  // A brightness change rebuilds the flood frame, which the refresh thread then sends.
  EXPECT_EQ(session->state().brightness, 255);
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == flood(255); }));
  // Level 0 is stored as 1, so the pixels show 1.
  session->setBrightness(0);
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == flood(1); }));

  // A frame handed over by a scan worker.
  Bytes pattern(kScanChannels, 0);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The cast wraps i * 13 + 1 modulo 256, so neighbouring channels differ.
    pattern[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  // This is the call a scan worker uses; the refresh thread sends the new frame in its next
  // period.
  session->state().setCurrentFrame(pattern);
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == pattern; }));

  // Teardown stops the refresh, then blanks every channel.
  session->shutdown();
  EXPECT_FALSE(session->state().ddpThread.joinable());
  ASSERT_TRUE(
      waitUntil([&] { return rig->channels() == Bytes(kScanChannels, 0); }));
  // The last datagram is the blank frame sent after the refresh stopped.
  const std::vector<sim::RigDatagram> last = rig->datagrams();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().payload(), Bytes(kScanChannels, 0));
  EXPECT_EQ(rig->channels(), Bytes(kScanChannels, 0));
  const std::size_t count = rig->datagramCount();
  // Four refresh periods without a datagram show that the thread is gone, not just slow.
  sleepMs(4 * kRefreshPeriodMs);
  EXPECT_EQ(rig->datagramCount(), count);
}

TEST(SessionRefreshTest, EmptyCurrentFrameSendsNothing) {
  auto rig = startRig(scanState());
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  ScanSession::Impl& s = session->state();

  const Bytes marker(kScanChannels, 7);
  s.setCurrentFrame(marker);
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == marker; }));
  // With an empty frame the refresh thread skips its send.
  s.setCurrentFrame({});
  rig->clearDatagrams();
  // 20 periods give the thread many chances to send, if it would.
  sleepMs(20 * kRefreshPeriodMs);
  // At most the one send that copied the marker before it was replaced.
  const std::vector<sim::RigDatagram> sent = rig->datagrams();
  EXPECT_LE(sent.size(), 1u);
  for (const auto& d : sent) EXPECT_EQ(d.payload(), marker);

  // The thread still runs and picks up the next frame.
  s.setCurrentFrame(flood(9));
  ASSERT_TRUE(waitUntil([&] { return rig->channels() == flood(9); }));
}

// ---------------------------------------------------------------------------
// The review sweep.

TEST(SessionSweepTest, FramePeriod) {
  // A 10 x 5 grid sweeps in 19 frames.
  EXPECT_EQ(plan_sweep_frame_count(10, 5), 19);
  const struct {
    std::int32_t frames;
    int period;
  } cases[] = {{19, 368}, {1000, 15}, {1, 7000}, {350, 20},
               {466, 15}, {467, 15},  {7, 1000}};
  // The pairs agree with 7000 ms split over the frames, rounded down and held at no less than 15
  // ms: 7000 / 19 = 368, 7000 / 350 = 20 and 7000 / 466 = 15, while 467 or 1000 frames would fall
  // below and stay at 15.
  for (const auto& c : cases) {
    EXPECT_EQ(sweepFramePeriodMs(c.frames), c.period) << c.frames;
  }
}

TEST(SessionSweepTest, NothingToSweepStartsNoThread) {
  auto session = makeSession();
  ScanSession::Impl& s = session->state();
  // No grid.
  s.pixelStartChannels = {1, 4, 7};
  // No grid, so no thread.
  session->startPlayback();
  EXPECT_FALSE(s.playbackRunning.load());
  EXPECT_FALSE(s.playbackThread.joinable());
  // A grid but no scanned pixels.
  s.pixelStartChannels.clear();
  s.grid = makeGrid(3, 1, 3);
  session->startPlayback();
  EXPECT_FALSE(s.playbackRunning.load());
  EXPECT_FALSE(s.playbackThread.joinable());
  // A grid and pixels but no frame (never prepared): the thread ends at
  // once and leaves the current frame alone; stopPlayback joins it.
  s.pixelStartChannels = {1, 4, 7};
  // With a grid and pixels, a thread starts even unprepared; stopPlayback joins it and clears
  // playbackRunning.
  session->startPlayback();
  EXPECT_TRUE(s.playbackThread.joinable());
  session->stopPlayback();
  EXPECT_FALSE(s.playbackRunning.load());
  EXPECT_FALSE(s.playbackThread.joinable());
  EXPECT_TRUE(currentFrame(*session).empty());
  // After a discard there is no grid any more.
  session->discardResults();
  // discardResults dropped the grid, so no thread starts.
  session->startPlayback();
  EXPECT_FALSE(s.playbackThread.joinable());
}

// Every sweep frame the session renders for `grid` after a prepare of
// port 0 of scanState().
std::vector<Bytes> sweepFrames(const GridSnapResult& grid) {
  // The frame count follows the grid's size, for example 19 for 10 x 5.
  const std::int32_t n = plan_sweep_frame_count(grid.cols, grid.rows);
  // One buffer holds every frame back to back, n x 381 bytes.
  Bytes all(std::size_t(n) * kScanChannels);
  const std::vector<std::uint32_t> starts = scanStarts();
  // The renderer returns how many frames it wrote, which must be all n.
  EXPECT_EQ(
      plan_render_sweep(grid.cols, grid.rows, grid.cells, starts.data(),
                        kScanPixels, kScanChannels, kPlanSweepLevel, all.data(),
                        static_cast<std::int32_t>(all.size())),
      n);
  std::vector<Bytes> frames;
  for (std::int32_t f = 0; f < n; ++f) {
    // Frame f is bytes [f x 381, (f + 1) x 381) of the buffer.
    frames.emplace_back(all.begin() + f * kScanChannels,
                        all.begin() + (f + 1) * kScanChannels);
  }
  return frames;
}

TEST(SessionSweepTest, SweepFramesReachTheRig) {
  auto rig = startRig(scanState());
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  ScanSession::Impl& s = session->state();
  s.grid = makeGrid(10, 5, kScanPixels);
  const std::vector<Bytes> frames = sweepFrames(*s.grid);
  ASSERT_EQ(frames.size(), 19u);
  // Frame 0 shows the red band on the last row: ids 41 to 50 at level 80
  // in the first slot and a quarter of it in the other two.
  for (std::int32_t id = 41; id <= 50; ++id) {
    // Ids are 1-based: id 41 starts at scanStarts()[40] = 231 + 40 x 3 = 351.
    const std::uint32_t start = scanStarts()[id - 1];
    EXPECT_EQ(frames[0][start], 80);
    EXPECT_EQ(frames[0][start + 1], 20);
    EXPECT_EQ(frames[0][start + 2], 20);
  }

  session->setBrightness(200);  // the sweep's level stays 80
  rig->clearDatagrams();
  session->startPlayback();
  EXPECT_TRUE(s.playbackRunning.load());
  // Waits until some datagram carries frame 0, which shows that sweep frames go out through the
  // refresh.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& d : rig->datagrams()) {
      if (d.payload() == frames[0]) return true;
    }
    return false;
  }));
  // The sweep then advances to the next frame on its own.
  ASSERT_TRUE(waitUntil([&] { return currentFrame(*session) == frames[1]; }));

  session->stopPlayback();
  EXPECT_FALSE(s.playbackRunning.load());
  EXPECT_FALSE(s.playbackThread.joinable());
  // The current frame stays where the sweep left it.
  const Bytes left = currentFrame(*session);
  // Wherever the stop caught it, the current frame is one of the sweep's frames.
  EXPECT_NE(std::find(frames.begin(), frames.end(), left), frames.end());
}

TEST(SessionSweepTest, RestartStopsTheRunningSweepFirst) {
  auto rig = startRig(scanState());
  auto session = makeSession();
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  ScanSession::Impl& s = session->state();
  s.grid = makeGrid(10, 5, kScanPixels);
  const std::vector<Bytes> frames = sweepFrames(*s.grid);
  // Every later frame differs from frame 0, so seeing frame 0 again within the wait can only come
  // from the restart.
  for (std::size_t f = 1; f < frames.size(); ++f) {
    ASSERT_NE(frames[f], frames[0]) << f;
  }

  session->startPlayback();
  ASSERT_TRUE(waitUntil([&] { return currentFrame(*session) == frames[2]; }));
  // A new sweep starts over at frame 0. The old one, 368 ms a frame, could
  // come back to it only after 17 more frames (over six seconds).
  const Clock::time_point restart = Clock::now();
  session->startPlayback();
  EXPECT_TRUE(s.playbackRunning.load());
  // The 5 s wait is shorter than 17 x 368 ms, about 6.3 s, so the old sweep cannot pass it.
  ASSERT_TRUE(
      waitUntil([&] { return currentFrame(*session) == frames[0]; }, 5000));
  EXPECT_LT(secondsSince(restart), 5.0);
  session->shutdown();
  EXPECT_FALSE(s.playbackThread.joinable());
  // Shutdown also releases the grid.
  EXPECT_EQ(s.grid, nullptr);
}

// ---------------------------------------------------------------------------
// Camera restart, callbacks and results.

TEST(SessionCameraTest, RestartCamera) {
  VirtualCamera* camera = nullptr;
  auto session = makeSession(&camera);
  std::string error;
  // Before prepare, the restart is refused without touching the camera.
  EXPECT_FALSE(session->restartCamera(&error));
  EXPECT_EQ(error, "not prepared");
  EXPECT_FALSE(session->restartCamera(nullptr));
  EXPECT_EQ(camera->calls().start, 0);

  auto rig = startRig(scanState());
  ASSERT_NO_FATAL_FAILURE(connectAndSelect(*session, *rig));
  ASSERT_NO_FATAL_FAILURE(prepareOk(*session));
  // The scan run stops the camera and leaves its own frame behind.
  camera->stop();
  // The second setCurrentFrame overwrites whatever the brightness change set, so the flood below
  // comes from the restart itself.
  session->state().setCurrentFrame(Bytes(kScanChannels, 3));
  session->setBrightness(60);
  session->state().setCurrentFrame(Bytes(kScanChannels, 3));

  ASSERT_TRUE(session->restartCamera(&error)) << error;
  EXPECT_EQ(camera->calls().start, 2);
  // The restart shows the flood frame at the current brightness, 60.
  EXPECT_EQ(currentFrame(*session), flood(60));

  // A scan that failed before stopping the camera leaves it running: the
  // restart stops it first instead of failing on a started camera.
  const int stops = camera->calls().stop;
  ASSERT_TRUE(session->restartCamera(&error)) << error;
  EXPECT_EQ(camera->calls().start, 3);
  EXPECT_GT(camera->calls().stop, stops);

  camera->stop();
  camera->failStart("camera gone");
  EXPECT_FALSE(session->restartCamera(&error));
  EXPECT_EQ(error, "camera gone");
}

TEST(SessionCallbackTest, FrameAndProgressCallbacks) {
  VirtualCamera* camera = nullptr;
  auto session = makeSession(&camera);
  std::atomic<int> frames{0};
  session->setFrameCallback(
      [&frames](const nscwin::BgraFrame&) { frames.fetch_add(1); });
  // The camera is started directly, without prepare, and the session's frame callback still
  // receives its frames.
  ASSERT_TRUE(camera->start("", nullptr));
  EXPECT_TRUE(waitUntil([&] { return frames.load() >= 3; }));
  // A null callback removes the sink.
  session->setFrameCallback(nullptr);
  camera->stop();

  ScanSession::Impl& s = session->state();
  s.reportProgress("ignored");  // no sink yet
  std::vector<std::string> seen;
  session->setProgressCallback(
      [&seen](const std::string& text) { seen.push_back(text); });
  // The bytes reach the sink unchanged.
  s.reportProgress("Recording\xE2\x80\xA6");
  EXPECT_EQ(seen, std::vector<std::string>{"Recording\xE2\x80\xA6"});
  session->setProgressCallback(nullptr);
  s.reportProgress("dropped");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SessionResultsTest, DiscardAndTeardownKeepWhatTheyShould) {
  auto session = makeSession();
  ScanSession::Impl& s = session->state();
  // fill sets every result field, so each step below shows exactly what it clears.
  auto fill = [&s] {
    s.summary = {.gridCols = 4,
                 .gridRows = 3,
                 .detectedCount = 11,
                 .totalCount = 12,
                 .valid = true};
    s.positions = {{.node = 1, .x = 0.5f, .y = 0.25f}};
    s.points2d = {{.id = 1, .normX = 0.5f, .normY = 0.25f}};
    s.points3d = {{.lightId = 1, .x = 1.0f}};
    s.views.resize(2);
    s.statusText = "solved";
    s.modelName = "tree";
    s.lastScanDir = "scans/1";
    s.calibration.valid = true;
    s.grid = makeGrid(4, 3, 12);
  };
  fill();
  EXPECT_EQ(session->viewCount(), 2u);
  EXPECT_EQ(session->points2d().size(), 1u);
  EXPECT_EQ(session->points3d().size(), 1u);
  EXPECT_EQ(session->statusText(), "solved");
  EXPECT_EQ(session->lastScanDir(), "scans/1");
  EXPECT_EQ(session->summary().detectedCount, 11u);

  // Discard clears the views, the 2D and 3D points, the status, the model name and the grid. It
  // keeps the positions, the summary, the last scan directory and the calibration.
  session->discardResults();
  EXPECT_EQ(session->viewCount(), 0u);
  EXPECT_TRUE(session->points2d().empty());
  EXPECT_TRUE(session->points3d().empty());
  EXPECT_EQ(session->statusText(), "");
  EXPECT_EQ(s.modelName, "");
  EXPECT_EQ(s.grid, nullptr);
  EXPECT_EQ(s.positions.size(), 1u);
  EXPECT_TRUE(session->summary().valid);
  EXPECT_EQ(session->summary().gridCols, 4u);
  EXPECT_EQ(session->lastScanDir(), "scans/1");
  EXPECT_TRUE(s.calibration.valid);

  // Teardown drops the views, the 3D points and the grid only.
  fill();
  session->shutdown();
  EXPECT_EQ(session->viewCount(), 0u);
  EXPECT_TRUE(session->points3d().empty());
  EXPECT_EQ(s.grid, nullptr);
  EXPECT_EQ(session->points2d().size(), 1u);
  EXPECT_EQ(s.modelName, "tree");
  EXPECT_EQ(s.positions.size(), 1u);
}

TEST(SessionUtilityTest, SleepAndQuietRemove) {
  Clock::time_point start = Clock::now();
  // Zero and negative waits return at once.
  sleepMs(0);
  sleepMs(-5);
  EXPECT_LT(secondsSince(start), 0.01);
  start = Clock::now();
  sleepMs(30);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

  // The clock count in the name keeps runs from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("nsc_session_test_" +
       std::to_string(Clock::now().time_since_epoch().count()) + ".tmp");
  { std::ofstream(path) << "x"; }
  ASSERT_TRUE(std::filesystem::exists(path));
  removeFileQuietly(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  removeFileQuietly(path);  // already gone: no error, no throw
}

}  // namespace
}  // namespace nsc
