// The rig's network camera program as a real peer on loopback: its stream
// read by FFmpeg's command-line tools (an independent RTSP client), its
// authentication, the DDP frames its controller takes showing up in the
// picture after the latency it was given, and its helper ending it on
// every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "link/ddp.h"
#include "link/http.h"
#include "platform/process.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig_camera_options.h"
#include "sim/rig/rig_camera_process.h"
#include "sim/rig/rig_controller.h"
#include "sim/testing/subprocess.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ChildErrors;
using platform::ChildOptions;
using platform::ChildProcess;
using platform::ChildRead;

// Far beyond what a loaded machine needs; reached only when broken.
constexpr double kWaitSeconds = 30.0;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFps = 30.0;

// ---------------------------------------------------------------------------
// Options and the ready line.

TEST(RigCameraOptionsTest, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    const char* environmentPassword;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, nullptr, ""},
      {{"--port", "8554", "--path", "/cam/main_1.sdp", "--view", "2"},
       nullptr,
       ""},
      {{"--auth", "digest", "--user", "u", "--password", "p"}, nullptr, ""},
      {{"--auth", "basic", "--user", "u"}, "from-env", ""},
      {{"--extra-latency-ms", "1000"}, nullptr, ""},
      {{"--port", "65536"},
       nullptr,
       "--port: expected a number from 0 to 65535"},
      {{"--port", "80x"}, nullptr, "--port: expected a number from 0 to 65535"},
      {{"--extra-latency-ms", "1000.5"},
       nullptr,
       "--extra-latency-ms: expected a number from 0 to 1000"},
      {{"--extra-latency-ms", "-1"},
       nullptr,
       "--extra-latency-ms: expected a number from 0 to 1000"},
      {{"--path", "rig"},
       nullptr,
       "--path: expected '/' and letters, digits, '/', '-', '_' or '.'"},
      {{"--path", "/a b"},
       nullptr,
       "--path: expected '/' and letters, digits, '/', '-', '_' or '.'"},
      {{"--auth", "ntlm"}, nullptr, "--auth: expected none, basic or digest"},
      {{"--auth", "basic", "--user", "u"},
       nullptr,
       "--auth basic: needs --user and a password (--password or "
       "NSC_RIG_CAMERA_PASSWORD)"},
      {{"--auth", "digest", "--password", "p"},
       nullptr,
       "--auth digest: needs --user and a password (--password or "
       "NSC_RIG_CAMERA_PASSWORD)"},
      {{"--auth", "basic", "--user", "a:b", "--password", "p"},
       nullptr,
       "--user: a user name cannot hold ':'"},
      {{"--view"}, nullptr, "--view: missing value"},
      {{"--colour", "red"}, nullptr, "unknown option --colour"},
      {{"extra"}, nullptr, "unexpected argument extra"},
  };
  for (const Case& c : cases) {
    RigCameraOptions options;
    std::string error;
    const bool ok = parseRigCameraArguments(c.arguments, c.environmentPassword,
                                            &options, &error);
    EXPECT_EQ(ok, std::string(c.error).empty())
        << (c.arguments.empty() ? "" : c.arguments[0]) << ": " << error;
    if (!ok) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(RigCameraOptionsTest, ArgumentsCarryEverythingButThePassword) {
  RigCameraOptions options;
  options.scenarioPath = "/tmp/scene.json";
  options.port = 8554;
  options.path = "/stream1";
  options.auth = RigCameraAuth::kDigest;
  options.user = "admin";
  options.password = "never on the command line";
  options.extraLatencyMs = 250.5;
  options.view = 1;
  const std::vector<std::string> arguments = rigCameraArguments(options);
  for (const std::string& a : arguments) {
    EXPECT_EQ(a.find("never"), std::string::npos) << a;
  }
  RigCameraOptions back;
  std::string error;
  ASSERT_TRUE(
      parseRigCameraArguments(arguments, "from the environment", &back, &error))
      << error;
  EXPECT_EQ(back.scenarioPath, options.scenarioPath);
  EXPECT_EQ(back.port, options.port);
  EXPECT_EQ(back.path, options.path);
  EXPECT_EQ(back.auth, options.auth);
  EXPECT_EQ(back.user, options.user);
  EXPECT_EQ(back.password, "from the environment");
  EXPECT_EQ(back.extraLatencyMs, options.extraLatencyMs);
  EXPECT_EQ(back.view, options.view);
  // --password on the command line wins over the environment.
  ASSERT_TRUE(
      parseRigCameraArguments({"--password", "cli"}, "env", &back, &error));
  EXPECT_EQ(back.password, "cli");
}

TEST(RigCameraOptionsTest, ReadyLineRoundTripsAndOtherLinesAreRefused) {
  const RigCameraReady ready{"127.4.5.6", "rtsp://127.0.0.1:8554/rig"};
  const std::string line = formatRigCameraReady(ready);
  EXPECT_EQ(line,
            "nsc_rig_camera-ready controller=127.4.5.6 "
            "url=rtsp://127.0.0.1:8554/rig");
  RigCameraReady back;
  ASSERT_TRUE(parseRigCameraReady(line, &back));
  EXPECT_EQ(back.controllerHost, ready.controllerHost);
  EXPECT_EQ(back.url, ready.url);
  for (const char* other : {
           "",
           "nsc_rig_camera-ready",
           "nsc_rig_camera-ready controller= url=rtsp://127.0.0.1:1/x",
           "nsc_rig_camera-ready controller=127.0.0.2 url=http://x/",
           "nsc_rig_camera-ready controller=127.0.0.2",
           "GStreamer-WARNING **: something",
       }) {
    EXPECT_FALSE(parseRigCameraReady(other, &back)) << other;
  }
}

// ---------------------------------------------------------------------------
// The program.

// The tests that start the program skip when the build has none (the
// Windows build runs the native build's).
class RigCameraProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(NSC_RIG_CAMERA_PROGRAM)) {
      GTEST_SKIP() << "no " << NSC_RIG_CAMERA_PROGRAM
                   << " (the native build makes it)";
    }
  }
};
class RigCameraTest : public RigCameraProgramTest {};
class RigCameraProcessTest : public RigCameraProgramTest {};

