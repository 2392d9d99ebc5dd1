// The network camera source against a real camera: the rig's network
// camera program (gst-rtsp-server) on loopback, with Digest authentication.
#include "capture/rtsp_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "capture/recording_media.h"
#include "link/ddp.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sim/rig/led_world.h"
#include "sim/rig/mapping.h"
#include "sim/rig/rig_camera_process.h"
#include "sim/rig/tcp_server.h"
#include "sim/testing/h264_test_stream.h"

namespace nscwin {
namespace {

using Clock = std::chrono::steady_clock;
using nsc::sim::RigCameraAuth;
using nsc::sim::RigCameraOptions;
using nsc::sim::RigCameraProcess;
using nsc::sim::Scenario;

// Far beyond what a loaded machine needs; reached only when broken.
constexpr double kWaitSeconds = 30.0;
constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "cam-pass";

std::filesystem::path tempFile(const std::string& name) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("nsc_rtsp_capture_" +
          std::to_string(nsc::platform::currentProcessId()) + "_" +
          std::to_string(counter++) + "_" + name);
}

// A small scene: 16 pixels on a 320 x 240 camera.
Scenario smallScene(double latencyMs) {
  Scenario s = nsc::sim::smallSessionScenario(16, 400, 1.0);
  s.camera.width = 320;
  s.camera.height = 240;
  s.camera.fx = s.camera.fy = 480;
  s.camera.cx = 160;
  s.camera.cy = 120;
  s.camera.latencyMs = latencyMs;
  return s;
}

// The tests start the rig's network camera program; they skip when the
// build has none (the Windows build runs the native build's).
bool haveRigCamera() { return std::filesystem::exists(NSC_RIG_CAMERA_PROGRAM); }

class RTSPCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRigCamera()) {
      GTEST_SKIP() << "no " << NSC_RIG_CAMERA_PROGRAM
                   << " (the native build makes it)";
    }
  }
};

// The tests that read back what the source recorded need an MP4 writer,
// which Wine lacks.
bool skipWithoutRecording() { return !recordingEncoderAvailable(); }

// The program serving `scenario` with Digest, and its scenario file; none
// when the build has no program.
struct Camera {
  explicit Camera(const Scenario& scenario, double extraLatencyMs = 0)
      : file(tempFile("scene.json")) {
    if (!haveRigCamera()) return;
    std::ofstream(file) << nsc::sim::scenarioJson(scenario);
    RigCameraOptions options;
    options.scenarioPath = file.string();
    options.auth = RigCameraAuth::kDigest;
    options.user = kUser;
    options.password = kPassword;
    options.extraLatencyMs = extraLatencyMs;
    std::string error;
    started = process.start(NSC_RIG_CAMERA_PROGRAM, options, &error);
    EXPECT_TRUE(started) << error;
  }
  ~Camera() {
    process.stop();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  std::filesystem::path file;
  RigCameraProcess process;
  bool started = false;
};

// Frames from the source's callback.
struct FrameLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<BgraFrame> frames;

  FrameCallback callback() {
    return [this](const BgraFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      arrived.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::duration<double>(kWaitSeconds),
                            [&] { return frames.size() >= count; });
  }
};

TEST_F(RTSPCaptureTest, StartFailsWithTheClientsMessageAndLeavesNoThread) {
  struct Case {
    std::string url;
    std::string user;
    std::string password;
    std::string error;
  };
  const Scenario scene = smallScene(50);
  Camera camera(scene);
  ASSERT_TRUE(camera.started);
  const Case cases[] = {
      // The system's reason, in its own words, follows the address.
      {"rtsp://127.0.0.1:1/none", "", "",
       "tcp connect failed: the camera at 127.0.0.1:1 could not be reached: "},
      {"http://127.0.0.1/", "", "", "invalid rtsp url"},
      {camera.process.url() + "\r\nX-Camera-Injected: yes", "", "",
       "invalid rtsp url: control character or space in the URL"},
      {camera.process.url(), kUser, "wrong", "DESCRIBE: authentication failed"},
      {camera.process.url(), "", "", "DESCRIBE: authentication failed"},
  };
  for (const Case& c : cases) {
    RTSPCapture source(c.url, c.user, c.password);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      EXPECT_FALSE(source.start("", &error));
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_GT(error.size(), c.error.size()) << error;
      } else {
        EXPECT_EQ(error, c.error) << c.url;
      }
    }
    source.stop();
  }
}

