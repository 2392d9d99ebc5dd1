#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "protocols/rtsp_client.h"
#include "sim/rig/known_answers.h"

namespace nsc {
namespace {

using namespace std::string_literals;

// The first input of every named case of one group.
std::vector<std::pair<std::string, std::string>> vectorInputs(
    const char* group) {
  std::vector<std::pair<std::string, std::string>> out;
  const JsonValue cases =
      sim::readTestDataJson("gortsplib/rtsp_header_vectors.json", "cases");
  const JsonValue* list = jsonFind(cases, group);
  if (list == nullptr) {
    ADD_FAILURE() << "no group " << group;
    return out;
  }
  for (const JsonValue& c : list->array) {
    const JsonValue* input = jsonFind(c, "input");
    if (input != nullptr && !input->array.empty()) {
      out.emplace_back(jsonString(c, "name", ""), input->array[0].string);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// URLs.

TEST(RtspUrlTest, Forms) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* requestUrl;
  };
  const Case cases[] = {
      {"rtsp://admin:secret@10.0.0.7/stream1", "admin", "secret", "10.0.0.7",
       "554", "/stream1", "rtsp://10.0.0.7:554/stream1"},
      {"  RTSP://cam.local:8554/live/main?x=1 \r\n", "", "", "cam.local",
       "8554", "/live/main?x=1", "rtsp://cam.local:8554/live/main?x=1"},
      {"rtsps://cam:322", "", "", "cam", "322", "/", "rtsp://cam:322/"},
      {"RtSp://u@h", "u", "", "h", "554", "/", "rtsp://h:554/"},
      // The first '@' splits; the first ':' of the user information too.
      {"rtsp://u:p:q@h/a", "u", "p:q", "h", "554", "/a", "rtsp://h:554/a"},
      {"rtsp://:pw@h/", "", "pw", "h", "554", "/", "rtsp://h:554/"},
      // An '@' in the path is not user information.
      {"rtsp://h/a@b", "", "", "h", "554", "/a@b", "rtsp://h:554/a@b"},
      // An empty port is the default one.
      {"rtsp://h:/p", "", "", "h", "554", "/p", "rtsp://h:554/p"},
      // IPv6 literals keep their brackets; the port follows the ']'.
      {"rtsp://[::1]:8554/test", "", "", "[::1]", "8554", "/test",
       "rtsp://[::1]:8554/test"},
      {"rtsp://u:p@[fe80::1]/x", "u", "p", "[fe80::1]", "554", "/x",
       "rtsp://[fe80::1]:554/x"},
      {"rtsp://[::1]", "", "", "[::1]", "554", "/", "rtsp://[::1]:554/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("url \"") + c.text + "\"");
    const RtspUrl url = parseRtspUrl(c.text);
    EXPECT_TRUE(url.valid);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.requestUrl, c.requestUrl);
  }
  // Another scheme, no "://", an empty host, a bracket without its partner
  // or with more than a port after it, a port that is not a number, and
  // bytes that could not stand in a request line.
  const char* const invalid[] = {
      "rtsp://[::1/x",
      "rtsp://[::1]8554/x",
      "rtsp://[]:554/",
      "rtsp://a]b:554/",
      "rtsp:///path",
      "rtsp://user@/path",
      "rtsp://:554/",
      "http://cam/stream",
      "cam/stream",
      "rtsp:/cam",
      "",
      "   ",
      "rtsp://cam:rtsp/x",
      "rtsp://a:b@a:b@c/",
      "rtsp://u@x@h/a",
      "rtsp://cam:123456/",
      "rtsp://cam/a b",
      "rtsp://cam/a\r\nX-Injected: 1",
      "rtsp://cam/a\tb",
      "rtsp://cam/\x7f",
      "rtsp://cam/a\x0bz",
      "rtsp://ca\x01m/a",
      "rtsp://cam:554\x1f/a",
      // A stream address decoded from "&#13;&#10;X-Camera-Injected: yes".
      "rtsp://cam/live\r\nX-Camera-Injected: yes",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(parseRtspUrl(text).valid) << "url \"" << text << "\"";
  }
}

TEST(RtspTextTest, TrimWhitespaceAndLeadingDecimal) {
  EXPECT_EQ(trimWhitespace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trimWhitespace("\r\n"), "");
  EXPECT_EQ(leadingDecimal("30"), 30);
  EXPECT_EQ(leadingDecimal("0-1"), 0);
  EXPECT_EQ(leadingDecimal("65;x"), 65);
  EXPECT_EQ(leadingDecimal("2147483647"), 2147483647);
  EXPECT_EQ(leadingDecimal("2147483648"), std::nullopt);
  EXPECT_EQ(leadingDecimal(""), std::nullopt);
  EXPECT_EQ(leadingDecimal(" 5"), std::nullopt);
  EXPECT_EQ(leadingDecimal("-5"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Header values and parameters.

TEST(RtspHeaderTest, ValueLookup) {
  const std::string head =
      "RTSP/1.0 200 OK\r\n"
      "CSeq: 3\r\n"
      "content-base:  rtsp://Cam/Live/ \t\r\n"
      "Session: 1234;timeout=30\r\n"
      "Session: second\r\n"
      "X-Empty:\r\n"
      "Transport: RTP/AVP/TCP;interleaved=2-3";
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Content-Base", "rtsp://Cam/Live/"},  // the received case is kept
      {"SESSION", "1234;timeout=30"},        // the first of several
      {"Transport", "RTP/AVP/TCP;interleaved=2-3"},  // ends at the head's end
      {"X-Empty", ""},
      {"Content-Length", ""},
      {"Base", "rtsp://Cam/Live/"},  // found anywhere in the head
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtspHeaderValue(head, c.name), c.value) << c.name;
  }
}

TEST(RtspHeaderTest, AuthParamRules) {
  struct Case {
    const char* text;
    const char* key;
    bool semicolon;
    const char* value;
  };
  const Case cases[] = {
      {"Digest realm=\"r\", nonce=\"n\"", "realm", false, "r"},
      {"Digest realm=\"r\", nonce=\"n\"", "nonce", false, "n"},
      {"realm=abc", "realm", false, "abc"},  // at the start
      {"Digest\trealm=x,nonce=y", "nonce", false, "y"},
      {"Digest realm=\"a, b\"", "realm", false, "a, b"},
      {"Digest realm=\"unclosed", "realm", false, ""},
      {"Digest realm=", "realm", false, ""},
      {"Digest realm=a b", "realm", false, "a"},
      {"Digest realm=a\r\nx", "realm", false, "a"},
      // Other occurrences are skipped: inside a value, a longer name, no '='.
      {"Digest xrealm=\"no\", realm=\"yes\"", "realm", false, "yes"},
      {"Digest nonce=\"realm=no\", realm=yes", "realm", false, "yes"},
      {"Digest realm \"no\", realm=yes", "realm", false, "yes"},
      {"Digest qop=\"auth,auth-int\"", "qop", false, "auth,auth-int"},
      {"Digest realm=\"r\"", "REALM", false, ""},  // case-sensitive
      {"Digest realm=\"r\"", "opaque", false, ""},
      // ';' before the key only where asked.
      {"1234;timeout=30", "timeout", false, ""},
      {"1234;timeout=30", "timeout", true, "30"},
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1", "interleaved", true,
       "0-1;ssrc=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authParam(c.text, c.key, c.semicolon), c.value)
        << c.text << " / " << c.key;
  }
}

TEST(RtspHeaderTest, ChallengesFromRealCameras) {
  const auto inputs = vectorInputs("authenticate");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, value] : inputs) {
    SCOPED_TRACE(name);
    if (value.starts_with("Digest")) {
      EXPECT_FALSE(authParam(value, "realm").empty());
      EXPECT_FALSE(authParam(value, "nonce").empty());
      EXPECT_EQ(authParam(value, "qop"), "");
    } else {
      EXPECT_EQ(authParam(value, "realm"), "4419b63f5e51");
      EXPECT_EQ(authParam(value, "nonce"), "");
    }
  }
  const std::string afterFailure =
      "Digest realm=\"Please log in with a valid username\",nonce=\""
      "752a62306daf32b401a41004555c7663\",opaque=\"\",stale=FALSE";
  EXPECT_EQ(authParam(afterFailure, "realm"),
            "Please log in with a valid username");
  EXPECT_EQ(authParam(afterFailure, "nonce"),
            "752a62306daf32b401a41004555c7663");
  EXPECT_EQ(authParam(afterFailure, "opaque"), "");
  EXPECT_EQ(authParam("Digest realm=\"IP Camera(AB705)\", nonce=\"f\", "
                      "algorithm=\"SHA-256\", stale=\"FALSE\"",
                      "algorithm"),
            "SHA-256");
}