// Four white pixels on one port at full brightness, in the corners of a
// 0.4 m square in front of the default view, on a small sensor.
struct TestScene {
  Scenario scenario;
  std::filesystem::path file;

  // The second view, when asked for, sees the scene moved right by
  // 400 x 0.15 / 3 = 20 pixels.
  explicit TestScene(double latencyMs, bool twoViews = false) {
    const std::string json =
        R"({"name": "rig-camera-test",
  "controller": {"ports": [{"portNumber": 0, "pixelCount": 4,
    "startChannel": 0, "colorOrder": "RGB", "brightness": 100}]},
  "pixels": [[-0.2, -0.2, 0], [0.2, -0.2, 0], [-0.2, 0.2, 0], [0.2, 0.2, 0]],
  "camera": {"width": 320, "height": 240, "fps": 30, "fx": 400, "fy": 400,
    "cx": 160, "cy": 120, "latencyMs": )" +
        std::to_string(latencyMs) +
        R"(, "riseMs": 20, "spotSigmaPx": 2.5, "noise": 1.0})" +
        (twoViews ? R"(, "views": [{}, {"t": [0.15, 0, 3]}]})" : "}");
    std::string error;
    EXPECT_TRUE(parseScenario(json, &scenario, &error)) << error;
    static int counter = 0;
    file =
        std::filesystem::temp_directory_path() /
        ("nsc_rig_camera_test_" + std::to_string(platform::currentProcessId()) +
         "_" + std::to_string(counter++) + ".json");
    std::ofstream(file) << json;
  }
  ~TestScene() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }

  // Where the camera sees pixel `index` from `view`.
  ImagePoint pixel(int index, int view = 0) const {
    return projectPoint(scenario.camera, scenario.views[view],
                        scenario.pixels[index]);
  }
};

RigCameraOptions optionsFor(const TestScene& scene) {
  RigCameraOptions options;
  options.scenarioPath = scene.file.string();
  return options;
}

void startCamera(RigCameraProcess* camera, const RigCameraOptions& options) {
  std::string error;
  ASSERT_TRUE(camera->start(NSC_RIG_CAMERA_PROGRAM, options, &error)) << error;
  ASSERT_NE(camera->processId(), 0u);
  EXPECT_EQ(camera->url().rfind("rtsp://127.0.0.1:", 0), 0u) << camera->url();
  EXPECT_EQ(camera->controllerHost().rfind("127.", 0), 0u);
}

// `url` with user and password put in, as FFmpeg takes them.
std::string withCredentials(const std::string& url, const std::string& user,
                            const std::string& password) {
  return "rtsp://" + user + ":" + password + "@" + url.substr(7);
}

