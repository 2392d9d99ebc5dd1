#include "link/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "sim/rig/loopback.h"
#include "sim/rig/tcp_server.h"

namespace nsc {
namespace {

using namespace std::string_literals;
using sim::AfterHandler;
using sim::TcpServer;
using Clock = std::chrono::steady_clock;

// Starts `server` on a fresh loopback address and returns the base that
// reaches it ("127.x.y.z:port"), or "" when no address could be bound.
std::string startOnLoopback(TcpServer* server, TcpServer::Handler handler) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string address = sim::nextLoopbackAddress();
    if (server->start(address, 0, handler)) {
      return address + ":" + std::to_string(server->port());
    }
  }
  ADD_FAILURE() << "no loopback address could be bound";
  return "";
}

// A server that reads the request and then never answers.
std::string startSilentServer(TcpServer* server) {
  return startOnLoopback(server, [](net::Socket client) {
    sim::HttpRequestData request;
    sim::readHttpRequest(client, &request);
    return AfterHandler::kHold;
  });
}

bool sendText(net::Socket client, std::string_view text) {
  return text.empty() || net::sendAll(client, text.data(), text.size());
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// The number that ends a request target such as "/split/17".
std::size_t trailingNumber(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  std::size_t value = 0;
  std::from_chars(target.data() + slash + 1, target.data() + target.size(),
                  value);
  return value;
}

HttpResponse get(const std::string& base, const std::string& path,
                 const HttpLimits& limits = HttpLimits{}) {
  return httpRequest(base, "GET", path, "", "", "", "", limits);
}

// Limits for a server that sends nothing: an idle time-out short enough to
// keep the tests that wait it out short. The connect and the request have
// room for a loaded machine; the tests of their own time-outs set those.
HttpLimits quickLimits() {
  HttpLimits limits;
  limits.connectTimeoutMs = 5000;
  limits.sendTimeoutMs = 5000;
  limits.idleTimeoutMs = 300;
  limits.answerDeadlineMs = 3000;
  return limits;
}

// Limits for a server that answers, in full or in part: the idle time-out
// leaves room for a server thread that a loaded machine (or Wine's socket
// layer) holds up, so the answer is read rather than given up before it
// came. A server that then holds the connection open costs this long.
HttpLimits answerLimits() {
  HttpLimits limits = quickLimits();
  limits.idleTimeoutMs = 2000;
  limits.answerDeadlineMs = 10000;
  return limits;
}

// ---------------------------------------------------------------------------
// Splitting the base.

TEST(HttpSplitHostPortTest, Table) {
  struct Case {
    const char* base;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"  http://10.0.0.5/ ", "10.0.0.5", "80"},
      {"10.0.0.5", "10.0.0.5", "80"},
      {"10.0.0.5/", "10.0.0.5", "80"},
      {"http://10.0.0.5", "10.0.0.5", "80"},
      {"10.0.0.5:8080", "10.0.0.5", "8080"},
      {"\t 10.0.0.5:8080/ \t// ", "10.0.0.5", "8080"},
      // Any scheme is dropped; the server is still reached over plain TCP.
      {"https://10.0.0.5:8443", "10.0.0.5", "8443"},
      {"a://b://c", "b", "//c"},
      {"controller.local", "controller.local", "80"},
      // A path behind the host stays in the host or port text.
      {"10.0.0.5/api", "10.0.0.5/api", "80"},
      {"http://10.0.0.5:8080/api/", "10.0.0.5", "8080/api"},
      {"", "", "80"},
      {" \t/ ", "", "80"},
      // A bracketed IPv6 literal: the address inside, the port after it.
      {"[fe80::1]:8000", "fe80::1", "8000"},
      {"http://[2001:db8::5]/", "2001:db8::5", "80"},
      {"[::1]", "::1", "80"},
      {"[::ffff:10.0.0.5]:8080", "::ffff:10.0.0.5", "8080"},
      // Broken literals fall to the colon rule, and resolution fails.
      {"[::1", "[", ":1"},
      {"[::1]x", "[", ":1]x"},
  };
  for (const Case& c : cases) {
    std::string host = "stale";
    std::string port = "stale";
    splitHostPort(c.base, &host, &port);
    EXPECT_EQ(host, c.host) << "base \"" << c.base << "\"";
    EXPECT_EQ(port, c.port) << "base \"" << c.base << "\"";
  }
}

// ---------------------------------------------------------------------------
// The request text.

TEST(HttpBuildRequestTest, GetWithoutBodyOrCredentials) {
  EXPECT_EQ(
      buildHttpRequest("GET", "/api/system/info", "10.0.0.5", "", "", "", ""),
      "GET /api/system/info HTTP/1.1\r\n"
      "Host: 10.0.0.5\r\n"
      "User-Agent: Nodescout\r\n"
      "Accept: application/json\r\n"
      "Connection: close\r\n"
      "\r\n");
}

TEST(HttpBuildRequestTest, PostWithBodyAndCredentials) {
  EXPECT_EQ(buildHttpRequest("POST", "/onvif/device_service", "cam.local",
                             "<x/>", "application/soap+xml; charset=utf-8",
                             "Aladdin", "open sesame"),
            "POST /onvif/device_service HTTP/1.1\r\n"
            "Host: cam.local\r\n"
            "User-Agent: Nodescout\r\n"
            "Accept: application/json\r\n"
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "Content-Type: application/soap+xml; charset=utf-8\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n"
            "\r\n"
            "<x/>");
}

TEST(HttpBuildRequestTest, AuthorizationOnlyWithUserOrPassword) {
  struct Case {
    const char* user;
    const char* password;
    const char* line;  // null: no Authorization line
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"admin", "", "Authorization: Basic YWRtaW46\r\n"},
      {"", "secret", "Authorization: Basic OnNlY3JldA==\r\n"},
      {"user", "pa:ss", "Authorization: Basic dXNlcjpwYTpzcw==\r\n"},
  };
  for (const Case& c : cases) {
    const std::string request =
        buildHttpRequest("GET", "/", "h", "", "", c.user, c.password);
    const bool hasLine = request.find("Authorization:") != std::string::npos;
    EXPECT_EQ(hasLine, c.line != nullptr) << c.user << ":" << c.password;
    if (c.line != nullptr) {
      EXPECT_NE(request.find(c.line), std::string::npos) << request;
    }
  }
}

