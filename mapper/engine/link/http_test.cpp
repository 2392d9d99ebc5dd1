#include "engine/link/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "sim/loopback.h"
#include "sim/tcp_server.h"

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

// Limits small enough to keep the time-out tests short.
HttpLimits quickLimits() {
  HttpLimits limits;
  limits.connectTimeoutMs = 300;
  limits.sendTimeoutMs = 300;
  limits.idleTimeoutMs = 300;
  limits.answerDeadlineMs = 3000;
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
    const char* lines;  // null: neither Content-Type nor Content-Length
  };
  const Case cases[] = {
      {"POST", "", "application/json", nullptr},
      {"DELETE", "", "", nullptr},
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
// Parsing and de-chunking.

TEST(HttpParseTest, LeavesTheResponseUntouchedWithoutAStatusLine) {
  for (const std::string& raw :
       {""s, "HTTP"s, "HTTP/1.1"s, "http/1.1 200 OK\r\n\r\n"s,
        "RTSP/1.0 200 OK\r\n\r\n"s, " HTTP/1.1 200 OK\r\n\r\n"s}) {
    HttpResponse out;
    out.status = 7;
    out.body = "kept";
    EXPECT_FALSE(parseHttpResponse(raw, &out)) << raw;
    EXPECT_FALSE(out.transportOk);
    EXPECT_EQ(out.status, 7);
    EXPECT_EQ(out.body, "kept");
  }
}

TEST(HttpParseTest, StatusReadsLikeAtoi) {
  struct Case {
    const char* raw;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.0   \t204\r\n\r\n", 204},
      {"HTTP/1.1 +201 Created\r\n\r\n", 201},
      {"HTTP/1.1 -3\r\n\r\n", -3},
      {"HTTP/1.1 2001 Odd\r\n\r\n", 2001},
      {"HTTP/1.1 OK\r\n\r\n", 0},
      {"HTTP/1.1 \r\n\r\n", 0},
      {"HTTP/ 99999999999999999999\r\n\r\n", INT32_MAX},
      {"HTTP/ -99999999999999999999\r\n\r\n", INT32_MIN},
  };
  for (const Case& c : cases) {
    HttpResponse out;
    ASSERT_TRUE(parseHttpResponse(c.raw, &out)) << c.raw;
    EXPECT_TRUE(out.transportOk);
    EXPECT_EQ(out.status, c.status) << c.raw;
  }
}

TEST(HttpParseTest, DecodesChunkedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string decoded;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks and a trailer",
       "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: 1\r\n\r\n", "hello world"},
      {"extension", "5;name=\"a;b\"\r\nhello\r\n0\r\n\r\n", "hello"},
      {"hex digits in both cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0",
       "0123456789abcdefghijk"},
      {"white space, sign and 0x", " \t+0x5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"cut in the middle of a chunk", "a\r\nhello", "hello"},
      {"cut before the data", "5\r\n", ""},
      {"size that ends at the end", "5\r\nhello", "hello"},
      {"no line end", "5", ""},
      {"fewer than two bytes", "x", ""},
      {"empty", "", ""},
      {"zero size first", "0\r\nhello\r\n", ""},
      {"negative size", "-5\r\nhello\r\n", ""},
      {"no digits", "zz\r\nhello\r\n", ""},
      {"empty size line", "\r\n5\r\nhello\r\n", ""},
      {"huge size", "ffffffffffffffffffffffff\r\nabc", "abc"},
      {"size of LONG_MAX", "7fffffffffffffff\r\nabc", "abc"},
      {"data end not checked", "3\r\nabcXY2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"missing line end after data", "3\r\nabc", "abc"},
      {"NUL ends the size",
       "2\0"
       "5\r\nhello\r\n"s,
       "he"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeChunkedBody(c.body), c.decoded) << c.name;
  }
}

// Every size line of up to four bytes drawn from the bytes that matter to
// strtol gives the chunk length that std::strtol in the "C" locale gives.
TEST(HttpParseTest, ChunkSizeReadsLikeStrtolBase16) {
  const std::string alphabet = " \t\v\f\n\r+-0xX19aFg;\xa0"s + '\0';
  const std::string data(64, 'x');
  std::vector<std::string> lines = {""};
  std::size_t compared = 0;
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& line : lines) {
      if (line.find("\r\n") == std::string::npos) {
        const long expected = std::strtol(line.c_str(), nullptr, 16);
        const std::size_t size =
            expected < 1 ? 0 : std::min<unsigned long>(expected, data.size());
        const std::string decoded = decodeChunkedBody(line + "\r\n" + data);
        ASSERT_EQ(decoded.size(), size) << "size line \"" << line << "\"";
        ++compared;
      }
      for (char c : alphabet) longer.push_back(line + c);
    }
    lines = std::move(longer);
  }
  EXPECT_GT(compared, 50000u);
}