TEST(RtspHeaderTest, SessionParameters) {
  struct Case {
    const char* value;
    const char* id;
    int timeout;
  };
  const Case cases[] = {
      {"A3eqwsafq3rFASqew", "A3eqwsafq3rFASqew", 60},
      {"A3eqwsafq3rFASqew;timeout=47", "A3eqwsafq3rFASqew", 47},
      {"A3eqwsafq3rFASqew; timeout=47", "A3eqwsafq3rFASqew", 47},
      {"000022B8;timeout=65", "000022B8", 65},  // live555
      {" 1234 ;timeout=30", "1234", 30},
      {"1234;timeout=", "1234", 60},
      {"1234;timeout=abc", "1234", 60},
      {"1234;mode=x", "1234", 60},
      {"1234;xtimeout=5", "1234", 60},
  };
  for (const Case& c : cases) {
    std::string id = "stale";
    std::int32_t timeout = 60;
    parseSessionHeader(c.value, &id, &timeout);
    EXPECT_EQ(id, c.id) << c.value;
    EXPECT_EQ(timeout, c.timeout) << c.value;
  }
  // The cameras' Session values of the vectors all parse.
  for (const auto& [name, value] : vectorInputs("session")) {
    std::string id;
    std::int32_t timeout = 60;
    parseSessionHeader(value, &id, &timeout);
    EXPECT_EQ(id, "A3eqwsafq3rFASqew") << name;
  }
}

