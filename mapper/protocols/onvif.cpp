// Discovery of ONVIF cameras, and the XML, URL and random helpers that the
// SOAP calls (onvif_soap.cpp) share.
#include "protocols/onvif.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/text.h"
#include "platform/crypto.h"
#include "platform/net.h"

namespace nsc {
namespace {

// Process-wide, set by every discovery and profile lookup. Atomic only so
// that a lookup on one thread while another traces is no data race.
std::atomic<bool> gTrace{false};

// The fallback generator's state, shared by every caller.
std::mutex gFallbackMutex;
// Holds the fallback generator's last state and is touched only under gFallbackMutex. It is folded
// into the next seed, so two fallback calls in the same second from the same stack depth still
// differ.
std::uint64_t gFallbackState = 0;

// A match begins a local name only after ':' (a prefix) or '<', so a match at index 0 never does.
// End tags match as well, since "</d:Probe" has ':' before the name.
bool isNameStart(std::string_view document, std::size_t i) {
  return i > 0 && (document[i - 1] == ':' || document[i - 1] == '<');
}

// The name must be followed by a blank, '/' or '>'. A tab or line break after it does not count,
// so "<Name\n>" is not found.
bool isNameEnd(std::string_view document, std::size_t end) {
  return end < document.size() &&
         (document[end] == ' ' || document[end] == '/' || document[end] == '>');
}

// The next occurrence of `name` at or after `*from` that stands as a whole
// local name; npos when none. `*from` moves past it.
std::size_t nextNameCandidate(std::string_view document, std::string_view name,
                              std::size_t* from) {
  if (name.empty()) return std::string_view::npos;
  // Each hit moves *from past itself whether or not it is accepted. A rejected "ProbeMatches",
  // found while seeking "ProbeMatch", is never revisited, so the loop ends.
  while (*from <= document.size()) {
    const std::size_t i = document.find(name, *from);
    if (i == std::string_view::npos) return i;
    *from = i + name.size();
    if (isNameStart(document, i) && isNameEnd(document, i + name.size())) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The value of a scope after `marker` up to white space, percent-decoded.
std::string scopeValue(std::string_view scopes, std::string_view marker) {
  // Only the first occurrence of marker anywhere in the scopes is read: "x/name/Front%20Door y"
  // gives "Front Door". An absent marker gives an empty string.
  const std::size_t at = scopes.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + marker.size();
  const std::size_t end = scopes.find_first_of(" \t\r\n", begin);
  // When no white space follows the value, npos as the count takes the rest of the text.
  return percentDecode(
      scopes.substr(begin, end == std::string_view::npos ? end : end - begin));
}

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr std::string_view kXmlSpace = " \t\r\n";

// A CDATA section's text is its bytes as they stand (no references).
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

std::string_view trimXmlSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kXmlSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kXmlSpace);
  return text.substr(first, last - first + 1);
}

// The code point of a numeric reference's digits ("#65", "#x41"); false
// when they are not one.
bool numericReference(std::string_view digits, std::uint32_t* code) {
  // A limit of 8 digits keeps the value within 32 bits in either base. "#" alone, "#x" and
  // non-digits fail, while "#x41" and "#65" both give 65.
  if (digits.size() < 2 || digits[0] != '#') return false;
  const bool hex = digits[1] == 'x' || digits[1] == 'X';
  const std::string_view number = digits.substr(hex ? 2 : 1);
  if (number.empty() || number.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : number) {
    const int d =
        hex ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  // Zero, values above the Unicode range and surrogate halves are refused, which leaves the '&' to
  // the caller.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  *code = value;
  return true;
}

// The longest reference read ("&" to ";"): "&#x10FFFF;" and the named
// entities are far shorter.
constexpr std::size_t kMaxReferenceBytes = 12;

// Decodes the reference that begins with the '&' at `i` onto `out` and
// returns its length; 0 when no reference begins there.
std::size_t decodeReference(std::string_view text, std::size_t i,
                            std::string* out) {
  // The five predefined XML entities, compared case-sensitively with the text between '&' and ';'.
  static const struct {
    std::string_view name;
    char byte;
  } kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  // The nearest ';' after the '&' must lie within kMaxReferenceBytes, so a stray '&' far from any
  // ';' consumes nothing. The returned length counts from '&' through ';', for example 5 for
  // "&amp;".
  const std::size_t semicolon = text.find(';', i + 1);
  if (semicolon == std::string_view::npos ||
      semicolon - i > kMaxReferenceBytes) {
    return 0;
  }
  const std::string_view inner = text.substr(i + 1, semicolon - i - 1);
  for (const auto& entity : kEntities) {
    if (inner == entity.name) {
      out->push_back(entity.byte);
      return semicolon + 1 - i;
    }
  }
  std::uint32_t code = 0;
  if (!numericReference(inner, &code)) return 0;
  appendUtf8(out, code);
  return semicolon + 1 - i;
}

// A start tag as read by scanStartTag.
struct StartTag {
  std::string_view name;  // the qualified name
  std::size_t end = 0;    // one past its '>'
  bool selfClosing = false;
};

// Reads the start tag that begins with the '<' at `at`, and the raw value
// of its attribute `wanted` (unqualified) when it has one. False when the
// tag is not well formed up to its '>'.
bool scanStartTag(std::string_view doc, std::size_t at, std::string_view wanted,
                  StartTag* tag, std::optional<std::string_view>* value) {
  // `at` must index a '<'. The name runs from the next byte up to white space, '/', '>', '=', '<'
  // or a quote, so "<>" and "< a" fail on an empty name.
  if (at >= doc.size() || doc[at] != '<') return false;
  std::size_t i = at + 1;
  const auto nameEnd = [&](std::size_t from) {
    while (from < doc.size() && !isXmlSpace(doc[from]) && doc[from] != '/' &&
           doc[from] != '>' && doc[from] != '=' && doc[from] != '<' &&
           doc[from] != '"' && doc[from] != '\'') {
      ++from;
    }
    return from;
  };
  std::size_t end = nameEnd(i);
  if (end == i) return false;
  tag->name = doc.substr(i, end - i);
  i = end;
  // Each pass reads optional white space and then either the end of the tag or one name="value"
  // attribute. Running out of document anywhere inside the tag fails.
  for (;;) {
    const std::size_t spaceStart = i;
    while (i < doc.size() && isXmlSpace(doc[i])) ++i;
    if (i >= doc.size()) return false;
    if (doc[i] == '>' || doc[i] == '/') {
      tag->selfClosing = doc[i] == '/';
      // A '/' must be followed at once by '>', and end then lies past both characters.
      if (tag->selfClosing && (i + 1 >= doc.size() || doc[i + 1] != '>')) {
        return false;
      }
      tag->end = i + (tag->selfClosing ? 2 : 1);
      return true;
    }
    if (i == spaceStart) return false;  // attributes need white space
    end = nameEnd(i);
    if (end == i) return false;
    const std::string_view attribute = doc.substr(i, end - i);
    i = end;
    while (i < doc.size() && isXmlSpace(doc[i])) ++i;
    // Every attribute needs '=' and a quoted value, so a bare name such as "<a b>" fails.
    if (i >= doc.size() || doc[i] != '=') return false;
    ++i;
    while (i < doc.size() && isXmlSpace(doc[i])) ++i;
    if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) return false;
    // The value ends at the next quote of the same kind, so a='x"y' keeps its double quote. A '<'
    // inside the value fails the tag.
    const std::size_t close = doc.find(doc[i], i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view raw = doc.substr(i + 1, close - i - 1);
    if (raw.find('<') != std::string_view::npos) return false;
    // The attribute is compared with `wanted` exactly as written, prefix included, and only its
    // first occurrence is kept. An empty `wanted` never matches, because attribute names are never
    // empty.
    if (attribute == wanted && !value->has_value()) *value = raw;
    i = close + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// XML helpers.

std::size_t xmlFindElement(std::string_view document, std::string_view name,
                           std::size_t start) {
  // Returns the position of the '<' that opens the first start tag named `name` at or after start;
  // for a prefixed name this is the '<' before the prefix. A candidate is skipped, and the search
  // goes on, when its nearest preceding '<' opens an end tag or lies before start.
  std::size_t from = start;
  for (;;) {
    const std::size_t i = nextNameCandidate(document, name, &from);
    if (i == std::string_view::npos) return i;
    const std::size_t open = document.rfind('<', i);
    if (open == std::string_view::npos || open < start ||
        open + 1 >= document.size() || document[open + 1] == '/') {
      continue;
    }
    return open;
  }
}

// Returns the raw text between the first tag named `name` that is not self-closing and the next
// "</", with nothing unescaped. For an element with children this includes their markup up to the
// first end tag; the result is empty when nothing is found.
std::string xmlElementText(std::string_view document, std::string_view name,
                           std::size_t start) {
  std::size_t from = start;
  for (;;) {
    const std::size_t i = nextNameCandidate(document, name, &from);
    if (i == std::string_view::npos) return {};
    const std::size_t close = document.find('>', i + name.size());
    if (close == std::string_view::npos) return {};
    // close lies past the name, which has a character before it, so close − 1 is in range. A tag
    // ending in "/>" has no text, and the search moves on.
    if (document[close - 1] == '/') {
      from = close + 1;
      continue;
    }
    const std::size_t end = document.find("</", close + 1);
    if (end == std::string_view::npos) return {};
    return std::string(document.substr(close + 1, end - close - 1));
  }
}

// Reads only a double-quoted value inside the tag that starts at tagPosition, raw and undecoded.
// It returns empty when the tag, the attribute or its closing quote is missing; xmlReadAttribute
// is the strict reader.
std::string xmlAttributeValue(std::string_view document,
                              std::size_t tagPosition, std::string_view name) {
  if (tagPosition >= document.size()) return {};
  const std::size_t tagEnd = document.find('>', tagPosition);
  if (tagEnd == std::string_view::npos) return {};
  const std::string_view tag =
      document.substr(tagPosition, tagEnd - tagPosition);
  const std::string key = std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + key.size();
  const std::size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return {};
  return std::string(tag.substr(begin, end - begin));
}

// All five special characters are replaced, so the output can go into text or into an attribute
// value quoted either way. Every other byte, non-ASCII included, passes through.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A lenient decode: CDATA sections are copied raw, and an unclosed "<![CDATA[" or any '&' that
// starts no known reference is copied as it stands. "a &amp; &foo; b" gives "a & &foo; b".
std::string xmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kCdataOpen)) {
      const std::size_t begin = i + kCdataOpen.size();
      const std::size_t close = text.find(kCdataClose, begin);
      if (close != std::string_view::npos) {
        out.append(text.substr(begin, close - begin));
        i = close + kCdataClose.size();
        continue;
      }
    }
    const std::size_t length =
        text[i] == '&' ? decodeReference(text, i, &out) : 0;
    if (length > 0) {
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The strict counterpart: any '<', or any '&' without a valid reference, fails, and *text changes
// only on success.
bool xmlDecodeText(std::string_view raw, std::string* text) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '<') return false;
    if (raw[i] != '&') {
      out.push_back(raw[i++]);
      continue;
    }
    const std::size_t length = decodeReference(raw, i, &out);
    if (length == 0) return false;
    i += length;
  }
  *text = std::move(out);
  return true;
}

// Fails, leaving *value alone, unless the whole start tag at tagPosition is well formed. An absent
// attribute reads as empty and returns true, the same as an empty value.
bool xmlReadAttribute(std::string_view document, std::size_t tagPosition,
                      std::string_view name, std::string* value) {
  StartTag tag;
  std::optional<std::string_view> raw;
  if (!scanStartTag(document, tagPosition, name, &tag, &raw)) return false;
  if (!raw) {
    value->clear();
    return true;
  }
  // White space in a value reads as blanks (references to it stay).
  std::string normalized(*raw);
  // Literal tabs and line breaks in the value become blanks before decoding, while "&#10;" still
  // decodes to a line break.
  std::replace_if(normalized.begin(), normalized.end(), isXmlSpace, ' ');
  return xmlDecodeText(normalized, value);
}

// *text is cleared first, so it is empty after any failure. A missing element is not a failure and
// also gives empty text.
bool xmlReadElementText(std::string_view document, std::string_view name,
                        std::size_t start, std::string* text) {
  const std::size_t at = xmlFindElement(document, name, start);
  text->clear();
  if (at == std::string_view::npos) return true;
  StartTag tag;
  std::optional<std::string_view> unused;
  if (!scanStartTag(document, at, {}, &tag, &unused)) return false;
  if (tag.selfClosing) return true;
  // Character data and CDATA sections, in any order, up to the next markup
  // that is not a CDATA section.
  std::string out;
  // Text between markup is decoded strictly and CDATA sections are appended raw, so
  // "a<![CDATA[<b>]]>&amp;c" gives "a<b>&c". Any other '<', such as a child element, ends the
  // loop.
  std::size_t from = tag.end;
  std::size_t end = document.find('<', from);
  for (;;) {
    if (end == std::string_view::npos) return false;
    std::string piece;
    if (!xmlDecodeText(document.substr(from, end - from), &piece)) {
      return false;
    }
    out += piece;
    if (!document.substr(end).starts_with(kCdataOpen)) break;
    const std::size_t begin = end + kCdataOpen.size();
    const std::size_t close = document.find(kCdataClose, begin);
    if (close == std::string_view::npos) return false;
    out.append(document.substr(begin, close - begin));
    from = close + kCdataClose.size();
    end = document.find('<', from);
  }
  // The element's own closing tag must follow: "</", its name, white
  // space, '>'.
  std::string_view rest = document.substr(end);
  // The prefix comparison alone would accept "</d:XAddrsX>" for d:XAddrs; the white space check
  // after the name rejects it.
  if (!rest.starts_with("</") || !rest.substr(2).starts_with(tag.name)) {
    return false;
  }
  rest.remove_prefix(2 + tag.name.size());
  const std::size_t close = rest.find_first_not_of(kXmlSpace);
  if (close == std::string_view::npos || rest[close] != '>') return false;
  *text = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------
// URL and text helpers.

void splitUrlHostPath(std::string_view url, std::string* authority,
                      std::string* path) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) {
    authority->assign(url);
    path->assign("/");
  } else {
    authority->assign(url.substr(0, slash));
    path->assign(url.substr(slash));
  }
}

