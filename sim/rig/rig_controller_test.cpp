// The rig is the peer every controller and DDP test trusts, so its wire
// behaviour is checked here byte by byte with raw sockets.
#include "sim/rig/rig_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "platform/net.h"

namespace nsc::sim {
namespace {

// Tests drive a RigController over real TCP and UDP sockets. An HTTP request is built as text by
// requestText, sent by ask through connectTo on its own connection, and read back by readAnswer
// into an Answer split into status line, headers and body. expectPlainAnswer then checks the
// framing. Fault tests add RigFault entries and watch the answers change, while DDP tests
// hand-build datagrams and compare the rig's datagram record and channel buffer. kWaitMs bounds
// connects and reads, so a silent rig fails a test instead of hanging it.
constexpr int kWaitMs = 20000;

// One answer as it came off the wire.
struct Answer {
  std::string raw;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // everything after the header block, as sent

  // Linear search with an exact, case-sensitive match where the first match wins. The pointer
  // refers into headers, so it is valid only while this Answer lives unchanged; nullptr means the
  // header is absent.
  const std::string* header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// Uses only the first IPv4 stream endpoint on port 80. Returns kNoSocket if resolving fails, if
// openSocket fails, or if the connect does not finish within kWaitMs; in the last case the opened
// socket is closed first.
net::Socket connectTo(const std::string& host) {
  std::vector<net::Endpoint> endpoints;
  if (!net::resolve(host, "80", net::Family::kIPv4, net::Kind::kStream,
                    &endpoints)) {
    return net::kNoSocket;
  }
  net::Socket socket = net::openSocket(endpoints.front());
  if (socket != net::kNoSocket &&
      net::connectWithin(socket, endpoints.front().address, kWaitMs) !=
          net::ConnectResult::kConnected) {
    net::closeSocket(socket);
    return net::kNoSocket;
  }
  return socket;
}

// Authorization is sent only when non-empty, and Content-Type and Content-Length only with a body,
// so an empty DELETE carries no length. Connection: close makes the rig end the stream, which
// readAnswer needs to find the end. Example: ("POST", "/x", "{}") yields a request with
// Content-Length: 2 followed by the two body bytes.
std::string requestText(const std::string& method, const std::string& path,
                        const std::string& body = "",
                        const std::string& authorization = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: rig\r\n";
  if (!authorization.empty())
    text += "Authorization: " + authorization + "\r\n";
  if (!body.empty()) {
    text += "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
  }
  return text + "Connection: close\r\n\r\n" + body;
}

// Reads until the rig closes (bounded).
Answer readAnswer(net::Socket socket) {
  Answer answer;
  // The timeout applies to each receive. The loop stops on any result other than kData (close,
  // timeout or error), so a stalled rig yields whatever partial text arrived.
  net::setReceiveTimeout(socket, kWaitMs);
  char buffer[4096];
  std::size_t got = 0;
  while (net::receive(socket, buffer, sizeof buffer, &got) ==
         net::ReadResult::kData) {
    answer.raw.append(buffer, got);
  }
  // With no blank line, end is npos: the whole text becomes the head and the body stays empty.
  std::size_t end = answer.raw.find("\r\n\r\n");
  std::string head = answer.raw.substr(0, end);
  if (end != std::string::npos) answer.body = answer.raw.substr(end + 4);
  std::size_t line = head.find("\r\n");
  answer.statusLine = head.substr(0, line);
  // Each pass starts just after the previous CRLF. The last field has no CRLF after it, so line
  // becomes npos and substr takes the rest. A status line alone never enters the loop.
  while (line != std::string::npos) {
    std::size_t start = line + 2;
    line = head.find("\r\n", start);
    std::string field = head.substr(start, line - start);
    // Only an exact ": " separator is recognised, so a field written as "Name:value" is silently
    // dropped.
    std::size_t colon = field.find(": ");
    if (colon != std::string::npos) {
      answer.headers.emplace_back(field.substr(0, colon),
                                  field.substr(colon + 2));
    }
  }
  return answer;
}

// One connection per request. A failed connect is recorded with EXPECT rather than ASSERT, and the
// empty Answer returned then fails the caller's framing checks instead of aborting the test here.
Answer ask(const RigController& rig, const std::string& request) {
  net::Socket socket = connectTo(rig.host());
  EXPECT_NE(socket, net::kNoSocket);
  if (socket == net::kNoSocket) return {};
  EXPECT_TRUE(net::sendAll(socket, request.data(), request.size()));
  Answer answer = readAnswer(socket);
  net::closeSocket(socket);
  return answer;
}

// Every status other than the three listed, including the 500 used by fault tests, expects the
// reason phrase "Internal Server Error".
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

// Checks the framing every plain answer shares.
void expectPlainAnswer(const Answer& a, int status) {
  // ASSERT failures here return only from this helper, not from the calling test. Content-Length
  // is compared with the bytes actually received, so a truncated body fails.
  EXPECT_EQ(a.statusLine,
            "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status));
  ASSERT_NE(a.header("Content-Type"), nullptr) << a.raw;
  EXPECT_EQ(*a.header("Content-Type"), "application/json");
  ASSERT_NE(a.header("Connection"), nullptr) << a.raw;
  EXPECT_EQ(*a.header("Connection"), "close");
  ASSERT_NE(a.header("Content-Length"), nullptr) << a.raw;
  EXPECT_EQ(*a.header("Content-Length"), std::to_string(a.body.size()));
}

TEST(RigControllerHttp, EndpointTableStoresAndServes) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  const RigControllerState initial = rig.state();
  const std::string info = buildRigSystemInfo(initial);
  // The spaces and trailing newline check that a posted body is stored and served back byte for
  // byte.
  const std::string bbb = "{\"channelOutputs\":[ {\"type\" : \"X\"} ]}\n";
  const std::string inputs = "{\"channelInputs\":[]}";
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::optional<std::string> answer;  // nullopt: any body
  };
  // Steps run in order and depend on each other: bbb strings exist only after their POST, the
  // second DELETE of the universe file finds nothing, and posting universe inputs makes the
  // universe file GET return them. The trailing-slash path shows that paths must match exactly.
  const Step steps[] = {
      {"GET", kRigSystemInfoPath, "", 200, info},
      {"POST", kRigSystemInfoPath, "{}", 404, std::nullopt},
      {"GET", kRigPixelStringsPath, "", 200, *initial.pixelStrings},
      {"GET", kRigBbbStringsPath, "", 404, std::nullopt},
      {"POST", kRigBbbStringsPath, bbb, 200, std::nullopt},
      {"GET", kRigBbbStringsPath, "", 200, bbb},
      {"GET", kRigUniverseFilePath, "", 200, *initial.universeFile},
      {"DELETE", kRigUniverseFilePath, "", 200, std::nullopt},
      {"GET", kRigUniverseFilePath, "", 404, std::nullopt},
      {"DELETE", kRigUniverseFilePath, "", 404, std::nullopt},
      {"GET", kRigUniverseInputsPath, "", 404, std::nullopt},
      {"POST", kRigUniverseInputsPath, inputs, 200, std::nullopt},
      {"GET", kRigUniverseFilePath, "", 200, inputs},
      {"GET", "/api/system/info/", "", 404, std::nullopt},
      {"GET", "/", "", 404, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.path);
    Answer a = ask(rig, requestText(step.method, step.path, step.body));
    expectPlainAnswer(a, step.status);
    if (step.answer) {
      EXPECT_EQ(a.body, *step.answer);
    }
  }
  // Posting inputs set both universeInputs and universeFile, while pixelStrings, which was only
  // read, is unchanged.
  RigControllerState now = rig.state();
  EXPECT_EQ(now.bbbStrings, bbb);
  EXPECT_EQ(now.pixelStrings, initial.pixelStrings);
  EXPECT_EQ(now.universeInputs, inputs);
  EXPECT_EQ(now.universeFile, inputs);

