// The inside of the RTSP client (rtsp.h): the client record, its limits and
// the operations that rtsp.cpp, rtsp_run.cpp, the tests and the fuzz
// targets share. Nothing outside the client's own files and their tests
// includes this header.
#ifndef NSC_PROTOCOLS_RTSP_CLIENT_H_
#define NSC_PROTOCOLS_RTSP_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "protocols/rtp_depacketizer.h"
#include "protocols/rtsp.h"

namespace nsc {

// ---------------------------------------------------------------------------
// Limits, all in one place.

// Each receive returns after at most this long without data, so that the
// loops can look at the stop request and their own bounds at least once a
// second.
inline constexpr int kRtspReceiveTimeoutMs = 1000;
// Each send; a camera that stops reading must not pin a keep-alive or a
// TEARDOWN (whose errors are ignored) for longer than a stop may take.
inline constexpr int kRtspSendTimeoutMs = 1000;
// Per address of the resolved list. The system's own bound is 21 s
// (Windows) to over two minutes (Linux); a camera on the local network
// answers within milliseconds.
inline constexpr int kRtspConnectTimeoutMs = 10000;
// A reply is given up (not complete) after this long without a byte, and
// after this long in all, counted from the start of the read: a camera that
// trickles bytes must not hold the opening, or the receive loop, forever.
inline constexpr int kRtspReplyIdleMs = 10000;
inline constexpr int kRtspReplyDeadlineMs = 30000;
// The receive loop ends when no byte arrived for more than this many whole
// seconds.
inline constexpr int kRtspNoDataSeconds = 10;
// The status of a PLAY refused on a track: "Only aggregate operation
// allowed" (RFC 2326, 11.3.10).
inline constexpr std::int32_t kRtspStatusAggregateOnly = 460;
// Keep-alives sent again at once after a 401 for a stale nonce, in a row
// without another answer between: two keep-alives in flight may both meet
// the rotation, but a camera that calls every nonce stale must not have
// the loop send without end.
inline constexpr int kRtspStaleResends = 2;
// Random bytes of a Digest cnonce (written as twice as many hex digits).
inline constexpr std::size_t kRtspCnonceBytes = 16;
// Bytes taken at most per receive.
inline constexpr std::size_t kRtspReceiveChunk = 8192;
// A reply's head (status line and header lines) and its body (the SDP of
// a camera is a few hundred bytes to a few kilobytes). A longer reply is
// malformed: it is not read as one.
inline constexpr std::size_t kRtspMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kRtspMaxBodyBytes = 1024 * 1024;

// ---------------------------------------------------------------------------
// Records.

// A parsed RTSP URL (see parseRtspUrl).
struct RtspUrl {
  std::string user;
  std::string password;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::string port;  // text; "554" when the URL names none
  std::string path;  // from the first '/' after the authority; "/" if none
  // "rtsp://" host ":" port path: the request URI, without credentials.
  std::string requestUrl;
  bool valid = false;
};

// One reply as read from the connection.
struct RtspResponse {
  std::int32_t status = 0;  // 0 when none
  // The head exactly as received, from the status line to the last header
  // line, without the empty line.
  std::string headers;
  std::string body;
  bool ok = false;  // a complete reply was read
};

// What the SDP told about the stream (see parseSdp).
struct RtspSdpInfo {
  RtspCodec codec = kRtspCodecNone;
  std::int32_t payloadType = 96;
  std::int32_t clockRate = 90000;
  std::string trackUrl;
  // The aggregate control URL (the base, or the session-level control that
  // replaced it), for a camera that plays the session only as a whole; a
  // result that could not stand in a request line gives `requestUrl`.
  std::string aggregateUrl;
  std::string sps;  // decoded sprop-parameter-sets; empty when absent
  std::string pps;
};

// The client record made by rtsp_open.
struct RtspClient {
  net::Socket socket = net::kNoSocket;
  RtspUrl url;
  std::string user;  // credentials in force
  std::string password;
  // Bytes received and not yet consumed; shared by the reply reader and the
  // receive loop.
  std::string receiveBuffer;
  // Sequence number of the next request; every request sent takes it.
  std::uint32_t cseq = 1;
  std::string sessionId;  // from the SETUP reply
  std::string trackUrl;   // request URI of SETUP and PLAY
  // Request URI of the keep-alive and TEARDOWN: trackUrl, or the aggregate
  // URL when the camera refused PLAY on the track (460, "Only aggregate
  // operation allowed", as gst-rtsp-server answers) and played the whole.
  std::string sessionUrl;
  std::string aggregateUrl;  // from the SDP
  std::int32_t rtpChannel = 0;
  std::int32_t sessionTimeout = 60;  // seconds
  // When the last request of rtsp_open went out: the camera counts the
  // session's time-out from its last request, so the keep-alives do too,
  // however late the receive loop starts.
  std::chrono::steady_clock::time_point lastRequestAt{};
  std::atomic<bool> stopRequested{false};
  H264Depacketizer depacketizer;
  RtspCodec codec = kRtspCodecNone;
  std::int32_t payloadType = 96;
  std::int32_t clockRate = 90000;
  // The last challenge (a 401 reply's WWW-Authenticate).
  bool digest = false;
  std::string realm;
  std::string nonce;
  std::string qop;
  std::string opaque;
  std::string algorithm;
  std::uint32_t nonceCount = 0;  // Digest nonce count; never reset
  // The last Digest challenge said stale=TRUE: the credentials were right
  // and only the nonce had run out (RFC 7616, 3.3).
  bool stale = false;
  // The camera answered 401 at least once: only then are credentials sent,
  // so that a password never travels unasked (and never as Basic to a
  // camera that would have asked for Digest).
  bool challenged = false;
  // Why the last challenge could not be answered (the camera asked only
  // for a Digest algorithm other than MD5); empty otherwise.
  std::string authError;
  // The keep-alive is OPTIONS rather than GET_PARAMETER: the camera's
  // OPTIONS answer listed its methods without GET_PARAMETER, or it answered
  // a GET_PARAMETER keep-alive with an error status.
  bool keepAliveOptions = false;
};

// ---------------------------------------------------------------------------
// Text.

// `text` without leading and trailing space, tab, LF, VT, FF and CR.
std::string trimWhitespace(std::string_view text);

// The value of a decimal number at the start of `text` (digits only, no
// sign); nothing when `text` does not begin with a digit or the number does
// not fit in 31 bits.
std::optional<std::int32_t> leadingDecimal(std::string_view text);

// Parses an RTSP URL. The text is trimmed; the scheme ("rtsp" or "rtsps",
// any case) must end in "://". The authority runs to the first '/' (the
// path is the rest, "/" without one); its first '@' splits off the user
// information, whose first ':' splits user from password. The host ends at
// the last ':' (the port follows; an empty port means 554), except that a
// host beginning with '[' runs to its ']', after which only ":port" may
// follow. `valid` is false for another scheme, an empty host, a bracket
// without its partner, anything but ":port" after a ']', a host with an
// '@', a port that is not a decimal number of up to 5 digits, or a URL
// that holds a control
// character or a space (it could not stand in a request line).
RtspUrl parseRtspUrl(std::string_view text);

// The value of the first header named `name` (ASCII case-insensitive, found
// anywhere in the head, not only at a line start) in the head `headers`, up
// to the line end (the next CR or LF) and trimmed; "" when there is none.
std::string rtspHeaderValue(std::string_view headers, std::string_view name);

// The values of every header named `name` (ASCII case-insensitive, at the
// start of a line of the head; lines end in CR LF, LF or CR), each
// trimmed, in their order.
std::vector<std::string> rtspHeaderValues(std::string_view headers,
                                          std::string_view name);

// One challenge of a WWW-Authenticate value: its scheme ("Digest",
// "Basic") and its parameters as they stand.
struct RtspChallenge {
  std::string scheme;
  std::string params;
};

// The challenges of one WWW-Authenticate value (RFC 7235: a comma-separated
// list in which "scheme param=..., param=..." opens each challenge; commas
// inside quoted strings do not count).
std::vector<RtspChallenge> parseChallenges(std::string_view value);

// `text` as a quoted string: between double quotes, with '"' and '\'
// escaped by a backslash (RFC 7616, section 3.4).
std::string quotedString(std::string_view text);

// Whether the comma-separated method list of a Public header holds
// `method` (method names are case-sensitive).
bool publicListsMethod(std::string_view publicValue, std::string_view method);

// The value of the parameter `key` (case-sensitive) in a challenge or
// header value: `key` must stand at the start or after a space, comma or tab
// (or ';' too with `semicolonBefore`, for Session and Transport) and be
// followed directly by '=', outside quoted strings. A quoted value runs to
// its closing '"' (empty without one), with each backslash pair resolved to
// the byte after the backslash; any other to the first comma, space, CR or
// LF. "" when not found.
std::string authParam(std::string_view text, std::string_view key,
                      bool semicolonBefore = false);

// The Session header value split into the session id (the trimmed text
// before the first ';', or all of it) and the timeout parameter after it,
// stored only when present and a number.
void parseSessionHeader(std::string_view value, std::string* sessionId,
                        std::int32_t* sessionTimeout);

// The interleaved channel of a Transport header value ("interleaved=2-3"
// gives 2), stored only when present and a number.
void parseTransportHeader(std::string_view value, std::int32_t* rtpChannel);

// The MD5 digest (RFC 1321) of `bytes` as 32 lower-case hexadecimal digits;
// "" when the system's hash failed.
std::string md5Hex(std::string_view bytes);

// Reads an SDP (RFC 4566) for the first video media whose rtpmap names
// H264 (without one, the first naming H265/HEVC, else the first video
// media), each media with its own attributes: its codec, payload type,
// clock rate, control URL joined
// to `base` (a session-level control with "://" replaces the base; a
// relative media control is joined with exactly one '/', "*" or none gives
// the base; a result that is no absolute URL, or holds a control character
// or a space, gives `requestUrl`), and the parameter sets of its fmtp
// (sprop-parameter-sets, after a space, comma, tab or ';': the SPS before
// the first comma, the first PPS after it; a quoted value or one up to the
// next ';').
RtspSdpInfo parseSdp(std::string_view sdp, const std::string& base,
                     const std::string& requestUrl);

// ---------------------------------------------------------------------------
// Replies.

// Why bytes are not a reply.
enum class RtspParseError : std::uint8_t {
  kNone,
  kNotRtsp,       // the head does not begin with "RTSP/"
  kStatusLine,    // no space after the version, or a status beyond 31 bits
  kHeadTooLarge,  // no empty line within kRtspMaxHeadBytes
  kBodyTooLarge,  // Content-Length beyond kRtspMaxBodyBytes
};

// "none", "not an RTSP reply", "bad status line", "reply head too large",
// "reply body too large"; "unknown parse error" for other values.
const char* rtspParseErrorText(RtspParseError error);

// Reads one reply from the front of a receive buffer, which may hold bytes
// of any number of receives: interleaved frames ('$', channel, 16-bit
// length, data) ahead of the reply are dropped, then the head is read up to
// its empty line (lines end in CR LF, LF or CR alone, RFC 2326 section 4;
// after a line that ended in a CR alone, a CR is a line end by itself),
// then Content-Length body bytes ("content-length:" found anywhere in the
// head; 0 when absent). The consumed bytes
// are removed from the buffer, and bytes after the reply stay there (the
// stream that follows a PLAY reply). A buffer cut anywhere reads the same.
//
// The size caps are checked on every step, before more bytes are awaited.
// On failure the buffer is left as it was from the start of the reply.
class RtspResponseReader {
 public:
  enum class State : std::uint8_t {
    kReading,   // more bytes are needed
    kComplete,  // take() gives the reply
    kFailed,    // see error()
  };

