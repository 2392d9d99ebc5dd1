/*
 * Tests the socket seam over loopback: name resolution, a stream that gives its data and then
 * reports the peer's close, a receive time-out on a silent peer, a connect to a freed port,
 * binding an address twice, and one datagram carried whole. Servers come from sim::TcpServer,
 * which runs a handler for each accepted client. Every port is chosen by the system (port 0) and
 * read back with localPort or server.port(), so the tests do not depend on any fixed port being
 * free.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/rig/tcp_server.h"

namespace nsc::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Tries each resolved endpoint in the resolver's order and returns the first socket that connects
// within timeoutMs. A socket whose connect fails is closed before the next try, so the caller owns
// only the socket returned. Gives kNoSocket when resolution fails or no endpoint connects.
Socket connectTo(const std::string& host, std::uint16_t port,
                 int timeoutMs = 2000) {
  std::vector<Endpoint> endpoints;
  if (!resolve(host, std::to_string(port), Family::kAny, Kind::kStream,
               &endpoints)) {
    return kNoSocket;
  }
  for (const Endpoint& e : endpoints) {
    Socket s = openSocket(e);
    if (s == kNoSocket) continue;
    if (connectWithin(s, e.address, timeoutMs) == ConnectResult::kConnected) {
      return s;
    }
    closeSocket(s);
  }
  return kNoSocket;
}

TEST(NetTest, ResolvesNumericAndRejectsUnknownHosts) {
  std::vector<Endpoint> endpoints;
  ASSERT_TRUE(
      resolve("127.0.0.1", "4048", Family::kIPv4, Kind::kDatagram, &endpoints));
  // A numeric host needs no lookup, and with the family and kind both fixed it resolves to exactly
  // one endpoint.
  EXPECT_EQ(endpoints.size(), 1u);
  EXPECT_FALSE(resolve("no-such-host.invalid", "80", Family::kAny,
                       Kind::kStream, &endpoints));
  // The check below expects the failed lookups to leave endpoints empty, even though the first
  // call put one entry in it.
  EXPECT_FALSE(resolve("", "80", Family::kAny, Kind::kStream, &endpoints));
  EXPECT_TRUE(endpoints.empty());
}

TEST(NetTest, StreamGivesDataThenClosed) {
  sim::TcpServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, [](Socket client) {
    EXPECT_TRUE(sendAll(client, "hello", 5));
    return sim::AfterHandler::kClose;
  }));
  Socket s = connectTo("127.0.0.1", server.port());
  ASSERT_NE(s, kNoSocket);
  std::string got;
  char buffer[16];
  std::size_t n = 0;
  ReadResult r;
  // Reads until something other than data comes. The handler closes after five bytes, so the loop
  // ends on kClosed and n is then 0.
  while ((r = receive(s, buffer, sizeof buffer, &n)) == ReadResult::kData) {
    got.append(buffer, n);
  }
  EXPECT_EQ(r, ReadResult::kClosed);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(got, "hello");
  closeSocket(s);
}

TEST(NetTest, ReceiveTimesOutOnASilentPeer) {
  sim::TcpServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0,
                           [](Socket) { return sim::AfterHandler::kHold; }));
  Socket s = connectTo("127.0.0.1", server.port());
  ASSERT_NE(s, kNoSocket);
  ASSERT_TRUE(setReceiveTimeout(s, 200));
  char buffer[16];
  // n starts at 1 so that the check below shows a time-out resets it to 0.
  std::size_t n = 1;
  auto start = steady_clock::now();
  EXPECT_EQ(receive(s, buffer, sizeof buffer, &n), ReadResult::kTimeout);
  auto waited = steady_clock::now() - start;
  EXPECT_EQ(n, 0u);
  // The 200 ms time-out is checked loosely, at least 150 ms and under 5 s, so that timer
  // granularity and a slow machine still pass.
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, milliseconds(5000));
  // The held peer still sends nothing, so a 50 ms wait for readability also times out.
  EXPECT_EQ(waitReadable(s, 50), WaitResult::kTimeout);
  closeSocket(s);
  server.stop();
}

TEST(NetTest, ConnectToAClosedPortFails) {
  // Bind a port, then free it: nothing listens there any more.
  Socket probe = listenTcp("127.0.0.1", 0, 1);
  ASSERT_NE(probe, kNoSocket);
  std::uint16_t port = localPort(probe);
  closeSocket(probe);
  // Nothing listens on the freed port, so the single endpoint's connect fails, connectTo closes
  // that socket and returns kNoSocket.
  EXPECT_EQ(connectTo("127.0.0.1", port), kNoSocket);
}

TEST(NetTest, ABoundAddressCannotBeBoundTwice) {
  // Ports the OS picks, so that no other peer of this machine interferes.
  Socket udp = bindUdp("127.0.0.1", 0);
  ASSERT_NE(udp, kNoSocket);
  // Binding a port that a socket already holds fails, both for UDP and for a TCP listener.
  EXPECT_EQ(bindUdp("127.0.0.1", localPort(udp)), kNoSocket);
  Socket tcp = listenTcp("127.0.0.1", 0, 4);
  ASSERT_NE(tcp, kNoSocket);
  EXPECT_EQ(listenTcp("127.0.0.1", localPort(tcp), 4), kNoSocket);
  closeSocket(tcp);
  closeSocket(udp);
}

TEST(NetTest, DatagramsCarryTheirBytesAndSender) {
  Socket receiver = bindUdp("127.0.0.1", 0);
  ASSERT_NE(receiver, kNoSocket);
  std::vector<Endpoint> endpoints;
  ASSERT_TRUE(resolve("127.0.0.1", std::to_string(localPort(receiver)),
                      Family::kIPv4, Kind::kDatagram, &endpoints));
  Socket sender = openSocket(endpoints[0]);
  ASSERT_NE(sender, kNoSocket);
  // The payload is nine bytes: two escaped bytes and the seven of "payload". The length is passed
  // explicitly, and sendTo returns the count it sent.
  EXPECT_EQ(sendTo(sender, "\x41\x01payload", 9, endpoints[0].address), 9);
  ASSERT_EQ(waitReadable(receiver, 5000), WaitResult::kReady);
  char buffer[64];
  std::size_t n = 0;
  Address from;
  ASSERT_EQ(receiveFrom(receiver, buffer, sizeof buffer, &n, &from),
            ReadResult::kData);
  EXPECT_EQ(std::string(buffer, n), std::string("\x41\x01payload", 9));
  // The sender's address was filled in, so its length is above zero.
  EXPECT_GT(from.length, 0);
  closeSocket(sender);
  closeSocket(receiver);
}

}  // namespace
}  // namespace nsc::net
