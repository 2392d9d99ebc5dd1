// SOAP 1.2 calls with a WS-Security UsernameToken, and the lookup of a
// camera's H.264 stream profiles (GetCapabilities, GetProfiles,
// GetStreamUri).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "link/http.h"
#include "platform/crypto.h"
#include "protocols/onvif.h"

namespace nsc {
namespace {

constexpr char kSoapContentType[] = "application/soap+xml; charset=utf-8";

// The current UTC time moved by `offsetSeconds`, as "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestamp(std::int64_t offsetSeconds) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now()) + seconds(offsetSeconds);
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  return text;
}

// Reads a number as atoi does (leading white space, an optional sign,
// digits; 0 when there are none), held to the 32-bit range instead of
// overflowing.
std::int32_t readInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 31);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(
      std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

std::string getSystemDateAndTimeBody() {
  return "<tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/"
         "device/wsdl\"/>";
}

std::string getCapabilitiesBody() {
  return "<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/"
         "wsdl\"><tds:Category>Media</tds:Category></tds:GetCapabilities>";
}

std::string getProfilesBody() {
  return "<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/"
         "wsdl\"/>";
}

std::string getStreamUriBody(const std::string& token) {
  return "<trt:GetStreamUri xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
         " xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:StreamSetup>"
         "<tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
         "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
         xmlEscape(token) + "</trt:ProfileToken></trt:GetStreamUri>";
}

// The media service's address from a GetCapabilities answer; empty when
// it names none.
std::string mediaAddress(std::string_view answer) {
  const std::size_t media = xmlFindElement(answer, "Media", 0);
  if (media == std::string_view::npos) return {};
  return xmlUnescape(xmlElementText(answer, "XAddr", media));
}

// How far the device's clock runs ahead of ours, in seconds, from its
// GetSystemDateAndTime answer, asked without a login as devices allow; 0
// when it gives none that can be read.
std::int64_t deviceClockOffset(const std::string& deviceUrl) {
  std::int32_t status = 0;
  const std::int64_t sent = wallClockMillis();
  const std::string answer =
      soapCall(deviceUrl, getSystemDateAndTimeBody(), "", "", &status);
  // Ours when the device read its clock: halfway through the call.
  const std::int64_t ours = (sent + wallClockMillis()) / 2000;
  std::int64_t device = 0;
  if (status != 200 || !readDeviceUtcSeconds(answer, &device)) {
    onvifTrace("GetSystemDateAndTime status=%d: device clock unknown",
               static_cast<int>(status));
    return 0;
  }
  // As text: the Windows C library's printf has no portable 64-bit form.
  onvifTrace("GetSystemDateAndTime status=200: device clock %s s from ours",
             std::to_string(device - ours).c_str());
  return device - ours;
}

// Whether the authority and the path of `url`, as soapCall sends them, can
// stand in a request (see httpBaseIsSound).
bool soapUrlIsSound(const std::string& url) {
  std::string authority, path;
  splitUrlHostPath(url, &authority, &path);
  return httpBaseIsSound(authority) && !holdsControlOrSpace(path);
}

}  // namespace

