// The text side of the RTSP client: URLs, header values and their
// parameters, Digest's hash, and the SDP.
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "platform/crypto.h"
#include "protocols/rtsp_client.h"

namespace nsc {
namespace {

bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The end of the quoted string that opens at `at` (the index of its
// closing quote), where a backslash takes the next byte as it is (RFC 2326,
// RFC 7230 quoted-pair); npos when it never closes.
std::size_t quotedEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// A quoted string's content with its quoted pairs resolved, or the bytes up
// to one of `delimiters`.
std::string paramValue(std::string_view text, std::size_t at,
                       std::string_view delimiters) {
  if (at < text.size() && text[at] == '"') {
    const std::size_t close = quotedEnd(text, at);
    if (close == std::string_view::npos) return "";
    std::string value;
    for (std::size_t i = at + 1; i < close; ++i) {
      if (text[i] == '\\') ++i;
      value += text[i];
    }
    return value;
  }
  const std::size_t end = text.find_first_of(delimiters, at);
  return std::string(text.substr(
      at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

// Where the value of `key` begins (after its '='): the key stands at the
// start or after a space, comma or tab (or ';' with `semicolonBefore`),
// outside every quoted string, so that a realm holding "nonce=" is no
// nonce.
std::optional<std::size_t> paramAt(std::string_view text, std::string_view key,
                                   bool semicolonBefore) {
  if (key.empty()) return std::nullopt;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      at = quotedEnd(text, at);
      if (at == std::string_view::npos) return std::nullopt;
      continue;
    }
    if (text.compare(at, key.size(), key) != 0) continue;
    const std::size_t after = at + key.size();
    const char before = at == 0 ? ' ' : text[at - 1];
    const bool boundary = before == ' ' || before == ',' || before == '\t' ||
                          (semicolonBefore && before == ';');
    if (boundary && after < text.size() && text[after] == '=') {
      return after + 1;
    }
  }
  return std::nullopt;
}

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={} ").find(c) ==
             std::string_view::npos;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::int32_t> leadingDecimal(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

RtspUrl parseRtspUrl(std::string_view input) {
  RtspUrl url;
  const std::string text = trimWhitespace(input);
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return url;
  const std::string scheme =
      asciiLowered(std::string_view(text).substr(0, schemeEnd));
  if (scheme != "rtsp" && scheme != "rtsps") return url;
  if (holdsControlOrSpace(text)) return url;
  const std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    url.user = userInfo.substr(0, colon);
    if (colon != std::string_view::npos)
      url.password = userInfo.substr(colon + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 literal: its colons are not the port's. After the ']' only
    // ":port" may follow.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return url;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url;
      port = after.substr(1);
    }
  } else if (authority.find_first_of("[]") != std::string_view::npos) {
    return url;
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  // A port is a number, and a host holds no '@': a name or stray text would
  // only fail resolution, or carry bytes of the user information into the
  // request line.
  if (host.find('@') != std::string_view::npos || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return url;
  }
  url.host = host;
  url.port = port.empty() ? "554" : std::string(port);
  url.requestUrl = "rtsp://" + url.host + ":" + url.port + url.path;
  url.valid = !url.host.empty() && url.host != "[]";
  return url;
}

std::string rtspHeaderValue(std::string_view headers, std::string_view name) {
  const std::string head = asciiLowered(headers);
  const std::size_t at = head.find(asciiLowered(name) + ":");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 1;
  const std::size_t end = headers.find_first_of("\r\n", start);
  return trimWhitespace(headers.substr(start, end == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : end - start));
}

std::string authParam(std::string_view text, std::string_view key,
                      bool semicolonBefore) {
  const std::optional<std::size_t> at = paramAt(text, key, semicolonBefore);
  return at ? paramValue(text, *at, ", \r\n") : "";
}

std::vector<std::string> rtspHeaderValues(std::string_view headers,
                                          std::string_view name) {
  std::vector<std::string> values;
  const std::string wanted = asciiLowered(name) + ":";
  std::size_t line = 0;
  while (line < headers.size()) {
    std::size_t end = headers.find_first_of("\r\n", line);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view text = headers.substr(line, end - line);
    if (text.size() >= wanted.size() &&
        asciiLowered(text.substr(0, wanted.size())) == wanted) {
      values.push_back(trimWhitespace(text.substr(wanted.size())));
    }
    line = end + 1;
  }
  return values;
}

std::vector<RtspChallenge> parseChallenges(std::string_view value) {
  std::vector<RtspChallenge> challenges;
  std::size_t at = 0;
  while (at < value.size()) {
    // One list element: up to the next comma outside a quoted string.
    std::size_t end = at;
    while (end < value.size() && value[end] != ',') {
      if (value[end] == '"') {
        end = quotedEnd(value, end);
        if (end == std::string_view::npos) end = value.size() - 1;
      }
      ++end;
    }
    const std::string element = trimWhitespace(value.substr(at, end - at));
    at = end + 1;
    if (element.empty()) continue;
    std::size_t token = 0;
    while (token < element.size() && isTokenChar(element[token])) ++token;
    // "scheme" or "scheme rest" opens a challenge; "name=value" is one more
    // parameter of the open one.
    const bool opens =
        token > 0 && (token == element.size() || element[token] == ' ' ||
                      element[token] == '\t');
    if (opens) {
      challenges.push_back(
          {element.substr(0, token), trimWhitespace(element.substr(token))});
    } else if (!challenges.empty()) {
      RtspChallenge& open = challenges.back();
      open.params += open.params.empty() ? element : ", " + element;
    }
  }
  return challenges;
}

std::string quotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool publicListsMethod(std::string_view publicValue, std::string_view method) {
  while (!publicValue.empty()) {
    const std::size_t comma = publicValue.find(',');
    if (trimWhitespace(publicValue.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    publicValue.remove_prefix(comma + 1);
  }
  return false;
}

void parseSessionHeader(std::string_view value, std::string* sessionId,
                        std::int32_t* sessionTimeout) {
  const std::size_t semicolon = value.find(';');
  if (semicolon == std::string_view::npos) {
    *sessionId = value;
    return;
  }
  *sessionId = trimWhitespace(value.substr(0, semicolon));
  const std::string timeout =
      authParam(value.substr(semicolon), "timeout", true);
  if (const auto seconds = leadingDecimal(timeout)) *sessionTimeout = *seconds;
}

void parseTransportHeader(std::string_view value, std::int32_t* rtpChannel) {
  if (const auto channel =
          leadingDecimal(authParam(value, "interleaved", true))) {
    *rtpChannel = *channel;
  }
}

std::string md5Hex(std::string_view bytes) {
  crypto::Md5Digest digest{};
  if (!crypto::md5(bytes, &digest)) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

namespace {

// What parseSdp reads of one video media.
struct SdpVideo {
  std::int32_t payloadType = -1;
  std::string rtpmap;
  std::string fmtp;
  std::string control;
};

RtspCodec rtpmapCodec(const std::string& rtpmap) {
  const std::string map = asciiLowered(rtpmap);
  if (map.find("h264") != std::string::npos) return kRtspCodecH264;
  if (map.find("h265") != std::string::npos ||
      map.find("hevc") != std::string::npos) {
    return kRtspCodecH265;
  }
  return kRtspCodecNone;
}

}  // namespace

RtspSdpInfo parseSdp(std::string_view sdp, const std::string& base,
                     const std::string& requestUrl) {
  bool inMedia = false;
  // Each video media with its own attributes (RFC 4566, 5.14: they hold
  // until the next m= line).
  std::vector<SdpVideo> videos;
  SdpVideo* video = nullptr;
  std::string sessionControl;
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    sdp.remove_prefix(lf == std::string_view::npos ? sdp.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') {
      inMedia = true;
      video = nullptr;
      if (value.starts_with("video ")) {
        video = &videos.emplace_back();
        const auto number = leadingDecimal(value.substr(value.rfind(' ') + 1));
        video->payloadType = number ? *number : -1;
      }
    } else if (type == 'a') {
      if (value.starts_with("control:")) {
        const std::string control = trimWhitespace(value.substr(8));
        if (!inMedia) {
          sessionControl = control;
        } else if (video != nullptr && video->control.empty()) {
          video->control = control;
        }
      } else if (video != nullptr && value.starts_with("rtpmap:")) {
        video->rtpmap = trimWhitespace(value.substr(7));
      } else if (video != nullptr && value.starts_with("fmtp:")) {
        video->fmtp = trimWhitespace(value.substr(5));
      }
    }
  }
  // The first H.264 video media; without one, the first H.265 one (which
  // is refused by name), else the first video media.
  const SdpVideo* chosen = nullptr;
  for (RtspCodec wanted : {kRtspCodecH264, kRtspCodecH265}) {
    for (const SdpVideo& v : videos) {
      if (chosen == nullptr && rtpmapCodec(v.rtpmap) == wanted) chosen = &v;
    }
  }
  const SdpVideo none;
  if (chosen == nullptr) chosen = videos.empty() ? &none : &videos.front();
  const std::string& rtpmap = chosen->rtpmap;
  const std::string& fmtp = chosen->fmtp;
  const std::string& mediaControl = chosen->control;

  RtspSdpInfo info;
  std::string baseUrl = base;
  if (!sessionControl.empty() && sessionControl != "*" &&
      sessionControl.find("://") != std::string::npos) {
    baseUrl = sessionControl;
  }
  info.codec = rtpmapCodec(rtpmap);
  const std::size_t slash = rtpmap.find('/');
  const auto rate =
      slash == std::string::npos
          ? std::nullopt
          : leadingDecimal(std::string_view(rtpmap).substr(slash + 1));
  info.clockRate = rate && *rate > 0 ? *rate : 90000;
  info.payloadType = chosen->payloadType < 0 ? 96 : chosen->payloadType;

  if (mediaControl.empty() || mediaControl == "*") {
    info.trackUrl = baseUrl;
  } else if (mediaControl.find("://") != std::string::npos) {
    info.trackUrl = mediaControl;
  } else {
    std::string_view head = baseUrl;
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    std::string_view tail = mediaControl;
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    info.trackUrl = std::string(head) + "/" + std::string(tail);
  }
  // The track URL goes into request lines: it must be an absolute URL that
  // can stand there.
  if (info.trackUrl.find("://") == std::string::npos ||
      holdsControlOrSpace(info.trackUrl)) {
    info.trackUrl = requestUrl;
  }
  info.aggregateUrl = baseUrl;
  if (info.aggregateUrl.find("://") == std::string::npos ||
      holdsControlOrSpace(info.aggregateUrl)) {
    info.aggregateUrl = requestUrl;
  }

  // fmtp parameters are separated by ';' (RFC 6184), and the value is a
  // comma-separated list: so the key may follow a ';' directly, and an
  // unquoted value runs to the next ';', not to its first comma.
  const std::optional<std::size_t> setsAt =
      paramAt(fmtp, "sprop-parameter-sets", true);
  const std::string sets = setsAt ? paramValue(fmtp, *setsAt, "; \r\n") : "";
  const std::size_t comma = sets.find(',');
  info.sps = base64Decode(std::string_view(sets).substr(0, comma));
  if (comma != std::string::npos) {
    // Further sets after a second comma (more PPS) are left to arrive in
    // band: decoding them together would merge them into one broken set.
    const std::size_t next = sets.find(',', comma + 1);
    info.pps = base64Decode(std::string_view(sets).substr(
        comma + 1,
        next == std::string::npos ? std::string::npos : next - comma - 1));
  }
  return info;
}

}  // namespace nsc