// Records about a second into `path` with a marker before the first key
// frame and one near the end, and returns the markers.
std::vector<CaptureMarker> recordWithMarkers(
    RTSPCapture* source, FrameLog* log, const std::filesystem::path& path) {
  std::string error;
  EXPECT_TRUE(source->startRecording(nsc::platform::pathToWide(path), &error));
  source->addMarker("before");
  // The first key frame may be a second of stream away, and a sanitizer
  // build on a loaded machine streams several times slower than that.
  EXPECT_TRUE(source->waitForRecordingStart(kWaitSeconds));
  EXPECT_TRUE(log->waitFor(log->count() + 20));
  source->addMarker("after");
  // As a scan does, the recording runs on a little past its last marker,
  // so that the frame the marker names is in the file.
  EXPECT_TRUE(log->waitFor(log->count() + 10));
  const std::optional<std::wstring> stopped = source->stopRecording();
  EXPECT_TRUE(stopped.has_value());
  if (stopped) {
    EXPECT_EQ(*stopped, nsc::platform::pathToWide(path));
  }
  EXPECT_FALSE(source->stopRecording().has_value());
  std::vector<CaptureMarker> markers = source->takeMarkers();
  EXPECT_TRUE(source->takeMarkers().empty());
  return markers;
}

// A source started on the camera with Digest, its frames logged.
class RTSPCaptureStreamTest : public RTSPCaptureTest {
 protected:
  void SetUp() override {
    RTSPCaptureTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(camera.started);
    source.setFrameCallback(log.callback());
    std::string error;
    ASSERT_TRUE(source.start("", &error)) << error;
  }

  const Scenario scene = smallScene(50);
  Camera camera{scene};
  FrameLog log;  // outlives the source, whose thread calls it
  RTSPCapture source{camera.process.url(), kUser, kPassword};
};

TEST_F(RTSPCaptureStreamTest, LiveFramesRecordingAndMarkers) {
  std::string error;
  std::string again;
  EXPECT_FALSE(source.start("", &again));
  EXPECT_EQ(again, kMsgSourceAlreadyStarted);

  // Live frames: the sensor's size (below the live limit), 255 in the
  // fourth byte, stream time going on by at least a frame period each (a
  // camera slowed down by a sanitizer build sends fewer).
  ASSERT_TRUE(log.waitFor(30));
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    const BgraFrame& first = log.frames.front();
    const BgraFrame& last = log.frames.back();
    EXPECT_EQ(last.width, 320);
    EXPECT_EQ(last.height, 240);
    EXPECT_EQ(last.stride, 4 * 320);
    EXPECT_EQ(last.pixels[3], 255);
    const double period = (last.timestamp - first.timestamp) /
                          static_cast<double>(log.frames.size() - 1);
    EXPECT_GT(period, 1.0 / 30 - 0.01);
    EXPECT_LT(period, 0.5);
  }

  EXPECT_FALSE(source.extractFrameAt(0, 0, nullptr, &error));
  EXPECT_EQ(error, kMsgNoRecording);
  // Where the platform has no MP4 writer (Wine) only the live picture is
  // checked.
  if (!skipWithoutRecording()) {
    const std::filesystem::path path = tempFile("recording.mp4");
    const std::vector<CaptureMarker> markers =
        recordWithMarkers(&source, &log, path);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].label, "before");
    EXPECT_EQ(markers[0].seconds, 0.0);
    EXPECT_EQ(markers[1].label, "after");
    EXPECT_GT(markers[1].seconds, 0.4);
    EXPECT_LT(markers[1].seconds, 20.0);
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
    std::filesystem::remove(path);
  }
  source.stop();

  // Started again, frames come again, their clock going forward (from
  // wherever the new stream's first RTP timestamp puts it).
  ASSERT_TRUE(source.start("", &error)) << error;
  const std::size_t count = log.count();
  ASSERT_TRUE(log.waitFor(count + 5));
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_GT(log.frames.back().timestamp, log.frames[count].timestamp);
  }
}

