// A network camera of our own for the RTSP client's tests, written from
// RFC 2326 (RTSP 1.0), RFC 3550 (RTP), RFC 6184 (H.264 over RTP) and
// RFC 7616 (Digest): it serves one H.264 stream (access units taken from an
// Annex B file, played in a loop at a fixed rate) over RTP interleaved in
// the RTSP connection, and it behaves as cameras in the field do where the
// tests ask it to: a session that ends when no request refreshes it in
// time, no GET_PARAMETER, several or foreign Digest challenges, a nonce it
// rotates, replies whose lines end in LF alone, packets it drops, an
// encoder that restarts, a Motion JPEG video beside the H.264 one, a
// connection it closes mid-stream.
#ifndef NSC_SIM_RIG_RTSP_CAMERA_PEER_H_
#define NSC_SIM_RIG_RTSP_CAMERA_PEER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "sim/rig/tcp_server.h"

namespace nsc::sim {

// One H.264 access unit: its NAL units without start codes.
struct H264Unit {
  std::vector<std::string> nals;
  bool idr = false;  // holds an IDR slice (NAL type 5)
};

// Splits an Annex B stream into access units: a unit begins at an access
// unit delimiter (type 9), and at an SPS, PPS or SEI, or a slice whose
// first macroblock is 0, that follows a slice of the unit before.
std::vector<H264Unit> splitAnnexB(std::string_view stream);

// One RTP packet the camera is about to send, for the drop hook.
struct PeerPacket {
  std::int64_t unit = 0;     // access units sent before this one's unit
  std::size_t fileUnit = 0;  // that unit's index in the file
  std::size_t fragment = 0;  // FU-A fragment of its NAL unit (0: first)
  bool fuA = false;          // a fragment of a NAL unit split into FU-A
  bool fuStart = false;
  bool fuEnd = false;
};

struct RtspPeerOptions {
  std::vector<H264Unit> units;  // the stream, played in a loop
  int fps = 30;
  // NAL units longer than this go as FU-A fragments of at most this many
  // payload bytes.
  std::size_t maxPayload = 1200;
  // NAL units that fit go together in STAP-A packets (RFC 6184, 5.7.1) of
  // at most maxPayload bytes, as the access unit delimiter, SPS and PPS in
  // front of a key frame do with many cameras.
  bool stapA = false;
  // Close to the wrap of both counters, so that every run crosses it.
  std::uint16_t firstSequence = 65530;
  std::uint32_t firstTimestamp = 0xfffff000u;
  // Announced as "Session: <id>;timeout=<n>"; a playing session that no
  // successful request with its id refreshed for that long is ended: the
  // camera closes the connection.
  int sessionTimeout = 60;
  bool getParameter = true;  // else GET_PARAMETER is answered 501
  bool publicHeader = true;  // OPTIONS answers list the methods
  // WWW-Authenticate values of a 401, one header each; none: no
  // authentication. Requests must then carry a Digest MD5 answer (qop
  // auth) for `user`, `realm` and `password`.
  std::vector<std::string> challenges;
  std::string user;
  std::string realm;
  std::string password;
  std::string nonce = "5ea1ed0ff1ce";
  // A nonce lives this long (0: for ever). A request that names one that
  // ran out (or an older one) is answered 401 with a new nonce in the
  // challenges (where `nonce` stood), and with stale=TRUE after each Digest
  // challenge when `staleFlag` (RFC 7616, 3.3); without it, as cameras
  // that forget the flag answer.
  int nonceLifetimeMs = 0;
  bool staleFlag = true;
  // What ends each line of a reply: CR LF, or LF alone as some cameras
  // write it.
  std::string lineEnd = "\r\n";
  // Before the access unit of this number (counted since PLAY; -1: never)
  // the encoder restarts: a new sequence number, and with `restartSource`
  // a new SSRC and a clock of its own (RFC 3550, 5.1 and 8.2); nothing is
  // lost.
  std::int64_t restartAtUnit = -1;
  bool restartSource = true;
  // A Motion JPEG video media (payload type 26, control "mjpeg") in the
  // SDP: 0 none, -1 before the H.264 one, 1 after it.
  int mjpegMedia = 0;
  // Packets for which it returns true are not sent (their sequence number
  // is used up all the same, as when a camera's send buffer overflows).
  std::function<bool(const PeerPacket&)> drop;
  // After this many access units the camera closes the connection (-1:
  // never).
  std::int64_t closeAfterUnits = -1;
  // After this many access units the camera sends no more, yet keeps the
  // connection and answers requests (-1: never).
  std::int64_t silentAfterUnits = -1;
};

// A request as the camera read it, and what it answered.
struct PeerRequest {
  std::string method;
  std::string uri;
  std::string raw;  // request line and headers
  int status = 0;
  long long atMs = 0;  // since the camera started
};

// An access unit the camera sent.
struct PeerUnit {
  std::uint32_t timestamp = 0;
  std::size_t fileUnit = 0;
  bool damaged = false;  // a packet of it was dropped
};

class RtspCameraPeer {
 public:
  RtspCameraPeer() = default;
  ~RtspCameraPeer();
  RtspCameraPeer(const RtspCameraPeer&) = delete;
  RtspCameraPeer& operator=(const RtspCameraPeer&) = delete;

  // Listens on a loopback address of its own; false when none was bound.
  bool start(RtspPeerOptions options);
  // Stops serving; idempotent.
  void stop();

  // rtsp://<address>:<port>/cam, without user information.
  std::string url() const;

  std::vector<PeerRequest> requests() const;
  std::vector<PeerUnit> sent() const;
  // Sessions the camera ended for want of a refresh.
  int expiredSessions() const;
  // Waits until `done` (called under the camera's lock with the requests
  // and the units sent so far) holds; false after `timeoutMs`.
  bool waitUntil(const std::function<bool(const std::vector<PeerRequest>&,
                                          const std::vector<PeerUnit>&)>& done,
                 int timeoutMs);

 private:
  AfterHandler serve(net::Socket client);
  // The answer to one request; `playing` and `refreshed` follow it.
  std::string answer(const PeerRequest& request, bool* playing, bool* refreshed,
                     bool* close, int* status);
  enum class Auth { kOk, kStale, kRefused };
  Auth authorize(const PeerRequest& request);
  std::string sdp() const;
  // The current nonce, made anew once it has lived nonceLifetimeMs.
  std::string freshNonce();
  // Sends the access unit `unit` (counted since PLAY) as RTP packets.
  bool sendUnit(net::Socket client, std::int64_t unit);
  void record(PeerRequest request);

  RtspPeerOptions options_;
  TcpServer server_;
  std::uint16_t sequence_ = 0;
  std::uint32_t ssrc_ = 0;
  // The RTP timestamp of unit `clockUnit_`; the others follow at the rate.
  std::uint32_t clockBase_ = 0;
  std::int64_t clockUnit_ = 0;
  std::string nonce_;
  long long nonceMadeMs_ = 0;
  int noncesMade_ = 0;
  long long startMs_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PeerRequest> requests_;
  std::vector<PeerUnit> sent_;
  int expired_ = 0;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RTSP_CAMERA_PEER_H_
