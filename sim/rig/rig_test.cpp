// The rig as a scan sees it: a controller on a real loopback address that
// the controller client and the DDP sender talk to, and a camera whose
// frames show what those sends did, after the scenario's latency.
#include "sim/rig/rig.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/controller.h"
#include "link/ddp.h"
#include "platform/net.h"

namespace nsc::sim {
namespace {

using nscwin::BgraFrame;

// Bounds for anything that waits on threads or sockets: far beyond what a
// loaded machine needs, reached only when something is broken.
constexpr int kWaitMs = 20000;
// Frame times and arrival times are both rounded on their way to seconds.
constexpr double kClockSlack = 1e-3;

constexpr double kLatency = 0.1;
constexpr double kRise = 0.03;
constexpr int kBackground = 8;
constexpr double kPeak = 200;

// Four RGB pixels at brightness 100, one port from channel 0, seen by a
// small noiseless camera; each pixel lands on a whole sensor pixel, 12
// pixels from its neighbours. View 1 is view 0 moved 0.5 m to the side.
Scenario smallScenario() {
  Scenario s;
  s.name = "rig-test";
  LedPort port;
  port.portNumber = 0;
  port.pixelCount = 4;
  port.startChannel = 0;
  port.colorOrder = "RGB";
  port.brightness = 100;
  s.controller.ports = {port};
  s.select = {0};
  s.pixels = {{-0.6, -0.4, 0}, {0.6, -0.4, 0}, {-0.6, 0.4, 0}, {0.6, 0.4, 0}};
  ScenarioCamera& c = s.camera;
  c.width = 64;
  c.height = 48;
  c.fps = 30;
  c.fx = c.fy = 30;
  c.cx = 32;
  c.cy = 24;
  c.latencyMs = kLatency * 1000;
  c.riseMs = kRise * 1000;
  c.noise = 0;
  c.background = kBackground;
  c.spotSigmaPx = 1.0;
  c.peak = kPeak;
  ScenarioView side;
  side.t = {0.5, 0, 3};
  s.views = {ScenarioView{}, side};
  return s;
}

// The pixel a view sees the scenario's pixel `index` on.
struct Spot {
  int x = 0;
  int y = 0;
};

Spot spotOf(const Scenario& scenario, int view, int index) {
  const ImagePoint p = groundTruth(scenario, view, 0, 0.0)[index];
  EXPECT_TRUE(p.visible);
  return {static_cast<int>(std::lround(p.u)),
          static_cast<int>(std::lround(p.v))};
}

using Rgb = std::array<int, 3>;

Rgb rgbAt(const BgraFrame& frame, Spot at) {
  const std::uint8_t* p = frame.pixels.data() + at.y * frame.stride + at.x * 4;
  return {p[2], p[1], p[0]};
}

// The camera's value for an emitter at full level under `brightness`.
int litLevel(int brightness) {
  return static_cast<int>(std::lround(kBackground + kPeak * brightness / 100));
}

// Every channel within 3 of the expected one (the renderer rounds).
::testing::AssertionResult near(const Rgb& seen, const Rgb& expected) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(seen[c] - expected[c]) > 3) {
      return ::testing::AssertionFailure()
             << "saw " << seen[0] << "," << seen[1] << "," << seen[2] << " for "
             << expected[0] << "," << expected[1] << "," << expected[2];
    }
  }
  return ::testing::AssertionSuccess();
}

const Rgb kDark = {kBackground, kBackground, kBackground};
Rgb red(int brightness) {
  return {litLevel(brightness), kBackground, kBackground};
}
Rgb green(int brightness) {
  return {kBackground, litLevel(brightness), kBackground};
}
Rgb blue(int brightness) {
  return {kBackground, kBackground, litLevel(brightness)};
}

