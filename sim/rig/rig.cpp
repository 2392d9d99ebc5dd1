/*
 * Couples a scenario's controller with its LED world. The controller state is built from the
 * scenario, and an observer keeps the world's port configuration in step with whatever the
 * controller later holds. Every batch of channels the controller shows is pushed into the world's
 * history, stamped on the rig's clock. Cameras from makeCamera render each frame from the view
 * that was current at that frame's time. A Shared block owns the world, the clock origin and the
 * view timeline; the controller's observer and every camera's renderer reach the world through it.
 */
#include "sim/rig/rig.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;

// The frame rates a virtual camera runs at; a scenario may ask for any
// positive rate.
constexpr double kMinCameraFps = 0.01;
// Bounds for the clamp in makeCamera: a scenario rate of 5000 runs at 1000 fps.
constexpr double kMaxCameraFps = 1000.0;

// Scenario texts for the universe-input file.
constexpr char kUniverseFileAbsent[] = "absent";
// "absent" builds no universe file; "fails" still builds one, but the constructor adds a fault so
// that a GET of it answers 500.
constexpr char kUniverseFileFails[] = "fails";

RigPort toRigPort(const LedPort& port) {
  RigPort out;
  out.portNumber = port.portNumber;
  out.pixelCount = port.pixelCount;
  out.startChannel = port.startChannel;
  out.colorOrder = port.colorOrder;
  out.nullNodes = port.nullNodes;
  out.brightness = port.brightness;
  return out;
}

// The port of one output, or nothing when its first string is missing.
std::optional<LedPort> outputPort(const JsonValue& output) {
  // Only the first virtual string of an output is read. Fields it lacks take defaults: port -1, 0
  // pixels, channel 0, "RGB", 0 null nodes, brightness 100.
  const JsonValue* strings = jsonFind(output, "virtualStrings");
  if (strings == nullptr || strings->kind != kArray || strings->array.empty() ||
      strings->array.front().kind != kObject) {
    return std::nullopt;
  }
  const JsonValue& string = strings->array.front();
  LedPort port;
  port.portNumber = jsonInt(output, "portNumber", -1);
  port.pixelCount = jsonInt(string, "pixelCount", 0);
  port.startChannel = jsonInt(string, "startChannel", 0);
  port.colorOrder = jsonString(string, "colorOrder", "RGB");
  port.nullNodes = jsonInt(string, "nullNodes", 0);
  port.brightness = jsonInt(string, "brightness", 100);
  return port;
}

}  // namespace

bool rigUsesBbbStrings(std::string_view platform) {
  // Case-insensitive substring test: "BeagleBone Black" lowers to "beaglebone black", which
  // contains "beagle", so the result is true.
  std::string lower(platform);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower.find("beagle") != std::string::npos;
}

RigControllerState rigStateFor(const ScenarioController& controller) {
  RigControllerState state;
  state.platform = controller.platform;
  state.version = controller.version;
  state.hostName = controller.hostName;
  state.mode = controller.mode;
  state.variant = controller.variant;
  state.user = controller.user;
  state.password = controller.password;
  std::vector<RigPort> ports;
  for (const LedPort& port : controller.ports) ports.push_back(toRigPort(port));
  // rigOutputPorts reads back from the field chosen by this same test, so ports written here are
  // the ports the world is later configured with.
  if (rigUsesBbbStrings(controller.platform)) {
    state.bbbStrings =
        buildRigOutputConfig(ports, kRigBbbStringsType, kRigBbbStringsSubType);
  } else {
    state.pixelStrings = buildRigOutputConfig(ports);
  }
  if (controller.universeFile != kUniverseFileAbsent) {
    state.universeFile = buildRigUniverseFile();
  }
  return state;
}

std::vector<LedPort> rigOutputPorts(const RigControllerState& state) {
  const std::optional<std::string>& text =
      rigUsesBbbStrings(state.platform) ? state.bbbStrings : state.pixelStrings;
  std::vector<LedPort> ports;
  JsonValue document;
  // Missing or unparsable text gives an empty port list rather than an error; outputs without a
  // usable first string are skipped.
  if (!text || !parseJson(*text, document)) return ports;
  const JsonValue* channelOutputs = jsonFind(document, "channelOutputs");
  if (channelOutputs == nullptr || channelOutputs->kind != kArray) {
    return ports;
  }
  for (const JsonValue& channelOutput : channelOutputs->array) {
    const JsonValue* outputs = jsonFind(channelOutput, "outputs");
    if (outputs == nullptr || outputs->kind != kArray) continue;
    for (const JsonValue& output : outputs->array) {
      if (std::optional<LedPort> port = outputPort(output)) {
        ports.push_back(std::move(*port));
      }
    }
  }
  return ports;
}

