// The RTSP client against scripted cameras: real sockets on loopback, a
// peer that reads each request and answers as its script says.
#include "protocols/rtsp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "platform/net.h"
#include "protocols/rtsp.h"
#include "sim/rig/loopback.h"
#include "sim/rig/tcp_server.h"
#include "sim/testing/rtsp_test_support.h"
#include "sim/testing/test_environment.h"

namespace nsc {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test::frame;
using test::Recorder;
using test::rtpH264;

// Milliseconds on the steady clock since `start`, cut toward zero by duration_cast; the tests use
// it to bound how long a stop, a no-data end or a keep-alive takes.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// One request as the camera read it.
struct Request {
  std::string method;
  std::string uri;
  // The request through its empty line, exactly as serve cut it from the connection, so header()
  // and has() only ever see this one request.
  std::string raw;
  // The value of the first header of that name, "" when there is none.
  std::string header(std::string_view name) const {
    // The search is limited to the head before the first CR LF CR LF; when there is none, npos
    // passed to substr takes all of raw.
    const std::size_t end = raw.find("\r\n\r\n");
    return rtspHeaderValue(std::string_view(raw).substr(0, end), name);
  }
  bool has(std::string_view name) const {
    // Matches the name right after a CR LF and directly followed by ':', so the request line never
    // matches and the test is case-sensitive: "Authorization:" is found, "authorization:" is not.
    return raw.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

// What the camera does after reading a request.
struct Reply {
  std::string bytes;  // sent at once; may be empty (no answer)
  // Sent after it, cut into separate sends at `cuts` (ascending) or, with
  // `byteByByte`, one byte a send.
  std::string stream;
  // Offsets into `stream`, ascending; each send runs from the previous cut to this one, and serve
  // adds the stream's end as the last cut.
  std::vector<std::size_t> cuts;
  bool byteByByte = false;
  // Without it the connection stays open and serve reads the next request.
  bool close = false;  // close the connection after sending
};

using Script = std::function<Reply(const Request&, int index)>;

// A TcpServer on a fresh loopback address whose handler reads requests, records them under
// `mutex_` and sends what the script answers; the test thread reads and waits for the record while
// the handler thread fills it.
class ScriptedCamera {
 public:
  // Stopping first means the handler no longer runs the script by the time the members are
  // destroyed.
  ~ScriptedCamera() { stop(); }

  // Stops serving; a script that refers to the test's locals must be
  // stopped before they go.
  void stop() { server_.stop(); }

  // Tries up to 50 loopback addresses with port 0, so the system picks the port, and keeps the
  // first that binds; the script is stored before the server starts so serve never runs without
  // it.
  bool start(Script script) {
    script_ = std::move(script);
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::string address = sim::nextLoopbackAddress();
      if (server_.start(address, 0,
                        [this](net::Socket c) { return serve(c); })) {
        return true;
      }
    }
    ADD_FAILURE() << "no loopback address could be bound";
    return false;
  }

  // host:port as the client connects to it; url() and the tests' expected request URIs are built
  // from it.
  std::string authority() const {
    return server_.address() + ":" + std::to_string(server_.port());
  }
  std::string url(std::string_view path = "/cam") const {
    return "rtsp://" + authority() + std::string(path);
  }

  // A copy taken under the lock, because serve appends to the list on its own thread.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests were read; false after `timeoutMs`.
  bool waitForRequests(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate, wait_for returns the predicate's value: true as soon as `count` requests
    // are recorded (serve notifies on each), false when the time runs out first.
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.method);
    return out;
  }

 private:
  // Empty text counts as sent, so a Reply with no bytes means no answer rather than a closed
  // connection.
  bool sendText(net::Socket client, std::string_view text) {
    return text.empty() || net::sendAll(client, text.data(), text.size());
  }

  sim::AfterHandler serve(net::Socket client) {
    // A 100 ms receive time-out lets the read loop poll for a stop at least that often while the
    // client is silent.
    net::setReceiveTimeout(client, 100);
    std::string buffer;
    // `index` counts requests on this connection only and goes to the script.
    for (int index = 0;; ++index) {
      std::size_t end;
      // Receives until the buffer holds a whole head; bytes after the empty line stay in the
      // buffer as the start of the next request.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // A zero wait only polls; a stopped server closes the connection at once.
        if (server_.waitForStop(0)) return sim::AfterHandler::kClose;
        char chunk[4096];
        std::size_t got = 0;
        const net::ReadResult r =
            net::receive(client, chunk, sizeof chunk, &got);
        if (r == net::ReadResult::kData) {
          buffer.append(chunk, got);
        } else if (r != net::ReadResult::kTimeout) {
          return sim::AfterHandler::kClose;
        }
      }
      Request request;
      request.raw = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const std::size_t s1 = request.raw.find(' ');
      const std::size_t s2 = request.raw.find(' ', s1 + 1);
      request.method = request.raw.substr(0, s1);
      request.uri = request.raw.substr(s1 + 1, s2 - s1 - 1);
      {
        // Recorded before the script runs and before any reply goes out, so a waiter sees the
        // request even when the reply then closes the connection.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      arrived_.notify_all();
      // Called without the mutex held, so the script may call back into the camera, as
      // cameraScript does with url().
      const Reply reply = script_(request, index);
      if (!sendText(client, reply.bytes)) return sim::AfterHandler::kClose;
      std::vector<std::size_t> cuts = reply.cuts;
      // One byte a send: cuts at every offset 1 to size-1; a stream of zero or one byte gets no
      // cuts.
      if (reply.byteByByte) {
        cuts.clear();
        for (std::size_t k = 1; k < reply.stream.size(); ++k) cuts.push_back(k);
      }
      std::size_t at = 0;
      // The final cut sends the rest; for an empty stream the one piece is empty and sendText
      // skips it.
      cuts.push_back(reply.stream.size());
      for (std::size_t cut : cuts) {
        if (!sendText(client,
                      std::string_view(reply.stream).substr(at, cut - at))) {
          return sim::AfterHandler::kClose;
        }
        at = cut;
      }
      if (reply.close) return sim::AfterHandler::kClose;
    }
  }