TEST(HttpBuildRequestTest, ContentLinesOnlyWithABody) {
  struct Case {
    const char* method;
    std::string body;
    const char* contentType;
    // Null: neither Content-Type nor Content-Length.
    const char* lines;
  };
  const Case cases[] = {
      {"POST", "", "application/json", "\r\nContent-Length: 0\r\n"},
      {"DELETE", "", "", nullptr},
      {"GET", "", "", nullptr},
      {"GET", "{}", "",
       "Content-Type: application/json\r\nContent-Length: 2\r\n"},
      {"POST", "a\0b"s, "text/plain",
       "Content-Type: text/plain\r\nContent-Length: 3\r\n"},
  };
  for (const Case& c : cases) {
    const std::string request =
        buildHttpRequest(c.method, "/p", "h", c.body, c.contentType, "", "");
    SCOPED_TRACE(request);
    if (c.lines == nullptr) {
      EXPECT_EQ(request.find("Content-"), std::string::npos);
    } else {
      EXPECT_NE(request.find(c.lines), std::string::npos);
    }
    // The body follows the empty line unchanged.
    EXPECT_EQ(request.substr(request.size() - c.body.size()), c.body);
    EXPECT_NE(request.find("Connection: close\r\n\r\n"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// The answer reader. Every reply is read whole, in two pieces cut at every
// position and byte by byte, both with the connection staying open and
// with an orderly close after the last byte: a reply cut anywhere by the
// network must read the same.

// A response as one comparable line.
std::string describe(const HttpResponse& r) {
  std::string text = httpOutcomeText(r.outcome);
  if (r.outcome == HttpOutcome::kMalformed) {
    text += " (";
    text += httpParseErrorText(r.parseError);
    text += ")";
  }
  text += " status=" + std::to_string(r.status) + " body=\"" + r.body + "\"";
  if (r.transportOk != (r.outcome == HttpOutcome::kOk)) {
    text += " transportOk disagrees";
  }
  return text;
}

struct Expected {
  HttpOutcome outcome = HttpOutcome::kOk;
  int status = 0;
  std::string body;
  HttpParseError error = HttpParseError::kNone;
};

std::string describe(const Expected& e) {
  HttpResponse r;
  r.outcome = e.outcome;
  r.transportOk = e.outcome == HttpOutcome::kOk;
  r.status = e.status;
  r.body = e.body;
  r.parseError = e.error;
  return describe(r);
}

struct ReadOptions {
  bool closed = false;
  std::size_t maxBytes = kHttpMaxAnswerBytes;
  bool head = false;
};

// Feeds `raw` cut at the positions in `cuts` (ascending), then closes the
// connection when asked.
HttpResponse readInPieces(std::string_view raw,
                          const std::vector<std::size_t>& cuts,
                          const ReadOptions& options) {
  HttpAnswerReader reader(options.maxBytes, options.head);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    reader.feed(raw.substr(at, cut - at));
    at = cut;
  }
  reader.feed(raw.substr(at));
  if (options.closed) reader.close();
  return reader.takeResponse();
}

// Reads `raw` whole, cut in two at every position and byte by byte, and
// returns the description they all share, or a note of the first cut that
// reads differently.
std::string readEverySplit(std::string_view raw, const ReadOptions& options) {
  const std::string whole = describe(readInPieces(raw, {}, options));
  for (std::size_t k = 0; k <= raw.size(); ++k) {
    const std::string split = describe(readInPieces(raw, {k}, options));
    if (split != whole) {
      return "cut at " + std::to_string(k) + " reads " + split + ", whole " +
             whole;
    }
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t k = 1; k < raw.size(); ++k) everyByte.push_back(k);
  const std::string bytes = describe(readInPieces(raw, everyByte, options));
  if (bytes != whole) return "byte by byte reads " + bytes + ", whole " + whole;
  return whole;
}

struct ReplyCase {
  const char* name;
  std::string raw;
  Expected open;    // the server keeps the connection open, then falls silent
  Expected closed;  // the server closes after the last byte
};

constexpr HttpOutcome kOk = HttpOutcome::kOk;
constexpr HttpOutcome kCut = HttpOutcome::kCutShort;
constexpr HttpOutcome kNoAnswer = HttpOutcome::kNoAnswer;
constexpr HttpOutcome kMalformed = HttpOutcome::kMalformed;
constexpr HttpOutcome kTooLarge = HttpOutcome::kTooLarge;
constexpr HttpOutcome kUnsupported = HttpOutcome::kUnsupportedCoding;

Expected ok(int status, std::string body) {
  Expected e;
  e.status = status;
  e.body = std::move(body);
  return e;
}
Expected failed(HttpOutcome outcome,
                HttpParseError error = HttpParseError::kNone) {
  Expected e;
  e.outcome = outcome;
  e.error = error;
  return e;
}
Expected malformed(HttpParseError error) { return failed(kMalformed, error); }
const Expected kCutShort = failed(kCut);

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

const ReplyCase kReplyCases[] = {
    // Content-Length ends the answer without the close.
    {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     ok(200, "hello"), ok(200, "hello")},
    {"LengthZero",
     "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
     "Content-Length: 0\r\n\r\n",
     ok(404, ""), ok(404, "")},
    {"LengthShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
     kCutShort, kCutShort},
    {"LengthLongerThanAnnounced",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", ok(200, "ab"),
     ok(200, "ab")},
    {"LengthThenNextAnswer",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nAAAHTTP/1.1 500 No\r\n\r\n",
     ok(200, "AAA"), ok(200, "AAA")},
    {"LengthRepeatedEqual",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3, 3\r\n\r\nabc",
     ok(200, "abc"), ok(200, "abc")},
    {"LengthConflicting",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
     malformed(HttpParseError::kContentLength),
     malformed(HttpParseError::kContentLength)},
    {"LengthWithChunked",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
     "\r\n5\r\nhello\r\n0\r\n\r\n",
     malformed(HttpParseError::kLengthAndEncoding),
     malformed(HttpParseError::kLengthAndEncoding)},
    {"LengthBeyondTheCap",
     "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\nabc",
     failed(kTooLarge), failed(kTooLarge)},

    // Neither length nor chunked: only the close ends the body.
    {"BodyToClose",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,2]}",
     kCutShort, ok(200, "{\"a\":[1,2]}")},
    {"EmptyBodyToClose", "HTTP/1.1 200 OK\r\n\r\n", kCutShort, ok(200, "")},
    {"BinaryBodyToClose", "HTTP/1.1 200 OK\r\n\r\n\0\r\n\xff\0"s, kCutShort,
     ok(200, "\0\r\n\xff\0"s)},
    {"ChunkedNamedInBodyOnly",
     "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello",
     kCutShort, ok(200, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello")},

    // Answers without a body.
    {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", ok(204, ""), ok(204, "")},
    {"NotModifiedWithLength",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", ok(304, ""),
     ok(304, "")},
    {"SwitchingProtocolsIsFinal",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nproto",
     ok(101, ""), ok(101, "")},

    // Interim replies are skipped.
    {"Continue",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
     "\r\nok",
     ok(200, "ok"), ok(200, "ok")},
    {"EarlyHintsThenChunked",
     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" +
         kChunkedHead + "5\r\nhello\r\n0\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"SeveralInterimRepliesAndBlankLines",
     "HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
     ok(201, "x"), ok(201, "x")},
    {"InterimOnly", "HTTP/1.1 100 Continue\r\n\r\n", kCutShort, kCutShort},

    // Line ends of LF alone.
    {"LfHeaders", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
     ok(200, "hello"), ok(200, "hello")},
    {"LfHeadersToClose", "HTTP/1.1 200 OK\nServer: x\n\nbody", kCutShort,
     ok(200, "body")},
    {"MixedLineEnds", "HTTP/1.1 200 OK\r\nContent-Length: 2\nServer: x\r\n\nok",
     ok(200, "ok"), ok(200, "ok")},
    {"LfChunkedWithTrailer",
     "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\r\n0\nX: 1\n\n",
     ok(200, "hello"), ok(200, "hello")},
    {"CrLfChunkedWithLfTrailers",
     kChunkedHead + "5\r\nhello\r\n0\r\nX-A: 1\nX-B: 2\n\n", ok(200, "hello"),
     ok(200, "hello")},
    {"CrLfChunkedLfEndOfTrailers", kChunkedHead + "5\r\nhello\r\n0\r\n\n",
     ok(200, "hello"), ok(200, "hello")},

    // Chunked framing.
    {"Chunked", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", ok(200, "hello"),
     ok(200, "hello")},
    {"ChunkedUpperCase",
     "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n"
     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     ok(200, "hello world"), ok(200, "hello world")},
    {"ChunkedWithoutSpace",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"ChunkedCodingList",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n"
     "Transfer-Encoding:\t, Chunked ,\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"ChunkExtensions",
     kChunkedHead +
         "5;name=\"a;b\"\r\nhello\r\n6 \t; x=1\r\n world\r\n0;last\r\n\r\n",
     ok(200, "hello world"), ok(200, "hello world")},
    {"ChunkedTrailers",
     kChunkedHead +
         "5\r\nhello\r\n0\r\nX-Check: 1\r\nContent-Length: 9\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"ChunkedThenNextAnswer",
     kChunkedHead + "2\r\nok\r\n0\r\n\r\nHTTP/1.1 500 No\r\n\r\n",
     ok(200, "ok"), ok(200, "ok")},
    {"ChunkedUnderAnotherCoding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     "3\r\n\x1f\x8b\x08\r\n0\r\n\r\n",
     failed(kUnsupported), failed(kUnsupported)},
    {"ChunkedNotLast",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
     kCutShort, failed(kUnsupported)},
    {"ChunkedTwice",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
     failed(kUnsupported), failed(kUnsupported)},
    {"ChunkSizeNotHex", kChunkedHead + "zz\r\nhello\r\n0\r\n\r\n",
     malformed(HttpParseError::kChunkSize),
     malformed(HttpParseError::kChunkSize)},
    {"ChunkSizeOverflow", kChunkedHead + "10000000000000000\r\nabc",
     malformed(HttpParseError::kChunkSizeOverflow),
     malformed(HttpParseError::kChunkSizeOverflow)},
    {"ChunkSizeBeyondTheCap", kChunkedHead + "ffffffffffffffff\r\nabc",
     failed(kTooLarge), failed(kTooLarge)},
    {"ChunkLongerThanItsSize", kChunkedHead + "3\r\nabcXY2\r\nde\r\n0\r\n\r\n",
     malformed(HttpParseError::kChunkEnd),
     malformed(HttpParseError::kChunkEnd)},
    // A bare LF ends a chunk's data as it ends every other line.
    {"ChunkDataEndsWithLfAlone", kChunkedHead + "5\r\nhello\n0\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"ChunkedWithLfAloneThroughout",
     "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
     "5\nhello\n6;x=1\n world\n0\n\n",
     ok(200, "hello world"), ok(200, "hello world")},
    {"ChunkDataLineEndsMixed",
     kChunkedHead + "5\r\nhello\n1\r\n,\r\n6\r\n world\n0\r\n\r\n",
     ok(200, "hello, world"), ok(200, "hello, world")},
    {"ChunkedCutAfterLfAlone", kChunkedHead + "5\r\nhello\n", kCutShort,
     kCutShort},
    {"ChunkDataEndsWithCrAlone", kChunkedHead + "5\r\nhello\r0\r\n\r\n",
     malformed(HttpParseError::kChunkEnd),
     malformed(HttpParseError::kChunkEnd)},
    {"ChunkDataEndsWithLfCr", kChunkedHead + "5\r\nhello\n\r0\r\n\r\n",
     malformed(HttpParseError::kBadLineByte),
     malformed(HttpParseError::kBadLineByte)},
    {"ChunkedCutInData", kChunkedHead + "1a\r\nhello", kCutShort, kCutShort},
    {"ChunkedWithoutLastChunk", kChunkedHead + "5\r\nhello\r\n", kCutShort,
     kCutShort},
    {"ChunkedWithoutTrailerEnd", kChunkedHead + "5\r\nhello\r\n0\r\nX: 1\r\n",
     kCutShort, kCutShort},
    {"ChunkedBadTrailer", kChunkedHead + "0\r\nnot a field\r\n\r\n",
     malformed(HttpParseError::kFieldLine),
     malformed(HttpParseError::kFieldLine)},

    // The status line and the header block.
    {"EmptyAnswer", "", failed(kNoAnswer), failed(kNoAnswer)},
    {"StatusLineOnly", "HTTP/1.1 401 Unauthorized", kCutShort, kCutShort},
    {"HeadersNeverEnd", "HTTP/1.1 500 Internal Server Error\r\nServer: x",
     kCutShort, kCutShort},
    {"BlankLinesBeforeTheStatusLine",
     "\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", ok(200, "x"),
     ok(200, "x")},
    {"NotHttp", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
     malformed(HttpParseError::kStatusLine),
     malformed(HttpParseError::kStatusLine)},
    {"HtmlPage", "<html>busy</html>", malformed(HttpParseError::kStatusLine),
     malformed(HttpParseError::kStatusLine)},
    {"BareCrInTheHeaders",
     "HTTP/1.1 200 OK\r\nFoo: 1\rContent-Length: 2\r\n\r\nok",
     malformed(HttpParseError::kBadLineByte),
     malformed(HttpParseError::kBadLineByte)},
    {"NulInTheHeaders", "HTTP/1.1 200 OK\r\nFoo: a\0b\r\n\r\n"s,
     malformed(HttpParseError::kBadLineByte),
     malformed(HttpParseError::kBadLineByte)},
    {"SpaceBeforeTheColon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
     malformed(HttpParseError::kFieldLine),
     malformed(HttpParseError::kFieldLine)},
    // A folded line (obs-fold) continues the field before it; the fold
    // reads as one blank.
    {"FoldedHeader", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", kCutShort,
     ok(200, "")},
    {"FoldedHeaderThenLength",
     "HTTP/1.1 200 OK\r\nServer: cam \r\n\t v2\r\n  build 7\nContent-Length: 5"
     "\r\n\r\nhello",
     ok(200, "hello"), ok(200, "hello")},
    {"FoldedChunkedValue",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"FoldedLengthIsNotJoinedDigits",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 0\r\n\r\n0123456789",
     malformed(HttpParseError::kContentLength),
     malformed(HttpParseError::kContentLength)},
    {"FoldedTrailer", kChunkedHead + "5\r\nhello\r\n0\r\nX-A: 1\r\n\t2\n\r\n",
     ok(200, "hello"), ok(200, "hello")},
    {"FoldBeforeTheFirstField", "HTTP/1.1 200 OK\r\n X-A: 1\r\n\r\n",
     malformed(HttpParseError::kFieldLine),
     malformed(HttpParseError::kFieldLine)},
    {"FoldBeforeTheFirstTrailer", kChunkedHead + "0\r\n X: 1\r\n\r\n",
     malformed(HttpParseError::kFieldLine),
     malformed(HttpParseError::kFieldLine)},
    {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nServer\r\n\r\n",
     malformed(HttpParseError::kFieldLine),
     malformed(HttpParseError::kFieldLine)},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class HttpReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpReplyTest, SameResultAtEverySplitPoint) {
  const ReplyCase& c = GetParam();
  EXPECT_EQ(readEverySplit(c.raw, {.closed = false}), describe(c.open));
  EXPECT_EQ(readEverySplit(c.raw, {.closed = true}), describe(c.closed));
  // parseHttpResponse reads a whole answer followed by the close.
  HttpResponse parsed;
  parsed.status = 7;
  parsed.body = "stale";
  EXPECT_EQ(parseHttpResponse(c.raw, &parsed), c.closed.outcome == kOk);
  EXPECT_EQ(describe(parsed), describe(c.closed));
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpReplyTest,
                         ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                           return std::string(info.param.name);
                         });

// The rig's fakes and the test peers write their well-formed answers with
// one writer: each answer's status line carries the reason phrase of its
// code, its headers stand in the head, and its Content-Length frames the
// body, so that the reader takes it whole while the connection stays open.
TEST(HttpAnswerWriterTest, AnswersReadWholeWithTheirReasonPhrase) {
  const struct {
    int status;
    const char* statusLine;
    std::vector<sim::HttpHeader> headers;
    std::string body;
  } cases[] = {
      {200, "HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{}"},
      {201, "HTTP/1.1 201 Created", {}, "done"},
      {301,
       "HTTP/1.1 301 Moved Permanently",
       {{"Location", "http://10.0.0.9/api/system/info"}},
       ""},
      {400, "HTTP/1.1 400 Bad Request", {{"Server", "gSOAP/2.8"}}, "<x/>"},
      {401,
       "HTTP/1.1 401 Unauthorized",
       {{"WWW-Authenticate", "Basic realm=\"Orvel\""}, {"Connection", "close"}},
       "{\"status\":\"ERROR\"}"},
      {404, "HTTP/1.1 404 Not Found", {}, ""},
      {500, "HTTP/1.1 500 Internal Server Error", {}, "\r\n\r\n"},
      {299, "HTTP/1.1 299 Unknown", {}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    const std::string raw = sim::httpAnswer(c.status, c.headers, c.body);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.statusLine);
    const std::string head = raw.substr(0, headEnd + 2);
    for (const sim::HttpHeader& header : c.headers) {
      EXPECT_NE(head.find("\r\n" + header.name + ": " + header.value + "\r\n"),
                std::string::npos)
          << raw;
    }
    EXPECT_EQ(raw.substr(headEnd + 4), c.body);
    EXPECT_EQ(readEverySplit(raw, {.closed = false}),
              describe(ok(c.status, c.body)));
  }
  // A chunked answer's head names no length.
  EXPECT_EQ(sim::httpAnswerHead(200, {{"Transfer-Encoding", "chunked"}}, -1),
            kChunkedHead);
}

TEST(HttpReaderTest, StatusLines) {
  struct Case {
    std::string line;
    int status;  // 0: a malformed status line
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/1.1 301", 301},
      {"HTTP/1.1 200 ", 200},
      {"HTTP/1.1 200  two spaces", 200},
      {"HTTP/1.1 500 Ori\xc3\xabntatieprobleem", 500},
      {"HTTP/1.1 599 \t", 599},
      {"http/1.1 200 OK", 0},
      {" HTTP/1.1 200 OK", 0},
      {"HTTP/2 200", 0},
      {"HTTP/2.0 200 OK", 0},
      {"HTTP/1.01 200 OK", 0},
      {"HTTP/1.1  200 OK", 0},
      {"HTTP/1.1\t200 OK", 0},
      {"HTTP/1.1 2 OK", 0},
      {"HTTP/1.1 2001 Odd", 0},
      {"HTTP/1.1 200\tOK", 0},
      {"HTTP/1.1 099 Low", 0},
      {"HTTP/1.1 +20 OK", 0},
      {"HTTP/1.1 OK", 0},
      {"HTTP/1.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string raw = c.line + "\r\nContent-Length: 0\r\n\r\n";
    const Expected expected = c.status != 0
                                  ? ok(c.status, "")
                                  : malformed(HttpParseError::kStatusLine);
    EXPECT_EQ(readEverySplit(raw, {.closed = true}), describe(expected));
  }
}

TEST(HttpReaderTest, ContentLengthValues) {
  struct Case {
    const char* value;
    HttpOutcome outcome;
  };
  const Case cases[] = {
      {"5", kOk},
      {"005", kOk},
      {"\t5 ", kOk},
      {"5,5", kOk},
      {"5 , 5", kOk},
      {"18446744073709551615", kTooLarge},
      {"5, 6", kMalformed},
      {"", kMalformed},
      {"5,", kMalformed},
      {"+5", kMalformed},
      {"-5", kMalformed},
      {"0x5", kMalformed},
      {"5 5", kMalformed},
      {"5;", kMalformed},
      {"18446744073709551616", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length:"s + c.value +
                            "\r\n\r\nhello and more";
    Expected expected = failed(c.outcome);
    if (c.outcome == kOk) expected = ok(200, "hello");
    if (c.outcome == kMalformed) {
      expected = malformed(HttpParseError::kContentLength);
    }
    EXPECT_EQ(readEverySplit(raw, {.closed = true}), describe(expected));
  }
}

TEST(HttpReaderTest, ChunkSizeLines) {
  struct Case {
    std::string line;
    HttpOutcome outcome;
    HttpParseError error;
  };
  const HttpParseError none = HttpParseError::kNone;
  const HttpParseError size = HttpParseError::kChunkSize;
  const HttpParseError extension = HttpParseError::kChunkExtension;
  const Case cases[] = {
      {"5", kOk, none},
      {"0005", kOk, none},
      {"00000000000000000000005", kOk, none},
      {"5;a", kOk, none},
      {"5 \t;a;b=c", kOk, none},
      {"5; a = \"x; \\\"y\\\"\" ;b=\"\"", kOk, none},
      {"5;", kMalformed, extension},
      {"5 ", kMalformed, extension},
      {"5;a ", kMalformed, extension},
      {"5;a=", kMalformed, extension},
      {"5;a=\"open", kMalformed, extension},
      {"5;a=b c", kMalformed, extension},
      {"5 6", kMalformed, extension},
      {"0x5", kMalformed, extension},
      {" 5", kMalformed, size},
      {"+5", kMalformed, size},
      {"-5", kMalformed, size},
      {";5", kMalformed, size},
      {"", kMalformed, size},
      {"g", kMalformed, size},
      {"5\rx", kMalformed, HttpParseError::kBadLineByte},
      {"2\0"s + "5", kMalformed, HttpParseError::kBadLineByte},
      {"10000000000000005", kMalformed, HttpParseError::kChunkSizeOverflow},
      {"fffffffffffffff5", kTooLarge, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string raw = kChunkedHead + c.line + "\r\nhello\r\n0\r\n\r\n";
    Expected expected = failed(c.outcome, c.error);
    if (c.outcome == kOk) expected = ok(200, "hello");
    EXPECT_EQ(readEverySplit(raw, {.closed = true}), describe(expected));
  }
}

// The cap counts every byte up to the end of the answer, and none after it.
TEST(HttpReaderTest, CapCountsTheAnswerOnly) {
  const std::string length =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = kChunkedHead + "5\r\nhello\r\n0\r\n\r\n";
  const std::string toClose = "HTTP/1.1 200 OK\r\n\r\nhello";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n" + length;
  struct Case {
    std::string raw;
    std::size_t cap;
    HttpOutcome outcome;
  };
  const Case cases[] = {
      {length, length.size(), kOk},
      {length + "trailing bytes", length.size(), kOk},
      {length, length.size() - 1, kTooLarge},
      {length, 40, kTooLarge},  // the headers fit, the Content-Length not
      {chunked, chunked.size(), kOk},
      {chunked + "x", chunked.size(), kOk},
      {chunked, chunked.size() - 1, kTooLarge},
      {toClose, toClose.size(), kOk},
      {toClose, toClose.size() - 1, kTooLarge},
      {interim, interim.size(), kOk},
      {interim, interim.size() - 1, kTooLarge},
      {"\r\n\r\n\r\n", 5, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw + " with a cap of " + std::to_string(c.cap));
    const Expected expected =
        c.outcome == kOk ? ok(200, "hello") : failed(c.outcome);
    EXPECT_EQ(readEverySplit(c.raw, {.closed = true, .maxBytes = c.cap}),
              describe(expected));
  }
}

TEST(HttpReaderTest, HeadAnswerHasNoBody) {
  const std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 500 No\r\n\r\n";
  EXPECT_EQ(readEverySplit(raw, {.closed = false, .head = true}),
            describe(ok(200, "")));
}

TEST(HttpReaderTest, TakesNothingAfterTheEnd) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  HttpAnswerReader reader;
  EXPECT_EQ(reader.feed(answer + "HTTP/1.1 500"),
            HttpAnswerReader::State::kComplete);
  EXPECT_EQ(reader.feed("more"), HttpAnswerReader::State::kComplete);
  EXPECT_EQ(reader.close(), HttpAnswerReader::State::kComplete);
  EXPECT_EQ(reader.taken(), answer.size());
  EXPECT_EQ(describe(reader.takeResponse()), describe(ok(200, "ok")));
}

TEST(HttpReaderTest, DecodesChunkedBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: 1\r\n\r\n", "hello world"},
      {"0\r\n\r\n", ""},
      {"2\r\nok\r\n0\r\n\r\nnot looked at", "ok"},
      {"A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\n\n", "0123456789abcdefghijk"},
      {"5\r\nhello\r\n0\r\n", std::nullopt},
      {"5\r\nhel", std::nullopt},
      {"", std::nullopt},
      {"5\r\nhelloXY0\r\n\r\n", std::nullopt},
      {"x\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeChunkedBody(c.body), c.decoded) << c.body;
  }
}

TEST(HttpReaderTest, EveryOutcomeAndErrorHasItsOwnText) {
  std::vector<std::string> texts;
  for (int i = 0; i <= static_cast<int>(HttpOutcome::kUnsupportedCoding); ++i) {
    texts.push_back(httpOutcomeText(static_cast<HttpOutcome>(i)));
  }
  EXPECT_EQ(texts[static_cast<int>(HttpOutcome::kConnectFailed)],
            "could not connect");
  EXPECT_EQ(texts[static_cast<int>(HttpOutcome::kCutShort)],
            "answer cut short");
  for (int i = 0; i <= static_cast<int>(HttpParseError::kChunkEnd); ++i) {
    texts.push_back(httpParseErrorText(static_cast<HttpParseError>(i)));
  }
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (const std::string& text : texts) EXPECT_FALSE(text.empty());
  EXPECT_STREQ(httpOutcomeText(static_cast<HttpOutcome>(200)),
               "unknown outcome");
  EXPECT_STREQ(httpParseErrorText(static_cast<HttpParseError>(200)),
               "unknown parse error");
}

// ---------------------------------------------------------------------------
// The exchange with a real peer.

// Serves every reply of the table: the request target "/<mode>/<case>/<k>"
// names the case and the position at which the reply is sent in two
// pieces; mode "close" closes the connection after the reply, "hold" keeps
// it open and silent.
std::string startReplyServer(TcpServer* server) {
  return startOnLoopback(server, [](net::Socket client) {
    sim::HttpRequestData request;
    if (!sim::readHttpRequest(client, &request)) return AfterHandler::kClose;
    const std::string& target = request.target;
    const std::size_t second = target.find('/', 1);
    const std::size_t third = target.find('/', second + 1);
    std::size_t index = 0;
    std::from_chars(target.data() + second + 1, target.data() + third, index);
    if (index >= std::size(kReplyCases)) return AfterHandler::kClose;
    const std::string_view raw = kReplyCases[index].raw;
    const std::size_t k = std::min(trailingNumber(target), raw.size());
    if (sendText(client, raw.substr(0, k))) sendText(client, raw.substr(k));
    return target.starts_with("/hold/") ? AfterHandler::kHold
                                        : AfterHandler::kClose;
  });
}

// The socket loop reads as the reader does, wherever the reply is cut. A
// server that keeps the connection open costs nothing when the framing
// ends the answer; the other answers are given up after the idle time-out,
// which those requests wait out together, each on a connection of its own.
TEST(HttpClientTest, RepliesReadThroughTheSocketAsTheReaderReadsThem) {
  TcpServer server;
  const std::string base = startReplyServer(&server);
  ASSERT_FALSE(base.empty());
  std::vector<std::pair<const ReplyCase*, std::future<HttpResponse>>> idle;
  for (std::size_t i = 0; i < std::size(kReplyCases); ++i) {
    const ReplyCase& c = kReplyCases[i];
    SCOPED_TRACE(c.name);
    const std::size_t n = c.raw.size();
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, n / 2, n}) {
      const std::string path =
          "/close/" + std::to_string(i) + "/" + std::to_string(k);
      EXPECT_EQ(describe(get(base, path, answerLimits())), describe(c.closed))
          << "split at " << k;
    }
    const std::string held =
        "/hold/" + std::to_string(i) + "/" + std::to_string(n / 2);
    if (c.open.outcome == kCut || c.open.outcome == kNoAnswer) {
      idle.emplace_back(&c, std::async(std::launch::async, [base, held] {
        return get(base, held, answerLimits());
      }));
    } else {
      // Ended by the framing or by a failure, well before the idle time-out
      // of the default limits.
      const auto start = Clock::now();
      EXPECT_EQ(describe(get(base, held)), describe(c.open));
      EXPECT_LT(msSince(start), 2000);
    }
  }
  for (auto& [c, answer] : idle) {
    EXPECT_EQ(describe(answer.get()), describe(c->open)) << c->name;
  }
}

// With the default limits, a server that ignores "Connection: close" and
// keeps the connection open would cost the 5 s idle time-out per request
// if the client waited for the close.
TEST(HttpClientTest, KeepAliveServerAnswersPromptly) {
  const struct {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"
       "hello",
       200, "hello"},
      {"chunked with trailers",
       kChunkedHead + "5\r\nhello\r\n0\r\nX-Check: 1\r\n\r\n", 200, "hello"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"continue, then length",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\nok",
       201, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer server;
    const std::string base = startOnLoopback(&server, [&c](net::Socket client) {
      sim::HttpRequestData request;
      if (sim::readHttpRequest(client, &request)) sendText(client, c.raw);
      return AfterHandler::kHold;
    });
    ASSERT_FALSE(base.empty());
    const auto start = Clock::now();
    const HttpResponse response = httpRequest(base, "GET", "/", "", "", "", "");
    const long long waited = msSince(start);
    EXPECT_EQ(describe(response), describe(ok(c.status, c.body)));
    EXPECT_LT(waited, 2000);
  }
}

TEST(HttpClientTest, SendsTheRequestItBuilt) {
  std::mutex mutex;
  std::string received;
  TcpServer server;
  const std::string base = startOnLoopback(&server, [&](net::Socket client) {
    sim::HttpRequestData request;
    if (sim::readHttpRequest(client, &request)) {
      std::lock_guard<std::mutex> lock(mutex);
      received = request.raw;
    }
    sendText(client, "HTTP/1.1 201 Created\r\n\r\ndone");
    return AfterHandler::kClose;
  });
  ASSERT_FALSE(base.empty());
  const std::string body = "{\"channelInputs\":[]}";
  // The scheme and the trailing slash are dropped; the Host line carries the
  // host without the port.
  const HttpResponse response =
      httpRequest(" http://" + base + "/", "POST", "/api/x", body,
                  "application/json", "admin", "pw");
  EXPECT_EQ(describe(response), describe(ok(201, "done")));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received, buildHttpRequest("POST", "/api/x", server.address(), body,
                                       "application/json", "admin", "pw"));
}

TEST(HttpClientTest, SilentServerGivesNoAnswerAfterTheIdleTimeOut) {
  TcpServer server;
  const std::string base = startSilentServer(&server);
  ASSERT_FALSE(base.empty());
  const auto start = Clock::now();
  const HttpResponse response = get(base, "/", quickLimits());
  const long long waited = msSince(start);
  EXPECT_EQ(describe(response), describe(failed(kNoAnswer)));
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 4000);
}

TEST(HttpClientTest, DefaultLimitsBoundASilentServer) {
  TcpServer server;
  const std::string base = startSilentServer(&server);
  ASSERT_FALSE(base.empty());
  const auto start = Clock::now();
  const HttpResponse response = httpRequest(base, "GET", "/", "", "", "", "");
  const long long waited = msSince(start);
  EXPECT_EQ(response.outcome, kNoAnswer);
  EXPECT_GE(waited, kHttpIdleTimeoutMs - 500);
  EXPECT_LT(waited, kHttpIdleTimeoutMs + 10000);
}

// A body cut short fails, whether the server then closes the connection
// or falls silent.
TEST(HttpClientTest, CutBodyFails) {
  const struct {
    const char* name;
    std::string raw;
    AfterHandler after;
  } cases[] = {
      {"length, closed",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
       AfterHandler::kClose},
      {"length, silent",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
       AfterHandler::kHold},
      {"chunked, closed", kChunkedHead + "7\r\npartial\r\n",
       AfterHandler::kClose},
      {"chunked, silent", kChunkedHead + "7\r\npartial\r\n",
       AfterHandler::kHold},
      {"headers, closed", "HTTP/1.1 200 OK\r\nContent-", AfterHandler::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer server;
    const std::string base = startOnLoopback(&server, [&c](net::Socket client) {
      sim::HttpRequestData request;
      if (sim::readHttpRequest(client, &request)) sendText(client, c.raw);
      return c.after;
    });
    ASSERT_FALSE(base.empty());
    const HttpLimits limits = answerLimits();
    const auto start = Clock::now();
    const HttpResponse response = get(base, "/", limits);
    const long long waited = msSince(start);
    EXPECT_EQ(describe(response), describe(kCutShort));
    EXPECT_STREQ(httpOutcomeText(response.outcome), "answer cut short");
    // A held connection is given up at the idle time-out; a closed one
    // ends at the close.
    if (c.after == AfterHandler::kHold) {
      EXPECT_GE(waited, limits.idleTimeoutMs - 100);
      EXPECT_LT(waited, limits.answerDeadlineMs);
    } else {
      EXPECT_LT(waited, limits.idleTimeoutMs);
    }
  }
}

// One deadline covers the whole exchange: a server that trickles its answer
// and one that takes the request a few kilobytes a second are cut off at
// it, although every piece of either comes well inside its own time-out.
TEST(HttpClientTest, DeadlineBoundsTheWholeExchange) {
  struct Case {
    const char* name;
    // The request body; far more than the loopback socket buffers hold
    // when the server reads it slowly.
    std::size_t bodySize;
    bool slowReader;  // else the server reads the request, then trickles
    Expected expected;
  };
  const Case cases[] = {
      {"answer trickles", 0, false, kCutShort},
      {"request read slowly", 16 * 1024 * 1024, true,
       failed(HttpOutcome::kSendFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer server;
    const std::string base =
        startOnLoopback(&server, [&server, &c](net::Socket client) {
          // Either side gives up after this long, so that a client that
          // ignored its deadline fails the range below rather than hangs.
          const auto giveUp = Clock::now() + std::chrono::seconds(30);
          if (c.slowReader) {
            // 1 KiB every 250 ms: 4 KiB a second.
            char piece[1024];
            std::size_t received = 0;
            while (!server.waitForStop(250) && Clock::now() < giveUp &&
                   net::receive(client, piece, sizeof piece, &received) ==
                       net::ReadResult::kData) {
            }
            return AfterHandler::kClose;
          }
          sim::HttpRequestData request;
          sim::readHttpRequest(client, &request);
          if (!sendText(client, "HTTP/1.1 200 OK\r\n\r\n")) {
            return AfterHandler::kClose;
          }
          // One byte every 50 ms, well inside the idle time-out, until the
          // client hangs up or the server stops.
          while (!server.waitForStop(50) && Clock::now() < giveUp &&
                 sendText(client, "x")) {
          }
          return AfterHandler::kClose;
        });
    ASSERT_FALSE(base.empty());
    const std::string body(c.bodySize, 'b');
    HttpLimits limits = answerLimits();
    // Only the deadline can end either exchange.
    limits.sendTimeoutMs = 60000;
    limits.idleTimeoutMs = 60000;
    limits.answerDeadlineMs = 1500;
    const auto start = Clock::now();
    const HttpResponse response = httpRequest(
        base, c.bodySize > 0 ? "POST" : "GET", "/", body, "", "", "", limits);
    const long long waited = msSince(start);
    EXPECT_EQ(describe(response), describe(c.expected));
    EXPECT_GE(waited, limits.answerDeadlineMs - 100);
    // The deadline, plus building and copying the request, which a
    // sanitizer on a loaded machine slows a lot.
    EXPECT_LT(waited, limits.answerDeadlineMs + 15000);
  }
}

TEST(HttpClientTest, RefusedConnectFailsFast) {
  std::string base;
  {
    TcpServer server;
    base = startOnLoopback(&server,
                           [](net::Socket) { return AfterHandler::kClose; });
  }
  ASSERT_FALSE(base.empty());
  const auto start = Clock::now();
  const HttpResponse response = httpRequest(base, "GET", "/", "", "", "", "");
  EXPECT_EQ(describe(response), describe(failed(HttpOutcome::kConnectFailed)));
  EXPECT_LT(msSince(start), kHttpConnectTimeoutMs);
}

TEST(HttpClientTest, ConnectTimesOutOnAServerThatDoesNotAccept) {
  // A listener with no room in its accept queue drops further handshakes,
  // so a connect to it hangs like one to a vanished host.
  std::string address;
  net::Socket listener = net::kNoSocket;
  for (int attempt = 0; attempt < 50 && listener == net::kNoSocket; ++attempt) {
    address = sim::nextLoopbackAddress();
    listener = net::listenTcp(address, 0, 0);
  }
  ASSERT_NE(listener, net::kNoSocket);
  const std::string port = std::to_string(net::localPort(listener));
  std::vector<net::Endpoint> endpoints;
  ASSERT_TRUE(net::resolve(address, port, net::Family::kIPv4,
                           net::Kind::kStream, &endpoints));
  std::vector<net::Socket> queued;
  bool stalled = false;
  for (int i = 0; i < 32 && !stalled; ++i) {
    const net::Socket s = net::openSocket(endpoints[0]);
    ASSERT_NE(s, net::kNoSocket);
    if (net::connectWithin(s, endpoints[0].address, 200) ==
        net::ConnectResult::kConnected) {
      queued.push_back(s);
    } else {
      stalled = true;
      net::closeSocket(s);
    }
  }
  if (stalled) {
    HttpLimits limits = quickLimits();
    limits.connectTimeoutMs = 300;
    const auto start = Clock::now();
    const HttpResponse response = get(address + ":" + port, "/", limits);
    const long long waited = msSince(start);
    EXPECT_EQ(response.outcome, HttpOutcome::kConnectFailed);
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 3000);
  }
  for (net::Socket s : queued) net::closeSocket(s);
  net::closeSocket(listener);
  if (!stalled) GTEST_SKIP() << "this system accepts every handshake";
}

TEST(HttpClientTest, UnresolvableHostFails) {
  EXPECT_EQ(describe(get("no-such-host.invalid", "/")),
            describe(failed(HttpOutcome::kBadAddress)));
  EXPECT_EQ(get("", "/").outcome, HttpOutcome::kBadAddress);
}

// A bracketed IPv6 literal resolves and is connected to: nothing listens
// on the loopback's port 9, so the connect is refused, not the address.
TEST(HttpClientTest, BracketedIPv6LiteralIsConnectedTo) {
  for (const char* base : {"[::1]:9", "http://[::1]:9/"}) {
    EXPECT_EQ(describe(get(base, "/", quickLimits())),
              describe(failed(HttpOutcome::kConnectFailed)))
        << base;
  }
}

// A base that names no server, and a base or a path that would add lines
// to the request (a camera's address decoded from "&#13;&#10;", a caller's
// address with a line break): no connection is made. What a URL may hold
// goes out unchanged.
TEST(HttpClientTest, BasesAndPathsThatCannotBeSentReachNoServer) {
  std::mutex mutex;
  std::vector<std::string> targets;
  TcpServer server;
  const std::string base = startOnLoopback(&server, [&](net::Socket client) {
    sim::HttpRequestData request;
    const bool read = sim::readHttpRequest(client, &request);
    {
      std::lock_guard<std::mutex> lock(mutex);
      targets.push_back(read ? request.target : "(unreadable request)");
    }
    sendText(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return AfterHandler::kClose;
  });
  ASSERT_FALSE(base.empty());
  const struct {
    std::string base;
    std::string path;
    HttpOutcome outcome;
  } cases[] = {
      {"http://" + base + "/api", "/", HttpOutcome::kBadAddress},
      {base, "/onvif/media\r\nX-Camera-Injected: yes", HttpOutcome::kBadUrl},
      {base, "/a b", HttpOutcome::kBadUrl},
      {base, "/a\tb", HttpOutcome::kBadUrl},
      {base, "/a\nb", HttpOutcome::kBadUrl},
      {base, "/a\0b"s, HttpOutcome::kBadUrl},
      {base, "/a\x0b", HttpOutcome::kBadUrl},
      {base, "/\x7f", HttpOutcome::kBadUrl},
      {base + "\r\nX-Camera-Injected: yes", "/", HttpOutcome::kBadUrl},
      {"http://" + base + "/\r\n", "/", HttpOutcome::kBadUrl},
      {base + "\x01", "/", HttpOutcome::kBadUrl},
      {"[::1\r\n]:80", "/", HttpOutcome::kBadUrl},
      // Blanks around the base are dropped before the host is looked at.
      {" \thttp://" + base + "/ \t", "/a%20b?c=d&e", HttpOutcome::kOk},
      {base, "/caf\xC3\xA9", HttpOutcome::kOk},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    const HttpResponse response = get(c.base, c.path, answerLimits());
    EXPECT_EQ(describe(response),
              describe(c.outcome == HttpOutcome::kOk ? ok(200, "")
                                                     : failed(c.outcome)));
    if (c.outcome == HttpOutcome::kOk) sent.push_back(c.path);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(targets, sent);
  EXPECT_STREQ(httpOutcomeText(HttpOutcome::kBadUrl),
               "control character or space in the URL");
}

TEST(HttpClientTest, SendTimesOutOnAServerThatDoesNotRead) {
  TcpServer server;
  const std::string base =
      startOnLoopback(&server, [](net::Socket) { return AfterHandler::kHold; });
  ASSERT_FALSE(base.empty());
  // Far more than the loopback socket buffers hold.
  const std::string body(32 * 1024 * 1024, 'b');
  HttpLimits limits = quickLimits();
  limits.sendTimeoutMs = 300;
  const auto start = Clock::now();
  const HttpResponse response =
      httpRequest(base, "POST", "/", body, "", "", "", limits);
  const long long waited = msSince(start);
  EXPECT_EQ(describe(response), describe(failed(HttpOutcome::kSendFailed)));
  EXPECT_GE(waited, 200);
  // Bounded: the send time-out, plus building and copying the request,
  // which a sanitizer on a loaded machine slows a lot.
  EXPECT_LT(waited, 30000);
}

TEST(HttpClientTest, WalksTheAddressListOfAName) {
  // "localhost" may list ::1 before 127.0.0.1; the server listens on the
  // latter only, so a client that stopped at the first address would fail.
  TcpServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, [](net::Socket client) {
    sim::HttpRequestData request;
    sim::readHttpRequest(client, &request);
    sendText(client, "HTTP/1.1 200 OK\r\n\r\nhere");
    return AfterHandler::kClose;
  }));
  const HttpResponse response =
      get("localhost:" + std::to_string(server.port()), "/");
  EXPECT_EQ(describe(response), describe(ok(200, "here")));
}

TEST(HttpClientTest, ServesCallsOnSeveralThreads) {
  TcpServer server;
  const std::string base = startOnLoopback(&server, [](net::Socket client) {
    sim::HttpRequestData request;
    if (sim::readHttpRequest(client, &request)) {
      sendText(client, "HTTP/1.1 200 OK\r\n\r\n" + request.target);
    }
    return AfterHandler::kClose;
  });
  ASSERT_FALSE(base.empty());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path =
            "/t" + std::to_string(t) + "/" + std::to_string(i);
        const HttpResponse response = get(base, path);
        if (response.transportOk && response.body == path) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 100);
}

// ---------------------------------------------------------------------------
// The size limit: an answer of exactly the limit is whole; one byte more
// fails the request rather than passing off a cut document.

struct SizeCase {
  const char* name;
  std::size_t limit;
  std::size_t answerSize;
  bool fits;
};

const SizeCase kSizeCases[] = {
    {"SmallLimitReached", 1000, 1000, true},
    {"SmallLimitExceeded", 1000, 1001, false},
    {"DefaultLimitReached", kHttpMaxAnswerBytes, kHttpMaxAnswerBytes, true},
    {"DefaultLimitExceeded", kHttpMaxAnswerBytes, kHttpMaxAnswerBytes + 1,
     false},
    {"DefaultLimitFarExceeded", kHttpMaxAnswerBytes, 3 * kHttpMaxAnswerBytes,
     false},
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class HttpSizeLimitTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HttpSizeLimitTest, AnswerBeyondTheLimitFails) {
  const SizeCase& c = GetParam();
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string answer = head;
  answer.resize(c.answerSize, 'z');
  TcpServer server;
  const std::string base =
      startOnLoopback(&server, [&answer](net::Socket client) {
        sim::HttpRequestData request;
        if (sim::readHttpRequest(client, &request)) sendText(client, answer);
        return AfterHandler::kClose;
      });
  ASSERT_FALSE(base.empty());
  HttpLimits limits;
  limits.maxAnswerBytes = c.limit;
  const HttpResponse response = get(base, "/", limits);
  if (c.fits) {
    EXPECT_EQ(response.outcome, kOk);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), c.answerSize - head.size());
  } else {
    EXPECT_EQ(describe(response), describe(failed(kTooLarge)));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpSizeLimitTest,
                         ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Replay of llhttp's response cases. Each case is an `http` block holding
// the raw message and a `log` block holding llhttp's events; the block text
// is turned into bytes the way llhttp's own test runner does it.

struct LlhttpCase {
  std::string where;  // file and heading
  std::string meta;   // the case's meta line
  std::string raw;
  std::vector<std::string> log;
};

void replaceAll(std::string* text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text->find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(*text, pos, hit - pos);
    out += to;
  }
  out.append(*text, pos);
  *text = std::move(out);
}

std::string llhttpInput(std::string block) {
  if (!block.empty() && block.back() == '\n') block.pop_back();
  replaceAll(&block, "\\\n", "");  // an escaped line end joins two lines
  replaceAll(&block, "\n", "\r\n");
  replaceAll(&block, "\\r", "\r");
  replaceAll(&block, "\\n", "\n");
  replaceAll(&block, "\\t", "\t");
  replaceAll(&block, "\\f", "\f");
  return block;
}

std::vector<LlhttpCase> readLlhttpCases(const std::string& file) {
  std::ifstream in(std::string(NSC_TESTDATA) + "/llhttp-tests/test/response/" +
                   file);
  std::vector<LlhttpCase> cases;
  std::string heading;
  std::string meta;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) heading = line;
    if (line.starts_with("<!-- meta=")) meta = line;
    if (line != "```http" && line != "```log") continue;
    const bool isInput = line == "```http";
    std::string block;
    std::vector<std::string> lines;
    while (std::getline(in, line) && line != "```") {
      block += line + "\n";
      lines.push_back(line);
    }
    const bool isResponse =
        meta.find("\"type\": \"response") != std::string::npos;
    if (isInput && isResponse) {
      cases.push_back({file + " " + heading, meta, llhttpInput(block), {}});
    } else if (!isInput && !cases.empty() && cases.back().log.empty()) {
      cases.back().log = lines;
    }
    if (!isInput) meta.clear();
  }
  return cases;
}