TEST(RtspHeaderTest, TransportParameters) {
  struct Case {
    const char* value;
    int channel;
  };
  const Case cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", 0},
      {"RTP/AVP/TCP;unicast;interleaved=2-3", 2},
      {"RTP/AVP/TCP;interleaved=4-5;ssrc=     D93FF", 4},  // Dahua
      {"RTP/AVP/UDP;unicast;client_port=3056-3057;server_port=5000-5001", 7},
      {"RTP/AVP/TCP;unicast", 7},
      {"RTP/AVP/TCP;interleaved=x", 7},
  };
  for (const Case& c : cases) {
    std::int32_t channel = 7;
    parseTransportHeader(c.value, &channel);
    EXPECT_EQ(channel, c.channel) << c.value;
  }
  // None of the cameras' Transport values of the vectors names a channel
  // other than 0.
  for (const auto& [name, value] : vectorInputs("transport")) {
    std::int32_t channel = 0;
    parseTransportHeader(value, &channel);
    EXPECT_EQ(channel, 0) << name;
  }
}

// ---------------------------------------------------------------------------
// Digest and Basic.

TEST(RtspAuthTest, DigestResponsesMatchTheRfcs) {
  const JsonValue vectors = sim::readKnownAnswers();
  for (const char* name :
       {"digest_rfc2617_s3_5", "digest_rfc7616_s3_9_1_MD5"}) {
    SCOPED_TRACE(name);
    const JsonValue* v = jsonFind(vectors, name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(digestResponse(
                  jsonString(*v, "username", ""), jsonString(*v, "realm", ""),
                  jsonString(*v, "password", ""), jsonString(*v, "method", ""),
                  jsonString(*v, "uri", ""), jsonString(*v, "nonce", ""),
                  jsonString(*v, "nc", ""), jsonString(*v, "cnonce", "")),
              jsonString(*v, "response", "-"));
  }
  const JsonValue* rfc2617 = jsonFind(vectors, "digest_rfc2617_s3_5");
  const JsonValue* noQop =
      jsonFind(vectors, "digest_rfc2069_style_no_qop_COMPUTED");
  ASSERT_NE(rfc2617, nullptr);
  ASSERT_NE(noQop, nullptr);
  EXPECT_EQ(digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                           "GET", "/dir/index.html",
                           jsonString(*rfc2617, "nonce", ""), "", ""),
            jsonString(*noQop, "response", "-"));
  EXPECT_EQ(md5Hex("Mufasa:testrealm@host.com:Circle Of Life"),
            jsonString(*rfc2617, "HA1", "-"));
}

// The client after the RFC 2617 example's challenge.
void challenge(RtspClient* client, const char* qop, const char* opaque,
               const char* algorithm) {
  RtspClient& c = *client;
  c.user = "Mufasa";
  c.password = "Circle Of Life";
  c.challenged = true;
  c.digest = true;
  c.realm = "testrealm@host.com";
  c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  c.qop = qop;
  c.opaque = opaque;
  c.algorithm = algorithm;
}

