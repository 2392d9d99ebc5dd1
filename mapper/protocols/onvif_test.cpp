// The ONVIF client's text helpers, discovery replies and WS-Security header,
// and the profile lookup against the rig's ONVIF camera on loopback.
#include "protocols/onvif.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "link/http.h"
#include "sim/rig/field_onvif.h"
#include "sim/rig/known_answers.h"
#include "sim/rig/rig_onvif.h"
#include "sim/rig/strict_xml.h"
#include "sim/testing/test_environment.h"

namespace nsc {
namespace {

using namespace std::string_literals;
// Shorthand for the not-found position, used where a case table expects xmlFindElement to find
// nothing or xmlAttributeValue to be handed no tag.
constexpr auto npos = std::string_view::npos;

// Opened in binary so the file's bytes, line ends included, reach the parser unchanged. A missing
// file records a failure but still yields an empty string, so the caller's own assertions report
// what follows from it.
std::string readTestData(const std::string& path) {
  std::ifstream in(std::string(NSC_TESTDATA) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// XML helpers.

TEST(OnvifXmlTest, ElementTextFollowsTheNameRules) {
  // One row: `what` names the case in failure output, and `text` is what xmlElementText should
  // return for `name` searched in `document` from offset `start`.
  struct Case {
    const char* what;
    std::string document;
    std::string name;
    std::size_t start;
    std::string text;
  };
  // Traced: in "start position skips earlier ones", start 3 lies just after the first "<N>", so
  // that element's '<' at 0 is behind the start and the second N gives "2". In "children", the
  // text runs to the first closing tag of any name, so P yields "<a:Q>q".
  const Case cases[] = {
      {"self-closing element passed over", "<d:XAddrs/><d:XAddrs>u</d:XAddrs>",
       "XAddrs", 0, "u"},
      {"self-closing with a blank", "<XAddrs /><XAddrs>v</XAddrs>", "XAddrs", 0,
       "v"},
      {"name only after ':' or '<'", "<d:XAddrs/><d:XAddrs>u</d:XAddrs>",
       "Addrs", 0, ""},
      {"no prefix", "<Uri>rtsp://a/b</Uri>", "Uri", 0, "rtsp://a/b"},
      {"attributes", "<tt:Text xml:lang=\"en\">why</tt:Text>", "Text", 0,
       "why"},
      {"longer name not matched", "<tt:UriX>a</tt:UriX><tt:Uri>b</tt:Uri>",
       "Uri", 0, "b"},
      {"kept untrimmed, no entity decoding", "<a:N>\n x &amp; y </a:N>", "N", 0,
       "\n x &amp; y "},
      {"children: up to the first closing tag", "<a:P><a:Q>q</a:Q></a:P>", "P",
       0, "<a:Q>q"},
      {"empty element", "<a:N></a:N>", "N", 0, ""},
      {"start position skips earlier ones", "<N>1</N><N>2</N>", "N", 3, "2"},
      {"unterminated tag", "<a:N", "N", 0, ""},
      {"no closing tag", "<a:N>text", "N", 0, ""},
      {"name at the very end", "x<N", "N", 0, ""},
      {"empty name", "<N>1</N>", "", 0, ""},
      {"start beyond the end", "<N>1</N>", "N", 99, ""},
  };
  // The row's description follows a failed comparison, so a failure names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(xmlElementText(c.document, c.name, c.start), c.text) << c.what;
  }
}

// xmlFindElement reports the offset of the start tag's '<', not of the name or the text.
TEST(OnvifXmlTest, FindElementReturnsTheStartTag) {
  struct Case {
    const char* what;
    std::string document;
    std::string name;
    std::size_t start;
    std::size_t position;
  };
  // Worked offsets: "</b:Media>" is 10 bytes long, so the self-closing Media after it sits at 10.
  // "<Media/>" is 8 bytes long, so with start 1 the first tag's '<' at 0 is skipped and the next
  // is found at 8.
  const Case cases[] = {
      {"prefixed", "<a><b:Media x=\"1\">", "Media", 0, 3},
      {"closing tags never count", "</b:Media><Media/>", "Media", 0, 10},
      {"only a closing tag", "<x></b:Media>", "Media", 0, npos},
      {"inside an attribute value is no name", "<a v=\"Media\"/>", "Media", 0,
       npos},
      {"the '<' before the start position", "<b:Media>", "Media", 1, npos},
      {"from the start position on", "<Media/><Media>", "Media", 1, 8},
      {"suffix of another name", "<b:MediaX/>", "Media", 0, npos},
      {"profiles with a token", "<trt:Profiles token=\"a\">", "Profiles", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlFindElement(c.document, c.name, c.start), c.position)
        << c.what;
  }
}

// Values come back as written, references undecoded ("main&amp;1"), and only from the tag that
// starts at the given position: the later tag's token="no" is never reached.
TEST(OnvifXmlTest, AttributeValueInsideTheTag) {
  const std::string doc =
      "<trt:Profiles fixed=\"true\" token=\"main&amp;1\"><x token=\"no\">";
  EXPECT_EQ(xmlAttributeValue(doc, 0, "token"), "main&amp;1");
  EXPECT_EQ(xmlAttributeValue(doc, 0, "fixed"), "true");
  EXPECT_EQ(xmlAttributeValue(doc, 0, "name"), "");  // not in this tag
  // A quote that is still open when the tag's '>' comes gives no value, and neither does a tag
  // that never closes.
  EXPECT_EQ(xmlAttributeValue("<a token=\"open>", 0, "token"), "");
  EXPECT_EQ(xmlAttributeValue("<a token=\"x\"", 0, "token"), "");  // no '>'
  EXPECT_EQ(xmlAttributeValue(doc, npos, "token"), "");
}

// Each row checks both directions: escaping the raw text and unescaping the result back to it. The
// second row covers all five characters XML reserves.
TEST(OnvifXmlTest, EscapeAndUnescape) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlEscape(c.raw), c.escaped);
    EXPECT_EQ(xmlUnescape(c.escaped), c.raw);
  }
  // A query string's '&' written as an entity comes back plain, as stream URIs in GetStreamUri
  // answers are read.
  EXPECT_EQ(xmlUnescape("a?x=1&amp;y=2"), "a?x=1&y=2");
  // Decimal and hexadecimal references both decode, and U+00E9 comes out as its two UTF-8 bytes C3
  // A9.
  EXPECT_EQ(xmlUnescape("&#65;&#x62;&#xE9;"), "Ab\xC3\xA9");
  // Anything that is not a complete, valid reference stays byte for byte: a bare '&', an unknown
  // name, a surrogate code point, an empty number and a reference without ';'.
  EXPECT_EQ(xmlUnescape("& &bogus; &#xD800; &#; &amp"),
            "& &bogus; &#xD800; &#; &amp");
}

// ---------------------------------------------------------------------------
// URL and text helpers.