std::string wsPasswordDigest(std::string_view nonce, std::string_view created,
                             std::string_view password) {
  std::string input(nonce);
  input.append(created);
  input.append(password);
  crypto::Sha1Digest digest;
  if (!crypto::sha1(input, &digest)) return {};
  return base64Encode(std::string_view(
      reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool wsSecurityLoginIsSound(std::string_view user, std::string_view password) {
  // A parser turns CR LF into LF, and XML has no NUL: such credentials
  // could only arrive changed. The user name is the token's text, so any
  // other character XML does not allow would make every request
  // unreadable; the password goes into the digest only.
  return !holdsLineBreakOrNul(user) && !holdsLineBreakOrNul(password) &&
         isXmlCharText(user);
}

std::string buildWsSecurityHeader(const std::string& user,
                                  const std::string& password,
                                  const std::array<std::uint8_t, 16>& nonce,
                                  const std::string& created) {
  if (user.empty() && password.empty()) return {};
  if (!wsSecurityLoginIsSound(user, password)) return {};
  const std::string_view nonceBytes(reinterpret_cast<const char*>(nonce.data()),
                                    nonce.size());
  return "<wsse:Security s:mustUnderstand=\"1\" xmlns:wsse=\"http://"
         "docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://"
         "docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<wsse:UsernameToken><wsse:Username>" +
         xmlEscape(user) +
         "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
         "wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
         "#PasswordDigest\">" +
         wsPasswordDigest(nonceBytes, created, password) +
         "</wsse:Password><wsse:Nonce EncodingType=\"http://"
         "docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
         base64Encode(nonceBytes) + "</wsse:Nonce><wsu:Created>" + created +
         "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

std::string buildWsSecurityHeader(const std::string& user,
                                  const std::string& password,
                                  std::int64_t clockOffsetSeconds) {
  if (user.empty() && password.empty()) return {};
  return buildWsSecurityHeader(user, password, randomBytes16(),
                               utcTimestamp(clockOffsetSeconds));
}

bool readDeviceUtcSeconds(std::string_view answer, std::int64_t* seconds) {
  const std::size_t utc = xmlFindElement(answer, "UTCDateTime", 0);
  if (utc == std::string_view::npos) return false;
  // Only the UTC block: LocalDateTime, after it, has the same names.
  const std::size_t close = answer.find("UTCDateTime>", answer.find('>', utc));
  if (close == std::string_view::npos) return false;
  const std::string_view block = answer.substr(utc, close - utc);
  const auto number = [&](std::string_view name, int low, int high,
                          int* value) {
    std::string text;
    if (!xmlReadElementText(block, name, 0, &text)) return false;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || last - first >= 4) return false;
    int read = 0;
    for (std::size_t i = first; i <= last; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      read = read * 10 + (text[i] - '0');
    }
    *value = read;
    return read >= low && read <= high;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // A leap second (60) reads as the next second.
  if (!number("Year", 1970, 9999, &y) || !number("Month", 1, 12, &mo) ||
      !number("Day", 1, 31, &d) || !number("Hour", 0, 23, &h) ||
      !number("Minute", 0, 59, &mi) || !number("Second", 0, 60, &s)) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return false;
  *seconds =
      duration_cast<std::chrono::seconds>(sys_days{date}.time_since_epoch())
          .count() +
      h * 3600 + mi * 60 + s;
  return true;
}

std::string soapCall(const std::string& url, const std::string& body,
                     const std::string& user, const std::string& password,
                     std::int32_t* status, std::int64_t clockOffsetSeconds) {
  std::string authority, path;
  splitUrlHostPath(url, &authority, &path);
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<s:Header>" +
      buildWsSecurityHeader(user, password, clockOffsetSeconds) +
      "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
  // %u rather than %zu: the Windows C library's printf knows no z, and a
  // request or an answer (capped by the HTTP client) is far below 4 GiB.
  onvifTrace("POST %s%s (body %u bytes)", authority.c_str(), path.c_str(),
             static_cast<unsigned>(envelope.size()));
  // Credentials travel only in the WS-Security header, never as HTTP
  // authentication.
  HttpResponse response =
      httpRequest(authority, "POST", path, envelope, kSoapContentType, "", "");
  onvifTrace("  -> transportOk=%d status=%d body=%u bytes",
             response.transportOk ? 1 : 0, static_cast<int>(response.status),
             static_cast<unsigned>(response.body.size()));
  if (status != nullptr) *status = response.transportOk ? response.status : 0;
  return response.transportOk ? std::move(response.body) : std::string();
}

std::vector<OnvifProfileEntry> parseH264Profiles(std::string_view answer,
                                                 int* leftOut) {
  std::vector<OnvifProfileEntry> profiles;
  if (leftOut != nullptr) *leftOut = 0;
  std::size_t tag = xmlFindElement(answer, "Profiles", 0);
  while (tag != std::string_view::npos) {
    const std::size_t next = xmlFindElement(answer, "Profiles", tag + 1);
    const std::string_view block =
        answer.substr(tag, next == std::string_view::npos ? next : next - tag);
    const std::size_t encoder =
        xmlFindElement(block, "VideoEncoderConfiguration", 0);
    if (encoder != std::string_view::npos) {
      const std::string_view config = block.substr(encoder);
      const std::string encoding =
          toLowerAscii(xmlElementText(config, "Encoding", 0));
      OnvifProfileEntry entry{};
      std::string name;
      // Token and name are shown and sent back: markup around them that
      // cannot be read leaves the profile out rather than list a fragment.
      const bool h264 = encoding.find("264") != std::string::npos;
      if (h264 && !(xmlReadAttribute(answer, tag, "token", &entry.token) &&
                    xmlReadElementText(block, "Name", 0, &name))) {
        onvifTrace("profile left out: its token or name is malformed");
        if (leftOut != nullptr) ++*leftOut;
      } else if (h264) {
        OnvifProfile& profile = entry.profile;
        copyToField(profile.token, sizeof profile.token, entry.token);
        copyToField(profile.name, sizeof profile.name, name);
        profile.width = readInt(xmlElementText(config, "Width", 0));
        profile.height = readInt(xmlElementText(config, "Height", 0));
        profile.fps = readInt(xmlElementText(config, "FrameRateLimit", 0));
        profiles.push_back(std::move(entry));
      }
    }
    tag = next;
  }
  return profiles;
}

void sortProfilesBySize(std::vector<OnvifProfileEntry>* profiles) {
  // The area in 64 bits: a camera's absurd sizes must not overflow it.
  const auto area = [](const OnvifProfileEntry& entry) {
    return static_cast<std::int64_t>(entry.profile.width) *
           entry.profile.height;
  };
  std::stable_sort(profiles->begin(), profiles->end(),
                   [&](const OnvifProfileEntry& a, const OnvifProfileEntry& b) {
                     return area(a) > area(b);
                   });
}

int onvif_enumerate_profiles(const char* url, const char* user,
                             const char* password, OnvifProfile* out,
                             int capacity, char* error, int errorSize) {
  setOnvifTraceFromEnvironment();
  if (url == nullptr || out == nullptr || capacity < 1) {
    writeCutText(error, errorSize, "bad arguments");
    return -1;
  }
  const std::string deviceUrl = url;
  const std::string userText = user != nullptr ? user : "";
  const std::string passwordText = password != nullptr ? password : "";
  // Nothing is sent that would go out without the login or with lines of
  // the URL's own.
  if (!soapUrlIsSound(deviceUrl)) {
    writeCutText(error, errorSize,
                 std::string("bad arguments: ") + kMsgUrlControlOrSpace);
    return -1;
  }
  if (!wsSecurityLoginIsSound(userText, passwordText)) {
    writeCutText(error, errorSize, kMsgCredentialsLineBreak);
    return -1;
  }

  // A device refuses a token whose time stamp is far from its own clock,
  // which need not be ours: each Created is written on the device's clock.
  const std::int64_t clock = userText.empty() && passwordText.empty()
                                 ? 0
                                 : deviceClockOffset(deviceUrl);

  // Without an answer naming the media service, the device serves it.
  std::int32_t status = 0;
  std::string mediaUrl =
      mediaAddress(soapCall(deviceUrl, getCapabilitiesBody(), userText,
                            passwordText, &status, clock));
  if (mediaUrl.empty()) mediaUrl = deviceUrl;
  // A camera's address is not traced or followed when it would add lines
  // to the requests sent there.
  if (!soapUrlIsSound(mediaUrl)) {
    onvifTrace("GetCapabilities status=%d: media URL refused", status);
    writeCutText(error, errorSize,
                 std::string("GetCapabilities failed: ") +
                     kMsgUrlControlOrSpace + " (media service)");
    return -1;
  }
  onvifTrace("GetCapabilities status=%d mediaUrl=%s", status, mediaUrl.c_str());

  const std::string answer = soapCall(mediaUrl, getProfilesBody(), userText,
                                      passwordText, &status, clock);
  if (xmlFindElement(answer, "Profiles", 0) == std::string::npos) {
    std::string reason = xmlElementText(answer, "Text", 0);
    if (reason.empty()) reason = xmlElementText(answer, "Reason", 0);
    std::string message =
        "GetProfiles failed (status " + std::to_string(status) + ")";
    if (!reason.empty()) message += ": " + reason;
    writeCutText(error, errorSize, message);
    onvifTrace("GetProfiles status=%d body[0..200]=%s", status,
               answer.substr(0, 200).c_str());
    return -1;
  }

  int leftOut = 0;
  std::vector<OnvifProfileEntry> profiles = parseH264Profiles(answer, &leftOut);
  if (profiles.empty() && leftOut > 0) {
    writeCutText(error, errorSize, "GetProfiles failed: malformed answer");
    return -1;
  }
  for (OnvifProfileEntry& entry : profiles) {
    OnvifProfile& profile = entry.profile;
    const std::string uriAnswer =
        soapCall(mediaUrl, getStreamUriBody(entry.token), userText,
                 passwordText, nullptr, clock);
    // A camera that names no URI keeps the profile with an empty one.
    copyToField(profile.uri, sizeof profile.uri,
                xmlUnescape(xmlElementText(uriAnswer, "Uri", 0)));
    onvifTrace("profile '%s' %dx%d @%dfps -> %s", profile.name, profile.width,
               profile.height, profile.fps, profile.uri);
  }
  sortProfilesBySize(&profiles);
  if (profiles.empty()) {
    writeCutText(error, errorSize, "no H.264 video profiles found");
    return 0;
  }
  const std::size_t count =
      std::min(profiles.size(), static_cast<std::size_t>(capacity));
  for (std::size_t i = 0; i < count; ++i) out[i] = profiles[i].profile;
  return static_cast<int>(count);
}

}  // namespace nsc