std::string urlHost(std::string_view url) {
  std::string authority, path;
  splitUrlHostPath(url, &authority, &path);
  // A bracketed IPv6 literal keeps its brackets and colons. Otherwise, including an unclosed '[',
  // the host ends at the first ':', which drops a port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close != std::string::npos) return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, into any byte value including 0; "%4" and
    // "%zz" stay as written.
    if (text[i] == '%' && i + 2 < text.size() &&
        hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 +
                                      hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string toLowerAscii(std::string_view text) { return asciiLowered(text); }

// ---------------------------------------------------------------------------
// Random bytes, identifiers, time, sockets, traces.

std::array<std::uint8_t, 16> randomBytes16() {
  std::array<std::uint8_t, 16> bytes{};
  if (crypto::systemRandom(bytes.data(), bytes.size())) return bytes;
  // The system's source failed: a linear congruential generator (MMIX's
  // constants), seeded from the time and an address, keeps identifiers
  // distinct though not unpredictable.
  std::lock_guard<std::mutex> lock(gFallbackMutex);
  // The address of a stack local is mixed into the seed along with the time and the previous
  // state.
  int local = 0;
  std::uint64_t state =
      static_cast<std::uint64_t>(std::time(nullptr)) ^
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) ^
      gFallbackState;
  for (auto& byte : bytes) {
    // One 64-bit LCG step per byte. Each byte takes bits 33 to 40 of the new state, because the
    // low bits of such a generator repeat with short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<std::uint8_t>(state >> 33);
  }
  gFallbackState = state;
  return bytes;
}

std::string makeUuid() {
  const auto b = randomBytes16();
  // 36 characters of lowercase hex in 8-4-4-4-12 groups, plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                "%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::int64_t wallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ensureWinsockStarted() { net::startup(); }

bool onvifTraceOn() { return gTrace.load(std::memory_order_relaxed); }

void setOnvifTraceFromEnvironment() {
  // Any setting of NSC_ONVIF_DEBUG, even an empty one, turns tracing on, and the variable is read
  // again on each discovery.
  gTrace.store(std::getenv("NSC_ONVIF_DEBUG") != nullptr);
}

void onvifTrace(const char* format, ...) {
  // Returns before va_start, so nothing is formatted while tracing is off.
  if (!onvifTraceOn()) return;
  va_list args;
  va_start(args, format);
  writeTraceLine("[onvif]", format, args);
  va_end(args);
}

// ---------------------------------------------------------------------------
// Discovery.

std::string onvifProbeEnvelope(const std::string& messageId) {
  // A WS-Discovery Probe for devices of type dn:NetworkVideoTransmitter. messageId is inserted
  // unescaped after "uuid:", so it must be plain text such as the output of makeUuid.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
         " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<e:Header><w:MessageID>uuid:" +
         messageId +
         "</w:MessageID>"
         "<w:To e:mustUnderstand=\"true\">"
         "urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
         "<w:Action e:mustUnderstand=\"true\">"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
         "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter"
         "</d:Types></d:Probe></e:Body></e:Envelope>";
}

std::vector<std::string> splitXAddrs(std::string_view xaddrs) {
  std::vector<std::string> addresses;
  std::size_t at = 0;
  for (;;) {
    at = xaddrs.find_first_not_of(kXmlSpace, at);
    if (at == std::string_view::npos) return addresses;
    const std::size_t end = xaddrs.find_first_of(kXmlSpace, at);
    addresses.emplace_back(xaddrs.substr(at, end - at));
    if (end == std::string_view::npos) return addresses;
    at = end;
  }
}

bool isLinkLocalIPv6Host(std::string_view host) {
  // The first group must be 1 to 4 hex digits between '[' and the first ':'. Masking off its low 6
  // bits matches fe80::/10, so "[fe80::1]" and "[febf::1]" are link-local and "[::1]" is not.
  if (!host.starts_with('[')) return false;
  // The first group of the literal, up to its first ':'.
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon > 5) return false;
  unsigned group = 0;
  for (char c : host.substr(1, colon - 1)) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return false;
    group = group * 16 + static_cast<unsigned>(digit);
  }
  return (group & 0xFFC0u) == 0xFE80u;
}