std::size_t numberAfter(const std::string& line, std::string_view key,
                        int base = 10) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoul(line.c_str() + at + key.size(), nullptr, base);
}

// What llhttp reported for one message of a case.
struct LlhttpMessage {
  bool headersComplete = false;
  int status = 0;
  unsigned flags = 0;
  std::string body;  // the bytes of every body span, in order
  bool complete = false;
  bool error = false;  // an error before the message was complete
};

// llhttp's flags of a message's framing.
constexpr unsigned kLlhttpChunked = 0x08;
constexpr unsigned kLlhttpContentLength = 0x20;
constexpr unsigned kLlhttpTransferEncoding = 0x200;

std::vector<LlhttpMessage> readMessages(const LlhttpCase& c) {
  std::vector<LlhttpMessage> messages;
  for (const std::string& line : c.log) {
    if (!line.starts_with("off=") || line.starts_with("off=NULL")) continue;
    const std::size_t off = numberAfter(line, "off=");
    if (line.find(" message begin") != std::string::npos)
      messages.emplace_back();
    if (messages.empty()) {
      if (line.find(" error ") != std::string::npos) {
        messages.emplace_back().error = true;
      }
      continue;
    }
    LlhttpMessage& m = messages.back();
    if (line.find(" error ") != std::string::npos && !m.complete)
      m.error = true;
    if (line.find(" message complete") != std::string::npos && !m.error) {
      m.complete = true;
    }
    if (line.find(" headers complete ") != std::string::npos) {
      m.headersComplete = true;
      m.status = static_cast<int>(numberAfter(line, "status="));
      m.flags = static_cast<unsigned>(numberAfter(line, "flags=", 16));
    }
    if (line.find(" span[body]=") != std::string::npos) {
      const std::size_t len = numberAfter(line, "len=");
      EXPECT_LE(off + len, c.raw.size()) << c.where;
      const std::string bytes = c.raw.substr(std::min(off, c.raw.size()), len);
      // The printed span must match the bytes the conversion produced.
      const std::size_t quote = line.find("=\"");
      if (quote != std::string::npos) {
        EXPECT_EQ(line.substr(quote + 2, line.size() - quote - 3), bytes)
            << c.where;
      } else {
        EXPECT_EQ(bytes, line.ends_with("=cr") ? "\r" : "\n") << c.where;
      }
      m.body += bytes;
    }
  }
  return messages;
}