// ---------------------------------------------------------------------------
// Whole answers, served by a loopback server that writes each answer in two
// pieces split at every position in turn: a reply cut anywhere by the
// network must give the same result.

struct AnswerCase {
  const char* name;
  std::string raw;
  bool transportOk;
  int status;
  std::string body;
};

const AnswerCase kAnswerCases[] = {
    {"NotFoundWithEmptyBody",
     "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
     "Content-Length: 0\r\n\r\n",
     true, 404, ""},
    {"BodyEndedByClose",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,2]}",
     true, 200, "{\"a\":[1,2]}"},
    {"ContentLengthIgnored",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", true, 200, "abcdef"},
    {"Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     true, 200, "hello"},
    {"ChunkedUpperCaseHeader",
     "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n"
     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     true, 200, "hello world"},
    {"ChunkExtension",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;ext=1\r\nhello\r\n0\r\n\r\n",
     true, 200, "hello"},
    {"ChunkedCutShort",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nhello", true,
     200, "hello"},
    {"ChunkedHeaderWithoutSpace",
     "HTTP/1.1 200 "
     "OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     true, 200, "5\r\nhello\r\n0\r\n\r\n"},
    {"ChunkedNamedInBodyOnly",
     "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello",
     true, 200, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello"},
    {"HeaderNeverEnds", "HTTP/1.1 500 Internal Server Error\r\nServer: x", true,
     500, ""},
    {"StatusLineOnly", "HTTP/1.1 401 Unauthorized", true, 401, ""},
    {"NoStatusNumber", "HTTP/1.1 OK\r\n\r\nbody", true, 0, "body"},
    {"BinaryBody", "HTTP/1.1 200 OK\r\n\r\n\0\r\n\xff\0"s, true, 200,
     "\0\r\n\xff\0"s},
    {"EmptyAnswer", "", false, 0, ""},
    {"NoSpace", "HTTP/1.1\r\n\r\n", false, 0, ""},
    {"NotHttp", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", false, 0, ""},
    {"HtmlErrorPage", "<html>busy</html>", false, 0, ""},
};

// Keeps the byte dump of a case out of test names and messages.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HttpAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpAnswerTest, SameResultAtEverySplitPoint) {
  const AnswerCase& c = GetParam();
  HttpResponse direct;
  EXPECT_EQ(parseHttpResponse(c.raw, &direct), c.transportOk);
  EXPECT_EQ(direct.transportOk, c.transportOk);
  EXPECT_EQ(direct.status, c.status);
  EXPECT_EQ(direct.body, c.body);

  TcpServer server;
  const std::string base = startOnLoopback(&server, [&c](net::Socket client) {
    sim::HttpRequestData request;
    if (!sim::readHttpRequest(client, &request)) return AfterHandler::kClose;
    const std::size_t k =
        std::min(trailingNumber(request.target), c.raw.size());
    const std::string_view raw = c.raw;
    if (sendText(client, raw.substr(0, k))) sendText(client, raw.substr(k));
    return AfterHandler::kClose;
  });
  ASSERT_FALSE(base.empty());
  for (std::size_t k = 0; k <= c.raw.size(); ++k) {
    const HttpResponse response = get(base, "/split/" + std::to_string(k));
    ASSERT_EQ(response.transportOk, c.transportOk) << "split at " << k;
    ASSERT_EQ(response.status, c.status) << "split at " << k;
    ASSERT_EQ(response.body, c.body) << "split at " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpAnswerTest,
                         ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The exchange with a real peer.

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
  EXPECT_TRUE(response.transportOk);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "done");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received, buildHttpRequest("POST", "/api/x", server.address(), body,
                                       "application/json", "admin", "pw"));
}

TEST(HttpClientTest, SilentServerFailsAfterTheIdleTimeOut) {
  TcpServer server;
  const std::string base = startSilentServer(&server);
  ASSERT_FALSE(base.empty());
  const auto start = Clock::now();
  const HttpResponse response = get(base, "/", quickLimits());
  const long long waited = msSince(start);
  EXPECT_FALSE(response.transportOk);
  EXPECT_EQ(response.status, 0);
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
  EXPECT_FALSE(response.transportOk);
  EXPECT_GE(waited, kHttpIdleTimeoutMs - 500);
  EXPECT_LT(waited, kHttpIdleTimeoutMs + 10000);
}

TEST(HttpClientTest, KeepsWhatArrivedBeforeAStall) {
  TcpServer server;
  const std::string base = startOnLoopback(&server, [](net::Socket client) {
    sim::HttpRequestData request;
    sim::readHttpRequest(client, &request);
    sendText(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return AfterHandler::kHold;
  });
  ASSERT_FALSE(base.empty());
  const auto start = Clock::now();
  const HttpResponse response = get(base, "/", quickLimits());
  const long long waited = msSince(start);
  EXPECT_TRUE(response.transportOk);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "partial");
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 4000);
}

TEST(HttpClientTest, DeadlineCutsOffATrickle) {
  TcpServer server;
  const std::string base =
      startOnLoopback(&server, [&server](net::Socket client) {
        sim::HttpRequestData request;
        sim::readHttpRequest(client, &request);
        if (!sendText(client, "HTTP/1.1 200 OK\r\n\r\n")) {
          return AfterHandler::kClose;
        }
        // One byte every 50 ms, well inside the idle time-out, until the
        // client hangs up or the server stops.
        while (!server.waitForStop(50) && sendText(client, "x")) {
        }
        return AfterHandler::kClose;
      });
  ASSERT_FALSE(base.empty());
  HttpLimits limits = quickLimits();
  limits.idleTimeoutMs = 1000;
  limits.answerDeadlineMs = 800;
  const auto start = Clock::now();
  const HttpResponse response = get(base, "/", limits);
  const long long waited = msSince(start);
  EXPECT_TRUE(response.transportOk);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.body.empty());
  EXPECT_EQ(response.body, std::string(response.body.size(), 'x'));
  EXPECT_GE(waited, 700);
  EXPECT_LT(waited, 5000);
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
  EXPECT_FALSE(response.transportOk);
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
    const auto start = Clock::now();
    const HttpResponse response = get(address + ":" + port, "/", quickLimits());
    const long long waited = msSince(start);
    EXPECT_FALSE(response.transportOk);
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 3000);
  }
  for (net::Socket s : queued) net::closeSocket(s);
  net::closeSocket(listener);
  if (!stalled) GTEST_SKIP() << "this system accepts every handshake";
}