// Keeps the newest live frames of a camera and lets a test wait for one.
class FrameWatch {
 public:
  nscwin::FrameCallback callback() {
    return [this](const BgraFrame& frame) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        if (frames_.size() > kKeep) frames_.pop_front();
      }
      arrived_.notify_all();
    };
  }

  // Waits until a frame taken after `seconds` has come; it, or null after
  // the time-out.
  std::unique_ptr<BgraFrame> firstAfter(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<BgraFrame> found;
    arrived_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const BgraFrame& frame : frames_) {
        if (frame.timestamp > seconds) {
          found = std::make_unique<BgraFrame>(frame);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::deque<BgraFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  static constexpr std::size_t kKeep = 2000;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<BgraFrame> frames_;
};

// A started rig of smallScenario() and a running camera of it, watched.
class LiveRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start());
    camera_ = rig_.makeCamera();
    camera_->setFrameCallback(watch_.callback());
    std::string error;
    ASSERT_TRUE(camera_->start("", &error)) << error;
    ddp_ = ddp_open(rig_.host().c_str());
    ASSERT_NE(ddp_, nullptr);
  }
  void TearDown() override {
    ddp_close(ddp_);
    if (camera_) camera_->stop();
  }

  // Sends `channels` from channel 0 and waits until the rig has them; their
  // arrival on the rig's clock.
  double send(const std::vector<std::uint8_t>& channels) {
    const std::size_t before = rig_.controller().datagramCount();
    EXPECT_EQ(ddp_send(ddp_, channels.data(),
                       static_cast<std::int32_t>(channels.size()), 0),
              0);
    EXPECT_TRUE(rig_.controller().waitForDatagrams(before + 1, kWaitMs));
    return rig_.secondsAt(rig_.controller().datagrams().back().arrival);
  }

  // The first frame taken once light that arrived at `arrival` has fully
  // risen.
  std::unique_ptr<BgraFrame> settledAfter(double arrival) {
    return watch_.firstAfter(arrival + kLatency + kRise + kClockSlack);
  }

  Spot spot(int index, int view = 0) const {
    return spotOf(rig_.scenario(), view, index);
  }

  // Declared first so that the camera stops before the watch goes.
  FrameWatch watch_;
  SimulatedRig rig_{smallScenario()};
  std::unique_ptr<VirtualCamera> camera_;
  DdpSender* ddp_ = nullptr;
};

// ---------------------------------------------------------------------------
// The controller a scenario starts from.

TEST(RigState, ScenarioPortsComeBackFromTheControllersConfiguration) {
  ScenarioController controller;
  controller.ports = {
      {0, 10, 1, "RGB", 0, 50},
      {3, 7, 31, "GRBW", 2, 80},
      {5, 0, 0, "BRG", 0, 100},
  };
  for (const char* platform : {"Orvel-P16", "BeagleBone Black", "BEAGLE-x"}) {
    SCOPED_TRACE(platform);
    controller.platform = platform;
    const RigControllerState state = rigStateFor(controller);
    const bool bbb = std::string(platform) != "Orvel-P16";
    EXPECT_EQ(rigUsesBbbStrings(platform), bbb);
    EXPECT_EQ(state.bbbStrings.has_value(), bbb);
    EXPECT_EQ(state.pixelStrings.has_value(), !bbb);
    const std::vector<LedPort> ports = rigOutputPorts(state);
    ASSERT_EQ(ports.size(), controller.ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const LedPort& want = controller.ports[i];
      EXPECT_EQ(ports[i].portNumber, want.portNumber);
      EXPECT_EQ(ports[i].pixelCount, want.pixelCount);
      EXPECT_EQ(ports[i].startChannel, want.startChannel);
      EXPECT_EQ(ports[i].colorOrder, want.colorOrder);
      EXPECT_EQ(ports[i].nullNodes, want.nullNodes);
      EXPECT_EQ(ports[i].brightness, want.brightness);
    }
  }
}

