// A small RTSP 1.0 client (RFC 2326) that pulls one H.264 video stream from
// a network camera over a single TCP connection, with RTP carried inside
// that connection ("interleaved" transport, RTP/AVP/TCP). It speaks
// OPTIONS, DESCRIBE (reading the SDP), SETUP, PLAY, a keep-alive
// (GET_PARAMETER, or OPTIONS for a camera whose OPTIONS answer lists its
// methods without GET_PARAMETER or that refuses it) and TEARDOWN, answers
// Basic and Digest (MD5) challenges, and turns the RTP payloads into H.264
// access units (see rtp_depacketizer.h).
// PLAY goes to the video track; a camera that plays only the whole session
// (460, as gst-rtsp-server) gets it again on the aggregate URL, which then
// also serves the keep-alive and TEARDOWN.
//
// Calling order: rtsp_open on the caller's thread, rtsp_set_callbacks,
// rtsp_run on a thread of the caller's, rtsp_request_stop from any other
// thread, rtsp_close once rtsp_run has returned. A client is used by one
// thread at a time; rtsp_request_stop is the only call made concurrently.
//
// URLs have the form rtsp://[user[:password]@]host[:port][/path] (the
// scheme "rtsps" is taken as "rtsp": plain TCP). The host may be a name, a
// dotted IPv4 address, or an IPv6 address in brackets ("[fe80::1]:8554");
// the port defaults to 554. The user information is used for credentials
// only: it never appears in a request line or a trace line.
//
// Credentials are sent only once the camera asked for them (a 401 reply),
// in the scheme the challenge names: Digest when it says so, else Basic.
// Of several challenges the Digest one with MD5 is answered; a camera that
// asks only for another Digest algorithm (SHA-256) gets no credentials at
// all. User name and realm go into the Digest header as quoted strings
// (RFC 7616), the cnonce comes from the system's random source, and
// credentials holding a CR, LF or NUL are refused before connecting.
//
// Tracing: when the environment variable NSC_RTSP_DEBUG exists at
// rtsp_open, the client writes lines beginning with "[rtsp]" to the
// standard error stream. No trace line carries a password, the URL's user
// information or an Authorization value.
#ifndef NSC_PROTOCOLS_RTSP_H_
#define NSC_PROTOCOLS_RTSP_H_

#include <cstdint>

#include "protocols/rtp_depacketizer.h"

namespace nsc {

// The client; opaque to its users (see rtsp_client.h).
struct RtspClient;

// The codec of the stream's video media, as the SDP's rtpmap names it.
using RtspCodec = std::int32_t;
inline constexpr RtspCodec kRtspCodecNone = 0;  // no usable codec
inline constexpr RtspCodec kRtspCodecH264 = 1;
inline constexpr RtspCodec kRtspCodecH265 = 2;

// What a successful rtsp_open learnt of the stream.
struct RtspStreamInfo {
  std::int32_t codec = kRtspCodecNone;  // an RtspCodec; H.264 after success
  std::int32_t payloadType = 96;        // RTP payload type of the video media
  std::int32_t clockRate = 90000;       // RTP clock rate (Hz)
};

// How rtsp_run ended.
using RtspRunResult = std::int32_t;
inline constexpr RtspRunResult kRtspRunStopped = 0;      // rtsp_request_stop
inline constexpr RtspRunResult kRtspRunNoClient = 1;     // null or no socket
inline constexpr RtspRunResult kRtspRunClosed = 2;       // the peer closed
inline constexpr RtspRunResult kRtspRunSocketError = 3;  // a receive failed
inline constexpr RtspRunResult kRtspRunNoData = 4;  // no byte for over 10 s
// A keep-alive was answered 401 for another reason than a stale nonce (or
// stale time after time, kRtspStaleResends): the camera no longer takes
// the credentials.
inline constexpr RtspRunResult kRtspRunUnauthorized = 5;

// Connects to the camera that `url` names and sets its video stream up:
// OPTIONS, DESCRIBE (the SDP must offer H.264 video), SETUP with
// interleaved transport, PLAY. `user` and `password` (may be null) replace
// the URL's user information when they are not empty, each on its own.
// Returns the client, playing and ready for rtsp_run, and fills `info` when
// not null; null on failure, when `error` (may be null) receives the
// message, cut to `errorSize` - 1 bytes and NUL-terminated: "invalid rtsp
// url" ("invalid rtsp url: " and kMsgUrlControlOrSpace, base/text.h, for
// a URL that holds a control character or a space after trimming),
// kMsgCredentialsLineBreak (base/text.h), "dns/getaddrinfo failed
// for <host>", "tcp connect failed: the camera at <host>:<port> could not
// be reached: <why>" (the system's reason for the last address tried,
// "Connection refused", or "no answer within 10 s"), "DESCRIBE: no
// response", "DESCRIBE:
// authentication failed", "DESCRIBE: authentication failed (the camera
// asks for Digest with <algorithm> only, and this client answers MD5)",
// "DESCRIBE
// failed: status <n>", "stream is H.265/HEVC (v1 supports H.264 only)",
// "no usable H.264 video media in SDP", "SETUP failed: status <n>", "PLAY
// failed: status <n>" (n is 0 when no reply came). A null URL counts as "".
// Every wait is bounded: the connect, and each reply (kRtspReplyIdleMs
// without a byte, kRtspReplyDeadlineMs in all; rtsp_client.h).
RtspClient* rtsp_open(const char* url, const char* user, const char* password,
                      RtspStreamInfo* info, char* error,
                      std::int32_t errorSize);

// Stores the callbacks and their user pointer in the client's depacketizer;
// both callbacks may be null. A null client is ignored. Call it after
// rtsp_open and before rtsp_run.
void rtsp_set_callbacks(RtspClient* client, void* user,
                        RtspAccessUnitCallback onAccessUnit,
                        RtspParameterSetsCallback onParameterSets);

// Receives the stream until a stop is requested or the stream breaks,
// calling the callbacks on this thread, and keeps the session alive
// (a keep-alive every 7/10 of the session time-out, every 20 s when that
// is 5 s or less; a GET_PARAMETER answered with an error status other than
// 401 is followed at once by OPTIONS, the keep-alive from then on; one
// answered 401 with stale=TRUE, the camera's nonce having run out, is sent
// again at once with the new nonce, RFC 7616 section 3.3). A stop
// takes effect within about a second, also when the camera has fallen
// silent. Returns how it ended (RtspRunResult).
RtspRunResult rtsp_run(RtspClient* client);

// Asks rtsp_run to return; may be called from any thread, also before
// rtsp_run. A null client is ignored.
void rtsp_request_stop(RtspClient* client);

// Ends the session (TEARDOWN, without waiting for the reply), closes the
// connection and frees the client. A null client is ignored. Call it after
// rtsp_run has returned, or instead of it.
void rtsp_close(RtspClient* client);

}  // namespace nsc

#endif  // NSC_PROTOCOLS_RTSP_H_