TEST(RtspAuthTest, DigestWithQopCountsTheNonce) {
  RtspClient c;
  challenge(&c, "auth,auth-int", "5ccc069c", "MD5");
  const std::string uri = "rtsp://10.0.0.7:554/stream1";
  std::string previous;
  for (const char* nc : {"00000001", "00000002"}) {
    const std::string value = buildAuthorization(&c, "DESCRIBE", uri);
    // The cnonce comes from the system's random source: 32 hex digits, a
    // fresh one each time.
    const std::string cnonce = authParam(value, "cnonce");
    EXPECT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(cnonce, previous);
    previous = cnonce;
    const std::string response = digestResponse(
        c.user, c.realm, c.password, "DESCRIBE", uri, c.nonce, nc, cnonce);
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"" +
                  uri + "\", response=\"" + response +
                  "\", opaque=\"5ccc069c\", algorithm=MD5, qop=auth, nc=" + nc +
                  ", cnonce=\"" + cnonce + "\"");
  }
  EXPECT_EQ(c.nonceCount, 2u);
  // Counting goes on past eight bits and across challenges.
  c.nonceCount = 0x1ff;
  c.nonce = "other";
  EXPECT_NE(buildAuthorization(&c, "PLAY", uri).find("nc=00000200,"),
            std::string::npos);
}

TEST(RtspAuthTest, DigestWithoutQopHasNoCount) {
  RtspClient c;
  challenge(&c, "", "", "");
  const std::string value = buildAuthorization(&c, "SETUP", "rtsp://h:554/t");
  EXPECT_EQ(value,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"rtsp://h:554/t\", response=\"" +
                digestResponse(c.user, c.realm, c.password, "SETUP",
                               "rtsp://h:554/t", c.nonce, "", "") +
                "\"");
  EXPECT_EQ(c.nonceCount, 0u);
}