// Runs a command-line tool to its end; its output and errors come back
// together.
struct ToolResult {
  int status = -1;
  std::string output;
};
ToolResult runTool(const std::string& program,
                   const std::vector<std::string>& arguments) {
  ChildProcess child;
  ChildOptions options;
  options.errors = ChildErrors::kToOutput;
  ToolResult result;
  std::string error;
  if (!child.start(program, arguments, options, &error)) {
    ADD_FAILURE() << error;
    return result;
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(60.0);
  while (Clock::now() < deadline) {
    const ChildRead r = child.read(&result.output, 1 << 20, 1.0);
    if (r == ChildRead::kClosed || r == ChildRead::kError) break;
  }
  if (!child.wait(kWaitSeconds, &result.status)) {
    ADD_FAILURE() << program << " did not end";
  }
  return result;
}

// ffprobe's key=value lines for the video stream.
std::map<std::string, std::string> probe(const std::string& url, int* status) {
  const ToolResult r =
      runTool("ffprobe", {"-v", "error", "-rtsp_transport", "tcp",
                          "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,r_frame_rate", "-of",
                          "default=noprint_wrappers=1", url});
  *status = r.status;
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < r.output.size()) {
    std::size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(at, end - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos)
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    fields["_output"] += line + "\n";
    at = end + 1;
  }
  return fields;
}

// The camera's pictures as FFmpeg decodes them, one grey byte a pixel,
// with the moment each arrived here.
class DecodedStream {
 public:
  bool start(const std::string& url, int width, int height) {
    frameBytes_ = static_cast<std::size_t>(width) * height;
    width_ = width;
    ChildOptions options;
    options.errors = ChildErrors::kDiscard;
    std::string error;
    // No input buffering, no frame threads (each would hold frames back),
    // every frame written as soon as it is decoded.
    const bool ok = child_.start("ffmpeg",
                                 {"-nostdin",
                                  "-v",
                                  "error",
                                  "-fflags",
                                  "nobuffer",
                                  "-flags",
                                  "low_delay",
                                  "-threads",
                                  "1",
                                  "-rtsp_transport",
                                  "tcp",
                                  "-i",
                                  url,
                                  "-an",
                                  "-f",
                                  "rawvideo",
                                  "-pix_fmt",
                                  "gray",
                                  "-flush_packets",
                                  "1",
                                  "pipe:1"},
                                 options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // The next whole picture, waiting at most `timeoutSeconds`.
  bool next(std::vector<std::uint8_t>* picture, Clock::time_point* arrival,
            double timeoutSeconds) {
    const auto deadline =
        Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (buffer_.size() < frameBytes_) {
      const double left =
          std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (child_.read(&buffer_, frameBytes_ - buffer_.size(), left) !=
          ChildRead::kData) {
        return false;
      }
    }
    *arrival = Clock::now();
    picture->assign(buffer_.begin(), buffer_.begin() + frameBytes_);
    buffer_.erase(0, frameBytes_);
    return true;
  }

  // The brightest value within 3 pixels of (u, v).
  int peakAround(const std::vector<std::uint8_t>& picture,
                 const ImagePoint& at) const {
    const int height = static_cast<int>(frameBytes_ / width_);
    int peak = 0;
    for (int y = static_cast<int>(at.v) - 3; y <= static_cast<int>(at.v) + 3;
         ++y) {
      for (int x = static_cast<int>(at.u) - 3; x <= static_cast<int>(at.u) + 3;
           ++x) {
        if (x < 0 || y < 0 || x >= width_ || y >= height) continue;
        peak = std::max<int>(peak,
                             picture[static_cast<std::size_t>(y) * width_ + x]);
      }
    }
    return peak;
  }

 private:
  ChildProcess child_;
  std::size_t frameBytes_ = 0;
  int width_ = 1;
  std::string buffer_;
};

// A lit pixel's spot saturates (white, at least 200 in grey); the dark
// scene stays near its background of 8.
constexpr int kLitGrey = 120;

TEST_F(RigCameraTest, StreamsTheScenePictureAtItsSizeAndRate) {
  const TestScene scene(100);
  RigCameraProcess camera;
  startCamera(&camera, optionsFor(scene));

  int status = -1;
  std::map<std::string, std::string> fields = probe(camera.url(), &status);
  ASSERT_EQ(status, 0) << fields["_output"];
  EXPECT_EQ(fields["codec_name"], "h264");
  EXPECT_EQ(fields["width"], std::to_string(kWidth));
  EXPECT_EQ(fields["height"], std::to_string(kHeight));
  // ffprobe guesses the rate from the first packets' times, as the lowest
  // rate that holds them all: 30/1, or 30000/1001 or 60/1 when a loaded
  // machine delays a few of them. The decoded frames below show the rate
  // itself.
  double num = 0.0;
  double den = 0.0;
  ASSERT_EQ(std::sscanf(fields["r_frame_rate"].c_str(), "%lf/%lf", &num, &den),
            2)
      << fields["r_frame_rate"];
  ASSERT_GT(den, 0.0);
  EXPECT_GT(num / den, 0.95 * kFps) << fields["r_frame_rate"];
  EXPECT_LT(num / den, 2.05 * kFps) << fields["r_frame_rate"];

  // Decoded frames come at about the scenario's rate and show the dark
  // scene.
  DecodedStream stream;
  ASSERT_TRUE(stream.start(camera.url(), kWidth, kHeight));
  std::vector<std::uint8_t> picture;
  Clock::time_point first;
  Clock::time_point arrival;
  ASSERT_TRUE(stream.next(&picture, &first, kWaitSeconds));
  // FFmpeg hands over the frames it read while probing the stream at once;
  // count from the moment that backlog is through.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(stream.next(&picture, &first, kWaitSeconds));
  }
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(stream.next(&picture, &arrival, kWaitSeconds));
  }
  const double rate =
      kFrames / std::chrono::duration<double>(arrival - first).count();
  EXPECT_GT(rate, 0.6 * kFps);
  EXPECT_LT(rate, 1.4 * kFps);
  const double mean =
      std::accumulate(picture.begin(), picture.end(), 0.0) / picture.size();
  EXPECT_LT(mean, 40.0);
  EXPECT_LT(stream.peakAround(picture, scene.pixel(0)), kLitGrey);

