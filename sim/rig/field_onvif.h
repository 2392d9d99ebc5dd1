// An ONVIF device as cameras in the field behave, written apart from the
// rig's camera from the WS-Discovery (April 2005, as ONVIF uses it, and
// 1.1) and ONVIF Core and Media documents: a discovery responder that
// answers a Probe with a ProbeMatches message per interface, related to
// the probe's MessageID (several matches in one message, as recorders with
// several channels answer), with the XAddrs text exactly as a given device
// writes it; and device and media services whose GetProfiles answer is
// given as the camera's bytes (well formed or not), and whose GetStreamUri
// reads the ProfileToken as XML text and answers a ter:NoProfile fault for
// a token that names no profile. With a login, every request but
// GetSystemDateAndTime must carry a UsernameToken whose Created is near the
// device's own clock, which may run hours off.
//
// Accessors may be called from any thread while the peer runs.
#ifndef NSC_SIM_RIG_FIELD_ONVIF_H_
#define NSC_SIM_RIG_FIELD_ONVIF_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "sim/rig/rig_onvif.h"
#include "sim/rig/tcp_server.h"

namespace nsc::sim {

// The WS-Discovery version a device speaks.
enum class WsdVersion {
  k2005,  // schemas.xmlsoap.org/ws/2005/04/discovery, WS-Addressing 2004/08
  k2009,  // WS-Discovery 1.1: docs.oasis-open.org/ws-dd/ns/discovery/2009/01
};

// One ProbeMatches message a device sends for each probe.
struct FieldProbeMatch {
  WsdVersion version = WsdVersion::k2005;
  // The EndpointReference Address; empty: the match carries none.
  std::string endpoint;
  std::string xaddrs;  // the XAddrs element's text, byte for byte
  std::string scopes;
  // The interface the answer leaves from (a loopback address here).
  std::string from = "127.0.0.1";
  // Sent as one more ProbeMatch in the previous match's message (whose
  // version and interface it takes).
  bool withPrevious = false;
};

class FieldDiscoveryDevice {
 public:
  FieldDiscoveryDevice() = default;
  ~FieldDiscoveryDevice();
  FieldDiscoveryDevice(const FieldDiscoveryDevice&) = delete;
  FieldDiscoveryDevice& operator=(const FieldDiscoveryDevice&) = delete;

  // Joins 239.255.255.250:3702 on the loopback and answers every Probe whose
  // Types name a NetworkVideoTransmitter (or that names no types) with each
  // match in turn, unicast to the prober. False with `error` set when the
  // group cannot be joined or an interface address cannot be bound.
  bool start(std::vector<FieldProbeMatch> matches, std::string* error);
  void stop();

  // How many probes were answered.
  int answeredProbes() const { return answered_.load(); }

 private:
  void answer(std::string_view probe, const net::Address& from);

  std::vector<FieldProbeMatch> matches_;
  std::vector<net::Socket> senders_;  // one per match, bound to its `from`
  RigDiscoveryResponder listener_;
  int messageNumber_ = 0;  // on the listener's thread only
  std::atomic<int> answered_{0};
};

// What a device answers to GetSystemDateAndTime.
enum class FieldClockAnswer {
  kUtcAndLocal,   // its UTC and its local time (in UTC+8)
  kLocalOnly,     // its local time only, no UTCDateTime
  kNotSupported,  // a ter:ActionNotSupported fault
};

// How far a UsernameToken's Created may be from the device's clock.
inline constexpr int kFieldClockToleranceSeconds = 30;

// The device and media services of one camera.
struct FieldOnvifOptions {
  // What the camera writes inside GetProfilesResponse, as it writes it.
  std::string profilesXml;
  // GetStreamUri's answers: the profile token (as XML text decodes it) and
  // the stream URI, written escaped.
  std::map<std::string, std::string> streams;
  // Written before and after the media service's address in the XAddr of
  // the GetCapabilities answer, as they stand (references too).
  std::string mediaXAddrBefore;
  std::string mediaXAddrAfter;
  // GetStreamUri writes the stream URI as a CDATA section, unescaped.
  bool streamUriInCdata = false;
  // The login demanded when `user` is not empty: a request without a
  // token whose user, digest and Created hold gets a ter:NotAuthorized
  // fault with HTTP 400.
  std::string user;
  std::string password;
  // How far the device's clock runs ahead of the true UTC (below 0:
  // behind).
  std::int64_t clockOffsetSeconds = 0;
  FieldClockAnswer clockAnswer = FieldClockAnswer::kUtcAndLocal;
};

class FieldOnvifDevice {
 public:
  FieldOnvifDevice() = default;
  ~FieldOnvifDevice();
  FieldOnvifDevice(const FieldOnvifDevice&) = delete;
  FieldOnvifDevice& operator=(const FieldOnvifDevice&) = delete;

  // Serves on a fresh loopback address; false with `error` set when none
  // could be bound.
  bool start(FieldOnvifOptions options, std::string* error);
  void stop();

  // "http://<address>:<port>/onvif/device_service".
  std::string deviceUrl() const;
  // The ProfileToken texts of the GetStreamUri requests, as they came.
  std::vector<std::string> streamUriTokens() const;
  // Every request's bytes as they came (what was read of it when it could
  // not be read as a request), one per connection.
  std::vector<std::string> requests() const;

 private:
  AfterHandler serve(net::Socket client);
  bool authorized(const std::string& body) const;

  FieldOnvifOptions options_;
  TcpServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::vector<std::string> requests_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_FIELD_ONVIF_H_