  // Every request is on record, verbatim, in order of arrival.
  std::vector<RigRequest> record = rig.requests();
  // Refused 404 requests are recorded too: all 15 steps appear in both the list and the count.
  ASSERT_EQ(record.size(), std::size(steps));
  ASSERT_EQ(rig.requestCount(), std::size(steps));
  for (std::size_t i = 0; i < record.size(); ++i) {
    EXPECT_EQ(record[i].method, steps[i].method);
    EXPECT_EQ(record[i].path, steps[i].path);
    EXPECT_EQ(record[i].body, steps[i].body);
    if (i > 0) {
      EXPECT_LE(record[i - 1].arrival, record[i].arrival);
    }
  }
  // Step 4 is the bbb POST, the first request with a body. The request sent "Content-Length", so
  // this lowercase lookup expects RigRequest::header to ignore case.
  ASSERT_NE(record[4].header("content-length"), nullptr);
  // Clearing empties both the list and the count.
  rig.clearRequests();
  EXPECT_EQ(rig.requestCount(), 0u);
  EXPECT_TRUE(rig.requests().empty());
}

TEST(RigControllerHttp, BasicAuthenticationIsDecodedAndCompared) {
  RigControllerState state = defaultRigState();
  state.user = "admin";
  // The colon in the password means the decoded credentials must be split at the first colon only.
  state.password = "pa:ss";
  RigController rig(state);
  ASSERT_TRUE(rig.start());
  const std::string good = base64Encode("admin:pa:ss");
  struct Case {
    std::string authorization;
    int status;
  };
  // The cases show what the rig must accept: a lowercase scheme with extra spaces still passes. It
  // must refuse no header, a password prefix, a trailing space, truncated base64, an invalid
  // base64 character, another scheme, and a scheme with no credentials.
  const Case cases[] = {
      {"", 401},
      {"Basic " + good, 200},
      {"basic  " + good, 200},
      {"Basic " + base64Encode("admin:pa"), 401},
      {"Basic " + base64Encode("admin:pa:ss "), 401},
      {"Basic " + good.substr(0, good.size() - 1), 401},
      {"Basic !" + good.substr(1), 401},
      {"Bearer " + good, 401},
      {"Basic", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    Answer a =
        ask(rig, requestText("GET", kRigSystemInfoPath, "", c.authorization));
    expectPlainAnswer(a, c.status);
    // WWW-Authenticate must appear exactly on the 401 answers.
    EXPECT_EQ(a.header("WWW-Authenticate") != nullptr, c.status == 401);
  }
  // A refused request changes nothing.
  ask(rig, requestText("POST", kRigBbbStringsPath, "{}", "Basic x"));
  EXPECT_FALSE(rig.state().bbbStrings.has_value());
  EXPECT_EQ(rig.requests().back().header("Authorization")->substr(0, 6),
            "Basic ");
}

TEST(RigControllerHttp, StatusFaultsMatchCountAndChangeNothing) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  // The first fault turns the next two POSTs to any path into 500s. The same object is then
  // reused, so method is cleared to "" to match the GET. A count of -1 never runs out: all three
  // GETs get 404 until clearFaults.
  RigFault fault;
  fault.action = RigFaultAction::kStatus500;
  fault.method = "POST";
  fault.count = 2;
  rig.addFault(fault);
  fault.action = RigFaultAction::kStatus404;
  fault.method = "";
  fault.path = kRigSystemInfoPath;
  fault.count = -1;
  rig.addFault(fault);

  const std::string post = requestText("POST", kRigBbbStringsPath, "{}");
  expectPlainAnswer(ask(rig, post), 500);
  expectPlainAnswer(ask(rig, post), 500);
  // A faulted POST stores nothing; only the third, unfaulted one stores "{}".
  EXPECT_FALSE(rig.state().bbbStrings.has_value());
  expectPlainAnswer(ask(rig, post), 200);
  EXPECT_EQ(rig.state().bbbStrings, "{}");
  for (int i = 0; i < 3; ++i) {
    expectPlainAnswer(ask(rig, requestText("GET", kRigSystemInfoPath)), 404);
  }
  rig.clearFaults();
  expectPlainAnswer(ask(rig, requestText("GET", kRigSystemInfoPath)), 200);
}

TEST(RigControllerHttp, ErrorStatusKeepsTheConfiguration) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  RigFault fault;
  // With count 2, both GETs get a 200 whose JSON carries a "status" field equal to fault.text.
  // channelOutputs still reflects stored state: one output for pixel strings, and an empty array
  // for the unset bbb strings.
  fault.action = RigFaultAction::kErrorStatus;
  fault.count = 2;
  rig.addFault(fault);
  for (const char* path : {kRigPixelStringsPath, kRigBbbStringsPath}) {
    SCOPED_TRACE(path);
    Answer a = ask(rig, requestText("GET", path));
    expectPlainAnswer(a, 200);
    JsonValue document;
    ASSERT_TRUE(parseJson(a.body, document)) << a.body;
    EXPECT_EQ(jsonString(document, "status", ""), fault.text);
    const JsonValue* outputs = jsonFind(document, "channelOutputs");
    ASSERT_NE(outputs, nullptr);
    // The stored co-pixelStrings document is kept; co-bbbStrings has none.
    EXPECT_EQ(outputs->array.size(),
              std::string(path) == kRigPixelStringsPath ? 1u : 0u);
  }
}

TEST(RigControllerHttp, ChunkedAndDroppedAnswers) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  const std::string config = *rig.state().pixelStrings;
  RigFault fault;
  // A chunked answer replaces Content-Length with Transfer-Encoding.
  fault.action = RigFaultAction::kChunked;
  fault.count = 1;
  fault.chunkSize = 100;
  rig.addFault(fault);
  Answer a = ask(rig, requestText("GET", kRigPixelStringsPath));
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.header("Content-Length"), nullptr);
  ASSERT_NE(a.header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(*a.header("Transfer-Encoding"), "chunked");
  std::string decoded;
  std::size_t at = 0;
  int chunks = 0;
  // The decoder reads a hex size line, then that many bytes, then a CRLF. The zero chunk must be
  // followed only by its own CRLF and the closing blank line, with no trailers.
  for (;;) {
    std::size_t line = a.body.find("\r\n", at);
    ASSERT_NE(line, std::string::npos);
    std::size_t size = std::stoul(a.body.substr(at, line - at), nullptr, 16);
    if (size == 0) {
      EXPECT_EQ(a.body.substr(line), "\r\n\r\n");
      break;
    }
    EXPECT_LE(size, 100u);
    decoded += a.body.substr(line + 2, size);
    EXPECT_EQ(a.body.substr(line + 2 + size, 2), "\r\n");
    // Skips the size line's CRLF (2 bytes), the data, and the trailing CRLF (2 bytes).
    at = line + 4 + size;
    ++chunks;
  }
  EXPECT_EQ(decoded, config);
  // Chunks are at most 100 bytes, so a 250-byte config gives (250+99)/100 = 3 chunks of 100, 100
  // and 50.
  EXPECT_EQ(chunks, static_cast<int>((config.size() + 99) / 100));

  // The reused fault keeps count 1. Headers still promise the full length, but only the first half
  // arrives before the close, by integer division, so 251 bytes give 125.
  fault.action = RigFaultAction::kDropMidAnswer;
  rig.addFault(fault);
  a = ask(rig, requestText("GET", kRigPixelStringsPath));
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  ASSERT_NE(a.header("Content-Length"), nullptr);
  EXPECT_EQ(*a.header("Content-Length"), std::to_string(config.size()));
  EXPECT_EQ(a.body, config.substr(0, config.size() / 2));
}

