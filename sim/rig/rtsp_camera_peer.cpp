/*
 * Simulates an RTSP camera on one TCP connection per client. serve reads header blocks, answer
 * builds each reply after authorize checks Digest credentials, and while playing, sendUnit frames
 * access units as RTP packets interleaved in the same connection. The RTP state (sequence_, ssrc_,
 * clockBase_, clockUnit_) is reset at the start of each serve call. The request log, the sent
 * units, the expiry count and the nonce sit under mutex_, and each change to them notifies
 * changed_ so waitUntil can wake. splitAnnexB turns an Annex B file into the units that start
 * expects in its options.
 */
#include "sim/rig/rtsp_camera_peer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "platform/crypto.h"
#include "sim/rig/loopback.h"

namespace nsc::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Dynamic payload type; it must match the rtpmap:96 line that sdp writes.
constexpr int kPayloadType = 96;
constexpr std::uint32_t kSsrc = 0x5ca1ab1e;
// The SSRC of the encoder once it restarted.
constexpr std::uint32_t kRestartedSsrc = 0x0dd5eed5;
// Standard 90 kHz video clock; at 30 fps each access unit advances the timestamp by 90000 / 30 =
// 3000 ticks.
constexpr std::uint32_t kClockRate = 90000;
constexpr char kSessionId[] = "C0FFEE42";
// The longest wait between two looks at the socket and the clock.
constexpr int kPollMs = 5;

// Steady-clock milliseconds; only differences between two calls are meaningful.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

int nalType(const std::string& nal) {
  // The low five bits of the first byte are the NAL type; an empty NAL gives -1, which matches no
  // real type.
  return nal.empty() ? -1 : static_cast<unsigned char>(nal[0]) & 0x1f;
}

// ASCII-only lowering, which keeps the length, so offsets found in the lowered copy are valid in
// the original.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of the first header `name` (at a line start, any case).
std::string headerValue(const std::string& raw, std::string_view name) {
  // The leading CRLF anchors the match at a line start, so the request line and headers that
  // merely end in `name` never match.
  const std::string wanted = "\r\n" + lowered(name) + ":";
  const std::string low = lowered(raw);
  const std::size_t at = low.find(wanted);
  if (at == std::string::npos) return "";
  std::size_t start = at + wanted.size();
  // serve keeps the CRLF after the last header in raw, so the last header is terminated too; if no
  // CRLF is found, substr takes the rest.
  const std::size_t end = raw.find("\r\n", start);
  while (start < end && (raw[start] == ' ' || raw[start] == '\t')) ++start;
  return raw.substr(start, end - start);
}

// The parameters of a Digest credentials value (RFC 7616, 3.4): name=token
// or name="quoted string", with backslash pairs resolved.
std::map<std::string, std::string> digestParams(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    const std::size_t eq = text.find('=', i);
    // Without another '=', parsing stops and any trailing text is dropped.
    if (eq == std::string_view::npos) break;
    std::string name(text.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash takes the next character literally, so \" inside quotes yields a quote.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Steps past the closing quote.
      ++i;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ') {
        value += text[i++];
      }
    }
    // A repeated parameter overwrites the earlier value.
    out[name] = value;
  }
  return out;
}

// Lowercase hex of the MD5, for example byte 0xa5 gives "a5"; an empty string if hashing fails.
std::string md5Hex(const std::string& text) {
  crypto::Md5Digest digest{};
  if (!crypto::md5(text, &digest)) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

void putBe16(std::string* out, std::uint32_t value) {
  *out += static_cast<char>(value >> 8);
  *out += static_cast<char>(value & 0xff);
}

void putBe32(std::string* out, std::uint32_t value) {
  for (int shift : {24, 16, 8, 0}) *out += static_cast<char>(value >> shift);
}

}  // namespace