// What this client should make of a case, going by llhttp's events for
// the first final message: complete, an error, a body that runs to the end
// of the input (llhttp's runner does not report the close), or framing
// that the input ends inside.
Expected expectedFromLlhttp(const std::vector<LlhttpMessage>& messages,
                            bool* failure) {
  *failure = false;
  for (const LlhttpMessage& m : messages) {
    if (m.error) {
      *failure = true;
      return failed(kMalformed);
    }
    if (!m.headersComplete) break;
    if (m.status < 200 && m.status != 101 && m.complete) continue;
    if (m.complete) return ok(m.status, m.body);
    if ((m.flags & (kLlhttpChunked | kLlhttpTransferEncoding)) ==
        kLlhttpTransferEncoding) {
      return failed(kUnsupported);
    }
    if ((m.flags & (kLlhttpChunked | kLlhttpContentLength)) == 0) {
      return ok(m.status, m.body);
    }
    break;
  }
  return kCutShort;
}

// Where this client reads a case otherwise than llhttp, and why.
struct LlhttpDeviation {
  const char* where;    // the case's file and heading
  HttpOutcome outcome;  // this client's outcome
  const char* why;
};

const LlhttpDeviation kLlhttpDeviations[] = {
    // Line ends of LF alone are accepted, as RFC 9112 lets a client do.
    {"invalid.md ### Only LFs present and no body", kOk,
     "LF line ends accepted"},
    {"invalid.md ### Only LFs present", kOk, "LF line ends accepted"},
    {"sample.md ## No carriage ret", kOk, "LF line ends accepted"},
    // Only HTTP/1.x status lines are read.
    {"sample.md ## HTTP version 0.9", kMalformed, "only HTTP/1.x"},
    {"sample.md ## RTSP response", kMalformed, "only HTTP/1.x"},
    {"sample.md ## ICE response", kMalformed, "only HTTP/1.x"},
    // llhttp's lenient modes accept what this client refuses.
    {"invalid.md ### Bare CR after response line (lenient)", kMalformed,
     "bare CR refused"},
    {"lenient-version.md ### Invalid HTTP version (lenient)", kMalformed,
     "only HTTP/1.x"},
};

