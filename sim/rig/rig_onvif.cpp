/*
 * Implements the rig's ONVIF peer: a SOAP camera served by a TcpServer, and a WS-Discovery
 * responder running on a thread of its own. For the camera, each connection goes through serve. It
 * reads one HTTP request and checks its WS-Security token with elementText, peerDecodeXml and
 * rigCheckPasswordDigest. It records the result under mutex_ and hands it to answer, which wraps a
 * body between kEnvelopeStart and kEnvelopeEnd or returns a fault. The responder's run loop
 * records every datagram under its mutex and passes it to the handler given to start;
 * rigProbeMatch builds the replies that the reply-list form of start sends. Both destructors call
 * stop.
 */
#include "sim/rig/rig_onvif.h"

#include <cstdio>
#include <utility>

#include "base/base64.h"
#include "platform/crypto.h"
#include "sim/rig/loopback.h"

namespace nsc::sim {
namespace {

// These paths only build the URLs; serve answers the same way on any path.
constexpr char kDevicePath[] = "/onvif/device_service";
constexpr char kMediaPath[] = "/onvif/media_service";

// Opens the envelope and leaves Body open, declaring every prefix the answers use; each answer is
// this, its element, then kEnvelopeEnd.
constexpr char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Header/><env:Body>";
constexpr char kEnvelopeEnd[] = "</env:Body></env:Envelope>";

// The rig reads requests with its own small scanner, not the client's
// helpers: the text of the first element whose local name is `name`
// (prefixed or not), up to the next '<'; false when there is none or the
// element is not closed right there.
bool elementText(std::string_view body, std::string_view name,
                 std::string* text) {
  // Each hit of `name` is tried in turn; the two checks skip hits inside longer names, e.g.
  // "Username" within "UsernameToken" (followed by 'T') or "Nonce" within "MyNonce" (preceded by
  // 'y').
  for (std::size_t at = body.find(name); at != std::string_view::npos;
       at = body.find(name, at + 1)) {
    if (at == 0 || (body[at - 1] != ':' && body[at - 1] != '<')) continue;
    const std::size_t after = at + name.size();
    if (after >= body.size() ||
        (body[after] != '>' && body[after] != ' ' && body[after] != '/')) {
      continue;
    }
    const std::size_t close = body.find('>', at);
    // Searching for '>' from the name steps over attributes; a '/' just before it marks a
    // self-closing element with no text, so the next hit is tried.
    if (close == std::string_view::npos || body[close - 1] == '/') continue;
    const std::size_t end = body.find('<', close + 1);
    // A child element right after the open tag ends the search with false rather than trying later
    // hits, e.g. "<Username><x/></Username>".
    if (end == std::string_view::npos || body.substr(end, 2) != "</") {
      return false;
    }
    // The text keeps its entities; callers decode it with peerDecodeXml where they need to.
    text->assign(body.substr(close + 1, end - close - 1));
    return true;
  }
  return false;
}

// subcode and reason go in as given; the code is always env:Sender, and every caller pairs the
// fault with HTTP 400.
std::string fault(std::string_view subcode, std::string_view reason) {
  return std::string(kEnvelopeStart) +
         "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode>"
         "<env:Value>" +
         std::string(subcode) +
         "</env:Value></env:Subcode></env:Code><env:Reason>"
         "<env:Text xml:lang=\"en\">" +
         std::string(reason) + "</env:Text></env:Reason></env:Fault>" +
         kEnvelopeEnd;
}

// The token is escaped once and reused in the profile attribute and in the encoder's token and
// name: token "a&b" gives token="a&amp;b" and "vec-a&amp;b". The video source bounds stay
// 1920x1080 whatever the profile's sizes.
std::string profileXml(const RigOnvifProfile& p) {
  const std::string token = peerEscapeXml(p.token);
  std::string xml =
      "<trt:Profiles token=\"" + token + "\" fixed=\"true\"><tt:Name>" +
      peerEscapeXml(p.name) +
      "</tt:Name><tt:VideoSourceConfiguration token=\"vsc\">"
      "<tt:Name>VideoSource</tt:Name><tt:UseCount>2</tt:UseCount>"
      "<tt:SourceToken>vs</tt:SourceToken>"
      "<tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/>"
      "</tt:VideoSourceConfiguration>";
  // encoding, width, height and fps are written as given, without escaping.
  if (p.videoEncoder) {
    xml += "<tt:VideoEncoderConfiguration token=\"vec-" + token +
           "\"><tt:Name>Encoder " + token +
           "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" + p.encoding +
           "</tt:Encoding><tt:Resolution><tt:Width>" + p.width +
           "</tt:Width><tt:Height>" + p.height +
           "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
           "<tt:RateControl><tt:FrameRateLimit>" +
           p.fps +
           "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
           "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>"
           "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
           "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
           "<tt:Port>0</tt:Port><tt:TTL>1</tt:TTL>"
           "<tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
           "<tt:SessionTimeout>PT60S</tt:SessionTimeout>"
           "<tt:Extension/></tt:VideoEncoderConfiguration>";
  }
  return xml + "</trt:Profiles>";
}

}  // namespace

bool peerDecodeXml(std::string_view text, std::string* out) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'},
      {"&lt;", '<'},
      {"&gt;", '>'},
      {"&quot;", '"'},
      {"&apos;", '\''}};
  // out is cleared first; on false it holds whatever was decoded before the unknown '&'.
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out->push_back(text[i++]);
      continue;
    }
    bool known = false;
    // Entities are matched as prefixes at i: "a&amp;b" becomes "a&b", while "a&b" or a numeric
    // "&#38;" matches none and returns false.
    for (const auto& [entity, byte] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out->push_back(byte);
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Only these four characters are rewritten; an apostrophe passes through unchanged.
std::string peerEscapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool rigCheckPasswordDigest(std::string_view digest, std::string_view nonceB64,
                            std::string_view created,
                            std::string_view password) {
  // Only the nonce is Base64-decoded to bytes; created and password are appended as text, in the
  // order nonce, created, password.
  std::string input = base64Decode(nonceB64);
  input.append(created);
  input.append(password);
  crypto::Sha1Digest sha;
  // A hashing failure counts as a mismatch.
  if (!crypto::sha1(input, &sha)) return false;
  return base64Encode(std::string_view(
             reinterpret_cast<const char*>(sha.data()), sha.size())) == digest;
}

RigOnvifCamera::~RigOnvifCamera() { stop(); }

// options_ is stored before the server starts because serve reads it on the server's threads. Each
// attempt takes a new loopback address with port 0, letting the system pick the port, for up to 50
// attempts.
bool RigOnvifCamera::start(const RigOnvifOptions& options, std::string* error) {
  options_ = options;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (server_.start(nextLoopbackAddress(), 0,
                      [this](net::Socket client) { return serve(client); })) {
      return true;
    }
  }
  if (error != nullptr) *error = "no loopback address could be bound";
  return false;
}