TEST(RigControllerHttp, HeldAndSlowAnswers) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  RigFault fault;
  fault.action = RigFaultAction::kSlow;
  fault.count = 1;
  fault.delayMs = 300;
  rig.addFault(fault);
  auto begin = std::chrono::steady_clock::now();
  expectPlainAnswer(ask(rig, requestText("GET", kRigSystemInfoPath)), 200);
  // The measured time includes the connect, so it only bounds the delay from below.
  EXPECT_GE(std::chrono::steady_clock::now() - begin,
            std::chrono::milliseconds(300));

  // A held request is received but never answered. waitForRequests(2) confirms it was recorded,
  // after the earlier slow one, before the test checks that 200 ms pass with no byte.
  fault.action = RigFaultAction::kHold;
  fault.delayMs = 0;
  rig.addFault(fault);
  net::Socket socket = connectTo(rig.host());
  ASSERT_NE(socket, net::kNoSocket);
  const std::string request = requestText("GET", kRigSystemInfoPath);
  ASSERT_TRUE(net::sendAll(socket, request.data(), request.size()));
  ASSERT_TRUE(rig.waitForRequests(2, kWaitMs));
  char byte;
  std::size_t got = 0;
  net::setReceiveTimeout(socket, 200);
  EXPECT_EQ(net::receive(socket, &byte, 1, &got), net::ReadResult::kTimeout);

  begin = std::chrono::steady_clock::now();
  // stop must not wait for the held connection. Afterwards the socket yields close or error, never
  // data, and calling stop on a stopped rig must be harmless.
  rig.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  net::setReceiveTimeout(socket, kWaitMs);
  EXPECT_NE(net::receive(socket, &byte, 1, &got), net::ReadResult::kData);
  net::closeSocket(socket);
  rig.stop();
}