TEST(RigState, OutputConfigurationsReadAsTheControllerAppliesThem) {
  const std::string string0 =
      R"({"startChannel":151,"pixelCount":20,"colorOrder":"GRB",)"
      R"("nullNodes":2,"brightness":40})";
  struct Case {
    const char* name;
    std::string platform;
    std::optional<std::string> pixelStrings;
    std::optional<std::string> bbbStrings;
    std::vector<LedPort> want;
  };
  const Case cases[] = {
      {"one port as the scan rewrite writes it",
       "Orvel-P16",
       R"({"channelOutputs":[{"outputs":[{"portNumber":3,"virtualStrings":[)" +
           string0 + "]}]}]}",
       std::nullopt,
       {{3, 20, 151, "GRB", 2, 40}}},
      {"the platform's form wins",
       "BeagleBone",
       R"({"channelOutputs":[]})",
       R"({"channelOutputs":[{"outputs":[{"portNumber":1,"virtualStrings":[)" +
           string0 + "]}]}]}",
       {{1, 20, 151, "GRB", 2, 40}}},
      {"only the other form",
       "BeagleBone",
       R"({"channelOutputs":[
         {"outputs":[{"portNumber":1,"virtualStrings":[{"pixelCount":5}]}]}]})",
       std::nullopt,
       {}},
      {"missing members take the controller's defaults",
       "Orvel-P16",
       R"({"channelOutputs":[{"outputs":[{"virtualStrings":[{}]}]}]})",
       std::nullopt,
       {{-1, 0, 0, "RGB", 0, 100}}},
      {"every channel output, first string only, odd entries skipped",
       "Orvel-P16",
       R"({"channelOutputs":[7,{"outputs":[1,{"portNumber":0},
         {"portNumber":2,"virtualStrings":[]},
         {"portNumber":4,"virtualStrings":[{"pixelCount":3},{"pixelCount":9}]}]},
         {"outputs":[{"portNumber":6,"virtualStrings":[{"startChannel":true,
         "pixelCount":2.9,"colorOrder":5}]}]}]})",
       std::nullopt,
       {{4, 3, 0, "RGB", 0, 100}, {6, 2, 1, "RGB", 0, 100}}},
      {"not JSON", "Orvel-P16", "{\"channelOutputs\":[", std::nullopt, {}},
      {"no channel outputs",
       "Orvel-P16",
       R"({"status":"OK"})",
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state;
    state.platform = c.platform;
    state.pixelStrings = c.pixelStrings;
    state.bbbStrings = c.bbbStrings;
    const std::vector<LedPort> ports = rigOutputPorts(state);
    ASSERT_EQ(ports.size(), c.want.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(ports[i].portNumber, c.want[i].portNumber);
      EXPECT_EQ(ports[i].pixelCount, c.want[i].pixelCount);
      EXPECT_EQ(ports[i].startChannel, c.want[i].startChannel);
      EXPECT_EQ(ports[i].colorOrder, c.want[i].colorOrder);
      EXPECT_EQ(ports[i].nullNodes, c.want[i].nullNodes);
      EXPECT_EQ(ports[i].brightness, c.want[i].brightness);
    }
  }
}

// The controller client reads the scenario's controller back: system
// information, ports through the platform's form, credentials and the
// universe-input file.
TEST(RigState, TheControllerClientSeesTheScenariosController) {
  struct Case {
    const char* platform;
    const char* user;
    const char* password;
    const char* universeFile;
    CtrlStatus fileStatus;
    int existed;
  };
  const Case cases[] = {
      {"Orvel-P16", "", "", "present", kCtrlOk, 1},
      {"BeagleBone Black", "", "", "absent", kCtrlOk, 0},
      {"Orvel-P16", "admin", "s3cret", "fails", kCtrlHttpError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.universeFile);
    Scenario scenario = smallScenario();
    scenario.controller.platform = c.platform;
    scenario.controller.hostName = "stage-left";
    scenario.controller.user = c.user;
    scenario.controller.password = c.password;
    scenario.controller.universeFile = c.universeFile;
    SimulatedRig rig(scenario);
    ASSERT_TRUE(rig.start());
    const char* host = rig.host().c_str();

    CtrlStatus status = kCtrlOk;
    if (*c.user != '\0') {
      EXPECT_EQ(ctrl_probe(host, "", "", &status), nullptr);
      EXPECT_EQ(status, kCtrlAuthRequired);
    }
    char* summary = ctrl_probe(host, c.user, c.password, &status);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(status, kCtrlOk);
    const std::string text = summary;
    std::free(summary);
    EXPECT_NE(text.find(std::string(R"("platform":")") + c.platform + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("hostName":"stage-left")"), std::string::npos);
    EXPECT_NE(text.find(R"("ports":[{"portNumber":0,"pixelCount":4,)"
                        R"("startChannel":0,"colorOrder":"RGB",)"
                        R"("brightness":100,"nullNodes":0}])"),
              std::string::npos)
        << text;

    int existed = -1;
    char* file = ctrl_get_universe_file(host, c.user, c.password, nullptr,
                                        &existed, &status);
    EXPECT_EQ(file != nullptr, c.existed == 1);
    std::free(file);
    EXPECT_EQ(status, c.fileStatus);
    EXPECT_EQ(existed, c.existed);
  }
}

// ---------------------------------------------------------------------------
// The camera shows what the controller received.