// Prefers the first plain http address, in any case, whose host is non-empty and not link-local
// IPv6. Failing that it returns the first address, or an empty string when there are none.
std::string chooseServiceAddress(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    const std::string host = urlHost(address);
    if (toLowerAscii(address).starts_with("http://") && !host.empty() &&
        !isLinkLocalIPv6Host(host)) {
      return address;
    }
  }
  return addresses.empty() ? std::string() : addresses.front();
}

std::string discoveryKey(const OnvifReplyCamera& camera) {
  // An endpoint reference names one device however many addresses it has. The prefixes keep a host
  // key from ever equalling an endpoint key.
  return camera.endpoint.empty() ? "host " + camera.host
                                 : "endpoint " + camera.endpoint;
}

namespace {

// One match: `match` is the ProbeMatch element with everything in it (the
// whole reply when it holds no ProbeMatch element).
OnvifReplyCamera readProbeMatch(std::string_view match) {
  OnvifReplyCamera camera;
  const std::string xaddrs = xmlElementText(match, "XAddrs", 0);
  // A match counts as ONVIF when "onvif" appears anywhere in its XAddrs, in any case. Other
  // responders keep only their raw XAddrs, for the trace.
  camera.onvif = toLowerAscii(xaddrs).find("onvif") != std::string::npos;
  if (!camera.onvif) {
    camera.firstAddress = xaddrs;
    return camera;
  }
  camera.firstAddress = chooseServiceAddress(splitXAddrs(xaddrs));
  camera.host = urlHost(camera.firstAddress);
  const std::size_t reference = xmlFindElement(match, "EndpointReference", 0);
  if (reference != std::string_view::npos) {
    // Address is searched from the EndpointReference element onward, so an Address earlier in the
    // match is not taken.
    camera.endpoint =
        std::string(trimXmlSpace(xmlElementText(match, "Address", reference)));
  }
  const std::string scopes = xmlElementText(match, "Scopes", 0);
  // The name and hardware scopes are joined with a blank, and when both are empty the host is used
  // as the name.
  camera.name = scopeValue(scopes, "/name/");
  const std::string hardware = scopeValue(scopes, "/hardware/");
  if (!hardware.empty()) {
    if (!camera.name.empty()) camera.name += ' ';
    camera.name += hardware;
  }
  if (camera.name.empty()) camera.name = camera.host;
  return camera;
}

}  // namespace