  Script script_;
  sim::TcpServer server_;
  // Guards `requests_`; `arrived_` is signalled after each request is recorded.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
};

// The parameter sets and units the streams carry; the tests compare them as the hex the callbacks
// report, e.g. kSps as "6742001fe90280".
const std::string kSps = "\x67\x42\x00\x1f\xe9\x02\x80"s;
const std::string kPps = "\x68\xce\x3c\x80"s;
const std::string kIdr = "\x65\x88\x84\x21"s;
const std::string kSlice = "\x41\x9a\x02\x03"s;

// A reply echoing the request's CSeq: `headers` must be whole lines ending in CR LF, and
// Content-Length is added only for a body. reply(200, r) with CSeq 3 gives "RTSP/1.0 200
// Whatever\r\nCSeq: 3\r\n\r\n".
std::string reply(int status, const Request& request, std::string headers = "",
                  std::string body = "") {
  std::string text = "RTSP/1.0 " + std::to_string(status) + " Whatever\r\n" +
                     "CSeq: " + request.header("CSeq") + "\r\n" + headers;
  if (!body.empty()) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// An audio media first, so the client must pass it over, then H.264 video whose fmtp has
// sprop-parameter-sets after "; " (base64 of kSps and kPps) and the relative control "track1".
std::string defaultSdp() {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
         "m=audio 0 RTP/AVP 0\r\na=control:audio\r\n"
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" +
         base64Encode(kSps) + "," + base64Encode(kPps) +
         "\r\na=control:track1\r\n";
}

// A camera that plays by the book, with what the tests vary.
struct CameraSpec {
  std::string sdp = defaultSdp();
  // The id with a timeout parameter, the form the client splits at ';'.
  std::string session = "F00D;timeout=60";
  // Answered whatever Transport the client asked for, so a test can move the client to another
  // channel.
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  // Sent after the PLAY reply (and, when `streamBeforePlayReply`, also in
  // front of it).
  std::string stream;
  // Sent in the same send as the PLAY reply, ahead of it.
  std::string beforePlayReply;
  std::vector<std::size_t> cuts;
  bool byteByByte = false;
  // Takes effect only when PLAY succeeded (see the PLAY branch of cameraScript).
  bool closeAfterStream = true;
  int describeStatus = 200;
  int setupStatus = 200;
  int playStatus = 200;
  // Authentication the camera asks for: "", "basic", "digest" (with qop)
  // or "digest-noqop"; checked on every request.
  std::string auth;
  std::string user = "admin";
  std::string password = "s3cret!";
};

// "" when the request's Authorization meets the spec, else the challenge to put in a 401. Basic
// must match the base64 of user:password exactly; Digest is recomputed from the client's own nc
// and cnonce, so only how they were used is checked, not their values.
std::string checkAuthorization(const CameraSpec& spec, const Request& r) {
  const std::string value = r.header("Authorization");
  if (spec.auth == "basic") {
    return value == "Basic " + base64Encode(spec.user + ":" + spec.password)
               ? ""
               : "Basic realm=\"cam\"";
  }
  // "digest-noqop" sends a challenge without qop and then requires the answer to carry no qop
  // either.
  const bool qop = spec.auth == "digest";
  // Two qop options are offered; the client must answer with "auth".
  const std::string challenge =
      "Digest realm=\"cam realm\", nonce=\"abc123\"" +
      std::string(qop ? ", qop=\"auth,auth-int\"" : "") +
      ", opaque=\"xyz\", stale=FALSE";
  // No Authorization, or a Basic one, is met with the challenge.
  if (!value.starts_with("Digest ")) return challenge;
  const std::string expected = digestResponse(
      spec.user, "cam realm", spec.password, r.method, r.uri, "abc123",
      qop ? authParam(value, "nc") : "", qop ? authParam(value, "cnonce") : "");
  // Every field must match, including the echoed opaque; one mismatch gives another 401.
  const bool ok = authParam(value, "username") == spec.user &&
                  authParam(value, "uri") == r.uri &&
                  authParam(value, "response") == expected &&
                  authParam(value, "opaque") == "xyz" &&
                  (qop ? authParam(value, "qop") == "auth"
                       : authParam(value, "qop").empty());
  return ok ? "" : challenge;
}

// The base URL is the camera's own, known once it listens.
Script cameraScript(CameraSpec spec, ScriptedCamera* camera) {
  // The camera pointer stands in for its URL, which is known only after start binds; the base is
  // read per request.
  return [spec, camera](const Request& r, int) {
    const std::string base = camera->url();
    Reply out;
    // With auth on, every request is checked first, TEARDOWN included.
    if (!spec.auth.empty()) {
      const std::string challenge = checkAuthorization(spec, r);
      if (!challenge.empty()) {
        out.bytes = reply(401, r, "WWW-Authenticate: " + challenge + "\r\n");
        return out;
      }
    }
    if (r.method == "OPTIONS") {
      out.bytes = reply(200, r,
                        "Public: OPTIONS, DESCRIBE, SETUP, PLAY, "
                        "GET_PARAMETER, TEARDOWN\r\n");
    } else if (r.method == "DESCRIBE") {
      // Content-Base ends in '/', so the control "track1" gives url()+"/track1" and the aggregate
      // URL is url()+"/".
      out.bytes = reply(spec.describeStatus, r,
                        "Content-Base: " + base +
                            "/\r\n"
                            "Content-Type: application/sdp\r\n",
                        spec.describeStatus == 200 ? spec.sdp : "");
    } else if (r.method == "SETUP") {
      out.bytes = reply(spec.setupStatus, r,
                        "Session: " + spec.session +
                            "\r\nTransport: " + spec.transport + "\r\n");
    } else if (r.method == "PLAY") {
      // Frames meant for before the reply go out ahead of it in the same bytes.
      out.bytes =
          spec.beforePlayReply +
          reply(spec.playStatus, r,
                "Session: F00D\r\nRTP-Info: url=" + base + "/track1;seq=1\r\n");
      out.stream = spec.stream;
      out.cuts = spec.cuts;
      out.byteByByte = spec.byteByByte;
      // A refused PLAY leaves the connection open, so the client's TEARDOWN can still arrive.
      out.close = spec.closeAfterStream && spec.playStatus == 200;
    } else if (r.method == "GET_PARAMETER") {
      // The keep-alive's answer; no stream follows unless a test adds one.
      out.bytes = reply(200, r, "Session: F00D\r\n");
    } else {
      out.bytes = reply(200, r);
    }
    return out;
  };
}

struct Opened {
  RtspClient* client = nullptr;
  std::string error;
  RtspStreamInfo info;
};

// Wraps rtsp_open. The error buffer starts as "untouched" so a success can be checked to leave it
// alone; `error` is filled only on failure.
Opened open(const std::string& url, const char* user = nullptr,
            const char* password = nullptr) {
  Opened o;
  char error[256] = "untouched";
  o.client =
      rtsp_open(url.c_str(), user, password, &o.info, error, sizeof error);
  o.error = o.client == nullptr ? error : "";
  if (o.client != nullptr) {
    EXPECT_STREQ(error, "untouched");
  }
  return o;
}

// A stream a camera might send after PLAY: an IDR unit as STAP-A (SPS, PPS,
// IDR), RTCP on channel 1, a slice in three FU-A fragments with bytes of
// garbage before the last, a reply to a keep-alive (whose body holds a
// '$'), a unit ended by the next timestamp instead of a marker, and a
// padded packet.
std::string typicalStream() {
  // The aggregate starts with its one-byte header; each unit follows behind a two-byte size whose
  // high byte is 0, which holds since every unit is shorter than 256 bytes.
  std::string stap = "\x18"s;
  for (const std::string& nal : {kSps, kPps, kIdr}) {
    stap += static_cast<char>(0);
    stap += static_cast<char>(nal.size());
    stap += nal;
  }
  // One packet after the other, so that their sequence numbers follow.
  std::string s = frame(0, rtpH264(3000, true, stap));
  // Channel 1 is not the RTP channel 0, so the loop skips it; its length is 4 + 18 = 22, the
  // "len=22" the trace test expects.
  s += frame(1, "\x80\xc8\x00\x06rtcp sender report"s);
  s += frame(0, rtpH264(6000, false, "\x7c\x81\x9a"s));
  s += frame(0, rtpH264(6000, false, "\x7c\x01\x02"s));
  // Bytes between frames; the expected events show the unit at 6000 still whole, so they do not
  // break the fragments around them.
  s += "garbage!";
  s += frame(0, rtpH264(6000, true, "\x7c\x41\x03"s));
  // A reply in the middle of the stream whose 4-byte body starts with '$'; it must be read as a
  // body by Content-Length, not as a frame.
  s += "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 4\r\n\r\n$\x00\x00\x01"s;
  // No marker: this unit ends when the timestamp 12000 arrives.
  s += frame(0, rtpH264(9000, false, kSlice));
  // Per kTypicalEvents, the unit at 12000 holds kSlice twice and none of the trailing bytes of
  // this packet.
  s += frame(0, test::rtp(0xa0, 0x60, 12000, kSlice + "\x00\x00\x03"s));
  s += frame(0, rtpH264(12000, true, kSlice));
  return s;
}

// One event per access unit, in stream order; the three fragments at 6000 give one unit, and 9000
// and 12000 each end as described for typicalStream.
const std::vector<std::string> kTypicalEvents = {
    "au ts=3000 idr=1 [6742001fe90280] [68ce3c80] [65888421]",
    "au ts=6000 idr=0 [619a0203]",
    "au ts=9000 idr=0 [419a0203]",
    "au ts=12000 idr=0 [419a0203] [419a0203]",
};

// Opens the camera's stream, runs it to its end and returns what the
// callbacks saw; the run's result must be `result`.
std::vector<std::string> playToTheEnd(ScriptedCamera* camera,
                                      RtspRunResult result = kRtspRunClosed) {
  Opened o = open(camera->url());
  EXPECT_NE(o.client, nullptr) << o.error;
  if (o.client == nullptr) return {};
  Recorder recorder;
  // Callbacks are set before rtsp_run so that no unit goes unrecorded.
  rtsp_set_callbacks(o.client, &recorder, &Recorder::onAccessUnit,
                     &Recorder::onParameterSets);
  EXPECT_EQ(rtsp_run(o.client), result);
  rtsp_close(o.client);
  return recorder.events;
}

// ---------------------------------------------------------------------------
// Opening.

TEST(RtspClientTest, OpensAndPlaysAStream) {
  ScriptedCamera camera;
  CameraSpec spec;
  // The spaces round the id are trimmed ("1A2B3C") and the timeout becomes 30.
  spec.session = " 1A2B3C ;timeout=30";
  // interleaved=2-3 gives rtpChannel 2 even though the client asked for 0-1.
  spec.transport = "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=DEADBEEF";
  spec.stream = frame(2, rtpH264(1, true, kSlice));
  // Open after the stream, so the TEARDOWN from rtsp_close reaches the camera.
  spec.closeAfterStream = false;
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  Opened o = open(camera.url());
  ASSERT_NE(o.client, nullptr) << o.error;
  EXPECT_EQ(o.info.codec, kRtspCodecH264);
  EXPECT_EQ(o.info.payloadType, 96);
  EXPECT_EQ(o.info.clockRate, 90000);
  EXPECT_EQ(o.client->sessionId, "1A2B3C");
  EXPECT_EQ(o.client->sessionTimeout, 30);
  EXPECT_EQ(o.client->rtpChannel, 2);
  EXPECT_EQ(o.client->trackUrl, camera.url() + "/track1");
  EXPECT_EQ(
      test::hex(o.client->depacketizer.cachedSps.data(),
                static_cast<int>(o.client->depacketizer.cachedSps.size())),
      "6742001fe90280");
  EXPECT_EQ(o.client->depacketizer.cachedPps.size(), kPps.size());
  rtsp_close(o.client);
  // serve may record the TEARDOWN after rtsp_close returns, so the test waits for it.
  ASSERT_TRUE(camera.waitForRequests(5, 10000));

  const std::vector<Request> requests = camera.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string requestUrl = "rtsp://" + camera.authority() + "/cam";
  const std::string track = camera.url() + "/track1";
  const struct {
    const char* method;
    std::string uri;
  } expected[] = {{"OPTIONS", requestUrl},
                  {"DESCRIBE", requestUrl},
                  {"SETUP", track},
                  {"PLAY", track},
                  {"TEARDOWN", track}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.uri, expected[i].uri);
    // Each request takes the next CSeq: 1 for OPTIONS up to 5 for TEARDOWN.
    EXPECT_EQ(r.header("CSeq"), std::to_string(i + 1));
    EXPECT_TRUE(r.raw.ends_with(" RTSP/1.0\r\n") ||
                r.raw.find(" RTSP/1.0\r\n") != std::string::npos);
    EXPECT_FALSE(r.has("Authorization"));
    // The session id goes with every request after SETUP; TEARDOWN carries
    // no User-Agent.
    EXPECT_EQ(r.header("Session"), i >= 3 ? "1A2B3C" : "");
    EXPECT_EQ(r.header("User-Agent"), i < 4 ? "Nodescout-RTSP/1.0" : "");
  }
  EXPECT_EQ(requests[1].header("Accept"), "application/sdp");
  EXPECT_EQ(requests[2].header("Transport"),
            "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(requests[3].header("Range"), "npt=0.000-");
}

// A camera that plays the session only as a whole (gst-rtsp-server): PLAY
// on the track is refused with 460 and goes again to the aggregate URL,
// which the keep-alive and TEARDOWN then use.
TEST(RtspClientTest, PlaysTheAggregateWhenTheTrackIsRefused) {
  ScriptedCamera camera;
  CameraSpec spec;
  // A 6 s time-out gives a keep-alive every 4 s (7/10 of 6), soon enough for the wait below.
  spec.session = "A66;timeout=6";
  spec.closeAfterStream = false;
  const Script base = cameraScript(spec, &camera);
  // The script captures locals by reference; camera.stop() runs before the test's end for that
  // reason.
  ASSERT_TRUE(camera.start([&](const Request& r, int i) {
    // Only PLAY on the track is refused; PLAY on the aggregate URL falls through to the normal
    // script.
    if (r.method == "PLAY" && r.uri.ends_with("/track1")) {
      Reply out;
      out.bytes = reply(460, r);
      return out;
    }
    return base(r, i);
  }));
  Opened o = open(camera.url());
  ASSERT_NE(o.client, nullptr) << o.error;
  RtspRunResult result = -1;
  std::thread runner([&] { result = rtsp_run(o.client); });
  // Six requests: OPTIONS, DESCRIBE, SETUP, PLAY on the track (460), PLAY on the aggregate, and
  // the first keep-alive.
  const bool keptAlive = camera.waitForRequests(6, 20000);
  // Stop and join before any assert, so the runner thread is joined even when the keep-alive never
  // came.
  rtsp_request_stop(o.client);
  runner.join();
  EXPECT_EQ(result, kRtspRunStopped);
  rtsp_close(o.client);
  ASSERT_TRUE(keptAlive);
  // The seventh request is the TEARDOWN from rtsp_close.
  ASSERT_TRUE(camera.waitForRequests(7, 10000));
  camera.stop();
  const std::vector<Request> requests = camera.requests();
  const std::string aggregate = camera.url() + "/";
  EXPECT_EQ(requests[3].uri, camera.url() + "/track1");
  const struct {
    const char* method;
    std::string uri;
  } expected[] = {{"PLAY", aggregate},
                  {"GET_PARAMETER", aggregate},
                  {"TEARDOWN", aggregate}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[4 + i].method, expected[i].method);
    EXPECT_EQ(requests[4 + i].uri, expected[i].uri);
    EXPECT_EQ(requests[4 + i].header("Session"), "A66");
  }
}

TEST(RtspClientTest, FailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(CameraSpec*)> change;
    const char* message;
    bool teardown;  // a session was set up and must be torn down
  };
  const Case cases[] = {
      {"DescribeRefused", [](CameraSpec* s) { s->describeStatus = 404; },
       "DESCRIBE failed: status 404", false},
      {"H265",
       [](CameraSpec* s) {
         // An H.265 stream has its own message; other codecs fall under the general one.
         s->sdp = "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n";
       },
       "stream is H.265/HEVC (v1 supports H.264 only)", false},
      {"Mjpeg",
       [](CameraSpec* s) {
         s->sdp = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
       },
       "no usable H.264 video media in SDP", false},
      {"NoRtpmap", [](CameraSpec* s) { s->sdp = "m=video 0 RTP/AVP 96\r\n"; },
       "no usable H.264 video media in SDP", false},
      {"AudioOnly",
       [](CameraSpec* s) {
         s->sdp = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
       },
       "no usable H.264 video media in SDP", false},
      {"SetupRefused", [](CameraSpec* s) { s->setupStatus = 461; },
       "SETUP failed: status 461", false},
      {"PlayRefused", [](CameraSpec* s) { s->playStatus = 455; },
       "PLAY failed: status 455", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCamera camera;
    CameraSpec spec;
    c.change(&spec);
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    const Opened o = open(camera.url());
    EXPECT_EQ(o.client, nullptr);
    EXPECT_EQ(o.error, c.message);
    if (c.teardown) {
      ASSERT_TRUE(camera.waitForRequests(5, 10000));
      EXPECT_EQ(camera.methods().back(), "TEARDOWN");
    } else {
      EXPECT_NE(camera.methods().back(), "TEARDOWN");
    }
  }
}

// A camera that answers up to one method and then closes the connection or
// sends garbage: the step fails as without a reply.
TEST(RtspClientTest, MissingRepliesFailTheirStep) {
  struct Case {
    const char* method;  // the first request left without a proper reply
    bool garbage;        // an HTTP answer instead of the close
    const char* message;
  };
  const Case cases[] = {
      {"OPTIONS", false, "DESCRIBE: no response"},
      {"DESCRIBE", false, "DESCRIBE: no response"},
      {"DESCRIBE", true, "DESCRIBE: no response"},
      {"SETUP", false, "SETUP failed: status 0"},
      {"SETUP", true, "SETUP failed: status 0"},
      {"PLAY", false, "PLAY failed: status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.garbage ? " garbage" : " close"));
    ScriptedCamera camera;
    const Script normal = cameraScript(CameraSpec{}, &camera);
    ASSERT_TRUE(camera.start([&](const Request& r, int i) {
      // Every request of another method is answered normally; the chosen method is left without a
      // proper reply.
      if (r.method != c.method) return normal(r, i);
      Reply out;
      if (c.garbage) {
        // An HTTP answer does not begin with "RTSP/", so the reader rejects it as no reply.
        out.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      } else {
        out.close = true;
      }
      return out;
    }));
    EXPECT_EQ(open(camera.url()).error, c.message);
    camera.stop();
  }
}

TEST(RtspClientTest, ConnectionFailures) {
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(open("rtsp://camera.invalid/x").error,
            "dns/getaddrinfo failed for camera.invalid");
  // A port with nothing listening: bound once, then released.
  sim::TcpServer server;
  std::string address;
  // An address is bound once and then released, so its port has nothing listening.
  for (int attempt = 0; attempt < 50 && address.empty(); ++attempt) {
    const std::string candidate = sim::nextLoopbackAddress();
    if (server.start(candidate, 0,
                     [](net::Socket) { return sim::AfterHandler::kClose; })) {
      address = candidate;
    }
  }
  ASSERT_FALSE(address.empty());
  const std::string camera = address + ":" + std::to_string(server.port());
  const std::string url = "rtsp://" + camera + "/x";
  server.stop();
  // The camera's address and the system's reason follow.
  const std::string refused = open(url).error;
  EXPECT_TRUE(refused.starts_with("tcp connect failed: the camera at " +
                                  camera + " could not be reached: "))
      << refused;
  // Something follows the last ": ", so the system's reason is not empty.
  EXPECT_GT(refused.size(), refused.rfind(": ") + 2) << refused;
  // An empty URL, another scheme and an empty host are each rejected.
  for (const char* bad : {"", "http://cam/x", "rtsp://"}) {
    EXPECT_EQ(open(bad).error, "invalid rtsp url") << bad;
  }
  for (const char* bad :
       {"rtsp://cam/a b", "rtsp://cam/x\r\nX-Camera-Injected: yes"}) {
    EXPECT_EQ(open(bad).error,
              "invalid rtsp url: control character or space in the URL")
        << bad;
  }
  // A null URL, a null buffer, a zero size and a short buffer.
  char error[5] = "abcd";
  // A 5-byte buffer gets the first 4 characters of the message and the terminating NUL: "inva".
  EXPECT_EQ(rtsp_open(nullptr, nullptr, nullptr, nullptr, error, sizeof error),
            nullptr);
  EXPECT_STREQ(error, "inva");
  // A null buffer with a non-zero size must not be written to.
  EXPECT_EQ(rtsp_open("x", nullptr, nullptr, nullptr, nullptr, 10), nullptr);
  char untouched[4] = "abc";
  EXPECT_EQ(rtsp_open("x", nullptr, nullptr, nullptr, untouched, 0), nullptr);
  EXPECT_STREQ(untouched, "abc");
  char one[1] = {'z'};
  // A 1-byte buffer has room only for the terminating NUL.
  EXPECT_EQ(rtsp_open("x", nullptr, nullptr, nullptr, one, 1), nullptr);
  EXPECT_EQ(one[0], '\0');
}

// A host in brackets is resolved without them; the request URL keeps them.
TEST(RtspClientTest, BracketedHost) {
  ScriptedCamera camera;
  ASSERT_TRUE(camera.start(cameraScript(CameraSpec{}, &camera)));
  const std::string authority = camera.authority();
  // The last ':' splits off the port: "h:1" becomes "[h]:1".
  const std::size_t colon = authority.rfind(':');
  const std::string bracketed =
      "[" + authority.substr(0, colon) + "]" + authority.substr(colon);
  const Opened o = open("rtsp://" + bracketed + "/cam");
  ASSERT_NE(o.client, nullptr) << o.error;
  rtsp_close(o.client);
  EXPECT_EQ(camera.requests().front().uri, "rtsp://" + bracketed + "/cam");
}

// ---------------------------------------------------------------------------
// Authentication.

TEST(RtspClientTest, DigestChallengeOnOptionsAnsweredFromDescribeOn) {
  for (const char* mode : {"digest", "digest-noqop"}) {
    SCOPED_TRACE(mode);
    ScriptedCamera camera;
    CameraSpec spec;
    spec.auth = mode;
    spec.closeAfterStream = false;
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    // The URL's user information gives the credentials.
    const std::string url =
        "rtsp://admin:s3cret!@" + camera.authority() + "/cam";
    const Opened o = open(url);
    ASSERT_NE(o.client, nullptr) << o.error;
    rtsp_close(o.client);
    // Six requests: OPTIONS with its 401, the OPTIONS retry, DESCRIBE, SETUP, PLAY and TEARDOWN.
    ASSERT_TRUE(camera.waitForRequests(6, 10000));
    const std::vector<Request> requests = camera.requests();
    ASSERT_EQ(requests.size(), 6u);
    // OPTIONS without credentials, its retry with Digest, then every
    // request with Digest at once.
    EXPECT_FALSE(requests[0].has("Authorization"));
    const bool qop = std::string(mode) == "digest";
    int nc = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const Request& r = requests[i];
      SCOPED_TRACE(r.raw);
      // The retry takes a new CSeq, so numbers run on without a gap: 2 for the retry, 6 for
      // TEARDOWN.
      EXPECT_EQ(r.header("CSeq"), std::to_string(i + 1));
      const std::string value = r.header("Authorization");
      ASSERT_TRUE(value.starts_with("Digest username=\"admin\", "));
      EXPECT_EQ(authParam(value, "realm"), "cam realm");
      // The challenge named no algorithm, and the client names none in its answer.
      EXPECT_EQ(authParam(value, "algorithm"), "");
      if (qop) {
        char digits[9];
        // The nonce count is never reset, so it rises across requests: 00000001 for the OPTIONS
        // retry up to 00000005 for TEARDOWN.
        std::snprintf(digits, sizeof digits, "%08x", ++nc);
        EXPECT_EQ(authParam(value, "nc"), digits);
        // 16 random bytes written as 32 hex digits.
        EXPECT_EQ(authParam(value, "cnonce").size(), 32u);
      } else {
        EXPECT_EQ(value.find("nc="), std::string::npos);
        EXPECT_EQ(value.find("cnonce="), std::string::npos);
        EXPECT_EQ(value.find("qop="), std::string::npos);
      }
      // Credentials never go into a request line.
      EXPECT_EQ(r.raw.find("s3cret"), std::string::npos);
      EXPECT_EQ(r.uri.find("admin"), std::string::npos);
    }
    EXPECT_EQ(requests[5].method, "TEARDOWN");
  }
}

TEST(RtspClientTest, BasicAfterAChallengeAndArgumentsBeforeTheUrl) {
  struct Case {
    const char* userInfo;
    const char* user;
    const char* password;
  };
  // The arguments win when not empty, each on its own.
  const Case cases[] = {
      {"", "admin", "s3cret!"},
      {"admin:s3cret!@", nullptr, nullptr},
      {"admin:wrong@", "", "s3cret!"},
      {"nobody:s3cret!@", "admin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userInfo);
    ScriptedCamera camera;
    CameraSpec spec;
    spec.auth = "basic";
    spec.closeAfterStream = false;
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    const Opened o =
        open("rtsp://" + std::string(c.userInfo) + camera.authority() + "/cam",
             c.user, c.password);
    ASSERT_NE(o.client, nullptr) << o.error;
    rtsp_close(o.client);
    ASSERT_TRUE(camera.waitForRequests(6, 10000));
    const std::vector<std::string> methods = camera.methods();
    // Only the first OPTIONS goes unauthenticated; after its 401 every request carries Basic.
    EXPECT_EQ(methods,
              (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE",
                                        "SETUP", "PLAY", "TEARDOWN"}));
  }
}

TEST(RtspClientTest, RetryRulesOf401) {
  // A 401 without WWW-Authenticate is retried once with Basic; a second 401
  // fails the step.
  {
    ScriptedCamera camera;
    ASSERT_TRUE(camera.start([](const Request& r, int) {
      // Every request gets a 401 without WWW-Authenticate.
      Reply out;
      out.bytes = reply(401, r);
      return out;
    }));
    // The OPTIONS step survives its second 401; DESCRIBE, also retried once, then fails the
    // opening.
    EXPECT_EQ(open(camera.url(), "user", "pw").error,
              "DESCRIBE: authentication failed");
    const std::vector<Request> requests = camera.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(camera.methods(),
              (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE",
                                        "DESCRIBE"}));
    EXPECT_FALSE(requests[0].has("Authorization"));
    for (std::size_t i = 1; i < 4; ++i) {
      // The retry and every request after it carry the Basic form of the arguments "user" and
      // "pw".
      EXPECT_EQ(requests[i].header("Authorization"), "Basic dXNlcjpwdw==");
    }
  }
  // Without credentials a 401 is not retried.
  {
    ScriptedCamera camera;
    CameraSpec spec;
    spec.auth = "digest";
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    // Without credentials a 401 is not retried: one OPTIONS, one DESCRIBE.
    EXPECT_EQ(open(camera.url()).error, "DESCRIBE: authentication failed");
    EXPECT_EQ(camera.methods(),
              (std::vector<std::string>{"OPTIONS", "DESCRIBE"}));
  }
  // Wrong credentials: one retry per transaction, then the failure.
  {
    ScriptedCamera camera;
    CameraSpec spec;
    spec.auth = "digest";
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    EXPECT_EQ(open(camera.url(), "admin", "wrong").error,
              "DESCRIBE: authentication failed");
    // Wrong credentials cost one retry per transaction, then DESCRIBE fails.
    EXPECT_EQ(camera.methods(),
              (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE",
                                        "DESCRIBE"}));
  }
}