// Bytes before the first start code are dropped. A four-byte start code is found at its last three
// bytes, and its extra zero is trimmed from the previous NAL.
std::vector<H264Unit> splitAnnexB(std::string_view stream) {
  std::vector<std::string> nals;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (at != std::string_view::npos) {
        std::size_t end = i;
        while (end > at && stream[end - 1] == 0) --end;
        nals.emplace_back(stream.substr(at, end - at));
      }
      at = i + 3;
      // With the loop's ++i, scanning resumes just after the 00 00 01.
      i += 2;
    }
  }
  // The NAL after the last start code runs to the end; an empty one is skipped.
  if (at != std::string_view::npos && at < stream.size()) {
    nals.emplace_back(stream.substr(at));
  }
  std::vector<H264Unit> units;
  bool sliceSeen = false;
  for (std::string& nal : nals) {
    const int type = nalType(nal);
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first Exp-Golomb field after the header; it is 0 exactly when its
    // first bit, the top bit of byte 1, is set.
    const bool firstSlice =
        slice && nal.size() > 1 && (static_cast<unsigned char>(nal[1]) & 0x80);
    // Example: SPS, PPS, IDR, slice(first_mb 0) gives two units. A slice with a non-zero first_mb
    // stays in the current unit.
    const bool opens =
        units.empty() || type == 9 ||
        (sliceSeen && (type == 6 || type == 7 || type == 8 || firstSlice));
    if (opens) {
      units.emplace_back();
      sliceSeen = false;
    }
    sliceSeen = sliceSeen || slice;
    // Sticky: one IDR slice marks the whole unit.
    units.back().idr = units.back().idr || type == 5;
    units.back().nals.push_back(std::move(nal));
  }
  return units;
}

RtspCameraPeer::~RtspCameraPeer() { stop(); }

// Resets the nonce clock, then tries up to 50 loopback addresses until one binds; each accepted
// connection runs serve.
bool RtspCameraPeer::start(RtspPeerOptions options) {
  options_ = std::move(options);
  startMs_ = nowMs();
  nonce_ = options_.nonce;
  nonceMadeMs_ = startMs_;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (server_.start(nextLoopbackAddress(), 0,
                      [this](net::Socket c) { return serve(c); })) {
      return true;
    }
  }
  return false;
}

void RtspCameraPeer::stop() { server_.stop(); }

// Built from the bound address and port, so it is valid only after a successful start.
std::string RtspCameraPeer::url() const {
  return "rtsp://" + server_.address() + ":" + std::to_string(server_.port()) +
         "/cam";
}

// Copies under the lock, so callers can read them while serve runs.
std::vector<PeerRequest> RtspCameraPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<PeerUnit> RtspCameraPeer::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int RtspCameraPeer::expiredSessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

// The predicate runs under mutex_ and is rechecked on each notify from record, sendUnit or an
// expiry. On timeout the last predicate result is returned.
bool RtspCameraPeer::waitUntil(
    const std::function<bool(const std::vector<PeerRequest>&,
                             const std::vector<PeerUnit>&)>& done,
    int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return done(requests_, sent_); });
}

void RtspCameraPeer::record(PeerRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so waiters can take it at once.
  changed_.notify_all();
}

// Rotation is lazy, done on a call and not on a timer. Example: nonce "n" with a 1000 ms lifetime
// yields "n", then after a second "n-1", then "n-2". Each rotated nonce keeps options_.nonce as
// its prefix, which authorize relies on.
std::string RtspCameraPeer::freshNonce() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.nonceLifetimeMs > 0 &&
      nowMs() - nonceMadeMs_ >= options_.nonceLifetimeMs) {
    nonce_ = options_.nonce + "-" + std::to_string(++noncesMade_);
    nonceMadeMs_ = nowMs();
  }
  return nonce_;
}

// The first SPS and PPS found in any unit go into sprop-parameter-sets; a missing one encodes as
// an empty string.
std::string RtspCameraPeer::sdp() const {
  std::string sps;
  std::string pps;
  for (const H264Unit& unit : options_.units) {
    for (const std::string& nal : unit.nals) {
      if (nalType(nal) == 7 && sps.empty()) sps = nal;
      if (nalType(nal) == 8 && pps.empty()) pps = nal;
    }
  }
  const std::string mjpeg =
      "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
      "a=framerate:" +
      std::to_string(options_.fps) + "\r\na=control:mjpeg\r\n";
  return "v=0\r\no=- 1 1 IN IP4 " + server_.address() +
         "\r\ns=peer\r\nt=0 0\r\na=control:*\r\n" +
         (options_.mjpegMedia < 0 ? mjpeg : "") +
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
         base64Encode(sps) + "," + base64Encode(pps) +
         "\r\na=control:track1\r\n" + (options_.mjpegMedia > 0 ? mjpeg : "");
}