  // The controller answers its REST API on port 80 of its own address.
  const HttpResponse info = httpRequest(camera.controllerHost(), "GET",
                                        kRigSystemInfoPath, "", "", "", "");
  ASSERT_TRUE(info.transportOk);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("Orvel-P16"), std::string::npos);
}

TEST_F(RigCameraTest, AuthenticationAcceptsOnlyTheRightPassword) {
  const TestScene scene(100);
  for (RigCameraAuth auth : {RigCameraAuth::kBasic, RigCameraAuth::kDigest}) {
    SCOPED_TRACE(auth == RigCameraAuth::kBasic ? "basic" : "digest");
    RigCameraOptions options = optionsFor(scene);
    options.auth = auth;
    options.user = "viewer";
    options.password = "pa55 word";
    RigCameraProcess camera;
    startCamera(&camera, options);
    EXPECT_EQ(camera.url().find("viewer"), std::string::npos);

    struct Attempt {
      std::string url;
      bool accepted;
    };
    for (const Attempt& a : {
             Attempt{withCredentials(camera.url(), "viewer", "pa55%20word"),
                     true},
             Attempt{withCredentials(camera.url(), "viewer", "wrong"), false},
             Attempt{withCredentials(camera.url(), "other", "pa55%20word"),
                     false},
             Attempt{camera.url(), false},
         }) {
      int status = -1;
      std::map<std::string, std::string> fields = probe(a.url, &status);
      if (a.accepted) {
        EXPECT_EQ(status, 0) << a.url << "\n" << fields["_output"];
        EXPECT_EQ(fields["codec_name"], "h264");
      } else {
        EXPECT_NE(status, 0) << a.url;
        EXPECT_NE(fields["_output"].find("401"), std::string::npos)
            << a.url << "\n"
            << fields["_output"];
      }
    }
  }
}