TEST(OnvifUrlTest, HostAndPath) {
  // `host` is what urlHost returns for the same URL, checked alongside the authority and path that
  // splitUrlHostPath writes.
  struct Case {
    std::string url;
    std::string authority;
    std::string path;
    std::string host;
  };
  // The rows show the rules: the scheme is optional, the path defaults to "/" when the URL has
  // none, the authority keeps its port, and urlHost drops it. An empty URL or a bare scheme gives
  // an empty authority.
  const Case cases[] = {
      {"http://10.0.0.5/onvif/device_service", "10.0.0.5",
       "/onvif/device_service", "10.0.0.5"},
      {"http://10.0.0.5:8080/onvif/x?y=1", "10.0.0.5:8080", "/onvif/x?y=1",
       "10.0.0.5"},
      {"http://cam.local", "cam.local", "/", "cam.local"},
      {"10.0.0.5:81/a", "10.0.0.5:81", "/a", "10.0.0.5"},
      {"", "", "/", ""},
      {"http://", "", "/", ""},
  };
  for (const Case& c : cases) {
    std::string authority, path;
    splitUrlHostPath(c.url, &authority, &path);
    EXPECT_EQ(authority, c.authority) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
}

// Only '%' followed by two hex digits decodes, and '+' stays as it is. In "%%41" the first '%' is
// followed by "%4", not two hex digits, so it is kept and "%41" becomes 'A'. "%00" yields a NUL
// byte, which the s literal keeps inside the expected string.
TEST(OnvifUrlTest, PercentDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"%41%62", "Ab"},       {"Front%20Door", "Front Door"},
      {"100%", "100%"},       {"%4", "%4"},
      {"%4g", "%4g"},         {"a+b", "a+b"},
      {"%zz%2f%2F", "%zz//"}, {"%%41", "%A"},
      {"%00x", "\0x"s},       {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
  }
  // Only ASCII letters change case; the byte C9 passes through untouched.
  EXPECT_EQ(toLowerAscii("ABC-h264-\xC9"), "abc-h264-\xC9");
}

// Each of 200 UUIDs must be 36 characters with dashes at 8, 13, 18 and 23 and lowercase hex
// everywhere else. The set ends at 200 only if no value repeats.
TEST(OnvifRandomTest, UuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = makeUuid();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(uuid[k], '-') << uuid;
      } else {
        EXPECT_TRUE((uuid[k] >= '0' && uuid[k] <= '9') ||
                    (uuid[k] >= 'a' && uuid[k] <= 'f'))
            << uuid;
      }
    }
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---------------------------------------------------------------------------
// Discovery replies and the probe.

TEST(OnvifDiscoveryReplyTest, NameHardwareAndHost) {
  // `first` and `name` are compared only for rows where `onvif` is true.
  struct Case {
    const char* what;
    std::string xaddrs;
    std::string scopes;
    bool onvif;
    std::string host;
    std::string first;
    std::string name;
  };
  // The rows show the reply reader's choices: the percent-decoded name and the hardware are joined
  // by a space, either one alone serves, and the host stands in when neither is present. Only the
  // first address of several is kept, "ONVIF" in capitals still counts, and the printer's address
  // is not taken for a camera.
  const Case cases[] = {
      {"name and hardware", "http://10.1.2.3/onvif/device_service",
       "onvif://www.onvif.org/name/Front%20Door "
       "onvif://www.onvif.org/hardware/IPC-100",
       true, "10.1.2.3", "http://10.1.2.3/onvif/device_service",
       "Front Door IPC-100"},
      {"hardware only", "http://10.1.2.3:8000/onvif/device_service",
       "onvif://www.onvif.org/hardware/IPC-100", true, "10.1.2.3",
       "http://10.1.2.3:8000/onvif/device_service", "IPC-100"},
      {"name only, ended by a tab", "http://10.1.2.3/onvif/device_service",
       "onvif://www.onvif.org/name/Porch\tonvif://x/type/video", true,
       "10.1.2.3", "http://10.1.2.3/onvif/device_service", "Porch"},
      {"neither: the host", "http://10.1.2.3/onvif/device_service",
       "onvif://www.onvif.org/location/x", true, "10.1.2.3",
       "http://10.1.2.3/onvif/device_service", "10.1.2.3"},
      {"IPv4 then IPv6: the first only",
       "http://10.1.2.3/onvif/device_service "
       "http://[fe80::1]/onvif/device_service",
       "", true, "10.1.2.3", "http://10.1.2.3/onvif/device_service",
       "10.1.2.3"},
      {"a printer", "http://10.1.2.9:80/wsd/print", "", false, "", "", ""},
      {"ONVIF in capitals", "http://10.1.2.3/ONVIF/device_service", "", true,
       "10.1.2.3", "http://10.1.2.3/ONVIF/device_service", "10.1.2.3"},
  };
  // Each rig reply describes one device, so front() holds the result. A row that expects no camera
  // stops after the flag.
  for (const Case& c : cases) {
    const OnvifReplyCamera camera =
        readDiscoveryReply(sim::rigProbeMatch(c.xaddrs, c.scopes)).front();
    EXPECT_EQ(camera.onvif, c.onvif) << c.what;
    if (!c.onvif) continue;
    EXPECT_EQ(camera.host, c.host) << c.what;
    EXPECT_EQ(camera.firstAddress, c.first) << c.what;
    EXPECT_EQ(camera.name, c.name) << c.what;
  }
}

// The sample reply holds the marker text SERVICE_URI. Its 11 bytes, the marker's length, are
// replaced whole with a device URL before the reply is read.
TEST(OnvifDiscoveryReplyTest, RealProbeMatches) {
  std::string reply = readTestData("onvif-agsh/Probe.xml");
  const std::size_t at = reply.find("SERVICE_URI");
  ASSERT_NE(at, std::string::npos);
  reply.replace(at, 11, "http://192.168.1.64/onvif/device_service");
  const std::vector<OnvifReplyCamera> cameras = readDiscoveryReply(reply);
  ASSERT_EQ(cameras.size(), 1u);
  const OnvifReplyCamera& camera = cameras.front();
  EXPECT_TRUE(camera.onvif);
  EXPECT_EQ(camera.host, "192.168.1.64");
  EXPECT_EQ(camera.name, "PREDATOR HD_PREDATOR");
}