// With no challenges configured, every request passes. Otherwise the expected response is
// MD5(HA1:nonce:nc:cnonce:auth:HA2) for qop auth.
RtspCameraPeer::Auth RtspCameraPeer::authorize(const PeerRequest& request) {
  if (options_.challenges.empty()) return Auth::kOk;
  const std::string value = headerValue(request.raw, "Authorization");
  if (value.rfind("Digest ", 0) != 0) return Auth::kRefused;
  std::map<std::string, std::string> p = digestParams(value.substr(7));
  const std::string ha1 =
      md5Hex(options_.user + ":" + options_.realm + ":" + options_.password);
  const std::string ha2 = md5Hex(request.method + ":" + p["uri"]);
  const std::string expected = md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] +
                                      ":" + p["cnonce"] + ":auth:" + ha2);
  // A nonce of this camera's, answered with the right password.
  const bool right =
      p["username"] == options_.user && p["realm"] == options_.realm &&
      p["nonce"].rfind(options_.nonce, 0) == 0 && p["uri"] == request.uri &&
      p["qop"] == "auth" && !p["cnonce"].empty() && p["response"] == expected;
  if (!right) return Auth::kRefused;
  // freshNonce may rotate here, so a nonce that has just expired already counts as stale.
  return p["nonce"] == freshNonce() ? Auth::kOk : Auth::kStale;
}

