// The RTSP client and the network camera source against a camera of our
// own (sim/rig/rtsp_camera_peer.h) that streams an FFmpeg-made H.264 file and
// misbehaves as cameras in the field do: no GET_PARAMETER and a short
// session time-out, a nonce that goes stale, replies whose lines end in LF
// alone, packets it drops, an encoder that restarts, a Motion JPEG video
// beside the H.264 one, a connection it ends mid-stream, and Digest
// challenges of every shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "capture/h264_decoder.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "capture/rtsp_capture.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocols/onvif.h"
#include "protocols/rtsp.h"
#include "protocols/rtsp_client.h"
#include "session/session.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/rtsp_camera_peer.h"

namespace nscwin {
namespace {

using Clock = std::chrono::steady_clock;
using nsc::sim::PeerPacket;
using nsc::sim::PeerRequest;
using nsc::sim::PeerUnit;
using nsc::sim::RtspCameraPeer;
using nsc::sim::RtspPeerOptions;

// Far beyond what a loaded machine needs; reached only when broken.
constexpr int kWaitMs = 60000;
constexpr int kFps = 30;
// The clock of the stream and of the source's recording.
constexpr std::int64_t kTicksPerUnit = 3000;

constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "cam-pass";
constexpr char kRealm[] = "field camera";

// The FFmpeg-made stream of the decoder tests: 12 frames of 200 x 120, an
// IDR frame every 5.
std::vector<nsc::sim::H264Unit> movingBox() {
  std::ifstream in(NSC_CAPTURE_TESTDATA "/moving_box.h264", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  return nsc::sim::splitAnnexB(bytes);
}

// A quoted string of RFC 7616, written here as a camera writes it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string digestChallenge(const std::string& realm,
                            const std::string& algorithm = "") {
  return "Digest realm=" + quoted(realm) +
         ", nonce=\"5ea1ed0ff1ce\", qop=\"auth\"" +
         (algorithm.empty() ? "" : ", algorithm=" + algorithm);
}

RtspPeerOptions peerOptions() {
  RtspPeerOptions options;
  options.units = movingBox();
  options.fps = kFps;
  options.challenges = {digestChallenge(kRealm)};
  options.user = kUser;
  options.password = kPassword;
  options.realm = kRealm;
  return options;
}

std::filesystem::path tempFile(const std::string& name) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("nsc_field_camera_" +
          std::to_string(nsc::platform::currentProcessId()) + "_" +
          std::to_string(counter++) + "_" + name);
}

// Waits for `done`, looking every 10 ms; false after kWaitMs.
template <typename Done>
bool waitFor(Done done) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The keep-alive, over a run of more than one session time-out.

TEST(FieldCameraTest, KeepAliveHoldsTheSessionWhateverTheCameraSpeaks) {
  constexpr int kTimeout = 6;  // a keep-alive every 4 s
  struct Case {
    const char* name;
    bool getParameter;
    bool publicHeader;
    // Methods and statuses, in order; the last `cycle` of them repeat.
    std::vector<std::string> keepAlives;
    std::size_t cycle = 1;
    int nonceLifetimeMs = 0;
    std::string lineEnd = "\r\n";
  };
  const Case cases[] = {
      {"ListsGetParameter", true, true, {"GET_PARAMETER 200"}},
      {"ListsNoGetParameter", false, true, {"OPTIONS 200"}},
      // Without a Public header GET_PARAMETER is tried; its 501 switches
      // to OPTIONS at once.
      {"RefusesUnlisted", false, false, {"GET_PARAMETER 501", "OPTIONS 200"}},
      // The nonce lives less than the time between two keep-alives: each
      // one finds it stale and goes again at once with the new one.
      {"NonceGoesStale",
       true,
       true,
       {"GET_PARAMETER 401", "GET_PARAMETER 200"},
       2,
       2500},
      {"LinesEndInLf", true, true, {"GET_PARAMETER 200"}, 1, 0, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtspCameraPeer camera;
    RtspPeerOptions options = peerOptions();
    options.sessionTimeout = kTimeout;
    options.getParameter = c.getParameter;
    options.publicHeader = c.publicHeader;
    options.nonceLifetimeMs = c.nonceLifetimeMs;
    options.lineEnd = c.lineEnd;
    ASSERT_TRUE(camera.start(options));
    char error[256] = "";
    nsc::RtspClient* client = nsc::rtsp_open(
        camera.url().c_str(), kUser, kPassword, nullptr, error, sizeof error);
    ASSERT_NE(client, nullptr) << error;
    std::atomic<bool> running{true};
    nsc::RtspRunResult result = -1;
    std::thread runner([&] {
      result = nsc::rtsp_run(client);
      running.store(false);
    });
    // Twice the session time-out of stream, then two more keep-alives.
    const bool streamed = camera.waitUntil(
        [&](const std::vector<PeerRequest>&, const std::vector<PeerUnit>& u) {
          return u.size() >= static_cast<std::size_t>(2 * kTimeout * kFps);
        },
        kWaitMs);
    const bool alive = running.load();
    nsc::rtsp_request_stop(client);
    runner.join();
    nsc::rtsp_close(client);
    camera.stop();
    EXPECT_TRUE(streamed);
    EXPECT_TRUE(alive);
    EXPECT_EQ(result, nsc::kRtspRunStopped);
    EXPECT_EQ(camera.expiredSessions(), 0);

    // The requests after PLAY, but TEARDOWN.
    const std::vector<PeerRequest> requests = camera.requests();
    std::vector<PeerRequest> keepAlives;
    bool played = false;
    for (const PeerRequest& r : requests) {
      if (played && r.method != "TEARDOWN") keepAlives.push_back(r);
      played = played || r.method == "PLAY";
    }
    ASSERT_GE(keepAlives.size(), c.keepAlives.size() + c.cycle);
    const std::size_t firstRepeated = c.keepAlives.size() - c.cycle;
    for (std::size_t i = 0; i < keepAlives.size(); ++i) {
      const PeerRequest& r = keepAlives[i];
      SCOPED_TRACE(r.raw);
      const std::string& want =
          c.keepAlives[i < firstRepeated
                           ? i
                           : firstRepeated + (i - firstRepeated) % c.cycle];
      EXPECT_EQ(r.method + " " + std::to_string(r.status), want);
      EXPECT_EQ(r.uri, camera.url() + "/track1");
      EXPECT_NE(r.raw.find("\r\nSession: C0FFEE42\r\n"), std::string::npos);
      EXPECT_NE(r.raw.find("\r\nAuthorization: Digest "), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// A lost FU-A fragment: the picture it hit and the rest of its group of
// pictures are neither shown nor recorded; the next IDR frame starts both
// again, and what was recorded reads back as the camera's own frames.

// The source's time of the unit `unit` after the first: the RTP ticks
// since then in 100-ns units, truncated as the source computes them.
std::int64_t unitTime(std::int64_t unit) {
  return unit * kTicksPerUnit * nsc::kTicksPerSecond / 90000;
}

std::vector<std::uint8_t> annexB(const nsc::sim::H264Unit& unit) {
  std::vector<std::uint8_t> out;
  for (const std::string& nal : unit.nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// The units `count` the camera sends, recorded as they were sent, with no
// loss: what a recording of the stream holds when nothing is lost.
bool writeReference(const std::vector<nsc::sim::H264Unit>& units,
                    std::int64_t count, const std::filesystem::path& path) {
  std::vector<std::uint8_t> header;
  for (const nsc::sim::H264Unit& unit : units) {
    for (const std::string& nal : unit.nals) {
      const int type = nal[0] & 0x1f;
      if ((type == 7 || type == 8) && header.size() < 64) {
        header.insert(header.end(), {0, 0, 0, 1});
        header.insert(header.end(), nal.begin(), nal.end());
      }
    }
    if (!header.empty()) break;
  }
  RecordingVideoFormat format;
  format.width = 200;
  format.height = 120;
  std::string error;
  std::unique_ptr<RecordingWriter> writer = RecordingWriter::createPassThrough(
      nsc::platform::pathToWide(path), format, header, &error);
  if (!writer) {
    ADD_FAILURE() << error;
    return false;
  }
  for (std::int64_t u = 0; u < count; ++u) {
    const nsc::sim::H264Unit& unit = units[u % units.size()];
    const std::vector<std::uint8_t> bytes = annexB(unit);
    if (!writer->writeAccessUnit(bytes.data(), bytes.size(), unitTime(u),
                                 kRtspSampleDuration, unit.idr, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
  }
  return writer->finalize(&error);
}

TEST(FieldCameraTest, OnlyWhatALossHitIsMissing) {
  if (!recordingEncoderAvailable()) GTEST_SKIP() << "no MP4 writer";
  constexpr std::int64_t kUnits = 40;
  // The key frame of the second pass through the file.
  constexpr std::int64_t kRestart = 22;
  struct Case {
    const char* name;
    void (*set)(RtspPeerOptions*);
    // The frames [hit, recovered) are neither shown nor recorded.
    std::int64_t hit;
    std::int64_t recovered;
  };
  const Case cases[] = {
      // The second frame of the second pass through the file, a P frame in
      // three fragments: its middle one is lost. Frames 13 to 16 depend on
      // it; frame 17 is the next IDR frame.
      {"LostMiddleFragment",
       [](RtspPeerOptions* o) {
         o->maxPayload = 60;
         o->drop = [](const PeerPacket& p) {
           return p.unit == 13 && p.fuA && p.fragment == 1;
         };
       },
       13, 17},
      // The encoder restarts at a key frame, whose STAP-A with the access
      // unit delimiter, SPS and PPS opens it: nothing is lost, whether it
      // comes as a new source with a clock of its own or with new numbers
      // only.
      {"EncoderRestartsAsANewSource",
       [](RtspPeerOptions* o) {
         o->stapA = true;
         o->restartAtUnit = kRestart;
       },
       0, 0},
      {"EncoderRestartsItsNumbering",
       [](RtspPeerOptions* o) {
         o->stapA = true;
         o->restartAtUnit = kRestart;
         o->restartSource = false;
       },
       0, 0},
  };
  const std::vector<nsc::sim::H264Unit> units = movingBox();
  ASSERT_TRUE(units[kRestart % units.size()].idr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtspCameraPeer camera;
    RtspPeerOptions options = peerOptions();
    c.set(&options);
    ASSERT_TRUE(camera.start(options));

    const std::filesystem::path recorded = tempFile("recorded.mp4");
    const std::filesystem::path reference = tempFile("reference.mp4");
    std::mutex mutex;
    std::vector<BgraFrame> live;
    {
      RTSPCapture source(camera.url(), kUser, kPassword);
      source.setFrameCallback([&](const BgraFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        live.push_back(frame);
      });
      // Recording from the first frame on: its time base is frame 0.
      ASSERT_TRUE(
          source.startRecording(nsc::platform::pathToWide(recorded), nullptr));
      std::string error;
      ASSERT_TRUE(source.start("", &error)) << error;
      ASSERT_TRUE(camera.waitUntil(
          [](const std::vector<PeerRequest>&, const std::vector<PeerUnit>& u) {
            return u.size() >= static_cast<std::size_t>(kUnits + 10);
          },
          kWaitMs));
      // Sent is not yet taken: a loaded machine's capture may still be
      // behind. Each frame is written to the recording right after it is
      // shown, so a shown frame past kUnits means that every frame the
      // checks below read is in the file.
      ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !live.empty() &&
               std::llround(live.back().timestamp * kFps) > kUnits;
      }));
      source.stopRecording();
      source.stop();
    }
    const std::vector<PeerUnit> sent = camera.sent();
    camera.stop();
    if (c.hit < c.recovered) {
      ASSERT_TRUE(sent[c.hit].damaged);
    }
    ASSERT_TRUE(writeReference(units, kUnits, reference));

    // Live: no frame of the lost group, every other frame decoded as a
    // fresh decoder decodes the camera's frames.
    std::set<std::int64_t> shown;
    H264DecoderHolder decoder;
    std::vector<BgraFrame> expected;
    ASSERT_TRUE(initH264Decoder(&decoder, {}, nullptr));
    for (std::int64_t u = 0; u < kUnits; ++u) {
      const std::vector<std::uint8_t> bytes = annexB(units[u % units.size()]);
      BgraFrame frame;
      decodeAccessUnit(&decoder, bytes.data(), bytes.size(),
                       kRtspLiveMaxDimension, &frame);
      expected.push_back(frame);
    }
    destroyH264Decoder(&decoder);
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const BgraFrame& frame : live) {
        const std::int64_t u = std::llround(frame.timestamp * kFps);
        shown.insert(u);
        if (u >= 0 && u < kUnits && !expected[u].pixels.empty()) {
          EXPECT_EQ(frame.pixels, expected[u].pixels) << "live frame " << u;
        }
      }
    }
    for (std::int64_t u = 0; u < kUnits; ++u) {
      const bool lost = u >= c.hit && u < c.recovered;
      EXPECT_EQ(shown.count(u), lost ? 0u : 1u) << "live frame " << u;
    }

    // Recorded: outside the lost group byte for byte the camera's frames;
    // inside it no picture near the frame's time (the first frame after the
    // gap, the next IDR frame, is what the time falls on).
    RecordingFrameExtractor fromRecording;
    RecordingFrameExtractor fromReference;
    std::string error;
    ASSERT_TRUE(fromRecording.open(nsc::platform::pathToWide(recorded), &error))
        << error;
    ASSERT_TRUE(
        fromReference.open(nsc::platform::pathToWide(reference), &error))
        << error;
    for (std::int64_t u = 0; u < kUnits; ++u) {
      SCOPED_TRACE("frame " + std::to_string(u));
      const double at = (static_cast<double>(unitTime(u)) + 0.5 * 333333) /
                        nsc::kTicksPerSecond;
      BgraFrame got;
      BgraFrame want;
      ASSERT_TRUE(fromReference.extractAt(at, 0, &want, &error)) << error;
      ASSERT_TRUE(fromRecording.extractAt(at, 0, &got, &error)) << error;
      if (u >= c.hit && u < c.recovered) {
        EXPECT_NEAR(
            got.timestamp,
            static_cast<double>(unitTime(c.recovered)) / nsc::kTicksPerSecond,
            1e-3);
        continue;
      }
      EXPECT_DOUBLE_EQ(got.timestamp, want.timestamp);
      EXPECT_TRUE(got.pixels == want.pixels);
    }
    fromRecording.close();
    fromReference.close();
    std::error_code ignored;
    std::filesystem::remove(recorded, ignored);
    std::filesystem::remove(reference, ignored);
  }
}

// ---------------------------------------------------------------------------
// Several video media: the H.264 one is set up and played, whether a Motion
// JPEG video comes after it or first.

void countUnit(void* user, const std::uint8_t* const*, const std::int32_t*, int,
               std::uint32_t, bool) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

TEST(FieldCameraTest, TheH264VideoOfSeveral) {
  for (const int mjpeg : {1, -1}) {
    SCOPED_TRACE(mjpeg > 0 ? "MjpegAfterH264" : "MjpegFirst");
    RtspCameraPeer camera;
    RtspPeerOptions options = peerOptions();
    options.mjpegMedia = mjpeg;
    ASSERT_TRUE(camera.start(options));
    char error[256] = "";
    nsc::RtspStreamInfo info;
    nsc::RtspClient* client = nsc::rtsp_open(
        camera.url().c_str(), kUser, kPassword, &info, error, sizeof error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(info.codec, nsc::kRtspCodecH264);
    EXPECT_EQ(info.payloadType, 96);
    std::atomic<int> received{0};
    nsc::rtsp_set_callbacks(client, &received, &countUnit, nullptr);
    std::thread runner([&] { nsc::rtsp_run(client); });
    const bool flowing = waitFor([&] { return received.load() >= kFps; });
    nsc::rtsp_request_stop(client);
    runner.join();
    nsc::rtsp_close(client);
    camera.stop();
    EXPECT_TRUE(flowing);
    int setups = 0;
    for (const PeerRequest& r : camera.requests()) {
      if (r.method != "SETUP") continue;
      ++setups;
      EXPECT_EQ(r.uri, camera.url() + "/track1");
    }
    EXPECT_EQ(setups, 1);
  }
}

// ---------------------------------------------------------------------------
// The end of the stream.

TEST(FieldCameraTest, AStreamThatEndsIsReportedAndItsRecordingCutShort) {
  struct Case {
    const char* name;
    std::int64_t closeAfter;
    std::int64_t silentAfter;
    std::string reason;
    int sessionTimeout = 60;
    int nonceLifetimeMs = 0;
  };
  const Case cases[] = {
      {"Closes", 20, -1, kMsgStreamClosed},
      {"FallsSilent", -1, 20, kMsgStreamSilent},
      // The first keep-alive (after 4 s) finds the nonce run out, and the
      // camera answers 401 without stale=TRUE: the credentials no longer
      // count, rather than the session running out later.
      {"RefusesTheCredentials", -1, -1, kMsgStreamRefused, 6, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtspCameraPeer camera;
    RtspPeerOptions options = peerOptions();
    options.closeAfterUnits = c.closeAfter;
    options.silentAfterUnits = c.silentAfter;
    options.sessionTimeout = c.sessionTimeout;
    options.nonceLifetimeMs = c.nonceLifetimeMs;
    options.staleFlag = false;
    ASSERT_TRUE(camera.start(options));
    RTSPCapture source(camera.url(), kUser, kPassword);
    std::string error;
    ASSERT_TRUE(source.start("", &error)) << error;
    const std::filesystem::path path = tempFile("cut.mp4");
    ASSERT_TRUE(source.startRecording(nsc::platform::pathToWide(path), &error));
    EXPECT_FALSE(source.streamEnded(nullptr));
    ASSERT_TRUE(waitFor([&] { return source.streamEnded(nullptr); }));
    const std::string message = kMsgStreamEnded + c.reason;
    std::string reason;
    EXPECT_TRUE(source.streamEnded(&reason));
    EXPECT_EQ(reason, message);
    source.addMarker("after the end");
    source.stopRecording();
    EXPECT_EQ(source.takeMarkers().size(), 1u);
    BgraFrame frame;
    EXPECT_FALSE(source.extractFrameAt(0.0, 0, &frame, &error));
    EXPECT_EQ(error, message);
    EXPECT_TRUE(frame.pixels.empty());
    source.stop();
    // A new start forgets the end.
    ASSERT_TRUE(source.start("", &error)) << error;
    EXPECT_FALSE(source.streamEnded(&reason));
    source.stop();
    camera.stop();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// A scan through a camera that hangs up fails, and says why.
TEST(FieldCameraTest, AScanWhoseCameraHungUpSaysSo) {
  nsc::sim::Scenario scenario = nsc::sim::smallSessionScenario(16, 400, 1.0);
  nsc::sim::SimulatedRig rig(scenario);
  ASSERT_TRUE(rig.start()) << "no loopback address could be bound";
  RtspCameraPeer camera;
  RtspPeerOptions options = peerOptions();
  options.closeAfterUnits = 2 * kFps;
  ASSERT_TRUE(camera.start(options));
  nsc::ScanSession session(
      std::make_unique<RTSPCapture>(camera.url(), kUser, kPassword), "", "");
  std::string error;
  const nsc::sim::ScenarioController& c = scenario.controller;
  ASSERT_TRUE(session.connect(rig.host(), c.user, c.password, &error)) << error;
  for (nsc::PortRecord& port : session.ports()) {
    port.selected = std::find(scenario.select.begin(), scenario.select.end(),
                              port.portNumber) != scenario.select.end();
  }
  ASSERT_TRUE(session.prepare(&error)) << error;
  EXPECT_EQ(session.runScan("hung-up", &error), "");
  EXPECT_EQ(error, std::string(kMsgStreamEnded) + kMsgStreamClosed);
  EXPECT_TRUE(session.shutdown(&error)) << error;
}

// ---------------------------------------------------------------------------
// Digest as cameras send it.

TEST(FieldCameraTest, DigestQuotingAndChallengeChoice) {
  const std::string kSha = digestChallenge(kRealm, "SHA-256");
  const std::string kNoMd5 =
      "DESCRIBE: authentication failed (the camera asks for Digest with "
      "SHA-256 only, and this client answers MD5)";
  struct Case {
    const char* name;
    std::string user;
    std::string realm;
    std::vector<std::string> challenges;  // empty: the realm's MD5 one
    std::string error;                    // empty: the stream opens
  };
  const Case cases[] = {
      {"QuoteAndBackslash", "ad\"min\\", "cam \"north\" \\gate", {}, ""},
      {"Md5AfterSha256",
       kUser,
       kRealm,
       {kSha, digestChallenge(kRealm, "MD5")},
       ""},
      {"BasicAndDigestInOneHeader",
       kUser,
       kRealm,
       {"Basic realm=\"x, y\", " + digestChallenge(kRealm)},
       ""},
      {"Sha256Only", kUser, kRealm, {kSha}, kNoMd5},
      // Basic would send the password in the clear to a camera that asked
      // for Digest.
      {"Sha256AndBasic", kUser, kRealm, {kSha, "Basic realm=\"x\""}, kNoMd5},
      {"LineBreakInUser",
       "viewer\r\nX-Injected: 1",
       kRealm,
       {},
       nsc::kMsgCredentialsLineBreak},
      {"LineBreakInPassword", kUser, kRealm, {}, nsc::kMsgCredentialsLineBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtspCameraPeer camera;
    RtspPeerOptions options = peerOptions();
    options.user = c.user;
    options.realm = c.realm;
    options.challenges =
        c.challenges.empty()
            ? std::vector<std::string>{digestChallenge(c.realm)}
            : c.challenges;
    ASSERT_TRUE(camera.start(options));
    const std::string password =
        std::string(c.name) == "LineBreakInPassword" ? "pass\nword" : kPassword;
    char error[256] = "";
    nsc::RtspClient* client =
        nsc::rtsp_open(camera.url().c_str(), c.user.c_str(), password.c_str(),
                       nullptr, error, sizeof error);
    nsc::rtsp_close(client);
    camera.stop();
    const std::vector<PeerRequest> requests = camera.requests();
    if (c.error.empty()) {
      EXPECT_NE(client, nullptr) << error;
      // The camera read its own user and realm back from every answer; the
      // cnonces are fresh each time.
      std::set<std::string> cnonces;
      int answered = 0;
      for (const PeerRequest& r : requests) {
        const std::size_t at = r.raw.find("cnonce=\"");
        if (at == std::string::npos) continue;
        ++answered;
        const std::string cnonce = r.raw.substr(at + 8, 32);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"),
                  std::string::npos);
        EXPECT_EQ(r.raw[at + 8 + 32], '"');
        cnonces.insert(cnonce);
        EXPECT_EQ(r.status, 200) << r.raw;
      }
      EXPECT_GE(answered, 4);
      EXPECT_EQ(cnonces.size(), static_cast<std::size_t>(answered));
    } else {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(std::string(error), c.error);
      for (const PeerRequest& r : requests) {
        EXPECT_EQ(r.raw.find("Authorization"), std::string::npos) << r.raw;
      }
    }
  }
}

// The same refusal for the ONVIF UsernameToken: XML keeps no NUL, and its
// parsers turn CR LF into LF, so such credentials could only arrive
// changed; no header goes out.
TEST(FieldCameraTest, OnvifTokenRefusesLineBreaksAndNul) {
  using namespace std::string_literals;
  const std::array<std::uint8_t, 16> nonce{};
  const struct {
    std::string user;
    std::string password;
    bool refused;
  } cases[] = {
      {"admin", "pw", false},   {"ad\rmin", "pw", true},
      {"admin", "p\nw", true},  {"ad\0min"s, "pw", true},
      {"admin", "p\0w"s, true}, {"a\"<b>&c", "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    const std::string header = nsc::buildWsSecurityHeader(
        c.user, c.password, nonce, "2026-01-01T00:00:00Z");
    EXPECT_EQ(header.empty(), c.refused);
  }
}

}  // namespace
}  // namespace nscwin