void RigOnvifCamera::stop() { server_.stop(); }

// Built from the address and port that server_ bound, so it is meaningful only after start
// succeeds.
std::string RigOnvifCamera::deviceUrl() const {
  return "http://" + server_.address() + ":" + std::to_string(server_.port()) +
         kDevicePath;
}

std::string RigOnvifCamera::mediaUrl() const {
  return "http://" + server_.address() + ":" + std::to_string(server_.port()) +
         kMediaPath;
}

// The token goes in raw; answer escapes the whole URI, so '&' reaches the client as "&amp;".
std::string RigOnvifCamera::streamUri(const std::string& token) const {
  return options_.streamUriBase + "?profile=" + token + "&transport=tcp";
}

// Returns a copy taken under mutex_, since serve appends from server threads.
std::vector<RigOnvifRequest> RigOnvifCamera::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

AfterHandler RigOnvifCamera::serve(net::Socket client) {
  HttpRequestData http;
  // A request that cannot be read is closed without being recorded.
  if (!readHttpRequest(client, &http)) return AfterHandler::kClose;
  RigOnvifRequest request;
  request.path = http.target;
  request.body = http.body;
  if (const std::string* type = http.header("Content-Type")) {
    request.contentType = *type;
  }
  request.httpAuthorization = http.header("Authorization") != nullptr;
  // This is a substring search, not a parse. The loop does not stop at a match, so a later name
  // wins: a body mentioning both GetProfiles and GetStreamUri counts as GetStreamUri. With no
  // match the operation stays "".
  for (const char* operation :
       {"GetCapabilities", "GetProfiles", "GetStreamUri"}) {
    if (http.body.find(std::string(":") + operation) != std::string::npos ||
        http.body.find(std::string("<") + operation) != std::string::npos) {
      request.operation = operation;
    }
  }
  std::string user, password, nonce, created;
  // The && chain reads each element only if the previous ones were found, so token is true only
  // when all four are present.
  const bool token = elementText(http.body, "Username", &user) &&
                     elementText(http.body, "Password", &password) &&
                     elementText(http.body, "Nonce", &nonce) &&
                     elementText(http.body, "Created", &created);
  // Only the user name is decoded, so only a bad entity there marks the request not well-formed;
  // without a token it stays well-formed.
  bool wellFormed = true;
  if (token) wellFormed = peerDecodeXml(user, &request.username);
  // The nonce is recorded even when the token is incomplete, and may then be empty.
  request.nonce = nonce;
  // When both are empty, every request is authorized, with or without a token.
  const bool loginNeeded = !options_.user.empty() || !options_.password.empty();
  request.authorized =
      !loginNeeded ||
      (token && wellFormed && request.username == options_.user &&
       rigCheckPasswordDigest(password, nonce, created, options_.password));
  {
    // Recording happens before any answer, so silent and rejected requests also show in
    // requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // In silent mode the connection is held in server_.waitForStop(60000) and nothing is sent.
  if (options_.silent) {
    server_.waitForStop(60000);
    return AfterHandler::kClose;
  }
  int status = 200;
  // The comma operator sets status to 400 and then yields the fault. Well-formedness is checked
  // before authorization, so a bad user name gets WellFormed, not NotAuthorized.
  const std::string body = !wellFormed
                               ? (status = 400, fault("ter:WellFormed",
                                                      "The request is not "
                                                      "well-formed"))
                               : answer(request, &status);
  const std::string whole =
      httpAnswer(status,
                 {{"Content-Type", "application/soap+xml; charset=utf-8"},
                  {"Connection", "close"}},
                 body);
  net::sendAll(client, whole.data(), whole.size());
  return AfterHandler::kClose;
}

std::string RigOnvifCamera::answer(const RigOnvifRequest& request,
                                   int* status) const {
  // Authorization is checked before the operation, so an unauthorized request for an unknown
  // operation still gets NotAuthorized.
  if (!request.authorized) {
    *status = 400;
    return fault("ter:NotAuthorized", "Sender not Authorized");
  }
  if (request.operation == "GetCapabilities") {
    std::string xml = std::string(kEnvelopeStart) +
                      "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                      "<tt:Device><tt:XAddr>" +
                      deviceUrl() + "</tt:XAddr></tt:Device>";
    if (options_.mediaService) {
      xml += "<tt:Media><tt:XAddr>" + mediaUrl() +
             "</tt:XAddr><tt:StreamingCapabilities>"
             "<tt:RTPMulticast>false</tt:RTPMulticast>"
             "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true"
             "</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>";
    }
    return xml + "</tds:Capabilities></tds:GetCapabilitiesResponse>" +
           kEnvelopeEnd;
  }
  if (request.operation == "GetProfiles") {
    std::string xml = std::string(kEnvelopeStart) + "<trt:GetProfilesResponse>";
    // Profiles are written in configured order; an empty list gives an empty response element.
    for (const RigOnvifProfile& profile : options_.profiles) {
      xml += profileXml(profile);
    }
    return xml + "</trt:GetProfilesResponse>" + kEnvelopeEnd;
  }
  if (request.operation == "GetStreamUri") {
    std::string raw, token;
    // A missing or self-closing ProfileToken, or a bad entity in it, gets the WellFormed fault.
    if (!elementText(request.body, "ProfileToken", &raw) ||
        !peerDecodeXml(raw, &token)) {
      *status = 400;
      return fault("ter:WellFormed", "The request is not well-formed");
    }
    for (const RigOnvifProfile& profile : options_.profiles) {
      // The decoded request token is compared with the profile's token as stored; the first match
      // answers.
      if (profile.token != token) continue;
      std::string xml = std::string(kEnvelopeStart) +
                        "<trt:GetStreamUriResponse><trt:MediaUri>";
      // Without a stream URI, MediaUri still carries the other three elements.
      if (profile.streamUri) {
        xml += "<tt:Uri>" + peerEscapeXml(streamUri(token)) + "</tt:Uri>";
      }
      return xml +
             "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
             "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
             "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
             "</trt:GetStreamUriResponse>" +
             kEnvelopeEnd;
    }
    *status = 400;
    return fault("ter:NoProfile", "The requested profile does not exist");
  }
  *status = 400;
  return fault("ter:ActionNotSupported", "Optional Action Not Implemented");
}

std::string rigProbeMatch(std::string_view xaddrs, std::string_view scopes,
                          std::string_view endpoint) {
  std::string reference(endpoint);
  // A given endpoint is used verbatim.
  if (reference.empty()) {
    // FNV-1a of the XAddrs text: one device per set of addresses.
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : xaddrs) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    // The formatted reference is 45 characters, so with its terminator it fits in 48.
    char text[48];
    // The top 16 bits become 4 hex digits and the low 48 bits become 12, so all 64 bits of the
    // hash appear; the same XAddrs text always yields the same reference.
    std::snprintf(text, sizeof text, "urn:uuid:c9790c3a-701b-464d-%04x-%012llx",
                  static_cast<unsigned>(hash >> 48),
                  static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFULL));
    reference = text;
  }
  // The MessageID is the same in every reply; scopes and xaddrs are inserted without escaping.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope"
         " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
         " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
         "  <SOAP-ENV:Header>\n"
         "    <wsa:MessageID>urn:uuid:01234567-dead-beef-baad-abcdeffedcba"
         "</wsa:MessageID>\n"
         "    <wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"
         "</wsa:Action>\n"
         "  </SOAP-ENV:Header>\n"
         "  <SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>\n"
         "    <wsa:EndpointReference><wsa:Address>" +
         reference +
         "</wsa:Address></wsa:EndpointReference>\n"
         "    <wsdd:Types>dn:NetworkVideoTransmitter</wsdd:Types>\n"
         "    <wsdd:Scopes>" +
         std::string(scopes) + "</wsdd:Scopes>\n    <wsdd:XAddrs>" +
         std::string(xaddrs) +
         "</wsdd:XAddrs>\n"
         "    <wsdd:MetadataVersion>1</wsdd:MetadataVersion>\n"
         "  </wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body>\n"
         "</SOAP-ENV:Envelope>";
}