// The probe must be one line with no blanks between tags, carry the given id with a "uuid:"
// prefix, and hold no Scopes element.
TEST(OnvifDiscoveryReplyTest, ProbeEnvelope) {
  const std::string probe = onvifProbeEnvelope("0123");
  EXPECT_TRUE(
      probe.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                        "<e:Envelope "));
  EXPECT_EQ(xmlElementText(probe, "MessageID", 0), "uuid:0123");
  EXPECT_EQ(xmlElementText(probe, "To", 0),
            "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(xmlElementText(probe, "Action", 0),
            "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  EXPECT_EQ(xmlElementText(probe, "Types", 0), "dn:NetworkVideoTransmitter");
  EXPECT_EQ(probe.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(probe.find("> <"), std::string::npos);
  EXPECT_EQ(xmlFindElement(probe, "Scopes", 0), npos);
}

// With no output array, or a capacity of zero or below, discovery returns 0 cameras.
TEST(OnvifDiscoverArgumentsTest, BadArgumentsSendNothing) {
  DiscoveredCamera one{};
  EXPECT_EQ(onvif_discover(nullptr, 4, 10), 0);
  EXPECT_EQ(onvif_discover(&one, 0, 10), 0);
  EXPECT_EQ(onvif_discover(&one, -3, 10), 0);
}

// ---------------------------------------------------------------------------
// WS-Security.

TEST(OnvifSecurityTest, DigestMatchesTheKnownAnswer) {
  // The known-answer vector holds the nonce in Base64. wsPasswordDigest is given the decoded
  // bytes, since the digest is Base64(SHA-1(nonce bytes + created + password)).
  const JsonValue vectors = sim::readKnownAnswers();
  const JsonValue* v = jsonFind(vectors, "wsse_usernametoken_onvif_apg");
  ASSERT_NE(v, nullptr);
  const std::string password = jsonFind(*v, "password")->string;
  const std::string nonce = base64Decode(jsonFind(*v, "nonce_b64")->string);
  const std::string created = jsonFind(*v, "created")->string;
  const std::string expected = jsonFind(*v, "password_digest")->string;
  EXPECT_EQ(wsPasswordDigest(nonce, created, password), expected);
  // The rig's check agrees, and refuses the undecoded-nonce digest.
  EXPECT_TRUE(sim::rigCheckPasswordDigest(
      expected, jsonFind(*v, "nonce_b64")->string, created, password));
  EXPECT_FALSE(sim::rigCheckPasswordDigest(
      jsonFind(*v, "common_bug_digest_if_nonce_not_decoded")->string,
      jsonFind(*v, "nonce_b64")->string, created, password));

  // The fixed-nonce overload of buildWsSecurityHeader takes exactly 16 bytes, so the vector's
  // decoded nonce must be that long before it is copied. With these inputs the header is fully
  // determined.
  std::array<std::uint8_t, 16> bytes{};
  ASSERT_EQ(nonce.size(), bytes.size());
  std::memcpy(bytes.data(), nonce.data(), bytes.size());
  const std::string header = buildWsSecurityHeader(
      jsonFind(*v, "username")->string, password, bytes, created);
  // Reading the header back shows that each element carries the vector's value: the digest, the
  // nonce re-encoded to the same Base64, the Created time and the vector's user name.
  EXPECT_EQ(xmlElementText(header, "Password", 0), expected);
  EXPECT_EQ(xmlElementText(header, "Nonce", 0),
            jsonFind(*v, "nonce_b64")->string);
  EXPECT_EQ(xmlElementText(header, "Created", 0), created);
  EXPECT_EQ(xmlElementText(header, "Username", 0), "user");
  EXPECT_TRUE(
      header.ends_with("</wsu:Created></wsse:UsernameToken></wsse:Security>"));
}

// `header` says whether a non-empty header is expected, and `usernameText` is the Username
// element's text as written, escapes included.
TEST(OnvifSecurityTest, HeaderForEachLogin) {
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    bool header;
    std::string usernameText;
  };
  // No login at all gives no header, but either half alone still gives one: a password with an
  // empty user yields an empty Username element.
  const Case cases[] = {
      {"no login", "", "", false, ""},
      {"user, empty password", "admin", "", true, "admin"},
      // Passwords with bytes no Base64 text holds, so that a digest or a
      // nonce cannot contain them by chance.
      {"password, empty user", "", "pw-1!", true, ""},
      {"user with XML's special bytes", "a&b<c", "pw-2!", true, "a&amp;b&lt;c"},
      {"user with a tab", "a\tb", "pw-3!", true, "a\tb"},
      {"user of two-, three- and four-byte characters",
       "J\xC3\xBCrgen \xE5\x90\x8D \xF0\x9F\x98\x80", "pw-4!", true,
       "J\xC3\xBCrgen \xE5\x90\x8D \xF0\x9F\x98\x80"},
      {"user with DEL, U+D7FF, U+E000, U+FFFD and U+10FFFF",
       "\x7f\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF", "pw-5!",
       true, "\x7f\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      // The password goes into the digest only, never into the XML.
      {"password with a control byte", "admin", "p\x01w-6!", true, "admin"},
      // Refused: what a parser would change, and what XML 1.0 does not
      // allow (section 2.2) or is not UTF-8.
      {"user with CR", "a\rb", "pw", false, ""},
      {"user with LF", "a\nb", "pw", false, ""},
      {"user with NUL", "a\0b"s, "pw", false, ""},
      {"password with LF", "admin", "p\nw", false, ""},
      {"user with U+0001", "a\x01z", "pw", false, ""},
      {"user with U+0008", "a\bb", "pw", false, ""},
      {"user with U+000B", "a\vb", "pw", false, ""},
      {"user with U+000C", "a\fb", "pw", false, ""},
      {"user with U+001F", "a\x1f", "pw", false, ""},
      {"user with a surrogate", "a\xED\xA0\x80", "pw", false, ""},
      {"user with U+FFFE", "a\xEF\xBF\xBE", "pw", false, ""},
      {"user with U+FFFF", "a\xEF\xBF\xBF", "pw", false, ""},
      {"user beyond U+10FFFF", "a\xF4\x90\x80\x80", "pw", false, ""},
      {"user with an overlong '/'", "a\xC0\xAF", "pw", false, ""},
      {"user with an overlong NUL", "a\xE0\x80\x80", "pw", false, ""},
      {"user in Latin-1", "J\xFCrgen", "pw", false, ""},
      {"user cut inside a character", "a\xE5\x90", "pw", false, ""},
      {"user with a stray continuation byte", "a\x80", "pw", false, ""},
      {"user with a five-byte form", "a\xF8\x88\x80\x80\x80", "pw", false, ""},
  };
  for (const Case& c : cases) {
    // This overload draws a random nonce and stamps the current time, so the test checks its
    // properties rather than its bytes.
    const std::string header = buildWsSecurityHeader(c.user, c.password);
    EXPECT_EQ(!header.empty(), c.header) << c.what;
    // With no login, wsSecurityLoginIsSound still accepts the credentials even though no header is
    // built, so "sound" covers both cases.
    const bool sound = c.header || (c.user.empty() && c.password.empty());
    EXPECT_EQ(wsSecurityLoginIsSound(c.user, c.password), sound) << c.what;
    // A strict reader agrees on every user name that is not refused for
    // its line breaks.
    if (sound || !holdsLineBreakOrNul(c.user + c.password)) {
      std::string complaint;
      // Only the escaped user name is placed in the document, because the password never enters
      // the XML. This makes the strict reader's verdict and wsSecurityLoginIsSound answer the same
      // question.
      const std::string document =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><u>" + xmlEscape(c.user) +
          "</u>";
      EXPECT_EQ(sim::strictXmlReads(document, &complaint), sound)
          << c.what << ": " << complaint;
    }
    // Rows that expect no header have nothing further to read.
    if (!c.header) continue;
    EXPECT_EQ(xmlElementText(header, "Username", 0), c.usernameText) << c.what;
    // find("") would match at 0, so for an empty password the search uses "\x01" instead, a byte
    // that never appears in the generated header.
    EXPECT_EQ(header.find(c.password.empty() ? "\x01" : c.password),
              std::string::npos)
        << c.what << ": the password in the clear";
    // The digest covers what the header says.
    EXPECT_TRUE(sim::rigCheckPasswordDigest(
        xmlElementText(header, "Password", 0),
        xmlElementText(header, "Nonce", 0),
        xmlElementText(header, "Created", 0), c.password))
        << c.what;
  }
}

// Minute is fixed at 4 in every row. The rows vary the hour, the second and the date.
TEST(OnvifSecurityTest, DeviceUtcTimeFromItsClockAnswer) {
  // As devices write a tt:DateTime: Time, then Date.
  const auto at = [](const std::string& h, const std::string& s,
                     const std::string& y, const std::string& mo,
                     const std::string& d) {
    return "<tt:Time><tt:Hour>" + h +
           "</tt:Hour><tt:Minute>4</tt:Minute>"
           "<tt:Second>" +
           s + "</tt:Second></tt:Time><tt:Date><tt:Year>" + y +
           "</tt:Year><tt:Month>" + mo + "</tt:Month><tt:Day>" + d +
           "</tt:Day></tt:Date>";
  };
  // The local block carries a different hour (16) than the UTC rows (8). In the first row it
  // follows the UTC block, so reading past the UTC block's end would give the wrong hour.
  const std::string local = "<tt:LocalDateTime>" +
                            at("16", "5", "2026", "12", "17") +
                            "</tt:LocalDateTime>";
  struct Case {
    const char* what;
    std::string dateTime;  // inside SystemDateAndTime
    bool read;
    std::int64_t seconds;
  };
  // Worked value: 2026-12-17 is 20804 days after 1970-01-01, or 1797465600 s, and 08:04:05 adds
  // 29045 s, giving 1797494645. "No such day" passes every field's range check (Day 1..31) and
  // fails only the calendar check, since 2026 is not a leap year.
  const Case cases[] = {
      {"UTC, the local time after it",
       "<tt:UTCDateTime>" + at("8", "5", "2026", "12", "17") +
           "</tt:UTCDateTime>" + local,
       true, 1797494645},
      {"blanks and leading zeros",
       "<tt:UTCDateTime>" + at(" 08\n", "05", "2026", "12", "17") +
           "</tt:UTCDateTime>",
       true, 1797494645},
      {"local time only", local, false, 0},
      {"no such day",
       "<tt:UTCDateTime>" + at("8", "5", "2026", "2", "29") +
           "</tt:UTCDateTime>",
       false, 0},
      {"an hour that is not a number",
       "<tt:UTCDateTime>" + at("8h", "5", "2026", "12", "17") +
           "</tt:UTCDateTime>",
       false, 0},
      {"before 1970",
       "<tt:UTCDateTime>" + at("8", "5", "1969", "12", "17") +
           "</tt:UTCDateTime>",
       false, 0},
  };
  for (const Case& c : cases) {
    // Preset to -1 and compared only when the read succeeds, since a failed read need not touch
    // it.
    std::int64_t seconds = -1;
    EXPECT_EQ(readDeviceUtcSeconds("<tds:SystemDateAndTime>" + c.dateTime +
                                       "</tds:SystemDateAndTime>",
                                   &seconds),
              c.read)
        << c.what;
    if (c.read) {
      EXPECT_EQ(seconds, c.seconds) << c.what;
    }
  }
}

// Fifty headers made back to back may cross a second boundary, so up to three distinct Created
// values are allowed. Every nonce and digest must still be unique.
TEST(OnvifSecurityTest, NoncesDifferWithinOneSecond) {
  // Requests made in the same second must still differ in nonce and digest.
  std::set<std::string> nonces, digests;
  std::set<std::string> seconds;
  const int count = 50;
  for (int i = 0; i < count; ++i) {
    const std::string header = buildWsSecurityHeader("admin", "secret");
    nonces.insert(xmlElementText(header, "Nonce", 0));
    digests.insert(xmlElementText(header, "Password", 0));
    seconds.insert(xmlElementText(header, "Created", 0));
  }
  EXPECT_LE(seconds.size(), 3u);  // made within a second or two
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(digests.size(), static_cast<std::size_t>(count));
  // "%Y-%m-%dT%H:%M:%SZ" is 20 characters long, with '-' at 4, 'T' at 10 and 'Z' at 19.
  const std::string created =
      xmlElementText(buildWsSecurityHeader("a", "b"), "Created", 0);
  ASSERT_EQ(created.size(), 20u) << created;
  EXPECT_EQ(created[4], '-');
  EXPECT_EQ(created[10], 'T');
  EXPECT_EQ(created[19], 'Z');
}

// ---------------------------------------------------------------------------
// Profile parsing.

TEST(OnvifProfileParseTest, RealGetProfilesAnswer) {
  // Parsing alone never asks for stream URIs, so each uri field stays empty. The token copied into
  // the fixed field must equal the full token, which shows it fit.
  const std::string answer = readTestData("onvif-agsh/GetProfiles.xml");
  const std::vector<OnvifProfileEntry> profiles = parseH264Profiles(answer);
  ASSERT_FALSE(profiles.empty());
  for (const OnvifProfileEntry& entry : profiles) {
    EXPECT_FALSE(entry.token.empty());
    EXPECT_STREQ(entry.profile.token, entry.token.c_str());
    EXPECT_GT(entry.profile.width, 0);
    EXPECT_GT(entry.profile.height, 0);
    EXPECT_EQ(entry.profile.uri[0], '\0');
  }
}

// Each row puts one Width text into a minimal H.264 profile and reads it back through
// parseH264Profiles.
TEST(OnvifProfileParseTest, NumbersAsAtoiReadsThem) {
  struct Case {
    std::string width;
    std::int32_t value;
  };
  // Traced: "+7x" stops at 'x' with 7. "99999999999" is capped at 2^31 while its digits are read,
  // then clamped to 2147483647. With '-', the same cap becomes -2^31, the 32-bit minimum.
  const Case cases[] = {
      {"1920", 1920},
      {"  640", 640},
      {"+7x", 7},
      {"-3", -3},
      {"wide", 0},
      {"", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    // The smallest profile the parser lists: a token attribute, a Name and an encoder whose
    // Encoding contains "264". Width sits directly inside the encoder configuration.
    const std::string doc =
        "<trt:Profiles token=\"t\"><tt:Name>n</tt:Name>"
        "<tt:VideoEncoderConfiguration><tt:Encoding>H264"
        "</tt:Encoding><tt:Width>" +
        c.width +
        "</tt:Width><tt:Height>1</tt:Height>"
        "</tt:VideoEncoderConfiguration></trt:Profiles>";
    const auto profiles = parseH264Profiles(doc);
    ASSERT_EQ(profiles.size(), 1u) << c.width;
    EXPECT_EQ(profiles[0].profile.width, c.value) << c.width;
  }
}

// ---------------------------------------------------------------------------
// Against the rig's camera.

sim::RigOnvifProfile profile(const std::string& token, const std::string& w,
                             const std::string& h,
                             const std::string& encoding = "H264") {
  // Sizes and the frame rate are given as text so that a test can serve values that are not
  // numbers, as "wide" does below.
  sim::RigOnvifProfile p;
  p.token = token;
  p.name = "Profile " + token;
  p.width = w;
  p.height = h;
  p.encoding = encoding;
  p.fps = "30";
  return p;
}

class OnvifProfilesTest : public testing::Test {
 protected:
  // Tracing is switched off before each test, so only a test that sets NSC_ONVIF_DEBUG itself sees
  // trace output.
  void SetUp() override { sim::setTestEnvironment("NSC_ONVIF_DEBUG", nullptr); }

  // A failed start is recorded here and also returned, so callers can stop with ASSERT_TRUE.
  bool start(const sim::RigOnvifOptions& options) {
    std::string error;
    const bool ok = camera_.start(options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  int lookup(const char* user, const char* password, int capacity,
             std::string* message, int errorSize = 256) {
    // At least one slot, so out_.data() points to storage even when a test passes a capacity of
    // zero or below.
    out_.assign(static_cast<std::size_t>(capacity > 0 ? capacity : 1),
                OnvifProfile{});
    // The error buffer starts as '#' bytes, so a test can tell whether the call wrote to it at
    // all. strnlen below keeps the read inside the buffer if no terminator was written.
    std::vector<char> error(
        static_cast<std::size_t>(errorSize > 0 ? errorSize : 1), '#');
    const int n = onvif_enumerate_profiles(
        camera_.deviceUrl().c_str(), user, password, out_.data(), capacity,
        errorSize > 0 ? error.data() : nullptr, errorSize);
    message->assign(error.data(), strnlen(error.data(), error.size()));
    return n;
  }

  sim::RigOnvifCamera camera_;
  std::vector<OnvifProfile> out_;
};

// Of the six profiles, the JPEG one and the one with no video encoder are dropped. "h264" in
// lowercase still counts, because the encoding is lowercased and searched for "264". The "wide"
// profile's width reads as 0.
TEST_F(OnvifProfilesTest, LargestFirstWithStreamUris) {
  sim::RigOnvifOptions options;
  options.user = "admin";
  options.password = "s3cret";
  options.profiles = {
      profile("small", "640", "480"), profile("main", "1920", "1080"),
      profile("mjpeg", "3840", "2160", "JPEG"),
      profile("sub", "1280", "720", "h264"), profile("wide", "wide", "720")};
  sim::RigOnvifProfile noEncoder = profile("audio", "1", "1");
  noEncoder.videoEncoder = false;
  options.profiles.push_back(noEncoder);
  ASSERT_TRUE(start(options));

  std::string message;
  ASSERT_EQ(lookup("admin", "s3cret", 8, &message), 4) << message;
  // On success the error buffer is left untouched, so all 256 '#' bytes remain.
  EXPECT_EQ(message, std::string(256, '#')) << "buffer written on success";
  // Expected order by area: main 1920x1080 = 2073600, sub 1280x720 = 921600, small 640x480 =
  // 307200, and wide 0x720 = 0, which comes last.
  const char* tokens[] = {"main", "sub", "small", "wide"};
  const int widths[] = {1920, 1280, 640, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(out_[i].token, tokens[i]);
    EXPECT_EQ(out_[i].width, widths[i]);
    EXPECT_EQ(out_[i].fps, 30);
    EXPECT_EQ(std::string(out_[i].name), "Profile "s + tokens[i]);
    // The camera writes the query's '&' as an entity; the URI has it plain.
    EXPECT_EQ(std::string(out_[i].uri), camera_.streamUri(tokens[i]));
  }
  EXPECT_EQ(out_[0].height, 1080);

  // The device's clock asked without a login (the rig refuses it: our clock
  // stays), then every request went where the capabilities said, with the
  // login in the WS-Security header only, and fresh nonces.
  std::set<std::string> nonces;
  auto requests = camera_.requests();
  // clock, capabilities, profiles, 4 stream URIs
  ASSERT_EQ(requests.size(), 7u);
  // The first request is the unauthenticated clock query. It is checked and then erased, so that
  // from here on requests[0] is GetCapabilities.
  EXPECT_NE(requests[0].body.find(":GetSystemDateAndTime "), npos);
  EXPECT_EQ(requests[0].body.find("Security"), npos);
  EXPECT_EQ(requests[0].path, "/onvif/device_service");
  requests.erase(requests.begin());
  EXPECT_EQ(requests[0].operation, "GetCapabilities");
  EXPECT_EQ(requests[0].path, "/onvif/device_service");
  // Every request after GetCapabilities goes to the media address the capabilities answer named:
  // first GetProfiles, then one GetStreamUri for each listed profile.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/onvif/media_service");
    EXPECT_EQ(requests[i].operation, i == 1 ? "GetProfiles" : "GetStreamUri");
  }
  // Each request was accepted through the WS-Security token, never through HTTP authentication.
  // Each uses the SOAP 1.2 content type, never carries the password in clear, and brings a nonce
  // of its own.
  for (const auto& request : requests) {
    EXPECT_TRUE(request.authorized);
    EXPECT_FALSE(request.httpAuthorization);
    EXPECT_EQ(request.contentType, "application/soap+xml; charset=utf-8");
    EXPECT_EQ(request.body.find("s3cret"), std::string::npos);
    nonces.insert(request.nonce);
  }
  EXPECT_EQ(nonces.size(), requests.size());
}

// The rig has no login here, and the call passes null credentials and a null error buffer of size
// 0, which the lookup accepts.
TEST_F(OnvifProfilesTest, CapacityLimitsWhatIsWritten) {
  sim::RigOnvifOptions options;
  options.profiles = {profile("a", "640", "480"), profile("b", "1920", "1080"),
                      profile("c", "1280", "720")};
  ASSERT_TRUE(start(options));
  std::string message;
  out_.clear();
  std::vector<OnvifProfile> three(3);
  // 0x5A fills all three entries, so any byte written past capacity 2 would show up in the third.
  std::memset(three.data(), 0x5A, sizeof(OnvifProfile) * 3);
  ASSERT_EQ(onvif_enumerate_profiles(camera_.deviceUrl().c_str(), nullptr,
                                     nullptr, three.data(), 2, nullptr, 0),
            2);
  // The three profiles come back largest first (b 1920, c 1280), and a at 640 is cut off by the
  // capacity.
  EXPECT_EQ(three[0].width, 1920);
  EXPECT_EQ(three[1].width, 1280);
  EXPECT_EQ(static_cast<unsigned char>(three[2].name[0]), 0x5A)
      << "wrote beyond the capacity";
}

// The rig camera always expects admin/pw. Each row varies what the caller supplies and what the
// camera serves.
TEST_F(OnvifProfilesTest, MessagesForEachOutcome) {
  struct Case {
    const char* what;
    std::vector<sim::RigOnvifProfile> profiles;
    std::string user, password;  // the caller's login
    int result;
    std::string message;
  };
  // An empty profile list gives -1, because the answer holds no Profiles element at all. A list
  // with only JPEG profiles gives 0 with a message of its own. The last three rows are refused
  // before anything is sent.
  const Case cases[] = {
      {"wrong password",
       {profile("a", "640", "480")},
       "admin",
       "nope",
       -1,
       "GetProfiles failed (status 400): Sender not Authorized"},
      {"no login given",
       {profile("a", "640", "480")},
       "",
       "",
       -1,
       "GetProfiles failed (status 400): Sender not Authorized"},
      {"only JPEG",
       {profile("j", "640", "480", "JPEG")},
       "admin",
       "pw",
       0,
       "no H.264 video profiles found"},
      {"no profiles at all",
       {},
       "admin",
       "pw",
       -1,
       "GetProfiles failed (status 200)"},
      // Refused before any request: no request would be readable XML.
      {"user name with a control byte",
       {profile("a", "640", "480")},
       "ad\x01min",
       "pw",
       -1,
       kMsgCredentialsLineBreak},
      {"user name that is not UTF-8",
       {profile("a", "640", "480")},
       "adm\xEDn",
       "pw",
       -1,
       kMsgCredentialsLineBreak},
      {"password with a line break",
       {profile("a", "640", "480")},
       "admin",
       "pw\r\n",
       -1,
       kMsgCredentialsLineBreak},
  };
  for (const Case& c : cases) {
    sim::RigOnvifCamera camera;
    sim::RigOnvifOptions options;
    options.user = "admin";
    options.password = "pw";
    options.profiles = c.profiles;
    std::string error;
    ASSERT_TRUE(camera.start(options, &error)) << error;
    OnvifProfile out[2];
    char message[128];
    // The '#' fill means the comparison with the expected message also checks that the message was
    // terminated at its end.
    std::memset(message, '#', sizeof message);
    EXPECT_EQ(onvif_enumerate_profiles(camera.deviceUrl().c_str(),
                                       c.user.c_str(), c.password.c_str(), out,
                                       2, message, sizeof message),
              c.result)
        << c.what;
    EXPECT_EQ(std::string(message), c.message) << c.what;
    const auto requests = camera.requests();
    // Credentials that are refused must leave the camera with no request at all.
    if (c.message == kMsgCredentialsLineBreak) {
      EXPECT_TRUE(requests.empty()) << c.what;
    }
    // Whatever was sent, even on failure, must be well-formed XML to a strict reader.
    for (const auto& request : requests) {
      std::string complaint;
      EXPECT_TRUE(sim::strictXmlReads(request.body, &complaint))
          << c.what << ", " << request.operation << ": " << complaint;
    }
  }
}

// Every request a camera reads is well-formed XML, whatever characters
// the user name and the profile token hold.
TEST(OnvifLoginTest, UserNamesWithSpecialCharactersLogIn) {
  // Each user name needs escaping or holds non-ASCII text. The token "a&b<c" must be escaped in
  // GetStreamUri and still come back as written.
  for (const char* user :
       {"R&D <ops>", "a\tb", "J\xC3\xBCrgen \xF0\x9F\x98\x80",
        "x\x7f\xEF\xBF\xBD"}) {
    SCOPED_TRACE(user);
    sim::RigOnvifCamera camera;
    sim::RigOnvifOptions options;
    options.user = user;
    options.password = "pw";
    options.profiles = {profile("a&b<c", "640", "480")};
    std::string error;
    ASSERT_TRUE(camera.start(options, &error)) << error;
    OnvifProfile out[2];
    char message[128] = {};
    ASSERT_EQ(onvif_enumerate_profiles(camera.deviceUrl().c_str(), user, "pw",
                                       out, 2, message, sizeof message),
              1)
        << message;
    EXPECT_STREQ(out[0].token, "a&b<c");
    EXPECT_EQ(std::string(out[0].uri), camera.streamUri("a&b<c"));
    const auto requests = camera.requests();
    // Four requests: clock, capabilities, profiles, and one stream URI.
    ASSERT_EQ(requests.size(), 4u);  // the clock asked first, unauthorized
    for (const auto& request : requests) {
      // The rig records no operation for the clock request, so this requires exactly that request
      // to be unauthorized and all the others authorized.
      EXPECT_EQ(request.authorized, !request.operation.empty())
          << request.operation;
      std::string complaint;
      EXPECT_TRUE(sim::strictXmlReads(request.body, &complaint))
          << request.operation << ": " << complaint;
    }
  }
}

// The camera names no media service, so every request goes to the device address. Profile b serves
// no stream URI.
TEST_F(OnvifProfilesTest, WithoutMediaServiceTheDeviceServes) {
  sim::RigOnvifOptions options;
  options.mediaService = false;
  options.profiles = {profile("a", "640", "480")};
  sim::RigOnvifProfile noUri = profile("b", "800", "600");
  noUri.streamUri = false;
  options.profiles.push_back(noUri);
  ASSERT_TRUE(start(options));
  std::string message;
  ASSERT_EQ(lookup(nullptr, nullptr, 4, &message), 2) << message;
  // b (800x600) sorts ahead of a (640x480) and keeps its empty URI.
  EXPECT_EQ(out_[0].width, 800);
  EXPECT_STREQ(out_[0].uri, "");  // kept without a URI
  EXPECT_EQ(std::string(out_[1].uri), camera_.streamUri("a"));
  for (const auto& request : camera_.requests()) {
    EXPECT_EQ(request.path, "/onvif/device_service") << request.operation;
    // Without a login the SOAP header is present but empty.
    EXPECT_EQ(request.body.find("Security"), std::string::npos);
    EXPECT_NE(request.body.find("<s:Header></s:Header>"), std::string::npos);
  }
}

// A null URL is refused before anything is sent, with the message "bad arguments" cut to fit each
// buffer size.
TEST_F(OnvifProfilesTest, ErrorBufferIsCutAndTerminated) {
  struct Case {
    int size;
    std::string written;  // what the buffer holds after the call
  };
  // Traced: size 5 leaves room for 4 characters and the terminator, giving "bad ". Size 1 holds
  // only the terminator. Size 14 fits all 13 characters.
  const Case cases[] = {
      {0, "########"},       {1, ""},
      {5, "bad "},           {8, "bad arg"},
      {14, "bad arguments"}, {64, "bad arguments"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // The terminator at 8 makes the untouched buffer read as eight '#' bytes, which is what a size
    // of 0 must leave.
    buffer[8] = '\0';
    OnvifProfile out[1];
    EXPECT_EQ(onvif_enumerate_profiles(nullptr, nullptr, nullptr, out, 1,
                                       buffer, c.size),
              -1);
    EXPECT_EQ(std::string(buffer), c.written) << c.size;
  }
  // A null output array is refused the same way, and the message is cut to the 8-byte buffer.
  char buffer[8];
  EXPECT_EQ(onvif_enumerate_profiles("http://x/", nullptr, nullptr, nullptr, 1,
                                     buffer, sizeof buffer),
            -1);
  EXPECT_STREQ(buffer, "bad arg");
  OnvifProfile out[1];
  // A capacity of 0 is refused even with a valid URL and no error buffer.
  EXPECT_EQ(onvif_enumerate_profiles("http://x/", nullptr, nullptr, out, 0,
                                     nullptr, 0),
            -1);
}

TEST_F(OnvifProfilesTest, UnreachableAndSilentCamerasFailInTime) {
  // Nothing listens on the port of a rig that stopped: every call fails at
  // once. A silent camera reads each request and never answers: each of
  // the three calls (clock, capabilities, profiles) ends at the client's
  // idle time-out.
  sim::RigOnvifOptions silent;
  silent.silent = true;
  ASSERT_TRUE(start(silent));
  sim::RigOnvifCamera gone;
  std::string error;
  // This rig is started only to learn a free address, then stopped, so connections to it are
  // refused.
  ASSERT_TRUE(gone.start({}, &error)) << error;
  const std::string goneUrl = gone.deviceUrl();
  gone.stop();

  struct Case {
    const char* what;
    std::string url;
    double maxSeconds;
  };
  // With the login "u"/"p", three calls are made (clock, capabilities, profiles), and each failure
  // can last at most one time-out. The bounds are three connect time-outs for the stopped rig, and
  // three idle time-outs plus a connect for the silent one, each with a margin.
  const Case cases[] = {
      {"unreachable", goneUrl, kHttpConnectTimeoutMs * 3 / 1000.0 + 10},
      {"silent", camera_.deviceUrl(),
       (kHttpIdleTimeoutMs * 3 + kHttpConnectTimeoutMs) / 1000.0 + 20},
  };
  for (const Case& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    OnvifProfile out[1];
    char message[64];
    EXPECT_EQ(onvif_enumerate_profiles(c.url.c_str(), "u", "p", out, 1, message,
                                       sizeof message),
              -1)
        << c.what;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
    // A transport failure reports status 0, and GetProfiles is where the lookup gives up.
    EXPECT_STREQ(message, "GetProfiles failed (status 0)") << c.what;
    EXPECT_LT(seconds, c.maxSeconds) << c.what;
  }
  camera_.stop();
}

// Tracing goes to stderr only while NSC_ONVIF_DEBUG is set. The variable is cleared again right
// after the capture, so later tests stay quiet.
TEST_F(OnvifProfilesTest, TraceLinesNameTheStepsNeverTheLogin) {
  sim::RigOnvifOptions options;
  options.user = "admin";
  options.password = "TopSecret";
  options.profiles = {profile("a", "640", "480")};
  ASSERT_TRUE(start(options));
  sim::setTestEnvironment("NSC_ONVIF_DEBUG", "1");
  testing::internal::CaptureStderr();
  std::string message;
  const int n = lookup("admin", "TopSecret", 2, &message);
  const std::string trace = testing::internal::GetCapturedStderr();
  sim::setTestEnvironment("NSC_ONVIF_DEBUG", nullptr);
  EXPECT_EQ(n, 1) << message;
  // The rig refuses the unauthenticated clock query with 400, so the trace records an unknown
  // device clock and the lookup goes on with its own clock.
  for (const std::string& line :
       {"[onvif] POST " + camera_.address(),
        "[onvif] GetSystemDateAndTime status=400: device clock unknown\n"s,
        "[onvif]   -> transportOk=1 status=200 body="s,
        "[onvif] GetCapabilities status=200 mediaUrl=" + camera_.mediaUrl(),
        "[onvif] profile 'Profile a' 640x480 @30fps -> rtsp://"s}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
  // Sizes print as numbers on every platform.
  EXPECT_TRUE(std::regex_search(
      trace, std::regex(R"(\[onvif\] POST \S+ \(body [1-9][0-9]* bytes\)\n)")))
      << trace;
  EXPECT_TRUE(std::regex_search(
      trace,
      std::regex(R"(-> transportOk=1 status=200 body=[1-9][0-9]* bytes\n)")))
      << trace;
  // Neither the password nor the WS-Security header may appear, because the trace prints sizes and
  // addresses, never request bodies.
  EXPECT_EQ(trace.find("TopSecret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Security"), std::string::npos) << trace;

  // Off again: nothing.
  testing::internal::CaptureStderr();
  // The call after tracing is switched off must print nothing.
  lookup("admin", "TopSecret", 2, &message);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Against a camera of our own that writes its GetProfiles answer as cameras
// in the field do: references in tokens and names, and broken markup.

// One profile as a camera writes it: the Profiles start tag's attributes
// and the Name element, byte for byte.
std::string fieldProfile(const std::string& attributes, const std::string& name,
                         int width) {
  // `name` is inserted as raw markup, so a case can break it. The encoder block nests Width inside
  // Resolution and FrameRateLimit inside RateControl, as field cameras write them.
  return "<trt:Profiles " + attributes + ">" + name +
         "<tt:VideoEncoderConfiguration token=\"v\"><tt:Name>enc</tt:Name>"
         "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" +
         std::to_string(width) +
         "</tt:Width><tt:Height>720</tt:Height></tt:Resolution>"
         "<tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
         "</tt:RateControl></tt:VideoEncoderConfiguration></trt:Profiles>";
}

// Tokens and names are listed with references decoded once: "a&amp;b" lists as "a&b". The token is
// escaped again when it is sent back, so the camera receives "a&amp;b". A profile whose markup
// cannot be read is dropped and its neighbours are still listed.
TEST(OnvifFieldProfilesTest, TokensAndNamesReadOnceAndMarkupNeverListed) {
  const std::string good = fieldProfile("token=\"good\" fixed=\"true\"",
                                        "<tt:Name>Good</tt:Name>", 640);
  struct Listed {
    std::string token;
    std::string name;
  };
  struct Case {
    const char* what;
    std::string profilesXml;
    int result;
    std::string message;            // after a result below 1
    std::vector<Listed> listed;     // largest first
    std::vector<std::string> sent;  // ProfileToken texts, as they came
    bool uriInCdata = false;        // the camera writes its URIs so
  };
  // In the last row, neither profile can be read: the first has no blank between its attributes,
  // and the second's closing Name tag lacks '>'. With nothing readable and profiles left out, the
  // lookup fails instead of returning 0.
  const Case cases[] = {
      {"escaped token and name",
       fieldProfile("token=\"a&amp;b\" fixed=\"true\"",
                    "<tt:Name>Front &amp; Back</tt:Name>", 1280),
       1,
       "",
       {{"a&b", "Front & Back"}},
       {"a&amp;b"}},
      {"references of every kind, single quotes",
       fieldProfile("fixed='false' token='&lt;m&#x5F;1&#62;&quot;'",
                    "<tt:Name>Main&#32;&apos;HD&apos;</tt:Name>", 1920),
       1,
       "",
       {{"<m_1>\"", "Main 'HD'"}},
       {"&lt;m_1&gt;&quot;"}},
      {"an unclosed quote leaves the profile out",
       fieldProfile("token=\"Profile_2 fixed=\"true\"",
                    "<tt:Name>Second</tt:Name>", 1920) +
           good,
       1,
       "",
       {{"good", "Good"}},
       {"good"}},
      {"a mismatched closing tag leaves the profile out",
       fieldProfile("token=\"p1\"", "<tt:Name>Main</tt:Nmae>", 1920) + good,
       1,
       "",
       {{"good", "Good"}},
       {"good"}},
      {"a name that holds an element leaves the profile out",
       fieldProfile("token=\"p1\"", "<tt:Name>Main<tt:UseCount>1</tt:UseCount>",
                    1920) +
           good,
       1,
       "",
       {{"good", "Good"}},
       {"good"}},
      {"a bare ampersand leaves the profile out",
       fieldProfile("token=\"a&b\"", "<tt:Name>A&B</tt:Name>", 1920) + good,
       1,
       "",
       {{"good", "Good"}},
       {"good"}},
      {"CDATA in the name and the stream address",
       fieldProfile("token=\"c\"",
                    "<tt:Name><![CDATA[Front & <Back>]]> &amp; more</tt:Name>",
                    1280),
       1,
       "",
       {{"c", "Front & <Back> & more"}},
       {"c"},
       true},
      {"an unclosed CDATA section leaves the profile out",
       fieldProfile("token=\"p1\"", "<tt:Name><![CDATA[Main</tt:Name>", 1920) +
           good,
       1,
       "",
       {{"good", "Good"}},
       {"good"}},
      {"nothing readable: the call fails",
       fieldProfile("token=\"x\"y=\"1\"", "<tt:Name>X</tt:Name>", 1920) +
           fieldProfile("token=\"z\"", "<tt:Name>Z</tt:Name", 640),
       -1,
       "GetProfiles failed: malformed answer",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FieldOnvifOptions options;
    options.profilesXml = c.profilesXml;
    options.streamUriInCdata = c.uriInCdata;
    for (const Listed& l : c.listed) {
      // Each stream URI carries a query with '&', so the camera must escape it or wrap it in
      // CDATA, and the client must return it plain.
      options.streams[l.token] = "rtsp://10.0.0.1/" + l.token + "?a=1&b=2";
    }
    sim::FieldOnvifDevice camera;
    std::string error;
    ASSERT_TRUE(camera.start(options, &error)) << error;
    OnvifProfile out[4] = {};
    char message[96] = {};
    const int n =
        onvif_enumerate_profiles(camera.deviceUrl().c_str(), nullptr, nullptr,
                                 out, 4, message, sizeof message);
    EXPECT_EQ(n, c.result) << message;
    if (n < 1) EXPECT_EQ(std::string(message), c.message);
    // When the count is wrong, the listed entries would not line up with the expected rows, so the
    // rest of the checks are skipped.
    if (n != c.result) continue;
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      EXPECT_EQ(std::string(out[i].token), c.listed[i].token) << i;
      EXPECT_EQ(std::string(out[i].name), c.listed[i].name) << i;
      // The camera found the profile by its token.
      EXPECT_EQ(std::string(out[i].uri), options.streams[c.listed[i].token])
          << i;
    }
    // The camera keeps the ProfileToken texts in the order it received them. A dropped profile
    // must never have been asked for a URI.
    EXPECT_EQ(camera.streamUriTokens(), c.sent);
  }
}

// A lookup at a field camera that serves one profile "p" besides what
// `options` set, through its device URL and `urlAfter`. Every request the
// camera read must hold a well-formed envelope after its head; they are
// handed back in `*requests`, the first profile's URI in `*uri`.
int fieldLookup(sim::FieldOnvifOptions options, const std::string& urlAfter,
                const char* user, const char* password, std::string* message,
                std::string* uri, std::vector<std::string>* requests) {
  // The caller's profile XML and streams are replaced by the single profile "p", so only the
  // addresses and the clock vary between cases.
  options.profilesXml =
      fieldProfile("token=\"p\"", "<tt:Name>P</tt:Name>", 640);
  options.streams["p"] = "rtsp://10.0.0.1/p";
  sim::FieldOnvifDevice camera;
  std::string error;
  // -2 marks a camera that would not start, a value the lookup itself never returns.
  if (!camera.start(options, &error)) {
    ADD_FAILURE() << error;
    return -2;
  }
  OnvifProfile out[2] = {};
  char text[128] = {};
  const std::string url = camera.deviceUrl() + urlAfter;
  const int n = onvif_enumerate_profiles(url.c_str(), user, password, out, 2,
                                         text, sizeof text);
  *message = text;
  *uri = out[0].uri;
  *requests = camera.requests();
  for (const std::string& request : *requests) {
    // Each stored request includes its HTTP head. The envelope begins after the first blank line,
    // four bytes past where "\r\n\r\n" starts.
    const std::size_t head = request.find("\r\n\r\n");
    std::string complaint;
    EXPECT_TRUE(head != std::string::npos &&
                sim::strictXmlReads(request.substr(head + 4), &complaint))
        << complaint << "\n"
        << request;
  }
  return n;
}

// A device checks each UsernameToken's Created against its own clock, which
// runs hours off after a power cut without time sync: the lookup asks the
// clock once, without a login, and writes every Created on it.
TEST(OnvifFieldProfilesTest, TokensStandOnTheDevicesClock) {
  // 10 hours is 36000 s, far outside any window a device allows for Created.
  constexpr std::int64_t kTenHours = 10 * 3600;
  using sim::FieldClockAnswer;
  struct Case {
    const char* what;
    std::int64_t offset;  // the device's clock ahead of the true UTC
    FieldClockAnswer clock;
    int result;
    std::string message;
  };
  // When the device gives no UTC time, our own clock is used. That works while the clocks agree,
  // and fails with the device's refusal when the device runs ten hours ahead.
  const Case cases[] = {
      {"ten hours ahead", kTenHours, FieldClockAnswer::kUtcAndLocal, 1, ""},
      {"ten hours behind", -kTenHours, FieldClockAnswer::kUtcAndLocal, 1, ""},
      // No UTC time to read: our own clock, as before.
      {"in step, local time only", 0, FieldClockAnswer::kLocalOnly, 1, ""},
      {"in step, clock not served", 0, FieldClockAnswer::kNotSupported, 1, ""},
      {"ten hours ahead, clock not served", kTenHours,
       FieldClockAnswer::kNotSupported, -1,
       "GetProfiles failed (status 400): Sender not Authorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FieldOnvifOptions options;
    options.user = "admin";
    options.password = "pw";
    options.clockOffsetSeconds = c.offset;
    options.clockAnswer = c.clock;
    std::string message, uri;
    std::vector<std::string> requests;
    const int n =
        fieldLookup(options, "", "admin", "pw", &message, &uri, &requests);
    EXPECT_EQ(n, c.result) << message;
    if (n < 1) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(uri, "rtsp://10.0.0.1/p");
    }
    // The clock once, first and without a login; a token on every other
    // request.
    ASSERT_FALSE(requests.empty());
    // Only request 0 may be the clock query, and it alone lacks a UsernameToken.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const bool clock = requests[i].find(":GetSystemDateAndTime ") != npos;
      EXPECT_EQ(clock, i == 0) << i;
      EXPECT_EQ(requests[i].find("UsernameToken") == npos, clock) << i;
    }
  }
}

// A camera's media address, and a caller's device address, that would add
// lines to the requests: refused, and nothing more is sent. Blanks in front
// of the scheme are dropped with it, as before.
TEST(OnvifFieldProfilesTest, AddressesThatWouldAddLinesAreNotFollowed) {
  // `requests` is how many requests the camera read. No login is given, so no clock query is made.
  struct Case {
    const char* what;
    std::string deviceUrlAfter;  // after the camera's device URL
    std::string before, after;   // around the media address in its XAddr
    int result;
    std::string message;
    std::size_t requests;
  };
  const std::string refusedMedia =
      "GetCapabilities failed: control character or space in the URL "
      "(media service)";
  // Worked counts: a refused media address leaves only GetCapabilities (1 request). Blanks before
  // the scheme are accepted and give capabilities, profiles and one stream URI (3). A bad device
  // URL is refused before anything is sent (0).
  const Case cases[] = {
      {"line break and a header of the camera's", "", "",
       "&#13;&#10;X-Camera-Injected: yes", -1, refusedMedia, 1},
      {"a bare line feed", "", "", "&#10;X-Camera-Injected: yes", -1,
       refusedMedia, 1},
      {"a space", "", "", "&#32;HTTP/1.0", -1, refusedMedia, 1},
      {"a tab in the host", "", "http://cam&#9;", "", -1, refusedMedia, 1},
      {"blanks after the address", "", "\n  ", "\n  ", -1, refusedMedia, 1},
      {"blanks before the scheme", "", "\n  ", "", 1, "", 3},
      {"the caller's device URL", "\r\nX-Camera-Injected: yes", "", "", -1,
       "bad arguments: control character or space in the URL", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FieldOnvifOptions options;
    options.mediaXAddrBefore = c.before;
    options.mediaXAddrAfter = c.after;
    std::string message, uri;
    std::vector<std::string> requests;
    EXPECT_EQ(fieldLookup(options, c.deviceUrlAfter, nullptr, nullptr, &message,
                          &uri, &requests),
              c.result)
        << message;
    if (c.result < 1) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(requests.size(), c.requests);
    for (const std::string& request : requests) {
      // No request may carry the injected header text, whether the case was refused or accepted.
      EXPECT_EQ(request.find("Injected"), std::string::npos) << request;
    }
  }
}

}  // namespace
}  // namespace nsc