TEST(RigControllerDdp, AppliesWellFormedDatagramsOnly) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  std::vector<net::Endpoint> endpoints;
  ASSERT_TRUE(net::resolve(rig.host(), "4048", net::Family::kIPv4,
                           net::Kind::kDatagram, &endpoints));
  net::Socket socket = net::openSocket(endpoints.front());
  ASSERT_NE(socket, net::kNoSocket);
  auto datagram = [](std::uint32_t offset, std::uint16_t length,
                     std::vector<std::uint8_t> payload) {
    // The length field is written independently of the payload size, so cases can misstate it.
    // Offset and length go in big-endian order at bytes 4–7 and 8–9.
    std::vector<std::uint8_t> d(10 + payload.size());
    const std::uint8_t header[10] = {0x41,
                                     0x07,
                                     0x00,
                                     0x01,
                                     static_cast<std::uint8_t>(offset >> 24),
                                     static_cast<std::uint8_t>(offset >> 16),
                                     static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset),
                                     static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)};
    std::copy(std::begin(header), std::end(header), d.begin());
    std::copy(payload.begin(), payload.end(), d.begin() + 10);
    return d;
  };
  // A 4-byte write two channels before the cap keeps only its first two bytes, which are 4 and 5.
  // The datagram still counts as well formed.
  const std::uint32_t nearCap = kRigMaxChannels - 2;
  const std::vector<std::vector<std::uint8_t>> sent = {
      {0x41, 0x01, 0x00},                  // shorter than a header
      datagram(0, 4, {9, 9, 9}),           // shorter than it says
      datagram(0, 2, {9, 9, 9}),           // longer than it says
      datagram(2, 3, {1, 2, 3}),           // applied
      datagram(nearCap, 4, {4, 5, 6, 7}),  // applied up to the cap
      datagram(0xFFFFFFF0u, 1, {8}),       // beyond the cap: dropped
  };
  for (const auto& d : sent) {
    ASSERT_EQ(
        net::sendTo(socket, d.data(), d.size(), endpoints.front().address),
        static_cast<int>(d.size()));
  }
  net::closeSocket(socket);
  // Malformed datagrams are counted and kept too, hence all six are awaited.
  ASSERT_TRUE(rig.waitForDatagrams(sent.size(), kWaitMs));

  std::vector<RigDatagram> got = rig.datagrams();
  ASSERT_EQ(got.size(), sent.size());
  // Only framing errors are malformed; offsets past the cap are well formed and simply not
  // applied.
  const bool malformed[] = {true, true, true, false, false, false};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].raw, sent[i]) << i;
    EXPECT_EQ(got[i].malformed, malformed[i]) << i;
  }
  // datagram(2, 3, {1,2,3}) is read back as offset 2, length 3 and sequence 7, from its second
  // byte, and it fills channels 2 to 4.
  EXPECT_EQ(got[3].sequence, 7);
  EXPECT_EQ(got[3].offset, 2u);
  EXPECT_EQ(got[3].length, 3);
  EXPECT_TRUE(got[3].push());
  EXPECT_EQ(got[3].payload(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(got[0].payload().empty());

  std::vector<std::uint8_t> channels = rig.channels();
  // The size reaches kRigMaxChannels because the nearCap write extends to the cap. After a 3-byte
  // write, the offline test sees a 3-channel buffer.
  ASSERT_EQ(channels.size(), kRigMaxChannels);
  EXPECT_EQ(std::vector<std::uint8_t>(channels.begin(), channels.begin() + 6),
            (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 0}));
  EXPECT_EQ(channels[nearCap], 4);
  EXPECT_EQ(channels[nearCap + 1], 5);

  rig.clearDatagrams();
  EXPECT_EQ(rig.datagramCount(), 0u);
  // After clearing, channels() is empty rather than zero-filled.
  EXPECT_TRUE(rig.channels().empty());
}