// A camera made well after its rig still counts time from the rig's start,
// where the channel data's arrival times are counted from.
TEST(Rig, CamerasRunOnTheRigsClock) {
  SimulatedRig rig(smallScenario());
  constexpr double kCameraLate = 0.25;
  while (rig.now() < kCameraLate) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double started = rig.now();
  std::unique_ptr<VirtualCamera> camera = rig.makeCamera();
  FrameWatch watch;
  camera->setFrameCallback(watch.callback());
  std::string error;
  ASSERT_TRUE(camera->start("", &error)) << error;
  std::unique_ptr<BgraFrame> frame = watch.firstAfter(0.0);
  const double now = rig.now();
  camera->stop();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 48);
  EXPECT_GE(frame->timestamp, started - kClockSlack);
  EXPECT_LE(frame->timestamp, now + kClockSlack);
  EXPECT_TRUE(near(rgbAt(*frame, spotOf(rig.scenario(), 0, 0)), kDark));
}

TEST_F(LiveRig, LightAppearsAfterTheLatencyAndRisesOverTheRiseTime) {
  // Frames from before the send exist, so the dark side is observed too.
  ASSERT_NE(watch_.firstAfter(rig_.now()), nullptr);
  const double sent = rig_.now();
  const double arrival = send({255, 0, 0});
  // So nothing shows before the latency has passed since the send either.
  ASSERT_GE(arrival, sent - kClockSlack);
  ASSERT_NE(settledAfter(arrival), nullptr);

  int before = 0;
  int after = 0;
  int lastRed = 0;
  for (const BgraFrame& frame : watch_.frames()) {
    SCOPED_TRACE(frame.timestamp - arrival);
    const Rgb seen = rgbAt(frame, spot(0));
    // The other pixels take no channel of the data.
    for (int other = 1; other < 4; ++other) {
      EXPECT_TRUE(near(rgbAt(frame, spot(other)), kDark));
    }
    EXPECT_GE(seen[0], lastRed);  // the light only grows
    lastRed = seen[0];
    if (frame.timestamp < arrival + kLatency - kClockSlack) {
      ++before;
      EXPECT_TRUE(near(seen, kDark));
    } else if (frame.timestamp >= arrival + kLatency + kRise + kClockSlack) {
      ++after;
      EXPECT_TRUE(near(seen, red(100)));
    } else {
      EXPECT_EQ(seen[1], kBackground);
      EXPECT_EQ(seen[2], kBackground);
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

// Each case reconfigures the controller, as the scan session and a user
// would, while the data stays: pixel 0 red (channel 0) and, from channel 3,
// blue.
TEST_F(LiveRig, ConfigurationChangesShowInTheNextFrame) {
  ASSERT_NE(settledAfter(send({255, 0, 0, 0, 0, 255})), nullptr);
  const std::string original = *rig_.controller().state().pixelStrings;
  auto config = [](int startChannel, const char* colorOrder, int nullNodes,
                   int brightness) {
    RigPort port;
    port.pixelCount = 4;
    port.startChannel = startChannel;
    port.colorOrder = colorOrder;
    port.nullNodes = nullNodes;
    port.brightness = brightness;
    return buildRigOutputConfig({port});
  };
  // The session's rewrite: the port from channel 3, brightness limited.
  const PortScanSpec spec = {0, 3, 4, 3, 0};
  char* rewrite = ctrl_build_scan_config(original.c_str(), &spec, 1);
  ASSERT_NE(rewrite, nullptr);
  const std::string scanConfig = rewrite;
  std::free(rewrite);

  struct Case {
    const char* name;
    std::string document;
    bool throughState;  // set on the rig's state instead of POSTed
    Rgb pixel0;
    Rgb pixel1;
  };
  const Case cases[] = {
      {"as configured", original, false, red(100), blue(100)},
      {"half brightness", config(0, "RGB", 0, 50), false, red(50), blue(50)},
      {"brightness 0", config(0, "RGB", 0, 0), false, kDark, kDark},
      {"colour order swapped", config(0, "GRB", 0, 100), false, green(100),
       blue(100)},
      {"start channel 3", config(3, "RGB", 0, 100), false, blue(100), kDark},
      {"first pixel null", config(0, "RGB", 1, 100), false, kDark, blue(100)},
      {"the scan rewrite", scanConfig, false, blue(40), kDark},
      {"set on the state", config(0, "BRG", 0, 100), true, green(100),
       red(100)},
      {"restored", original, false, red(100), blue(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throughState) {
      rig_.controller().updateState(
          [&](RigControllerState& state) { state.pixelStrings = c.document; });
    } else {
      ASSERT_EQ(ctrl_post_output_config(rig_.host().c_str(), "", "", 0,
                                        c.document.c_str()),
                kCtrlOk);
    }
    std::unique_ptr<BgraFrame> frame = watch_.firstAfter(rig_.now());
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(near(rgbAt(*frame, spot(0)), c.pixel0));
    EXPECT_TRUE(near(rgbAt(*frame, spot(1)), c.pixel1));
  }
  // The other form is not the one this controller uses.
  ASSERT_EQ(ctrl_post_output_config(rig_.host().c_str(), "", "", 1,
                                    config(0, "RGB", 0, 0).c_str()),
            kCtrlOk);
  std::unique_ptr<BgraFrame> frame = watch_.firstAfter(rig_.now());
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(rgbAt(*frame, spot(0)), red(100)));
}

TEST_F(LiveRig, SwitchingTheViewMovesThePicture) {
  ASSERT_NE(settledAfter(send({255, 0, 0})), nullptr);
  const Spot front = spot(0, 0);
  const Spot side = spot(0, 1);
  ASSERT_NE(front.x, side.x);
  for (int view : {1, 0, 1}) {
    SCOPED_TRACE(view);
    rig_.setView(view);
    EXPECT_EQ(rig_.view(), view);
    std::unique_ptr<BgraFrame> frame = watch_.firstAfter(rig_.now());
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(near(rgbAt(*frame, view == 0 ? front : side), red(100)));
    EXPECT_TRUE(near(rgbAt(*frame, view == 0 ? side : front), kDark));
  }
}

// The pixels show a buffer once a datagram with the push flag completes it,
// and go dark when the rig's channel buffer is cleared.
TEST_F(LiveRig, PushedDataShowsAndClearedDataGoesDark) {
  std::vector<net::Endpoint> to;
  ASSERT_TRUE(net::resolve(rig_.host(), "4048", net::Family::kIPv4,
                           net::Kind::kDatagram, &to));
  net::Socket socket = net::openSocket(to.front());
  ASSERT_NE(socket, net::kNoSocket);
  auto sendRaw = [&](std::uint8_t flags, std::uint8_t offset,
                     std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> d = {
        flags, 1, 0,      1, 0,
        0,     0, offset, 0, static_cast<std::uint8_t>(payload.size())};
    d.insert(d.end(), payload.begin(), payload.end());
    const std::size_t before = rig_.controller().datagramCount();
    EXPECT_EQ(net::sendTo(socket, d.data(), d.size(), to.front().address),
              static_cast<int>(d.size()));
    EXPECT_TRUE(rig_.controller().waitForDatagrams(before + 1, kWaitMs));
    return rig_.secondsAt(rig_.controller().datagrams().back().arrival);
  };

  std::unique_ptr<BgraFrame> frame =
      settledAfter(sendRaw(0x40, 0, {255, 0, 0}));
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(rgbAt(*frame, spot(0)), kDark));

  frame = settledAfter(sendRaw(0x41, 3, {0, 0, 255}));
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(rgbAt(*frame, spot(0)), red(100)));
  EXPECT_TRUE(near(rgbAt(*frame, spot(1)), blue(100)));
  net::closeSocket(socket);

  const double cleared = rig_.now();
  rig_.controller().clearDatagrams();
  frame = settledAfter(cleared);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(rgbAt(*frame, spot(0)), kDark));
  EXPECT_TRUE(near(rgbAt(*frame, spot(1)), kDark));
}

// A scan session owns its camera and may keep it longer than the rig.
TEST(Rig, ACameraOutlivesItsRig) {
  std::unique_ptr<VirtualCamera> camera;
  {
    SimulatedRig rig(smallScenario());
    camera = rig.makeCamera();
  }
  FrameWatch watch;
  camera->setFrameCallback(watch.callback());
  std::string error;
  ASSERT_TRUE(camera->start("", &error)) << error;
  std::unique_ptr<BgraFrame> frame = watch.firstAfter(0.0);
  camera->stop();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(rgbAt(*frame, spotOf(smallScenario(), 0, 0)), kDark));
}

}  // namespace
}  // namespace nsc::sim