// Lights pixel 0 through the program's controller and returns how long
// after the DDP frame left the lit spot arrived in a decoded picture;
// negative when it never did.
double measureLatency(const TestScene& scene, RigCameraProcess* camera) {
  DecodedStream stream;
  if (!stream.start(camera->url(), kWidth, kHeight)) return -1;
  std::vector<std::uint8_t> picture;
  Clock::time_point arrival;
  // Let FFmpeg's start-up backlog pass, and see the scene dark.
  for (int i = 0; i < 20; ++i) {
    if (!stream.next(&picture, &arrival, kWaitSeconds)) {
      ADD_FAILURE() << "no pictures";
      return -1;
    }
  }
  EXPECT_LT(stream.peakAround(picture, scene.pixel(0)), kLitGrey);

  DdpSender* ddp = ddp_open(camera->controllerHost().c_str());
  if (ddp == nullptr) {
    ADD_FAILURE() << "no DDP sender";
    return -1;
  }
  const std::uint8_t white[3] = {255, 255, 255};
  const Clock::time_point sent = Clock::now();
  EXPECT_EQ(ddp_send(ddp, white, 3, 0), 0);
  ddp_close(ddp);
  const auto deadline = sent + std::chrono::duration<double>(kWaitSeconds);
  while (Clock::now() < deadline) {
    if (!stream.next(&picture, &arrival, kWaitSeconds)) break;
    if (stream.peakAround(picture, scene.pixel(0)) >= kLitGrey) {
      // Only the pixel the channels belong to lights.
      for (int other = 1; other < 4; ++other) {
        EXPECT_LT(stream.peakAround(picture, scene.pixel(other)), kLitGrey)
            << other;
      }
      return std::chrono::duration<double>(arrival - sent).count();
    }
  }
  ADD_FAILURE() << "the lit pixel never showed";
  return -1;
}

TEST_F(RigCameraTest, DdpFramesShowAfterTheLatencyTheCameraWasGiven) {
  struct Case {
    double latencyMs;       // the scenario's
    double extraLatencyMs;  // the network's
  };
  for (const Case& c : {Case{100, 0}, Case{100, 900}, Case{400, 300}}) {
    const double given = (c.latencyMs + c.extraLatencyMs) / 1000.0;
    SCOPED_TRACE("latency " + std::to_string(given));
    const TestScene scene(c.latencyMs);
    RigCameraOptions options = optionsFor(scene);
    options.extraLatencyMs = c.extraLatencyMs;
    RigCameraProcess camera;
    startCamera(&camera, options);
    const double measured = measureLatency(scene, &camera);
    std::printf("given %.3f s, measured end to end %.3f s\n", given, measured);
    RecordProperty("given_ms", static_cast<int>(given * 1000));
    RecordProperty("measured_ms", static_cast<int>(measured * 1000));
    // Never earlier than the latency given (less a frame period for the
    // clocks' rounding); later by encoding, transport and decoding, which a
    // loaded machine stretches: under Wine, on two cores beside the other
    // tests, its decoder fell more than 2 s behind.
#ifdef _WIN32
    constexpr double kPipelineLagSec = 4.0;
#else
    constexpr double kPipelineLagSec = 0.8;
#endif
    EXPECT_GE(measured, given - 1.0 / kFps);
    EXPECT_LE(measured, given + kPipelineLagSec);
  }
}