TEST(RigControllerLifecycle, StopsTwiceAndStartsAgain) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  // Starting a running rig fails, and stopping twice is allowed; a restarted rig serves again.
  EXPECT_FALSE(rig.start());
  rig.stop();
  rig.stop();
  ASSERT_TRUE(rig.start());
  expectPlainAnswer(ask(rig, requestText("GET", kRigSystemInfoPath)), 200);
}

// Offline, the controller answers nothing and takes no channel data, and
// its pixels go dark; back online it serves on the same address, with the
// state and the records it had.
TEST(RigControllerLifecycle, GoesOfflineAndComesBackOnItsAddress) {
  RigController rig;
  ASSERT_TRUE(rig.start());
  const std::string host = rig.host();
  std::vector<std::size_t> shown;  // sizes of the buffers the pixels showed
  std::mutex shownMutex;
  RigObserver observer;
  observer.channelsShown = [&](std::chrono::steady_clock::time_point,
                               const std::vector<std::uint8_t>& channels) {
    // The rig's callback and the test's checks both touch shown, so each side locks.
    std::lock_guard<std::mutex> lock(shownMutex);
    shown.push_back(channels.size());
  };
  rig.setObserver(observer);
  std::vector<net::Endpoint> endpoints;
  ASSERT_TRUE(net::resolve(host, "4048", net::Family::kIPv4,
                           net::Kind::kDatagram, &endpoints));
  net::Socket udp = net::openSocket(endpoints.front());
  ASSERT_NE(udp, net::kNoSocket);
  auto send = [&](std::uint8_t value) {
    // A 10-byte header with offset 0 and length 3, then the value in three channels.
    const std::uint8_t d[13] = {0x41, 0, 0, 1,     0,     0,    0,
                                0,    0, 3, value, value, value};
    ASSERT_EQ(net::sendTo(udp, d, sizeof d, endpoints.front().address), 13);
  };
  send(1);
  ASSERT_TRUE(rig.waitForDatagrams(1, kWaitMs));
  // This snapshot lets the test check that nothing is recorded while offline.
  const std::size_t requests = rig.requestCount();

  rig.setOffline(true);
  EXPECT_TRUE(rig.channels().empty());
  {
    std::lock_guard<std::mutex> lock(shownMutex);
    // Going offline clears the channels at once, and the observer's dark frame is an empty buffer
    // after the earlier 3-channel one.
    EXPECT_EQ(shown, (std::vector<std::size_t>{3, 0}));
  }
  net::Socket socket = connectTo(host);
  // A connect while offline may fail or succeed; either way nothing is answered or recorded.
  if (socket != net::kNoSocket) {
    const std::string request = requestText("GET", kRigSystemInfoPath);
    net::sendAll(socket, request.data(), request.size());
    EXPECT_EQ(readAnswer(socket).raw, "");
    net::closeSocket(socket);
  }
  EXPECT_EQ(rig.requestCount(), requests);

  rig.setOffline(false);
  EXPECT_EQ(rig.host(), host);
  send(3);
  ASSERT_TRUE(rig.waitForDatagrams(2, kWaitMs));
  // The new write replaces the cleared buffer with three channels of 3.
  EXPECT_EQ(rig.channels(), (std::vector<std::uint8_t>{3, 3, 3}));
  expectPlainAnswer(ask(rig, requestText("GET", kRigSystemInfoPath)), 200);
  net::closeSocket(udp);
  // shown and shownMutex are declared after rig and so are destroyed before it; clearing the
  // observer stops the callback from reaching them.
  rig.setObserver({});
}