struct SimulatedRig::Shared {
  explicit Shared(Scenario scenario) : world(std::move(scenario)) {}

  double secondsAt(Clock::time_point time) const {
    return std::chrono::duration<double>(time - origin).count();
  }

  // The view shown at `seconds`: the last one set at or before then.
  int viewAt(double seconds) const {
    std::lock_guard<std::mutex> lock(viewMutex);
    // upper_bound finds the first change strictly later than `seconds`. With changes
    // {(0,0),(5,1),(9,2)}, seconds 5 lands on (9,2), and the previous entry gives view 1. Before
    // any change the view is 0.
    auto later = std::upper_bound(
        views.begin(), views.end(), seconds,
        [](double t, const std::pair<double, int>& v) { return t < v.first; });
    return later == views.begin() ? 0 : std::prev(later)->second;
  }

  const Clock::time_point origin = Clock::now();
  LedWorld world;
  // The current view for view(); the timeline below serves lookups by time.
  std::atomic<int> view{0};
  mutable std::mutex viewMutex;
  // Every view change (seconds on the rig's clock, view), in time order, so
  // that a recorded frame is painted again from the view it showed.
  std::vector<std::pair<double, int>> views;  // guarded by viewMutex
};

SimulatedRig::SimulatedRig(Scenario scenario)
    : shared_(std::make_shared<Shared>(std::move(scenario))),
      controller_(rigStateFor(shared_->world.scenario().controller)) {
  Shared& shared = *shared_;
  // The world gets its initial ports before the observer is installed, so it never renders without
  // a configuration.
  shared.world.setConfiguration(rigOutputPorts(controller_.state()));
  if (shared.world.scenario().controller.universeFile == kUniverseFileFails) {
    RigFault fault;
    fault.action = RigFaultAction::kStatus500;
    fault.method = "GET";
    fault.path = kRigUniverseFilePath;
    controller_.addFault(fault);
  }
  RigObserver observer;
  // Arrival times go onto the rig's clock, the same one camera frames use, so a frame paints the
  // channels shown at its moment.
  observer.channelsShown = [&shared](
                               Clock::time_point arrival,
                               const std::vector<std::uint8_t>& channels) {
    shared.world.history().push(shared.secondsAt(arrival), channels);
  };
  observer.stateChanged = [&shared](const RigControllerState& state) {
    shared.world.setConfiguration(rigOutputPorts(state));
  };
  controller_.setObserver(std::move(observer));
}

// The controller goes first (it is declared after shared_), so its observer
// never outlives the world it feeds.
SimulatedRig::~SimulatedRig() = default;

bool SimulatedRig::start(std::string* error) {
  return controller_.start(error);
}

void SimulatedRig::stop() { controller_.stop(); }

const LedWorld& SimulatedRig::world() const { return shared_->world; }

const Scenario& SimulatedRig::scenario() const {
  return shared_->world.scenario();
}

std::unique_ptr<VirtualCamera> SimulatedRig::makeCamera(
    bool repaintRecording, std::optional<bool> recordToFile) const {
  const ScenarioCamera& camera = scenario().camera;
  VirtualCameraOptions options;
  options.width = camera.width;
  options.height = camera.height;
  options.framesPerSecond =
      std::clamp(camera.fps, kMinCameraFps, kMaxCameraFps);
  options.repaintRecording = repaintRecording;
  options.recordToFile = recordToFile;
  // The camera shares the rig's origin, so the `seconds` its renderer receives compare directly
  // with the history and the view timeline.
  options.clockOrigin = shared_->origin;
  auto out = std::make_unique<VirtualCamera>(options);
  // The renderer captures its own reference to Shared, so the world it paints stays alive as long
  // as the renderer does.
  out->setRenderer([shared = shared_](std::int64_t frameIndex, double seconds,
                                      nscwin::BgraFrame* frame) {
    shared->world.render(shared->viewAt(seconds), frameIndex, seconds, frame);
  });
  return out;
}

void SimulatedRig::setView(int viewIndex) {
  assert(viewIndex >= 0 &&
         static_cast<std::size_t>(viewIndex) < scenario().views.size());
  // The lock makes the atomic store and the timeline append one step for readers in viewAt.
  std::lock_guard<std::mutex> lock(shared_->viewMutex);
  shared_->view.store(viewIndex);
  // Taking the max with the last entry keeps the timeline non-decreasing, which the binary search
  // in viewAt needs.
  shared_->views.emplace_back(
      std::max(now(),
               shared_->views.empty() ? 0.0 : shared_->views.back().first),
      viewIndex);
}

int SimulatedRig::view() const { return shared_->view.load(); }

double SimulatedRig::now() const { return shared_->secondsAt(Clock::now()); }

double SimulatedRig::secondsAt(Clock::time_point time) const {
  return shared_->secondsAt(time);
}

}  // namespace nsc::sim