TEST(HttpClientTest, UnresolvableHostFails) {
  EXPECT_FALSE(get("no-such-host.invalid", "/").transportOk);
  EXPECT_FALSE(get("", "/").transportOk);
}

TEST(HttpClientTest, PathInTheBaseFailsResolution) {
  std::atomic<int> connections{0};
  TcpServer server;
  const std::string base = startOnLoopback(&server, [&](net::Socket) {
    ++connections;
    return AfterHandler::kClose;
  });
  ASSERT_FALSE(base.empty());
  EXPECT_FALSE(get("http://" + base + "/api", "/").transportOk);
  EXPECT_EQ(connections.load(), 0);
}

TEST(HttpClientTest, SendTimesOutOnAServerThatDoesNotRead) {
  TcpServer server;
  const std::string base =
      startOnLoopback(&server, [](net::Socket) { return AfterHandler::kHold; });
  ASSERT_FALSE(base.empty());
  // Far more than the loopback socket buffers hold.
  const std::string body(32 * 1024 * 1024, 'b');
  const auto start = Clock::now();
  const HttpResponse response =
      httpRequest(base, "POST", "/", body, "", "", "", quickLimits());
  const long long waited = msSince(start);
  EXPECT_FALSE(response.transportOk);
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 5000);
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
  EXPECT_TRUE(response.transportOk);
  EXPECT_EQ(response.body, "here");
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
  bool transportOk;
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
  EXPECT_EQ(response.transportOk, c.transportOk);
  if (c.transportOk) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), c.answerSize - head.size());
  } else {
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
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
  bool isResponse = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) heading = line;
    if (line.starts_with("<!-- meta=")) {
      isResponse = line.find("\"type\": \"response") != std::string::npos;
    }
    if (line != "```http" && line != "```log") continue;
    const bool isInput = line == "```http";
    std::string block;
    std::vector<std::string> lines;
    while (std::getline(in, line) && line != "```") {
      block += line + "\n";
      lines.push_back(line);
    }
    if (isInput && isResponse) {
      cases.push_back({file + " " + heading, llhttpInput(block), {}});
    } else if (!isInput && !cases.empty() && cases.back().log.empty()) {
      cases.back().log = lines;
    }
    if (!isInput) isResponse = false;
  }
  return cases;
}