TEST_F(RTSPCaptureStreamTest, ExtractsRecordedFramesAtTheirMarkers) {
  if (skipWithoutRecording()) GTEST_SKIP() << "no MP4 writer";
  std::string error;
  ASSERT_TRUE(log.waitFor(5));
  const std::filesystem::path path = tempFile("recording.mp4");
  const std::vector<CaptureMarker> markers =
      recordWithMarkers(&source, &log, path);
  ASSERT_EQ(markers.size(), 2u);
  source.stop();

  BgraFrame frame;
  ASSERT_TRUE(source.extractFrameAt(0.0, 0, &frame, &error)) << error;
  EXPECT_EQ(frame.width, 320);
  EXPECT_EQ(frame.height, 240);
  EXPECT_EQ(frame.timestamp, 0.0);
  ASSERT_TRUE(source.extractFrameAt(markers[1].seconds, 128, &frame, &error))
      << error;
  EXPECT_EQ(frame.width, 128);
  EXPECT_NEAR(frame.timestamp, markers[1].seconds, 0.1);
  source.stop();
  std::filesystem::remove(path);
}

// A whole mapping through the network camera with Digest: every pixel
// found where the camera sees it, the controller restored, and the settle
// estimate of the scan near the latency the camera was given.
TEST_F(RTSPCaptureTest, WholeScanThroughTheNetworkCamera) {
  if (skipWithoutRecording()) GTEST_SKIP() << "no MP4 writer for the scan";
  struct Case {
    double latencyMs;       // the scenario's
    double extraLatencyMs;  // the network's
  };
  for (const Case& c : {Case{100, 0}, Case{150, 600}}) {
    const double given = (c.latencyMs + c.extraLatencyMs) / 1000.0;
    SCOPED_TRACE("latency " + std::to_string(given));
    Scenario scene = smallScene(c.latencyMs);
    const std::filesystem::path out = tempFile("mapping");
    nsc::sim::MappingCamera camera;
    camera.networkProgram = NSC_RIG_CAMERA_PROGRAM;
    camera.auth = RigCameraAuth::kDigest;
    camera.extraLatencyMs = c.extraLatencyMs;
    nsc::sim::MappingOutput output;
    output.log = nullptr;
    nsc::sim::MappingReport report;
    const int status =
        nsc::sim::runMapping(scene, out, output, &report, camera);
    EXPECT_EQ(status, 0) << report.failure;
    ASSERT_EQ(report.views.size(), 1u) << report.failure;
    const nsc::sim::ViewReport& view = report.views[0];
    EXPECT_TRUE(view.mapped) << view.error;
    EXPECT_EQ(view.accuracy.visible, 16);
    EXPECT_EQ(view.accuracy.correct, 16);
    EXPECT_EQ(view.accuracy.wrong, 0);
    EXPECT_TRUE(report.restored);
    std::printf("latency given %.3f s, settle estimate %.3f s (%s)\n", given,
                view.settleDelaySec, view.settleStatus.c_str());
    RecordProperty("given_ms", static_cast<int>(given * 1000));
    RecordProperty("settle_ms", static_cast<int>(view.settleDelaySec * 1000));
    EXPECT_GE(view.settleDelaySec, given - 0.1);
    EXPECT_LE(view.settleDelaySec, given + 0.6);
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
  }
}

// A camera of our own on loopback that plays `stream` in a loop, 30 access
// units a second: RTSP as cameras answer it (no authentication), the
// access units as RTP/H.264 in the TCP connection (a NAL unit a packet, or
// FU-A fragments above 1400 bytes), its parameter sets in the SDP and
// in-band.
class LoopingCamera {
 public:
  explicit LoopingCamera(nsc::test::H264Stream stream)
      : stream_(std::move(stream)) {
    started_ = server_.start("127.0.0.1", 0, [this](nsc::net::Socket client) {
      serve(client);
      return nsc::sim::AfterHandler::kClose;
    });
  }
  ~LoopingCamera() { server_.stop(); }
  bool started() const { return started_; }
  std::string url() const {
    return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/loop";
  }

