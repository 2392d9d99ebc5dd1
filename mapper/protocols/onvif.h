// The ONVIF client: discovery of network cameras by a WS-Discovery probe,
// and the lookup of a camera's H.264 stream profiles over SOAP 1.2 with a
// WS-Security UsernameToken. It has no XML library: the small text helpers
// below pick elements, element texts and attributes out of a reply by their
// local names.
//
// Trace lines go to the standard error stream, each starting with
// "[onvif]", when NSC_ONVIF_DEBUG is set (to any value) at the start of a
// discovery or a profile lookup. No trace ever holds a password or a
// WS-Security header.
//
// Calls keep no state between them apart from the trace flag and the
// fallback random generator (guarded), so discoveries and lookups may run on
// several threads at once.
#ifndef NSC_PROTOCOLS_ONVIF_H_
#define NSC_PROTOCOLS_ONVIF_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include/nodescout.h"

namespace nsc {

// Discovery: the multicast group and port every ONVIF camera listens on.
inline constexpr char kOnvifDiscoveryGroup[] = "239.255.255.250";
inline constexpr std::uint16_t kOnvifDiscoveryPort = 3702;
// Listening time when the caller gives none (a time-out below 1).
inline constexpr int kOnvifDefaultDiscoveryMs = 3000;
// The largest reply read; longer datagrams are cut here.
inline constexpr std::size_t kOnvifReplyBytes = 65536;

// Sends one probe for network video transmitters to the discovery group and
// listens for `timeoutMs` milliseconds (3000 when below 1), or until
// `capacity` cameras answered. Each match of an answer (an answer may hold
// several, see readDiscoveryReply) whose XAddrs names an "onvif" address
// and whose device was not seen before (see discoveryKey) becomes one
// record, in the order the answers and their matches arrived (see
// DiscoveredCamera for the fields). Returns
// the number written (0 to capacity); 0 without sending when `out` is null
// or the capacity is below 1; -1 when the socket cannot be created or
// bound.
int onvif_discover(DiscoveredCamera* out, int capacity, int timeoutMs);

// The probe's text: one SOAP 1.2 envelope without white space between
// elements, whose MessageID is "uuid:" and `messageId`.
std::string onvifProbeEnvelope(const std::string& messageId);

// What one match of a discovery reply says, as onvif_discover reads it.
// Each ProbeMatch element of the reply is one match, read within itself
// (up to the next ProbeMatch); a reply without any is read whole as one
// match. XAddrs is a
// list of addresses separated by XML white space (blanks, tabs, CR, LF, any
// number, also before the first and after the last); the address kept is
// the first one the HTTP client can reach (see chooseServiceAddress).
struct OnvifReplyCamera {
  bool onvif = false;  // XAddrs names an "onvif" address
  // The address kept (for a non-ONVIF answer: the whole XAddrs text).
  std::string firstAddress;
  std::string host;  // urlHost of the address kept
  std::string name;  // display name (the host when no scope names it)
  // The text of the match's EndpointReference Address, trimmed: the
  // device's own identity, the same on every interface it answers from;
  // empty when the answer carries none.
  std::string endpoint;
};
// The matches of `reply` in document order (never none).
std::vector<OnvifReplyCamera> readDiscoveryReply(std::string_view reply);

// The key under which discovery keeps one record per device: the endpoint
// reference address when the answer carries one, otherwise the host.
std::string discoveryKey(const OnvifReplyCamera& camera);

// The addresses of an XAddrs text, in order, split on XML white space.
std::vector<std::string> splitXAddrs(std::string_view xaddrs);
// The first address the HTTP client can reach: an "http" address whose
// host is not a link-local IPv6 literal (fe80::/10, unusable without the
// interface it belongs to). When none is, the first address; empty for
// an empty list.
std::string chooseServiceAddress(const std::vector<std::string>& addresses);
// Whether `host` is a bracketed IPv6 literal in fe80::/10.
bool isLinkLocalIPv6Host(std::string_view host);

// XML helpers. A name matches only whole local names: the byte before it
// is ':' or '<' and the byte after it a blank, '/' or '>'. Positions are
// byte offsets; npos means none.

// The position of the '<' of the first start tag at or after `start` whose
// local name is `name` (closing tags do not count).
std::size_t xmlFindElement(std::string_view document, std::string_view name,
                           std::size_t start);
// The text of the first element named `name` at or after `start`: the
// bytes between its start tag's '>' and the next "</", as they are (no
// entity decoding, no trimming). Self-closing elements are passed over;
// empty when there is none.
std::string xmlElementText(std::string_view document, std::string_view name,
                           std::size_t start);
// The value of the double-quoted attribute `name` in the tag that begins at
// `tagPosition`; empty when absent.
std::string xmlAttributeValue(std::string_view document,
                              std::size_t tagPosition, std::string_view name);
// `text` with &, <, >, " and ' written as entities, for texts placed in
// requests.
std::string xmlEscape(std::string_view text);
// `text` with the five predefined entities and numeric character references
// (&#N; and &#xH;, up to U+10FFFF, as UTF-8) decoded, and each closed CDATA
// section ("<![CDATA[" to "]]>") replaced by its bytes as they stand;
// anything else is kept.
std::string xmlUnescape(std::string_view text);

// Strict readers for texts shown to the user or sent back to the camera:
// each reads its text as XML defines it, decodes its references once, and
// returns false when the markup around it is broken, so that a fragment of
// markup is never taken for a text.
//
// `raw` with its references decoded; false when a '<' or a '&' that begins
// no reference (see xmlUnescape) is in it.
bool xmlDecodeText(std::string_view raw, std::string* text);
// The attribute `name` of the start tag that begins at `tagPosition`
// (single or double quotes; white space in the value read as blanks),
// decoded. An absent attribute gives an empty text. False when the tag up
// to its '>' is not well formed: an unclosed quote, attributes not
// separated by white space, a '<' in a value, a bad reference, the end of
// the document.
bool xmlReadAttribute(std::string_view document, std::size_t tagPosition,
                      std::string_view name, std::string* value);
// The text of the first element named `name` at or after `start` (see
// xmlFindElement), decoded, with the bytes of its CDATA sections as they
// stand; empty when there is none or it closes itself. False when its
// start tag is not well formed, when a CDATA section is not closed, or
// when the text is not followed right away by the element's own closing
// tag (a child element, a mismatched or missing closing tag).
bool xmlReadElementText(std::string_view document, std::string_view name,
                        std::size_t start, std::string* text);

// URL helpers. splitUrlHostPath drops everything up to and including the
// first "://", then splits the rest at its first '/': the authority before
// it and the path from it ("/" when there is none).
void splitUrlHostPath(std::string_view url, std::string* authority,
                      std::string* path);
// The host of the authority of splitUrlHostPath: a bracketed IPv6 literal
// whole with its brackets, otherwise the text before the first ':'.
std::string urlHost(std::string_view url);
// `text` with every '%' followed by two hexadecimal digits replaced by the
// byte they spell; everything else (a '+' too) is kept.
std::string percentDecode(std::string_view text);
// `text` with A-Z lowered.
std::string toLowerAscii(std::string_view text);

// Random message identifiers and nonces. randomBytes16 reads the system's
// random source; only when that fails does it fall back to a guarded
// linear congruential generator seeded from the time.
std::array<std::uint8_t, 16> randomBytes16();
// 16 random bytes as 36 lower-case hexadecimal characters, 8-4-4-4-12.
std::string makeUuid();
// Milliseconds since 1970 on the wall clock.
std::int64_t wallClockMillis();
// Starts the socket library once per process.
void ensureWinsockStarted();

// Whether tracing is on (set by each discovery and profile lookup), and one
// trace line: "[onvif] " and the formatted text, then a line feed.
bool onvifTraceOn();
void setOnvifTraceFromEnvironment();
void onvifTrace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// SOAP. One stream profile of a camera; texts NUL-terminated, cut to their
// width minus one.
struct OnvifProfile {
  char token[96];
  char name[96];
  std::int32_t width;
  std::int32_t height;
  std::int32_t fps;
  char uri[400];
};

// Whether `user` and `password` can go into a UsernameToken unchanged:
// neither holds a CR, LF or NUL, and the user name, which the token
// carries as text, is UTF-8 of characters XML 1.0 allows (isXmlCharText,
// base/text.h). The password goes into the digest only.
bool wsSecurityLoginIsSound(std::string_view user, std::string_view password);

// The WS-Security header element for `user` and `password` with a fresh
// nonce and the current UTC time moved by `clockOffsetSeconds` (the
// device's clock); empty when both are empty, and when
// wsSecurityLoginIsSound refuses them. The user name is escaped for XML.
std::string buildWsSecurityHeader(const std::string& user,
                                  const std::string& password,
                                  std::int64_t clockOffsetSeconds = 0);
// The same with the nonce and the time stamp given ("%Y-%m-%dT%H:%M:%SZ").
std::string buildWsSecurityHeader(const std::string& user,
                                  const std::string& password,
                                  const std::array<std::uint8_t, 16>& nonce,
                                  const std::string& created);
// Base64 of SHA-1(nonce bytes, created, password): the password digest of
// the UsernameToken. Empty when the system refuses the hash.
std::string wsPasswordDigest(std::string_view nonce, std::string_view created,
                             std::string_view password);

// The device's UTC time from a GetSystemDateAndTime answer, in seconds since
// 1970: the UTCDateTime's Date and Time (years 1970 to 9999, a real day of
// the month); false when it has none or they are not whole numbers in
// range.
bool readDeviceUtcSeconds(std::string_view answer, std::int64_t* seconds);

// One SOAP request: the body in an envelope with the WS-Security header for
// `user` and `password` (an empty header without them), its time stamp
// moved by `clockOffsetSeconds` (see buildWsSecurityHeader), posted over HTTP
// with the client's time-outs. Returns the answer's body whatever its
// status (a SOAP fault comes with 400 or 500) and stores the status in
// `*status` when not null: 0 with an empty body when the transport failed.
std::string soapCall(const std::string& url, const std::string& body,
                     const std::string& user, const std::string& password,
                     std::int32_t* status, std::int64_t clockOffsetSeconds = 0);

// A profile as read from a GetProfiles answer, with its whole token (the
// record holds it cut to its field).
struct OnvifProfileEntry {
  OnvifProfile profile;
  std::string token;
};
// The profiles of a GetProfiles answer that have an H.264 video encoder
// configuration (the encoding's name holds "264", in either case), in
// document order, with empty URIs. Token and name are decoded once (see
// xmlReadAttribute, xmlReadElementText); an H.264 profile whose token or
// name cannot be read as text is left out and counted in `*leftOut` when
// it is not null.
std::vector<OnvifProfileEntry> parseH264Profiles(std::string_view answer,
                                                 int* leftOut = nullptr);
// Largest width x height first; equal areas keep their order.
void sortProfilesBySize(std::vector<OnvifProfileEntry>* profiles);

// Looks up the camera's H.264 stream profiles at the device service `url`:
// with a login, GetSystemDateAndTime without one first, once, so that each
// token's Created stands on the device's clock (on ours when the device
// gives no time that readDeviceUtcSeconds reads); GetCapabilities for the
// media service (the device URL when it names none), GetProfiles there,
// and GetStreamUri for every H.264 profile.
// Writes up to `capacity` profiles, largest picture first, and returns
// their number. Messages, written into `error` (cut to errorSize - 1 bytes
// and terminated; nothing when null or errorSize below 1):
//   -1 "bad arguments"  no URL, no output, or capacity below 1
//   -1 "bad arguments: " and kMsgUrlControlOrSpace (base/text.h)
//      the URL's authority or path holds a control character or a space
//   -1 kMsgCredentialsLineBreak (base/text.h)
//      wsSecurityLoginIsSound refuses the login
//   (nothing is sent in these three cases)
//   -1 "GetCapabilities failed: " kMsgUrlControlOrSpace " (media service)"
//      the media service's address that GetCapabilities names holds a
//      control character or a space in its authority or path, after
//      references are decoded: nothing more is sent
//   -1 "GetProfiles failed (status N)" or "...(status N): reason"
//      the answer holds no profiles (status 0: no answer at all)
//   -1 "GetProfiles failed: malformed answer"
//      every H.264 profile's token or name was unreadable markup
//    0 "no H.264 video profiles found"
// On success the buffer is not touched. Null user or password count as
// empty.
int onvif_enumerate_profiles(const char* url, const char* user,
                             const char* password, OnvifProfile* out,
                             int capacity, char* error, int errorSize);

}  // namespace nsc

#endif  // NSC_PROTOCOLS_ONVIF_H_
