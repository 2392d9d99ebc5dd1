/*
 * Simulates field ONVIF hardware on loopback. FieldDiscoveryDevice answers WS-Discovery probes
 * with ProbeMatches sent from one or more bound sockets. FieldOnvifDevice is an HTTP SOAP server
 * that answers clock, capabilities, profile and stream-URI requests with the quirks its options
 * select. Requests are read with a loose text scanner, rawText, rather than an XML parser, and
 * replies are built as strings. Every request except the clock query must carry a username token
 * whose digest and creation time pass against the device's shifted clock. Both classes keep notes
 * for tests: answered probes, raw requests and profile tokens asked, the last two under a mutex.
 */
#include "sim/rig/field_onvif.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "sim/rig/loopback.h"
#include "sim/rig/rig_onvif.h"

namespace nsc::sim {
namespace {

// The namespaces and actions of each WS-Discovery version.
struct WsdNames {
  const char* addressing;
  const char* discovery;
  const char* anonymous;
};

// Only k2009 selects the 2005/2009 namespaces; any other version gets the older 2004/2005 set.
WsdNames namesOf(WsdVersion version) {
  if (version == WsdVersion::k2009) {
    return {"http://www.w3.org/2005/08/addressing",
            "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01",
            "http://www.w3.org/2005/08/addressing/anonymous"};
  }
  return {"http://schemas.xmlsoap.org/ws/2004/08/addressing",
          "http://schemas.xmlsoap.org/ws/2005/04/discovery",
          "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"};
}

// The peer reads requests with its own scanner: the raw text of the first
// element whose local name is `name` (any prefix), up to the next '<';
// false when there is none.
bool rawText(std::string_view doc, std::string_view name, std::string* text) {
  // Every occurrence of `name` is tried in turn. A match must be preceded by ':' or '<' and
  // followed by '>' or a space, so a name that only ends a longer one is skipped. Its tag must
  // also be an opening, non-self-closing one. For '<wsa:Action x="1">urn:a</wsa:Action>' the text
  // is 'urn:a', with no entities decoded.
  for (std::size_t at = doc.find(name); at != std::string_view::npos;
       at = doc.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (at == 0 || (doc[at - 1] != ':' && doc[at - 1] != '<') ||
        after >= doc.size() || (doc[after] != '>' && doc[after] != ' ')) {
      continue;
    }
    const std::size_t open = doc.rfind('<', at);
    const std::size_t close = doc.find('>', after);
    if (open == std::string_view::npos || doc[open + 1] == '/' ||
        close == std::string_view::npos || doc[close - 1] == '/') {
      continue;
    }
    const std::size_t end = doc.find('<', close + 1);
    // An element with no later '<' never closes, so the scan gives up instead of trying later
    // occurrences.
    if (end == std::string_view::npos) return false;
    text->assign(doc.substr(close + 1, end - close - 1));
    return true;
  }
  return false;
}

// One ProbeMatches message holding `matches`, in the first one's version.
std::string probeMatches(const std::vector<const FieldProbeMatch*>& matches,
                         const std::string& relatesTo, int messageNumber) {
  // All matches in a group share one message, so the first one's version sets the namespaces for
  // all of them.
  const WsdNames names = namesOf(matches.front()->version);
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/"
      "soap-envelope\" xmlns:wsa=\"" +
      names.addressing + "\" xmlns:wsdd=\"" + names.discovery +
      "\" xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\">"
      "<SOAP-ENV:Header><wsa:MessageID>urn:uuid:5e1d0000-0000-4000-8000-" +
      std::to_string(100000000000 + messageNumber) +
      "</wsa:MessageID><wsa:RelatesTo>" + relatesTo +
      "</wsa:RelatesTo><wsa:To SOAP-ENV:mustUnderstand=\"true\">" +
      names.anonymous +
      "</wsa:To><wsa:Action SOAP-ENV:mustUnderstand=\"true\">" +
      names.discovery +
      "/ProbeMatches</wsa:Action><wsdd:AppSequence "
      "SOAP-ENV:mustUnderstand=\"true\" InstanceId=\"7\" MessageNumber=\"" +
      std::to_string(messageNumber) +
      "\"/></SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches>";
  for (const FieldProbeMatch* match : matches) {
    xml += "<wsdd:ProbeMatch>";
    // An empty endpoint leaves out the EndpointReference element entirely rather than sending an
    // empty address.
    if (!match->endpoint.empty()) {
      xml += "<wsa:EndpointReference><wsa:Address>" + match->endpoint +
             "</wsa:Address></wsa:EndpointReference>";
    }
    xml += "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>" +
           match->scopes + "</wsdd:Scopes><wsdd:XAddrs>" + match->xaddrs +
           "</wsdd:XAddrs><wsdd:MetadataVersion>1</wsdd:MetadataVersion>"
           "</wsdd:ProbeMatch>";
  }
  return xml + "</wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
}

constexpr char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/"
    "soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\">\n<SOAP-ENV:Body>";
constexpr char kEnvelopeEnd[] = "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";

// A Sender fault: `subcode` under ter:InvalidArgVal, or alone when
// `parent` is empty.
std::string senderFault(std::string_view subcode, std::string_view detail,
                        std::string_view parent = "ter:InvalidArgVal") {
  // Subcodes nest. With the default parent the fault reads Sender / ter:InvalidArgVal / subcode;
  // with an empty parent it reads Sender / subcode, as the NotAuthorized fault uses.
  std::string code = "<SOAP-ENV:Subcode><SOAP-ENV:Value>" +
                     std::string(subcode) +
                     "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
  if (!parent.empty()) {
    code = "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + std::string(parent) +
           "</SOAP-ENV:Value>" + code + "</SOAP-ENV:Subcode>";
  }
  return std::string(kEnvelopeStart) +
         "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender"
         "</SOAP-ENV:Value>" +
         code +
         "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" +
         std::string(detail) +
         "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>" + kEnvelopeEnd;
}

// The device's clock: the true UTC moved by its offset, in seconds.
std::int64_t deviceSeconds(std::int64_t offsetSeconds) {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch())
             .count() +
         offsetSeconds;
}

// A tt:DateTime (Time, then Date, as the schema orders them) of `seconds`
// since 1970.
std::string dateTimeXml(std::int64_t seconds) {
  using namespace std::chrono;
  // Flooring to days splits the date from the time of day. The numbers are written without zero
  // padding, so 90061 seconds gives Hour 1, Minute 1, Second 1 on the day after the epoch.
  const sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{at - day};
  return "<tt:Time><tt:Hour>" + std::to_string(time.hours().count()) +
         "</tt:Hour><tt:Minute>" + std::to_string(time.minutes().count()) +
         "</tt:Minute><tt:Second>" + std::to_string(time.seconds().count()) +
         "</tt:Second></tt:Time><tt:Date><tt:Year>" +
         std::to_string(static_cast<int>(date.year())) +
         "</tt:Year><tt:Month>" +
         std::to_string(static_cast<unsigned>(date.month())) +
         "</tt:Month><tt:Day>" +
         std::to_string(static_cast<unsigned>(date.day())) +
         "</tt:Day></tt:Date>";
}

// "%Y-%m-%dT%H:%M:%S" and 'Z' (fractions of a second allowed) as seconds
// since 1970; false when the text is not one.
bool readCreated(const std::string& text, std::int64_t* seconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf stops after the seconds field, so any fraction between it and the final 'Z' is accepted
  // but ignored.
  if (text.empty() || text.back() != 'Z' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi,
                  &s) != 6) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // year_month_day::ok rejects month 13 or day 31 of a 30-day month; seconds up to 60 are allowed,
  // which admits a leap second.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return false;
  *seconds =
      duration_cast<std::chrono::seconds>(sys_days{date}.time_since_epoch())
          .count() +
      h * 3600 + mi * 60 + s;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Discovery.

FieldDiscoveryDevice::~FieldDiscoveryDevice() { stop(); }

bool FieldDiscoveryDevice::start(std::vector<FieldProbeMatch> matches,
                                 std::string* error) {
  matches_ = std::move(matches);
  for (const FieldProbeMatch& match : matches_) {
    // Each match gets its own UDP socket bound at its `from` address on any free port. A failure
    // closes the sockets already bound and names the address that failed.
    const net::Socket sender = net::bindUdp(match.from, 0);
    if (sender == net::kNoSocket) {
      *error = "could not bind " + match.from;
      stop();
      return false;
    }
    senders_.push_back(sender);
  }
  if (!listener_.start([this](std::string_view probe, const net::Address& from,
                              net::Socket) { answer(probe, from); },
                       error)) {
    stop();
    return false;
  }
  return true;
}

void FieldDiscoveryDevice::stop() {
  listener_.stop();
  for (net::Socket sender : senders_) net::closeSocket(sender);
  senders_.clear();
}

void FieldDiscoveryDevice::answer(std::string_view probe,
                                  const net::Address& from) {
  std::string action, messageId, types;
  // Only messages whose Action ends in /Probe and that carry a MessageID are answered, because the
  // MessageID becomes RelatesTo in the reply.
  if (!rawText(probe, "Action", &action) || !action.ends_with("/Probe") ||
      !rawText(probe, "MessageID", &messageId)) {
    return;
  }
  // A probe that names types matches only when ours are among them.
  if (rawText(probe, "Types", &types) && !types.empty() &&
      types.find("NetworkVideoTransmitter") == std::string::npos) {
    return;
  }
  // A match marked withPrevious joins the message of the match before it, and each message goes
  // out from its group's first socket. For matches A, B (withPrevious) and C, this sends two
  // messages: {A, B} from A's socket and {C} from C's.
  for (std::size_t i = 0; i < matches_.size();) {
    std::vector<const FieldProbeMatch*> group = {&matches_[i]};
    std::size_t next = i + 1;
    for (; next < matches_.size() && matches_[next].withPrevious; ++next) {
      group.push_back(&matches_[next]);
    }
    const std::string reply = probeMatches(group, messageId, ++messageNumber_);
    net::sendTo(senders_[i], reply.data(), reply.size(), from);
    i = next;
  }
  // This counts probes answered, not messages sent.
  ++answered_;
}

// ---------------------------------------------------------------------------
// Device and media services.

FieldOnvifDevice::~FieldOnvifDevice() { stop(); }

bool FieldOnvifDevice::start(FieldOnvifOptions options, std::string* error) {
  options_ = std::move(options);
  // Up to 50 tries, each with the address nextLoopbackAddress gives and port 0. The error is set
  // only when every try fails.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (server_.start(nextLoopbackAddress(), 0,
                      [this](net::Socket client) { return serve(client); })) {
      return true;
    }
  }
  *error = "no loopback address could be bound";
  return false;
}