std::string RtspCameraPeer::answer(const PeerRequest& request, bool* playing,
                                   bool* refreshed, bool* close, int* status) {
  const std::string cseq = headerValue(request.raw, "CSeq");
  // Sets *status and adds Content-Length only when there is a body.
  auto reply = [&](int code, const char* reason, std::string headers = "",
                   std::string body = "") {
    *status = code;
    std::string text = "RTSP/1.0 " + std::to_string(code) + " " + reason +
                       "\r\nCSeq: " + cseq + "\r\n" + headers;
    if (!body.empty()) {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    std::string head;
    // Splits the head on CRLF and rejoins it with lineEnd; the body is left alone. With "\n",
    // "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n" becomes "RTSP/1.0 200 OK\nCSeq: 3\n\n".
    for (std::size_t at = 0, end; at < text.size(); at = end + 2) {
      end = text.find("\r\n", at);
      head += text.substr(at, end - at) + options_.lineEnd;
    }
    return head + body;
  };
  const Auth auth = authorize(request);
  if (auth != Auth::kOk) {
    // Each challenge that contains options_.nonce gets the current nonce in its place; other
    // challenges go out unchanged.
    const std::string nonce = freshNonce();
    std::string headers;
    for (std::string challenge : options_.challenges) {
      const std::size_t at = challenge.find(options_.nonce);
      if (at != std::string::npos) {
        challenge.replace(at, options_.nonce.size(), nonce);
      }
      if (auth == Auth::kStale && options_.staleFlag &&
          challenge.rfind("Digest ", 0) == 0) {
        challenge += ", stale=TRUE";
      }
      headers += "WWW-Authenticate: " + challenge + "\r\n";
    }
    return reply(401, "Unauthorized", headers);
  }
  // An exact comparison, so a Session value with parameters after the id does not count as this
  // session.
  const bool ownSession = headerValue(request.raw, "Session") == kSessionId;
  const std::string session = std::string("Session: ") + kSessionId + "\r\n";
  const std::string& m = request.method;
  if (m == "OPTIONS") {
    *refreshed = ownSession;
    std::string methods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN";
    if (options_.getParameter) methods += ", GET_PARAMETER";
    return reply(200, "OK",
                 options_.publicHeader ? "Public: " + methods + "\r\n" : "");
  }
  if (m == "DESCRIBE") {
    return reply(
        200, "OK",
        "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\n",
        sdp());
  }
  // SETUP succeeds whatever transport was asked for, and always answers interleaved channels 0-1.
  if (m == "SETUP") {
    return reply(200, "OK",
                 std::string("Session: ") + kSessionId +
                     ";timeout=" + std::to_string(options_.sessionTimeout) +
                     "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  }
  if (m == "PLAY" && ownSession) {
    *playing = true;
    *refreshed = true;
    return reply(200, "OK",
                 session + "RTP-Info: url=" + url() +
                     "/track1;seq=" + std::to_string(sequence_) + "\r\n");
  }
  if (m == "GET_PARAMETER" && options_.getParameter && ownSession) {
    *refreshed = true;
    return reply(200, "OK", session);
  }
  if (m == "TEARDOWN" && ownSession) {
    *playing = false;
    *close = true;
    return reply(200, "OK", session);
  }
  // Only requests without the session reach this point for PLAY and TEARDOWN, so they get 454.
  // GET_PARAMETER gets 501, whether unsupported or sessionless.
  if (m == "GET_PARAMETER" || m == "PLAY" || m == "TEARDOWN") {
    return ownSession || m == "GET_PARAMETER" ? reply(501, "Not Implemented")
                                              : reply(454, "Session Not Found");
  }
  return reply(501, "Not Implemented");
}

bool RtspCameraPeer::sendUnit(net::Socket client, std::int64_t unit) {
  const std::size_t count = options_.units.size();
  // The file plays in a loop. count is non-zero because serve calls this only with units present.
  const std::size_t fileUnit = static_cast<std::size_t>(unit) % count;
  const H264Unit& source = options_.units[fileUnit];
  PeerUnit record;
  record.fileUnit = fileUnit;
  // Example at 30 fps from firstTimestamp 0xfffff000: unit 2 gives 0xfffff000 + 6000, which wraps
  // to 1904.
  auto clockAt = [&](std::int64_t u) {
    return clockBase_ +
           static_cast<std::uint32_t>((u - clockUnit_) * kClockRate /
                                      std::max(options_.fps, 1));
  };
  if (unit == options_.restartAtUnit) {
    // The sequence jumps 20000 ahead, modulo 65536.
    sequence_ = static_cast<std::uint16_t>(sequence_ + 20000);
    if (options_.restartSource) {
      // A clock of its own, here hours behind the old one.
      ssrc_ = kRestartedSsrc;
      // The clock is rebased at this unit, so later units count from the new base.
      clockBase_ = clockAt(unit) - 0x40000000u;
      clockUnit_ = unit;
    }
  }
  record.timestamp = clockAt(unit);
  // The payloads of the unit, in order.
  struct Payload {
    std::string bytes;
    PeerPacket packet;
  };
  std::vector<Payload> payloads;
  // At least 3 bytes, so each FU-A fragment carries one payload byte or more.
  const std::size_t room = std::max<std::size_t>(options_.maxPayload, 3);
  PeerPacket whole;
  whole.unit = unit;
  whole.fileUnit = fileUnit;
  // Small NAL units waiting to go together in one STAP-A.
  std::vector<const std::string*> group;
  // Starts at 1 for the STAP-A header byte; each member adds a 2-byte size and its bytes.
  std::size_t groupBytes = 1;
  auto sendGroup = [&] {
    // A lone NAL goes out plain, not wrapped in a STAP-A.
    if (group.size() == 1) payloads.push_back({*group[0], whole});
    if (group.size() > 1) {
      // F is 0, NRI the highest of the units (RFC 6184, 5.7.1).
      std::uint8_t nri = 0;
      for (const std::string* nal : group) {
        nri = std::max<std::uint8_t>(
            nri, static_cast<std::uint8_t>((*nal)[0] & 0x60));
      }
      // Type 24 is STAP-A.
      std::string bytes(1, static_cast<char>(nri | 24));
      for (const std::string* nal : group) {
        putBe16(&bytes, static_cast<std::uint32_t>(nal->size()));
        bytes += *nal;
      }
      payloads.push_back({std::move(bytes), whole});
    }
    group.clear();
    groupBytes = 1;
  };
  for (const std::string& nal : source.nals) {
    PeerPacket packet = whole;
    // A NAL can join a group if it fits alone with 3 header bytes. Example with room 1200: a
    // 10-byte SPS makes 13 bytes, and a 4-byte PPS then makes 19.
    if (options_.stapA && 3 + nal.size() <= room) {
      if (groupBytes + 2 + nal.size() > room) sendGroup();
      group.push_back(&nal);
      groupBytes += 2 + nal.size();
      continue;
    }
    // Flushing first keeps the NAL units in order.
    sendGroup();
    if (nal.size() <= room) {
      payloads.push_back({nal, packet});
      continue;
    }
    // FU-A (RFC 6184, 5.8): the indicator keeps F and NRI, the header the
    // type; the NAL header byte itself is not sent.
    const char indicator = static_cast<char>((nal[0] & 0xe0) | 28);
    const auto type = static_cast<unsigned char>(nal[0] & 0x1f);
    // Starts at 1 to skip the header byte. A 3000-byte NAL with room 1200 gives fragments of 1198,
    // 1198 and 603 bytes.
    for (std::size_t at = 1, k = 0; at < nal.size(); ++k) {
      const std::size_t take = std::min(room - 2, nal.size() - at);
      packet.fuA = true;
      packet.fragment = k;
      packet.fuStart = at == 1;
      packet.fuEnd = at + take == nal.size();
      std::string bytes(1, indicator);
      bytes += static_cast<char>((packet.fuStart ? 0x80 : 0) |
                                 (packet.fuEnd ? 0x40 : 0) | type);
      bytes.append(nal, at, take);
      payloads.push_back({std::move(bytes), packet});
      at += take;
    }
  }
  sendGroup();
  std::string wire;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The number is taken before the drop test, so a dropped packet leaves a gap in the sequence.
    const std::uint16_t sequence = sequence_++;
    if (options_.drop && options_.drop(payloads[i].packet)) {
      record.damaged = true;
      continue;
    }
    std::string rtp;
    rtp += static_cast<char>(0x80);
    // Version 2, with the marker bit on the unit's last packet.
    rtp +=
        static_cast<char>((i + 1 == payloads.size() ? 0x80 : 0) | kPayloadType);
    putBe16(&rtp, sequence);
    putBe32(&rtp, record.timestamp);
    putBe32(&rtp, ssrc_);
    rtp += payloads[i].bytes;
    // Interleaved framing: '$', channel 0, then a 16-bit length.
    wire += '$';
    wire += static_cast<char>(0);
    putBe16(&wire, static_cast<std::uint32_t>(rtp.size()));
    wire += rtp;
  }
  // The whole unit goes out in one send, and it is recorded only after that send succeeds.
  if (!net::sendAll(client, wire.data(), wire.size())) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(record);
  }
  changed_.notify_all();
  return true;
}

AfterHandler RtspCameraPeer::serve(net::Socket client) {
  // Each connection starts from the configured counters.
  sequence_ = options_.firstSequence;
  ssrc_ = kSsrc;
  clockBase_ = options_.firstTimestamp;
  clockUnit_ = 0;
  std::string buffer;
  bool playing = false;
  std::int64_t unit = 0;
  long long nextUnitMs = 0;
  long long refreshedMs = 0;
  // Integer period: 30 fps gives 33 ms.
  const long long periodMs = 1000 / std::max(options_.fps, 1);
  for (;;) {
    if (server_.waitForStop(0)) return AfterHandler::kClose;
    const long long now = nowMs();
    // Only a playing session can expire; PLAY sets refreshedMs.
    if (playing && now - refreshedMs > 1000LL * options_.sessionTimeout) {
      // The session timed out: the camera forgets it and hangs up.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++expired_;
      }
      changed_.notify_all();
      return AfterHandler::kClose;
    }
    const bool silent =
        options_.silentAfterUnits >= 0 && unit >= options_.silentAfterUnits;
    // nextUnitMs advances by a fixed period rather than from now, so a late loop sends the overdue
    // units back to back; continue skips reading in between.
    if (playing && !silent && now >= nextUnitMs && !options_.units.empty()) {
      // Checked before sending, so exactly closeAfterUnits units go out.
      if (options_.closeAfterUnits >= 0 && unit >= options_.closeAfterUnits) {
        return AfterHandler::kClose;
      }
      if (!sendUnit(client, unit++)) return AfterHandler::kClose;
      nextUnitMs += periodMs;
      continue;
    }
    // The wait is capped at kPollMs and at the time left until the next unit, so stop, expiry and
    // pacing are checked often.
    const long long waitMs =
        playing ? std::clamp<long long>(nextUnitMs - now, 0, kPollMs) : kPollMs;
    if (net::waitReadable(client, static_cast<int>(waitMs)) ==
        net::WaitResult::kReady) {
      char chunk[4096];
      std::size_t got = 0;
      const net::ReadResult r = net::receive(client, chunk, sizeof chunk, &got);
      if (r == net::ReadResult::kData) {
        buffer.append(chunk, got);
      } else if (r != net::ReadResult::kTimeout) {
        return AfterHandler::kClose;
      }
    }
    std::size_t end;
    // Each complete header block is handled; request bodies are not read. raw keeps the final CRLF
    // that headerValue needs.
    while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
      PeerRequest request;
      request.raw = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      const std::size_t s1 = request.raw.find(' ');
      const std::size_t s2 = request.raw.find(' ', s1 + 1);
      request.method = request.raw.substr(0, s1);
      request.uri = request.raw.substr(s1 + 1, s2 - s1 - 1);
      request.atMs = nowMs() - startMs_;
      bool refreshed = false;
      bool close = false;
      const bool wasPlaying = playing;
      const std::string text =
          answer(request, &playing, &refreshed, &close, &request.status);
      if (refreshed) refreshedMs = nowMs();
      // The first unit goes out at once after a successful PLAY.
      if (playing && !wasPlaying) nextUnitMs = nowMs();
      record(request);
      // The TEARDOWN reply is sent before the connection closes.
      if (!net::sendAll(client, text.data(), text.size()) || close) {
        return AfterHandler::kClose;
      }
    }
  }
}

}  // namespace nsc::sim