TEST(RtspAuthTest, CredentialsOnlyAfterAChallenge) {
  RtspClient c;
  c.user = "Aladdin";
  c.password = "open sesame";
  EXPECT_EQ(buildAuthorization(&c, "OPTIONS", "rtsp://h:554/"), "");
  c.challenged = true;
  EXPECT_EQ(buildAuthorization(&c, "OPTIONS", "rtsp://h:554/"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  RtspClient none;
  none.challenged = true;
  EXPECT_EQ(buildAuthorization(&none, "OPTIONS", "rtsp://h:554/"), "");
  RtspClient userOnly;
  userOnly.user = "admin";
  userOnly.challenged = true;
  EXPECT_EQ(buildAuthorization(&userOnly, "OPTIONS", "rtsp://h:554/"),
            "Basic YWRtaW46");
}

TEST(RtspRequestTest, Layout) {
  RtspClient c;
  c.cseq = 7;
  EXPECT_EQ(buildRtspRequest(&c, "DESCRIBE", "rtsp://h:554/s",
                             "Accept: application/sdp\r\n", true),
            "DESCRIBE rtsp://h:554/s RTSP/1.0\r\n"
            "CSeq: 7\r\n"
            "User-Agent: Nodescout-RTSP/1.0\r\n"
            "Accept: application/sdp\r\n"
            "\r\n");
  c.user = "Aladdin";
  c.password = "open sesame";
  c.challenged = true;
  c.sessionId = "000022B8";
  EXPECT_EQ(
      buildRtspRequest(&c, "GET_PARAMETER", "rtsp://h:554/s/track1", "", false),
      "GET_PARAMETER rtsp://h:554/s/track1 RTSP/1.0\r\n"
      "CSeq: 8\r\n"
      "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "Session: 000022B8\r\n"
      "\r\n");
  EXPECT_EQ(c.cseq, 9u);
}

TEST(RtspRequestTest, KeepAliveInterval) {
  struct Case {
    int timeout;
    int seconds;
  };
  const Case cases[] = {{60, 42}, {30, 21}, {65, 45}, {6, 4},
                        {5, 20},  {1, 20},  {0, 20},  {-3, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(rtspKeepAliveInterval(c.timeout), c.seconds) << c.timeout;
  }
}

// ---------------------------------------------------------------------------
// The SDP.

TEST(RtspSdpTest, Forms) {
  const std::string base = "rtsp://cam:554/live/";
  const std::string request = "rtsp://cam:554/live";
  struct Case {
    const char* name;
    std::string sdp;
    RtspCodec codec;
    int payloadType;
    int clockRate;
    const char* trackUrl;
  };
  const std::string h264 = "a=rtpmap:96 H264/90000\r\n";
  const Case cases[] = {
      {"RelativeControl",
       "v=0\r\nm=video 0 RTP/AVP 96\r\n" + h264 + "a=control:track1\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/track1"},
      {"OneSlashWhateverBothSidesHave",
       "m=video 0 RTP/AVP 97\na=rtpmap:97 h264/90000\na=control:///track1\n",
       kRtspCodecH264, 97, 90000, "rtsp://cam:554/live/track1"},
      {"StarIsTheBase", "m=video 0 RTP/AVP 96\r\n" + h264 + "a=control:*\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/"},
      {"NoControlIsTheBase", "m=video 0 RTP/AVP 96\r\n" + h264, kRtspCodecH264,
       96, 90000, "rtsp://cam:554/live/"},
      {"AbsoluteControl",
       "m=video 0 RTP/AVP 96\r\n" + h264 +
           "a=control:rtsp://other:8554/x/trackID=1\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://other:8554/x/trackID=1"},
      {"SessionControlReplacesTheBase",
       "a=control:rtsp://cam:554/session\r\nm=video 0 RTP/AVP 96\r\n" + h264 +
           "a=control:trackID=0\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/session/trackID=0"},
      {"SessionControlStarKeepsTheBase",
       "a=control:*\r\nm=video 0 RTP/AVP 96\r\n" + h264 +
           "a=control:trackID=0\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/trackID=0"},
      {"AudioFirst",
       "m=audio 0 RTP/AVP 0\r\na=control:audio\r\na=rtpmap:0 PCMU/8000\r\n"
       "m=video 0 RTP/AVP 96\r\n" +
           h264 + "a=control:video\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/video"},
      {"AudioAfterVideoChangesNothing",
       "m=video 0 RTP/AVP 96\r\n" + h264 +
           "a=control:video\r\nm=audio 0 RTP/AVP 97\r\n"
           "a=rtpmap:97 H265/90000\r\na=control:audio\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/video"},
      // Several video media: the first H.264 one, with its own control.
      {"MjpegAfterH264",
       "m=video 0 RTP/AVP 96\r\n" + h264 +
           "a=control:track1\r\nm=video 0 RTP/AVP 26\r\n"
           "a=rtpmap:26 JPEG/90000\r\na=control:track2\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/track1"},
      {"MjpegBeforeH264",
       "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
       "a=control:track2\r\nm=video 0 RTP/AVP 97\r\n"
       "a=rtpmap:97 H264/45000\r\na=control:track1\r\n",
       kRtspCodecH264, 97, 45000, "rtsp://cam:554/live/track1"},
      {"H265BeforeH264",
       "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n"
       "a=control:hevc\r\nm=video 0 RTP/AVP 96\r\n" +
           h264 + "a=control:avc\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/avc"},
      {"MjpegThenH265",
       "m=video 0 RTP/AVP 26\r\na=control:jpeg\r\nm=video 0 RTP/AVP 98\r\n"
       "a=rtpmap:98 H265/90000\r\na=control:hevc\r\n",
       kRtspCodecH265, 98, 90000, "rtsp://cam:554/live/hevc"},
      {"NoRtpmap", "m=video 0 RTP/AVP 96\r\na=control:track1\r\n",
       kRtspCodecNone, 96, 90000, "rtsp://cam:554/live/track1"},
      {"H265", "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n",
       kRtspCodecH265, 98, 90000, "rtsp://cam:554/live/"},
      {"Hevc", "m=video 0 RTP/AVP 98\r\na=rtpmap:98 HEVC/90000\r\n",
       kRtspCodecH265, 98, 90000, "rtsp://cam:554/live/"},
      {"Mjpeg", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n",
       kRtspCodecNone, 26, 90000, "rtsp://cam:554/live/"},
      {"NoClockRate", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/"},
      {"ZeroClockRate", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/"},
      {"OtherClockRate", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/45000\r\n",
       kRtspCodecH264, 96, 45000, "rtsp://cam:554/live/"},
      {"NoVideo", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 H264/90000\r\n",
       kRtspCodecNone, 96, 90000, "rtsp://cam:554/live/"},
      {"Empty", "", kRtspCodecNone, 96, 90000, "rtsp://cam:554/live/"},
      {"PayloadTypeNotANumber", "m=video 0 RTP/AVP x\r\n" + h264,
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/"},
      {"ShortAndOddLinesSkipped",
       "x\r\n\r\nm video\r\nm=video 0 RTP/AVP 96\r\n" + h264 + "a\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live/"},
      // A control that could not stand in a request line.
      {"ControlWithSpace",
       "m=video 0 RTP/AVP 96\r\n" + h264 + "a=control:track 1\r\n",
       kRtspCodecH264, 96, 90000, "rtsp://cam:554/live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RtspSdpInfo info = parseSdp(c.sdp, base, request);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.payloadType, c.payloadType);
    EXPECT_EQ(info.clockRate, c.clockRate);
    EXPECT_EQ(info.trackUrl, c.trackUrl);
  }
  // The aggregate URL: the base, or the session control that replaced it.
  EXPECT_EQ(parseSdp("m=video 0 RTP/AVP 96\r\na=control:t\r\n", base, request)
                .aggregateUrl,
            base);
  EXPECT_EQ(parseSdp("a=control:rtsp://cam/s\r\nm=video 0 RTP/AVP 96\r\n"
                     "a=control:t\r\n",
                     base, request)
                .aggregateUrl,
            "rtsp://cam/s");
  EXPECT_EQ(parseSdp("", "cam/", request).aggregateUrl, request);
  EXPECT_EQ(parseSdp("", "rtsp://cam/a b", request).aggregateUrl, request);
  // A base without "://" is replaced by the request URL.
  EXPECT_EQ(parseSdp("m=video 0 RTP/AVP 96\r\na=control:t\r\n", "cam/", request)
                .trackUrl,
            request);
  // Base slashes: none, one, several.
  for (const char* b : {"rtsp://c/l", "rtsp://c/l/", "rtsp://c/l///"}) {
    EXPECT_EQ(
        parseSdp("m=video 0 RTP/AVP 96\na=control:/t\n", b, request).trackUrl,
        "rtsp://c/l/t")
        << b;
  }
}

TEST(RtspSdpTest, ParameterSets) {
  const std::string sps =
      "\x67\x42\x00\x29\xe2\x90\x14\x07\xb6\x02\xdc\x04\x04\x06\x90\x78\x91\x15"s;
  const std::string pps = "\x68\xce\x3c\x80"s;
  struct Case {
    const char* fmtp;
    std::string sps;
    std::string pps;
  };
  const Case cases[] = {
      {"96 packetization-mode=1; "
       "sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==; "
       "profile-level-id=420029",
       sps, pps},
      {"96 packetization-mode=1; "
       "sprop-parameter-sets=\"Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\"",
       sps, pps},
      {"96 sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV", sps, ""},
      // A second PPS is left to arrive in band.
      {"96 sprop-parameter-sets=\"Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==,aO48gA==\"",
       sps, pps},
      // fmtp parameters are separated by ';', with or without a space.
      {"96 "
       "packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,"
       "aM48gA==",
       sps, pps},
      {"96 "
       "profile-level-id=420029;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,"
       "aM48gA==;packetization-mode=1",
       sps, pps},
      {"96 x-sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV", "", ""},
      {"96 packetization-mode=1", "", ""},
  };
  for (const Case& c : cases) {
    const RtspSdpInfo info =
        parseSdp("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:" +
                     std::string(c.fmtp) + "\r\n",
                 "rtsp://c/", "rtsp://c/");
    EXPECT_EQ(info.sps, c.sps) << c.fmtp;
    EXPECT_EQ(info.pps, c.pps) << c.fmtp;
  }
  // The fmtp of the H.264 media, not of another video media.
  EXPECT_EQ(
      parseSdp("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
               "a=fmtp:96 sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV\r\n"
               "m=video 0 RTP/AVP 26\r\na=fmtp:26 x=1\r\n",
               "rtsp://c/", "rtsp://c/")
          .sps,
      sps);
  // fmtp outside the video media is not looked at.
  EXPECT_EQ(parseSdp("m=audio 0 RTP/AVP 0\r\na=fmtp:0 "
                     "sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV\r\n",
                     "rtsp://c/", "rtsp://c/")
                .sps,
            "");
}

}  // namespace
}  // namespace nsc