TEST_F(RigCameraTest, ViewCommandMovesThePicture) {
  const TestScene scene(50, /*twoViews=*/true);
  RigCameraProcess camera;
  startCamera(&camera, optionsFor(scene));
  DecodedStream stream;
  ASSERT_TRUE(stream.start(camera.url(), kWidth, kHeight));
  DdpSender* ddp = ddp_open(camera.controllerHost().c_str());
  ASSERT_NE(ddp, nullptr);
  const std::uint8_t white[3] = {255, 255, 255};
  EXPECT_EQ(ddp_send(ddp, white, 3, 0), 0);
  ddp_close(ddp);

  // Waits for a picture where pixel 0 is lit as seen from `view` and not
  // where the other view sees it.
  auto waitForView = [&](int view) {
    std::vector<std::uint8_t> picture;
    Clock::time_point arrival;
    const auto deadline =
        Clock::now() + std::chrono::duration<double>(kWaitSeconds);
    while (Clock::now() < deadline &&
           stream.next(&picture, &arrival, kWaitSeconds)) {
      if (stream.peakAround(picture, scene.pixel(0, view)) >= kLitGrey &&
          stream.peakAround(picture, scene.pixel(0, 1 - view)) < kLitGrey) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitForView(0));
  std::string error;
  ASSERT_TRUE(camera.setView(1, &error)) << error;
  EXPECT_TRUE(waitForView(1));
  EXPECT_FALSE(camera.setView(2, &error));
  EXPECT_EQ(error,
            "the camera program answered \"nsc_rig_camera-refused view 2\"");
  // The camera still serves after a refusal.
  ASSERT_TRUE(camera.setView(0, &error)) << error;
  EXPECT_TRUE(waitForView(0));
}

// ---------------------------------------------------------------------------
// Ending the program.

TEST_F(RigCameraProcessTest, StopEndsTheProgramCleanlyEvenWithAClientPlaying) {
  const TestScene scene(100);
  std::uint32_t id = 0;
  {
    RigCameraProcess camera;
    startCamera(&camera, optionsFor(scene));
    id = camera.processId();
    DecodedStream stream;
    ASSERT_TRUE(stream.start(camera.url(), kWidth, kHeight));
    std::vector<std::uint8_t> picture;
    Clock::time_point arrival;
    ASSERT_TRUE(stream.next(&picture, &arrival, kWaitSeconds));
    EXPECT_EQ(camera.stop(), 0);
    EXPECT_FALSE(platform::processExists(id));
    EXPECT_EQ(camera.stop(), 0);
    EXPECT_TRUE(camera.url().empty());
  }
  // The destructor of a running camera ends it too.
  {
    RigCameraProcess camera;
    startCamera(&camera, optionsFor(scene));
    id = camera.processId();
    EXPECT_TRUE(platform::processExists(id));
  }
  EXPECT_FALSE(platform::processExists(id));
}

TEST_F(RigCameraProcessTest, TheProgramEndsOnTerminateOrEndOfInput) {
  const TestScene scene(100);
  for (bool byInput : {true, false}) {
    SCOPED_TRACE(byInput ? "end of input" : "SIGTERM");
    ChildProcess child;
    RigCameraOptions options = optionsFor(scene);
    options.scenarioPath =
        platform::pathForProgram(NSC_RIG_CAMERA_PROGRAM, options.scenarioPath);
    std::string error;
    ASSERT_TRUE(child.start(NSC_RIG_CAMERA_PROGRAM, rigCameraArguments(options),
                            {}, &error))
        << error;
    std::string line;
    ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
    RigCameraReady ready;
    EXPECT_TRUE(parseRigCameraReady(line, &ready)) << line;
    if (byInput) {
      child.closeInput();
    } else {
      child.terminate();
    }
    int status = -1;
    ASSERT_TRUE(child.wait(kWaitSeconds, &status));
    EXPECT_EQ(status, 0);
  }
}

// Lets the scripts run: chmod, as the shell sees the file, since a Windows
// build under Wine cannot set the Unix mode itself.
void makeExecutable(const std::filesystem::path& file) {
  ChildProcess chmod;
  std::string error;
  ASSERT_TRUE(chmod.start(
      "chmod", {"700", platform::pathForProgram("chmod", file.string())}, {},
      &error))
      << error;
  int status = -1;
  ASSERT_TRUE(chmod.wait(kWaitSeconds, &status));
  EXPECT_EQ(status, 0) << file;
}

TEST_F(RigCameraProcessTest, AFailedStartLeavesNoProgram) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(platform::currentProcessId());
  // A program that never gets ready, and one that says something else.
  const std::filesystem::path silent = dir / ("nsc_silent_" + tag + ".sh");
  const std::filesystem::path chatty = dir / ("nsc_chatty_" + tag + ".sh");
  // Binary, so that a Windows build writes no CR before the line ends.
  std::ofstream(silent, std::ios::binary) << "#!/bin/sh\nexec sleep 60\n";
  std::ofstream(chatty, std::ios::binary)
      << "#!/bin/sh\necho hello\nexec sleep 60\n";
  for (const auto& file : {silent, chatty}) makeExecutable(file);
  RigCameraOptions badScenario;
  badScenario.scenarioPath = (dir / ("nsc_missing_" + tag + ".json")).string();
  struct Case {
    std::string program;
    RigCameraOptions options;
    double readySeconds;
    std::string error;
  };
  const Case cases[] = {
      {NSC_RIG_CAMERA_PROGRAM, badScenario, kWaitSeconds,
       "the camera program ended before it was ready (exit status 2)"},
      {silent.string(),
       {},
       0.5,
       "the camera program was not ready within 0.5 s"},
      {chatty.string(),
       {},
       kWaitSeconds,
       "the camera program printed \"hello\" instead of its ready line"},
  };
  for (const Case& c : cases) {
    RigCameraProcess camera;
    std::string error;
    EXPECT_FALSE(camera.start(c.program, c.options, &error, c.readySeconds));
    EXPECT_EQ(error, c.error);
    EXPECT_NE(camera.processId(), 0u);
    EXPECT_FALSE(platform::processExists(camera.processId()));
  }
  std::filesystem::remove(silent);
  std::filesystem::remove(chatty);
}

}  // namespace
}  // namespace nsc::sim