void FieldOnvifDevice::stop() { server_.stop(); }

std::string FieldOnvifDevice::deviceUrl() const {
  return "http://" + server_.address() + ":" + std::to_string(server_.port()) +
         "/onvif/device_service";
}

std::vector<std::string> FieldOnvifDevice::streamUriTokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

std::vector<std::string> FieldOnvifDevice::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

AfterHandler FieldOnvifDevice::serve(net::Socket client) {
  // The raw request is noted even when reading fails, so a test can see malformed input.
  HttpRequestData request;
  const bool read = readHttpRequest(client, &request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request.raw);
  }
  if (!read) return AfterHandler::kClose;
  const std::string& body = request.body;
  // The operation is the Body's first child.
  const std::size_t bodyTag = body.find("Body>");
  const std::size_t child =
      bodyTag == std::string::npos ? bodyTag : body.find('<', bodyTag);
  std::string operation;
  if (child != std::string::npos) {
    const std::size_t end = body.find_first_of(" />", child);
    operation = body.substr(child + 1, end - child - 1);
    operation.erase(0, operation.find(':') + 1);
  }
  int status = 200;
  std::string answer;
  // The device's clock is asked before any login: it is never guarded.
  if (operation == "GetSystemDateAndTime" &&
      options_.clockAnswer != FieldClockAnswer::kNotSupported) {
    const std::int64_t now = deviceSeconds(options_.clockOffsetSeconds);
    answer = std::string(kEnvelopeStart) +
             "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
             "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>"
             "false</tt:DaylightSavings><tt:TimeZone><tt:TZ>CST-8</tt:TZ>"
             "</tt:TimeZone>";
    if (options_.clockAnswer == FieldClockAnswer::kUtcAndLocal) {
      answer += "<tt:UTCDateTime>" + dateTimeXml(now) + "</tt:UTCDateTime>";
    }
    // UTC is sent only with kUtcAndLocal. Local time is always sent, eight hours ahead of the
    // device clock.
    answer += "<tt:LocalDateTime>" + dateTimeXml(now + 8 * 3600) +
              "</tt:LocalDateTime></tds:SystemDateAndTime>"
              "</tds:GetSystemDateAndTimeResponse>" +
              kEnvelopeEnd;
  } else if (operation != "GetSystemDateAndTime" && !authorized(body)) {
    status = 400;
    answer = senderFault("ter:NotAuthorized", "Sender not Authorized", "");
  } else if (operation == "GetCapabilities") {
    // The text before and after lets a test surround the media address with extra content.
    answer = std::string(kEnvelopeStart) +
             "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media>"
             "<tt:XAddr>" +
             options_.mediaXAddrBefore + "http://" + server_.address() + ":" +
             std::to_string(server_.port()) + "/onvif/media_service" +
             options_.mediaXAddrAfter +
             "</tt:XAddr></tt:Media></tds:Capabilities>"
             "</tds:GetCapabilitiesResponse>" +
             kEnvelopeEnd;
  } else if (operation == "GetProfiles") {
    answer = std::string(kEnvelopeStart) + "<trt:GetProfilesResponse>" +
             options_.profilesXml + "</trt:GetProfilesResponse>" + kEnvelopeEnd;
  } else if (operation == "GetStreamUri") {
    std::string raw, token;
    // The raw token is noted before decoding, even when the element is absent and it stays empty.
    rawText(body, "ProfileToken", &raw);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tokens_.push_back(raw);
    }
    // A token that fails to decode and one with no stream both get the NoProfile fault.
    const auto stream = peerDecodeXml(raw, &token)
                            ? options_.streams.find(token)
                            : options_.streams.end();
    if (stream == options_.streams.end()) {
      status = 400;
      answer = senderFault("ter:NoProfile", "The profile does not exist");
    } else {
      answer = std::string(kEnvelopeStart) +
               "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" +
               (options_.streamUriInCdata ? "<![CDATA[" + stream->second + "]]>"
                                          : peerEscapeXml(stream->second)) +
               "</tt:Uri><tt:InvalidAfterConnect>false"
               "</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
               "</tt:InvalidAfterReboot><tt:Timeout>PT60S</tt:Timeout>"
               "</trt:MediaUri></trt:GetStreamUriResponse>" +
               kEnvelopeEnd;
    }
  } else {
    status = 400;
    answer = senderFault("ter:ActionNotSupported", "Not implemented");
  }
  // Every answer closes the connection, matching the Connection header it sends.
  const std::string whole =
      httpAnswer(status,
                 {{"Server", "gSOAP/2.8"},
                  {"Content-Type", "application/soap+xml; charset=utf-8"},
                  {"Connection", "close"}},
                 answer);
  net::sendAll(client, whole.data(), whole.size());
  return AfterHandler::kClose;
}

bool FieldOnvifDevice::authorized(const std::string& body) const {
  // With no user configured, every request passes.
  if (options_.user.empty()) return true;
  std::string user, rawUser, digest, nonce, created;
  std::int64_t stamp = 0;
  // The checks run in order: the user name must decode and match, the Password, Nonce and Created
  // fields must exist, the digest must verify against the configured password, and Created must
  // parse.
  if (!rawText(body, "Username", &rawUser) || !peerDecodeXml(rawUser, &user) ||
      user != options_.user || !rawText(body, "Password", &digest) ||
      !rawText(body, "Nonce", &nonce) || !rawText(body, "Created", &created) ||
      !rigCheckPasswordDigest(digest, nonce, created, options_.password) ||
      !readCreated(created, &stamp)) {
    return false;
  }
  // Created is compared with the device's shifted clock, not the true time, so a client that
  // ignores the device's clock offset is refused once the gap exceeds the tolerance.
  return std::llabs(stamp - deviceSeconds(options_.clockOffsetSeconds)) <=
         kFieldClockToleranceSeconds;
}

}  // namespace nsc::sim