// What llhttp reported for the first message of a case.
struct LlhttpEvents {
  int messages = 0;
  bool error = false;
  bool headersComplete = false;
  std::size_t headersEnd = 0;
  int status = 0;
  bool chunked = false;
  std::string body;     // the bytes of every body span, in order
  std::size_t end = 0;  // the furthest offset an event reached
};

std::size_t numberAfter(const std::string& line, std::string_view key,
                        int base = 10) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoul(line.c_str() + at + key.size(), nullptr, base);
}

LlhttpEvents readEvents(const LlhttpCase& c) {
  LlhttpEvents events;
  for (const std::string& line : c.log) {
    if (!line.starts_with("off=") || line.starts_with("off=NULL")) continue;
    const std::size_t off = numberAfter(line, "off=");
    events.end = std::max(events.end, off);
    if (line.find(" message begin") != std::string::npos) ++events.messages;
    if (line.find(" error ") != std::string::npos &&
        line.find("reason=\"pause\"") == std::string::npos) {
      events.error = true;
    }
    if (line.find(" headers complete ") != std::string::npos &&
        events.messages == 1) {
      events.headersComplete = true;
      events.headersEnd = off;
      events.status = static_cast<int>(numberAfter(line, "status="));
      events.chunked = (numberAfter(line, "flags=", 16) & 0x08) != 0;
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
      events.body += bytes;
      events.end = std::max(events.end, off + len);
    }
  }
  return events;
}

// The client's rule for chunked coding, needed to tell which llhttp cases
// it can be compared with.
bool announcesChunked(std::string header) {
  for (char& ch : header) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return header.find("transfer-encoding: chunked") != std::string::npos;
}

TEST(HttpLlhttpReplayTest, AnswersParseAsLlhttpReadsThem) {
  std::vector<LlhttpCase> cases;
  for (const char* file :
       {"connection.md", "content-length.md", "finish.md", "invalid.md",
        "lenient-version.md", "pausing.md", "pipelining.md", "sample.md",
        "transfer-encoding.md"}) {
    std::vector<LlhttpCase> more = readLlhttpCases(file);
    EXPECT_FALSE(more.empty()) << file;
    cases.insert(cases.end(), more.begin(), more.end());
  }
  TcpServer server;
  const std::string base =
      startOnLoopback(&server, [&cases](net::Socket client) {
        sim::HttpRequestData request;
        if (sim::readHttpRequest(client, &request)) {
          const std::size_t i = trailingNumber(request.target);
          if (i < cases.size()) sendText(client, cases[i].raw);
        }
        return AfterHandler::kClose;
      });
  ASSERT_FALSE(base.empty());
  int statusCompared = 0;
  int bodyCompared = 0;
  int chunkedCompared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LlhttpCase& c = cases[i];
    SCOPED_TRACE(c.where);
    const LlhttpEvents events = readEvents(c);
    const HttpResponse response = get(base, "/case/" + std::to_string(i));
    if (!c.raw.starts_with("HTTP/")) {
      EXPECT_FALSE(response.transportOk);
      ++statusCompared;
      continue;
    }
    if (!events.headersComplete) continue;
    EXPECT_TRUE(response.transportOk);
    EXPECT_EQ(response.status, events.status);
    ++statusCompared;
    // The body compares where llhttp read one whole message up to the end
    // of the bytes, found the header's end where the client finds it, and
    // agrees with the client on chunked coding.
    const std::size_t headerEnd = c.raw.find("\r\n\r\n");
    if (events.messages != 1 || events.error || events.end != c.raw.size() ||
        headerEnd == std::string::npos || headerEnd + 4 != events.headersEnd ||
        announcesChunked(c.raw.substr(0, headerEnd)) != events.chunked) {
      continue;
    }
    EXPECT_EQ(response.body, events.body);
    ++bodyCompared;
    if (events.chunked) ++chunkedCompared;
  }
  std::printf(
      "replayed %zu llhttp answers: status compared in %d, body in %d "
      "(%d chunked)\n",
      cases.size(), statusCompared, bodyCompared, chunkedCompared);
  EXPECT_GT(statusCompared, 40);
  EXPECT_GT(bodyCompared, 20);
}

}  // namespace
}  // namespace nsc