  RtspResponseReader(std::size_t maxHeadBytes = kRtspMaxHeadBytes,
                     std::size_t maxBodyBytes = kRtspMaxBodyBytes);

  // Reads what `buffer` holds, removing what the reply consumed.
  State advance(std::string* buffer);
  // The connection ended (closed or broken): a reply whose body is being
  // read is complete with the body bytes that arrived; anything else fails
  // to be a reply (state kReading stays, error kNone).
  State endOfStream(std::string* buffer);

  State state() const { return state_; }
  RtspParseError error() const { return error_; }
  // The reply (ok when complete); moves it out.
  RtspResponse take();

 private:
  enum class Phase : std::uint8_t {
    kStart,
    kFrameHeader,
    kFrameData,
    kHead,
    kBody
  };

  void fail(RtspParseError error);
  void headEnded(std::string* buffer, std::size_t headSize,
                 std::size_t bodyStart);
  void finishBody(std::string* buffer, std::size_t available);

  std::size_t maxHeadBytes_;
  std::size_t maxBodyBytes_;
  State state_ = State::kReading;
  RtspParseError error_ = RtspParseError::kNone;
  Phase phase_ = Phase::kStart;
  std::size_t frameLeft_ = 0;  // bytes of an interleaved frame to drop
  std::size_t scanned_ = 0;    // head bytes read as lines so far
  bool lineEnded_ = false;     // those bytes end with a line end
  bool loneCr_ = false;        // which was a CR alone
  std::size_t textEnd_ = 0;    // where the text before it ends
  std::size_t headSize_ = 0;   // with the empty line
  std::size_t bodySize_ = 0;
  RtspResponse response_;
};

// What one receive brought.
enum class RtspRecv : std::uint8_t {
  kData,    // bytes were appended to receiveBuffer
  kClosed,  // the peer closed the connection in order
  kError,   // the connection failed
  kNoData,  // the receive timed out (or would block, or was interrupted)
};

// Receives up to kRtspReceiveChunk bytes and appends them to
// client->receiveBuffer; `*received` (may be null) gets their count.
RtspRecv recvIntoBuffer(RtspClient* client, std::size_t* received = nullptr);

// How readRtspResponse ended.
enum class RtspReadEnd : std::uint8_t {
  kComplete,   // a reply was read
  kMalformed,  // the bytes are no reply (RtspParseError)
  kClosed,     // the peer closed before the reply was whole
  kError,      // the connection failed before the reply was whole
  kIdle,       // kRtspReplyIdleMs without a byte
  kDeadline,   // kRtspReplyDeadlineMs passed
  kStopped,    // a stop was requested
};

// Reads one reply with RtspResponseReader, receiving more as needed, until
// it is whole, fails, the connection ends (a body cut short by the end
// counts as complete), a bound passes or a stop is requested. `end` (may be
// null) tells how it ended.
RtspResponse readRtspResponse(RtspClient* client, RtspReadEnd* end = nullptr);

// ---------------------------------------------------------------------------
// Requests.

// The Digest response (RFC 2617, MD5): with a nonce count `nc` (8 hex
// digits) the qop=auth form MD5(HA1:nonce:nc:cnonce:auth:HA2), without one
// (empty) the form MD5(HA1:nonce:HA2), where HA1 = MD5(user:realm:password)
// and HA2 = MD5(method:uri), each as 32 lower-case hex digits.
std::string digestResponse(std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce);

// The Authorization value for a request of `method` to `uri` (the request
// URI as in the request line), "" for none: none without credentials or
// before the first challenge; "Basic ..." unless the challenge asked for
// Digest; otherwise Digest (RFC 2617) with MD5, with qop=auth, a nonce
// count (incremented here) and a cnonce when the challenge had a qop.
std::string buildAuthorization(RtspClient* client, std::string_view method,
                               std::string_view uri);

// The request text: request line, CSeq (taken from client->cseq, which is
// incremented), Authorization when buildAuthorization gives one, Session
// when there is one, User-Agent when `userAgent`, the `extraHeaders` lines
// (each ending in CR LF) and the empty line.
std::string buildRtspRequest(RtspClient* client, std::string_view method,
                             std::string_view uri,
                             std::string_view extraHeaders, bool userAgent);

// Learns the challenges of a 401 reply's head (every WWW-Authenticate
// header, each of which may hold several): a Digest challenge with MD5 (or
// no algorithm) is answered with Digest from now on, with its `stale` flag;
// without one, a Digest challenge of another algorithm sets `authError`
// (no credentials go out in any form); anything else is answered with
// Basic.
void learnChallenge(RtspClient* client, const std::string& headers);

// Sends one request and reads its reply. A 401 reply is answered once, when
// credentials exist: the challenge is learnt and the request is sent again
// (a new CSeq and Authorization), and that reply is returned. A send that
// fails gives an empty reply (ok false).
RtspResponse rtspTransaction(RtspClient* client, std::string_view method,
                             std::string_view uri,
                             std::string_view extraHeaders);

// Seconds between keep-alives for a session time-out: 7/10 of it when it
// is above 5 s, else 20.
int rtspKeepAliveInterval(std::int32_t sessionTimeout);

// ---------------------------------------------------------------------------
// Tracing.

// Whether the last rtsp_open found NSC_RTSP_DEBUG set.
bool rtspTraceOn();
// Writes "[rtsp] ", the formatted text and a line end to the standard error
// stream when tracing is on.
void rtspTrace(const char* format, ...);

}  // namespace nsc

#endif  // NSC_PROTOCOLS_RTSP_CLIENT_H_