// ---------------------------------------------------------------------------
// Tracing.

void setRtspDebug(const char* value) {
  // rtspTraceOn reflects what the last rtsp_open found, so the variable must be set before open.
  sim::setTestEnvironment("NSC_RTSP_DEBUG", value);
}

TEST(RtspClientTest, TracesCarryNoSecrets) {
  ScriptedCamera camera;
  CameraSpec spec;
  spec.auth = "digest";
  spec.stream = typicalStream();
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  setRtspDebug("1");
  // The capture spans open, run and close, so every trace line of the session is caught.
  testing::internal::CaptureStderr();
  Opened o = open("rtsp://admin:s3cret!@" + camera.authority() + "/cam");
  if (o.client != nullptr) {
    rtsp_run(o.client);
    rtsp_close(o.client);
  }
  const std::string trace = testing::internal::GetCapturedStderr();
  // Reset before the asserts, so a failing check cannot leave tracing on for later tests.
  setRtspDebug(nullptr);
  ASSERT_NE(o.client, nullptr) << o.error;
  const std::string track = camera.url() + "/track1";
  for (const std::string& line :
       {"[rtsp] OPTIONS rtsp://" + camera.authority() +
            "/cam -> ok=1 status=401 ('RTSP/1.0 401 Whatever')",
        "[rtsp] DESCRIBE rtsp://" + camera.authority() +
            "/cam -> ok=1 status=200 ('RTSP/1.0 200 Whatever')",
        "[rtsp] SETUP ok: session='F00D' timeout=60 "
        "transport='RTP/AVP/TCP;unicast;interleaved=0-1' rtpChannel=0 "
        "setupUri='" +
            track + "'",
        "[rtsp] PLAY '" + track + "' -> status 200 (rtpInfo='url=" + track +
            ";seq=1')",
        "[rtsp] interleaved frame: channel=1 len=22 (want rtpChannel=0)"s,
        "[rtsp] EOF after "s}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
  // Neither the user name nor the password, nor any piece of the Authorization header, may appear,
  // even inside a traced URL.
  for (const std::string& secret :
       {"s3cret"s, "admin"s, "Authorization"s, "Digest"s, "response="s,
        base64Encode("admin:s3cret!")}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << "\n" << trace;
  }
  // Without the variable, nothing.
  testing::internal::CaptureStderr();
  // Tracing is off again, so the same opening writes nothing.
  Opened quiet = open(camera.url(), "admin", "s3cret!");
  if (quiet.client != nullptr) rtsp_close(quiet.client);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// The receive loop.

TEST(RtspRunTest, TakesTheStreamApart) {
  ScriptedCamera camera;
  CameraSpec spec;
  spec.stream = typicalStream();
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  // The SDP's sets are cached without a report, and the stream's identical
  // ones are no change: nothing is reported.
  EXPECT_EQ(playToTheEnd(&camera), kTypicalEvents);
}

// The same stream cut into two sends at every point, and byte by byte,
// gives the same access units.
TEST(RtspRunTest, SameUnitsWhereverTheStreamIsCut) {
  const std::string stream = typicalStream();
  // Every third cut point keeps the number of cameras down; each run sends the stream in two
  // parts.
  for (std::size_t k = 1; k < stream.size(); k += 3) {
    ScriptedCamera camera;
    CameraSpec spec;
    spec.stream = stream;
    spec.cuts = {k};
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    EXPECT_EQ(playToTheEnd(&camera), kTypicalEvents) << "cut at " << k;
  }
  ScriptedCamera camera;
  CameraSpec spec;
  spec.stream = stream;
  spec.byteByByte = true;
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  EXPECT_EQ(playToTheEnd(&camera), kTypicalEvents) << "byte by byte";
}

TEST(RtspRunTest, FramesBeforeThePlayReplyAreSkipped) {
  ScriptedCamera camera;
  CameraSpec spec;
  // An RTP frame and a 3000-byte frame on channel 1 ahead of the PLAY reply are dropped with the
  // reply's reading; only the unit after the reply is reported, with the SDP's sets in front of
  // its IDR.
  spec.beforePlayReply =
      frame(0, rtpH264(1, true, kSlice)) + frame(1, std::string(3000, 'r'));
  spec.stream = frame(0, rtpH264(2, true, kIdr));
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  EXPECT_EQ(playToTheEnd(&camera),
            (std::vector<std::string>{
                "au ts=2 idr=1 [6742001fe90280] [68ce3c80] [65888421]"}));
}

TEST(RtspRunTest, ParameterSetsReportedFromTheStream) {
  ScriptedCamera camera;
  CameraSpec spec;
  // No fmtp, so nothing is cached from the SDP and the sets come only from the stream.
  spec.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  spec.stream = frame(0, rtpH264(1, false, kSps));
  spec.stream += frame(0, rtpH264(1, false, kPps));
  spec.stream += frame(0, rtpH264(1, true, kIdr));
  spec.stream += frame(0, rtpH264(2, true, kIdr));
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  // Each change of the sets is reported as it happens: the SPS alone first (pps=-), then both; the
  // second IDR brings no change and no report.
  EXPECT_EQ(playToTheEnd(&camera),
            (std::vector<std::string>{
                "sets sps=6742001fe90280 pps=-",
                "sets sps=6742001fe90280 pps=68ce3c80",
                "au ts=1 idr=1 [6742001fe90280] [68ce3c80] [65888421]",
                "au ts=2 idr=1 [6742001fe90280] [68ce3c80] [65888421]"}));
}

TEST(RtspRunTest, NoClientAndStopBeforeTheRun) {
  // A null client is answered without a crash; the other calls with null do nothing.
  EXPECT_EQ(rtsp_run(nullptr), kRtspRunNoClient);
  rtsp_request_stop(nullptr);
  rtsp_set_callbacks(nullptr, nullptr, nullptr, nullptr);
  rtsp_close(nullptr);
  ScriptedCamera camera;
  CameraSpec spec;
  spec.closeAfterStream = false;
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  Opened o = open(camera.url());
  ASSERT_NE(o.client, nullptr) << o.error;
  rtsp_request_stop(o.client);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(rtsp_run(o.client), kRtspRunStopped);
  // A stop requested before the run ends it before the first receive time-out of 1 s.
  EXPECT_LT(msSince(start), 500);
  rtsp_close(o.client);
}

// A stop takes effect within about a second however the camera fell
// silent: after the PLAY reply, inside a frame, inside a reply.
TEST(RtspRunTest, StopWithinAboutASecond) {
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"Silent", ""},
      {"InsideAFrame", frame(0, rtpH264(1, true, kSlice)).substr(0, 9)},
      {"InsideAReply", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n"},
      {"InsideAReplyStart", "RTS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCamera camera;
    CameraSpec spec;
    spec.stream = c.stream;
    spec.closeAfterStream = false;
    ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
    Opened o = open(camera.url());
    ASSERT_NE(o.client, nullptr) << o.error;
    RtspRunResult result = -1;
    std::thread runner([&] { result = rtsp_run(o.client); });
    // Let the loop reach its wait; how far it got does not matter.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    rtsp_request_stop(o.client);
    runner.join();
    const long long ms = msSince(start);
    EXPECT_EQ(result, kRtspRunStopped);
    // One receive time-out (1 s) plus scheduling on a loaded machine.
    EXPECT_LT(ms, 2500);
    rtsp_close(o.client);
  }
}

TEST(RtspRunTest, NoDataForMoreThanTenSeconds) {
  ScriptedCamera camera;
  CameraSpec spec;
  spec.stream = frame(0, rtpH264(1, true, kSlice));
  spec.closeAfterStream = false;
  ASSERT_TRUE(camera.start(cameraScript(spec, &camera)));
  Opened o = open(camera.url());
  ASSERT_NE(o.client, nullptr) << o.error;
  Recorder recorder;
  rtsp_set_callbacks(o.client, &recorder, &Recorder::onAccessUnit, nullptr);
  const Clock::time_point start = Clock::now();
  // The one frame arrives, then the camera stays silent with the connection open until the loop
  // gives up.
  EXPECT_EQ(rtsp_run(o.client), kRtspRunNoData);
  const long long ms = msSince(start);
  // More than 10 whole seconds: at least 10 s, at most 12 s plus slack.
  EXPECT_GE(ms, 10000);
  EXPECT_LT(ms, 16000);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"au ts=1 idr=0 [419a0203]"}));
  rtsp_close(o.client);
}