TEST(HttpLlhttpReplayTest, AnswersReadAsLlhttpReadsThem) {
  std::vector<LlhttpCase> cases;
  for (const char* file :
       {"connection.md", "content-length.md", "finish.md", "invalid.md",
        "lenient-version.md", "pausing.md", "pipelining.md", "sample.md",
        "transfer-encoding.md"}) {
    std::vector<LlhttpCase> more = readLlhttpCases(file);
    EXPECT_FALSE(more.empty()) << file;
    cases.insert(cases.end(), more.begin(), more.end());
  }
  int agreed = 0;
  int bodies = 0;
  int failures = 0;
  int deviations = 0;
  for (const LlhttpCase& c : cases) {
    SCOPED_TRACE(c.where);
    bool llhttpFailed = false;
    const Expected expected =
        expectedFromLlhttp(readMessages(c), &llhttpFailed);
    const bool head = c.meta.find("\"skipBody\": true") != std::string::npos;
    const std::string ours =
        readEverySplit(c.raw, {.closed = true, .head = head});
    const LlhttpDeviation* deviation = nullptr;
    for (const LlhttpDeviation& d : kLlhttpDeviations) {
      if (c.where == d.where) deviation = &d;
    }
    HttpResponse result;
    parseHttpResponse(c.raw, &result);
    if (deviation != nullptr) {
      // A deviation is listed only where the readings differ.
      EXPECT_NE(ours, describe(expected)) << deviation->why;
      EXPECT_EQ(result.outcome, deviation->outcome) << ours;
      ++deviations;
    } else if (llhttpFailed) {
      // llhttp found an error: this client must not pass the answer.
      EXPECT_NE(result.outcome, kOk) << ours;
      EXPECT_NE(result.outcome, kCut) << ours;
      ++failures;
    } else {
      EXPECT_EQ(ours, describe(expected));
      if (!expected.body.empty()) ++bodies;
      ++agreed;
    }
  }
  std::printf(
      "replayed %zu llhttp answers: %d read alike (%d with a body), %d "
      "errors refused, %d listed deviations\n",
      cases.size(), agreed, bodies, failures, deviations);
  EXPECT_GT(agreed, 40);
  EXPECT_GT(bodies, 15);
  EXPECT_GT(failures, 15);
}

}  // namespace
}  // namespace nsc