TEST(RigControllerLifecycle, RigsTakeAddressesOfTheirOwn) {
  // Skipped where rigs share one address, since the test needs two distinct hosts.
  if (rigAddressIsShared()) GTEST_SKIP() << "one rig at a time here";
  RigController a;
  RigController b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_NE(a.host(), b.host());
  // Each hears only its own address.
  std::vector<net::Endpoint> toA, toB;
  ASSERT_TRUE(net::resolve(a.host(), "4048", net::Family::kIPv4,
                           net::Kind::kDatagram, &toA));
  ASSERT_TRUE(net::resolve(b.host(), "4048", net::Family::kIPv4,
                           net::Kind::kDatagram, &toB));
  net::Socket socket = net::openSocket(toA.front());
  ASSERT_NE(socket, net::kNoSocket);
  const std::uint8_t forA[] = {1, 2, 3};
  const std::uint8_t forB[] = {4, 5};
  // These raw 3- and 2-byte payloads are not valid DDP, but each rig still records what reaches
  // its own address.
  ASSERT_EQ(net::sendTo(socket, forA, sizeof forA, toA.front().address), 3);
  ASSERT_EQ(net::sendTo(socket, forB, sizeof forB, toB.front().address), 2);
  net::closeSocket(socket);
  ASSERT_TRUE(a.waitForDatagrams(1, kWaitMs));
  ASSERT_TRUE(b.waitForDatagrams(1, kWaitMs));
  EXPECT_EQ(a.datagrams().front().raw.size(), 3u);
  EXPECT_EQ(b.datagrams().front().raw.size(), 2u);
  expectPlainAnswer(ask(b, requestText("GET", kRigSystemInfoPath)), 200);
  // The HTTP request to b leaves a's record untouched.
  EXPECT_EQ(a.requestCount(), 0u);
}

}  // namespace
}  // namespace nsc::sim
