// The rig's ONVIF camera: the device and media services of a network camera
// over SOAP 1.2 on HTTP (on a loopback address of its own), and a
// WS-Discovery responder on the discovery group, so that the library's
// ONVIF client talks to a peer that answers as a camera does.
//
// SOAP: every request is a POST whose body is read for the one operation it
// asks (GetCapabilities, GetProfiles, GetStreamUri); every path serves every
// operation, and the rig records which operation reached which path. With a
// user or password set, each request must carry a WS-Security
// UsernameToken whose password digest, Base64(SHA-1(nonce + created +
// password)), matches, with the user name (after entity decoding) equal to
// the rig's; otherwise, and for a request that is not well-formed XML text
// (a bare '&' or '<' in a text), the answer is a SOAP fault with HTTP 400,
// as real cameras answer. A profile token that names no profile also gets
// a fault.
//
// Discovery: a responder joined to 239.255.255.250:3702 on the loopback
// interface answers each probe for network video transmitters with every
// reply it holds, sent to the prober's address and port.
//
// Accessors may be called from any thread while the rig runs.
#ifndef NSC_SIM_RIG_RIG_ONVIF_H_
#define NSC_SIM_RIG_RIG_ONVIF_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "sim/rig/tcp_server.h"

namespace nsc::sim {

// One stream profile the rig serves. Sizes are texts, so that a test can
// serve one that is not a number.
struct RigOnvifProfile {
  std::string token;
  std::string name;
  std::string encoding = "H264";  // "JPEG", "h264", "MPEG4"...
  std::string width = "1920";
  std::string height = "1080";
  std::string fps = "25";
  bool videoEncoder = true;  // false: the profile has no encoder at all
  bool streamUri = true;     // false: GetStreamUri answers without a Uri
};

struct RigOnvifOptions {
  // The WS-Security login the rig demands; both empty: none.
  std::string user;
  std::string password;
  std::vector<RigOnvifProfile> profiles;
  // Stream URIs are this, "?profile=" and the token (the query's '&'
  // written as "&amp;" in the answer, as cameras write it).
  std::string streamUriBase = "rtsp://127.0.0.1:8554/rig";
  // GetCapabilities names the media service at /onvif/media_service; false:
  // the answer has no Media element.
  bool mediaService = true;
  // Accept and read requests but never answer them.
  bool silent = false;
};

// One request the SOAP services read.
struct RigOnvifRequest {
  std::string path;
  std::string operation;  // "GetCapabilities", ... or "" when unknown
  std::string contentType;
  bool httpAuthorization = false;  // an HTTP Authorization header came
  bool authorized = false;         // the login held (or none was needed)
  std::string username;            // the token's user name, decoded
  std::string nonce;               // the token's nonce text (Base64)
  std::string body;
};

// The peers' own XML text helpers, apart from the client's so that a fault
// in those cannot hide in a peer: `text` with the five predefined entities
// decoded (false for a '&' that begins none), and `text` escaped for an
// attribute value or an element's text.
bool peerDecodeXml(std::string_view text, std::string* out);
std::string peerEscapeXml(std::string_view text);

// Checks a UsernameToken as a camera does: Base64(SHA-1(decoded nonce +
// created + password)) equals `digest`.
bool rigCheckPasswordDigest(std::string_view digest, std::string_view nonceB64,
                            std::string_view created,
                            std::string_view password);

class RigOnvifCamera {
 public:
  RigOnvifCamera() = default;
  ~RigOnvifCamera();
  RigOnvifCamera(const RigOnvifCamera&) = delete;
  RigOnvifCamera& operator=(const RigOnvifCamera&) = delete;

  // Serves on a fresh loopback address (and an ephemeral port); false with
  // `error` set when no address could be bound.
  bool start(const RigOnvifOptions& options, std::string* error);
  void stop();

  const std::string& address() const { return server_.address(); }
  // "http://<address>:<port>/onvif/device_service".
  std::string deviceUrl() const;
  std::string mediaUrl() const;
  // The stream URI the rig hands out for `token`, decoded.
  std::string streamUri(const std::string& token) const;
  std::vector<RigOnvifRequest> requests() const;

 private:
  AfterHandler serve(net::Socket client);
  std::string answer(const RigOnvifRequest& request, int* status) const;

  RigOnvifOptions options_;
  TcpServer server_;
  mutable std::mutex mutex_;
  std::vector<RigOnvifRequest> requests_;
};

// A ProbeMatches reply for one camera: XAddrs and Scopes texts as given,
// and the endpoint reference address `endpoint`; when that is empty, one
// derived from the XAddrs text, so that answers with different addresses
// come from different devices.
std::string rigProbeMatch(std::string_view xaddrs, std::string_view scopes,
                          std::string_view endpoint = {});

class RigDiscoveryResponder {
 public:
  RigDiscoveryResponder() = default;
  ~RigDiscoveryResponder();
  RigDiscoveryResponder(const RigDiscoveryResponder&) = delete;
  RigDiscoveryResponder& operator=(const RigDiscoveryResponder&) = delete;

  // Joins the group and answers every probe with `replies`, one datagram
  // each, in order. False with `error` set when the group cannot be joined.
  bool start(std::vector<std::string> replies, std::string* error);
  // Joins the group and hands every datagram to `onDatagram`, on the
  // responder's thread, with its sender and the socket to answer on.
  using DatagramHandler = std::function<void(
      std::string_view datagram, const net::Address& from, net::Socket own)>;
  bool start(DatagramHandler onDatagram, std::string* error);
  void stop();

  // The probes received so far (each datagram's text).
  std::vector<std::string> probes() const;

 private:
  void run();

  DatagramHandler onDatagram_;
  net::Socket socket_ = net::kNoSocket;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> probes_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_ONVIF_H_