// With a session time-out of 6 s the keep-alive goes out every 4 s; its
// reply is read and dropped, and the frames behind it count.
TEST(RtspRunTest, KeepAliveAtItsInterval) {
  ScriptedCamera camera;
  CameraSpec spec;
  spec.session = "K33P;timeout=6";
  spec.closeAfterStream = false;
  // Taken before the opening, so sentAt and openedAt count from the same moment.
  const Clock::time_point start = Clock::now();
  const Script base = cameraScript(spec, &camera);
  std::mutex mutex;
  std::vector<long long> sentAt;
  ASSERT_TRUE(camera.start([&](const Request& r, int i) {
    Reply out = base(r, i);
    if (r.method == "GET_PARAMETER") {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sentAt.push_back(msSince(start));
      }
      // The timestamp is the request's index: the keep-alives are requests 5 and 6 (indexes 4 and
      // 5), hence "ts=4" and "ts=5" below.
      out.stream =
          frame(0, rtpH264(static_cast<std::uint32_t>(i), true, kSlice));
    }
    return out;
  }));
  Opened o = open(camera.url());
  ASSERT_NE(o.client, nullptr) << o.error;
  const long long openedAt = msSince(start);
  Recorder recorder;
  rtsp_set_callbacks(o.client, &recorder, &Recorder::onAccessUnit, nullptr);
  RtspRunResult result = -1;
  std::thread runner([&] { result = rtsp_run(o.client); });
  // Three keep-alives: the frames behind the first two replies have been
  // taken by the time the third goes out.
  const bool arrived = camera.waitForRequests(7, 30000);
  rtsp_request_stop(o.client);
  runner.join();
  EXPECT_EQ(result, kRtspRunStopped);
  rtsp_close(o.client);
  camera.stop();
  ASSERT_TRUE(arrived);
  const std::vector<Request> requests = camera.requests();
  ASSERT_GE(requests.size(), 6u);
  for (std::size_t i = 4; i < 6; ++i) {
    const Request& r = requests[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(r.method, "GET_PARAMETER");
    EXPECT_EQ(r.uri, camera.url() + "/track1");
    EXPECT_EQ(r.header("Session"), "K33P");
    // The keep-alives keep taking CSeq numbers after PLAY's 4: 5 and 6.
    EXPECT_EQ(r.header("CSeq"), std::to_string(i + 1));
    EXPECT_FALSE(r.has("User-Agent"));
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(sentAt.size(), 2u);
  // Whole seconds: 4 s after the run began, give or take one, plus slack.
  EXPECT_GE(sentAt[0] - openedAt, 2900);
  EXPECT_LE(sentAt[0] - openedAt, 6500);
  EXPECT_GE(sentAt[1] - sentAt[0], 2900);
  EXPECT_LE(sentAt[1] - sentAt[0], 6500);
  // The frames sent behind each reply were taken.
  ASSERT_GE(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0], "au ts=4 idr=0 [419a0203]");
  EXPECT_EQ(recorder.events[1], "au ts=5 idr=0 [419a0203]");
}

}  // namespace
}  // namespace nsc