RigDiscoveryResponder::~RigDiscoveryResponder() { stop(); }

bool RigDiscoveryResponder::start(std::vector<std::string> replies,
                                  std::string* error) {
  // The replies are moved into the handler, which then owns them.
  return start(
      [replies = std::move(replies)](
          std::string_view probe, const net::Address& from, net::Socket own) {
        // A datagram containing both words is answered; any other is only recorded by run.
        if (probe.find("Probe") == std::string_view::npos ||
            probe.find("NetworkVideoTransmitter") == std::string_view::npos) {
          return;
        }
        // Each reply goes as its own datagram to the sender's address, in order; sendTo results
        // are not checked.
        for (const std::string& reply : replies) {
          net::sendTo(own, reply.data(), reply.size(), from);
        }
      },
      error);
}

bool RigDiscoveryResponder::start(DatagramHandler onDatagram,
                                  std::string* error) {
  onDatagram_ = std::move(onDatagram);
  // The WS-Discovery group and port are joined on the loopback interface only.
  socket_ = net::joinMulticastGroup("239.255.255.250", 3702, "127.0.0.1");
  if (socket_ == net::kNoSocket) {
    if (error != nullptr) {
      *error = "could not join 239.255.255.250:3702 on the loopback (error " +
               std::to_string(net::lastError()) + ")";
    }
    return false;
  }
  // Cleared before the thread starts, so a start after stop runs the loop again.
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void RigDiscoveryResponder::stop() {
  // The flag is set before the join so run's loop, which checks it at least every 50 ms, exits.
  // The socket is closed only once the thread is gone.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  net::closeSocket(socket_);
  socket_ = net::kNoSocket;
}

std::vector<std::string> RigDiscoveryResponder::probes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return probes_;
}

void RigDiscoveryResponder::run() {
  // 65536 bytes holds any UDP datagram.
  std::string buffer(65536, '\0');
  while (!stopping_) {
    // The 50 ms wait bounds how long stop waits for the loop to notice the flag.
    if (net::waitReadable(socket_, 50) != net::WaitResult::kReady) continue;
    std::size_t received = 0;
    net::Address from;
    if (net::receiveFrom(socket_, buffer.data(), buffer.size(), &received,
                         &from) != net::ReadResult::kData) {
      continue;
    }
    // Every datagram is recorded, probe or not, before the handler sees it.
    const std::string probe = buffer.substr(0, received);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probes_.push_back(probe);
    }
    // The handler runs on this thread, so a slow handler delays the next receive.
    onDatagram_(probe, from, socket_);
  }
}

}  // namespace nsc::sim