 private:
  static constexpr std::size_t kMaxPayload = 1400;

  std::string sdp() const {
    std::string sets;
    for (const nsc::NalSpan& nal : nsc::splitAnnexB(
             stream_.parameterSets.data(), stream_.parameterSets.size())) {
      if (!sets.empty()) sets += ",";
      sets += nsc::base64Encode(
          std::string_view(reinterpret_cast<const char*>(nal.data), nal.size));
    }
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=loop\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" +
           sets + "\r\na=control:track1\r\n";
  }

  bool sendPacket(nsc::net::Socket client, std::uint32_t timestamp, bool marker,
                  const std::string& payload) {
    std::string p = {'$', 0,      0,
                     0,   '\x80', static_cast<char>(marker ? 0xe0 : 0x60)};
    p += static_cast<char>(sequence_ >> 8);
    p += static_cast<char>(sequence_ & 0xff);
    ++sequence_;
    for (int shift : {24, 16, 8, 0}) p += static_cast<char>(timestamp >> shift);
    p += "\x0b\xad\xca\xfe";
    p += payload;
    const std::size_t length = p.size() - 4;
    p[2] = static_cast<char>(length >> 8);
    p[3] = static_cast<char>(length & 0xff);
    return nsc::net::sendAll(client, p.data(), p.size());
  }

  bool sendUnit(nsc::net::Socket client, const nsc::test::Bytes& unit,
                std::uint32_t timestamp) {
    const std::vector<nsc::NalSpan> nals =
        nsc::splitAnnexB(unit.data(), unit.size());
    for (std::size_t i = 0; i < nals.size(); ++i) {
      const bool last = i + 1 == nals.size();
      const std::string nal(reinterpret_cast<const char*>(nals[i].data),
                            nals[i].size);
      if (nal.size() <= kMaxPayload) {
        if (!sendPacket(client, timestamp, last, nal)) return false;
        continue;
      }
      const char indicator = static_cast<char>((nal[0] & 0xe0) | 28);
      for (std::size_t at = 1; at < nal.size(); at += kMaxPayload) {
        const bool end = at + kMaxPayload >= nal.size();
        char header = static_cast<char>(nal[0] & 0x1f);
        if (at == 1) header = static_cast<char>(header | 0x80);
        if (end) header = static_cast<char>(header | 0x40);
        if (!sendPacket(
                client, timestamp, last && end,
                std::string{indicator, header} + nal.substr(at, kMaxPayload))) {
          return false;
        }
      }
    }
    return true;
  }