std::vector<OnvifReplyCamera> readDiscoveryReply(std::string_view reply) {
  // Each match up to the next one: its own endpoint reference, never an
  // address of the header's or of another match.
  std::size_t match = xmlFindElement(reply, "ProbeMatch", 0);
  // A reply with no ProbeMatch element is read as a single match spanning the whole reply.
  if (match == std::string_view::npos) return {readProbeMatch(reply)};
  std::vector<OnvifReplyCamera> cameras;
  while (match != std::string_view::npos) {
    // Searching from match + 1 skips the current element's own '<'. An npos count makes the last
    // slice run to the end of the reply.
    const std::size_t next = xmlFindElement(reply, "ProbeMatch", match + 1);
    cameras.push_back(readProbeMatch(reply.substr(
        match, next == std::string_view::npos ? next : next - match)));
    match = next;
  }
  return cameras;
}

int onvif_discover(DiscoveredCamera* out, int capacity, int timeoutMs) {
  setOnvifTraceFromEnvironment();
  // A null output or a capacity below 1 returns 0 without opening a socket; -1 is returned only
  // when the socket cannot be opened.
  if (out == nullptr || capacity < 1) return 0;
  ensureWinsockStarted();
  const net::Socket socket = net::openMulticastSender(2);
  if (socket == net::kNoSocket) return -1;

  net::Address group;
  net::makeIPv4Address(kOnvifDiscoveryGroup, kOnvifDiscoveryPort, &group);
  const std::string probe = onvifProbeEnvelope(makeUuid());
  // A send that fails simply brings no answers.
  net::sendTo(socket, probe.data(), probe.size(), group);

  // A timeout below 1 ms selects kOnvifDefaultDiscoveryMs. The deadline is fixed once, so each
  // wait gets only the time that remains.
  const std::int64_t deadline =
      wallClockMillis() +
      (timeoutMs < 1 ? kOnvifDefaultDiscoveryMs : timeoutMs);
  std::vector<char> buffer(kOnvifReplyBytes);
  std::vector<DiscoveredCamera> found;
  std::set<std::string> devicesSeen;
  // The loop ends when capacity cameras are found, when the deadline passes or when waiting fails.
  // This test and the inner one together keep found within capacity.
  while (static_cast<int>(found.size()) < capacity) {
    const std::int64_t remaining = deadline - wallClockMillis();
    if (remaining < 1) break;
    const net::WaitResult wait =
        net::waitReadable(socket, static_cast<int>(remaining));
    if (wait == net::WaitResult::kError) break;  // nothing can arrive
    // After a timeout the next pass works out the remaining time again and stops once it is spent.
    if (wait == net::WaitResult::kTimeout) continue;
    std::size_t received = 0;
    // A failed or empty receive is skipped, and the wait resumes.
    if (net::receiveFrom(socket, buffer.data(), buffer.size(), &received,
                         nullptr) != net::ReadResult::kData ||
        received < 1) {
      continue;
    }
    for (const OnvifReplyCamera& camera :
         readDiscoveryReply(std::string_view(buffer.data(), received))) {
      if (static_cast<int>(found.size()) >= capacity) break;
      if (!camera.onvif) {
        onvifTrace("ignoring non-ONVIF responder (xaddrs='%s')",
                   camera.firstAddress.substr(0, 60).c_str());
        continue;
      }
      // Cameras without a host are skipped, as are those already seen under the same discovery
      // key, so a device that answers twice or in several matches is listed once per call.
      if (camera.host.empty() ||
          !devicesSeen.insert(discoveryKey(camera)).second) {
        continue;
      }
      DiscoveredCamera record;
      copyToField(record.name, sizeof record.name, camera.name);
      copyToField(record.host, sizeof record.host, camera.host);
      copyToField(record.xaddr, sizeof record.xaddr, camera.firstAddress);
      found.push_back(record);
      onvifTrace("found '%s' at %s (%s)", camera.name.c_str(),
                 camera.host.c_str(), camera.firstAddress.c_str());
    }
  }
  net::closeSocket(socket);
  // out is written only here, with exactly as many records as the call returns.
  std::copy(found.begin(), found.end(), out);
  return static_cast<int>(found.size());
}

}  // namespace nsc