  void serve(nsc::net::Socket client) {
    for (;;) {
      nsc::sim::HttpRequestData request;
      if (!nsc::sim::readHttpRequest(client, &request)) return;
      const std::string* cseq = request.header("CSeq");
      std::string reply =
          "RTSP/1.0 200 OK\r\nCSeq: " + (cseq ? *cseq : "0") + "\r\n";
      std::string body;
      if (request.method == "OPTIONS") {
        reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
      } else if (request.method == "DESCRIBE") {
        body = sdp();
        reply +=
            "Content-Type: application/sdp\r\nContent-Base: " + url() + "/\r\n";
      } else if (request.method == "SETUP") {
        reply +=
            "Session: 5EED;timeout=60\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
      } else if (request.method == "PLAY") {
        reply += "Session: 5EED\r\n";
      } else {
        reply += "Session: 5EED\r\n";
      }
      if (!body.empty()) {
        reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      reply += "\r\n" + body;
      if (!nsc::net::sendAll(client, reply.data(), reply.size())) return;
      if (request.method == "PLAY") break;
    }
    // 30 units a second until the server stops or the client goes.
    std::uint32_t timestamp = 0;
    for (std::size_t i = 0;; ++i) {
      const nsc::test::Bytes& unit =
          stream_.accessUnits[i % stream_.accessUnits.size()];
      if (!sendUnit(client, unit, timestamp)) return;
      timestamp += 3000;
      if (server_.waitForStop(33)) return;
    }
  }

  const nsc::test::H264Stream stream_;
  std::uint16_t sequence_ = 0;  // the one connection's
  nsc::sim::TcpServer server_;
  bool started_ = false;
};

nsc::test::H264Stream movingBox() {
  return nsc::test::readMovingBox(NSC_CAPTURE_TESTDATA);
}

// A source started, its frames logged, on a LoopingCamera.
struct LoopingSource {
  explicit LoopingSource(nsc::test::H264Stream stream)
      : camera(std::move(stream)) {}
  bool start() {
    EXPECT_TRUE(camera.started());
    source.setFrameCallback(log.callback());
    std::string error;
    const bool started = source.start("", &error);
    EXPECT_TRUE(started) << error;
    return camera.started() && started;
  }
  LoopingCamera camera;
  FrameLog log;  // outlives the source, whose thread calls it
  RTSPCapture source{camera.url(), "", ""};
};

// A camera whose SPS carries scaling lists, which the SPS reader cannot
// read: the live picture and the recording take the decoded picture's size.
TEST(RTSPCaptureDecoderTest, StreamWithScalingListsGivesPicturesAndARecording) {
  LoopingSource looping(nsc::test::withScalingListSps(movingBox()));
  ASSERT_TRUE(looping.start());
  FrameLog& log = looping.log;
  RTSPCapture& source = looping.source;
  std::string error;
  ASSERT_TRUE(log.waitFor(10));
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.frames.back().width, 200);
    EXPECT_EQ(log.frames.back().height, 120);
  }
  if (!skipWithoutRecording()) {
    // Without a frame callback too: the recording alone decodes for the size.
    source.setFrameCallback(nullptr);
    const std::filesystem::path path = tempFile("scaling.mp4");
    ASSERT_TRUE(source.startRecording(nsc::platform::pathToWide(path), &error))
        << error;
    EXPECT_TRUE(source.waitForRecordingStart(kWaitSeconds));
    source.setFrameCallback(log.callback());
    const std::size_t count = log.count();
    EXPECT_TRUE(log.waitFor(count + 10));
    EXPECT_TRUE(source.stopRecording().has_value());
    BgraFrame frame;
    ASSERT_TRUE(source.extractFrameAt(0.0, 0, &frame, &error)) << error;
    EXPECT_EQ(frame.width, 200);
    EXPECT_EQ(frame.height, 120);
    std::filesystem::remove(path);
  }
  source.stop();
}

// A camera whose SPS no decoder here reads: the recording fails with the
// decoder's reason at once instead of waiting out its start.
TEST(RTSPCaptureDecoderTest, SetsNoDecoderReadsFailTheRecording) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's decoder transform starts on any parameter sets";
#endif
  LoopingSource looping(
      nsc::test::withEachSps(movingBox(), &nsc::test::cutScalingListSps));
  ASSERT_TRUE(looping.start());
  FrameLog& log = looping.log;
  RTSPCapture& source = looping.source;
  std::string error;
  const std::filesystem::path path = tempFile("refused.mp4");
  const std::wstring wide = nsc::platform::pathToWide(path);
  // The decoder may not have seen the sets yet: then the recording starts
  // and fails when it does.
  if (source.startRecording(wide, &error)) {
    const auto begin = Clock::now();
    EXPECT_FALSE(source.waitForRecordingStart(kWaitSeconds));
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
    BgraFrame frame;
    EXPECT_FALSE(source.extractFrameAt(0.0, 0, &frame, &error));
    EXPECT_EQ(error, kMsgDecoderRefusedSets);
    EXPECT_TRUE(source.stopRecording().has_value());
  }
  // Known now: the next recording is refused with the reason.
  error.clear();
  EXPECT_FALSE(source.startRecording(wide, &error));
  EXPECT_EQ(error, kMsgDecoderRefusedSets);
  EXPECT_EQ(log.count(), 0u);
  source.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace nscwin
