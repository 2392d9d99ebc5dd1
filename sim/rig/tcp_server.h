// A small threaded TCP server for test peers on loopback: the rig's
// controller and the scripted servers of the client tests stand on it.
#ifndef NSC_SIM_RIG_TCP_SERVER_H_
#define NSC_SIM_RIG_TCP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace nsc::sim {

// What becomes of a connection once its handler returns.
enum class AfterHandler {
  kClose,  // the server closes the connection
  kHold,   // the connection stays open, silent, until the server stops
};

class TcpServer {
 public:
  // Called on a thread of its own for every accepted connection; the server
  // owns the socket and closes it (see AfterHandler).
  using Handler = std::function<AfterHandler(net::Socket client)>;

  TcpServer() = default;
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on ipv4:port (port 0 picks a free one) and starts serving.
  // False when the address cannot be bound.
  bool start(const std::string& ipv4, std::uint16_t port, Handler handler);

  // Stops accepting, shuts every open connection down (so that handlers
  // blocked on a receive return), and joins every thread. Idempotent.
  void stop();

  // For handlers that stall on purpose: waits until the server stops or
  // `timeoutMs` passes; true when the server is stopping.
  bool waitForStop(int timeoutMs);

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    net::Socket socket = net::kNoSocket;
    std::thread thread;
  };

  void acceptLoop();

  Handler handler_;
  std::string address_;
  std::uint16_t port_ = 0;
  net::Socket listener_ = net::kNoSocket;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::list<Connection> connections_;
};

// Starts `server` on `port` (0 picks a free one) of a fresh loopback
// address (see nextLoopbackAddress), trying another when one cannot be
// bound. The address, or empty when none could be bound.
std::string startOnFreshLoopback(TcpServer* server, std::uint16_t port,
                                 TcpServer::Handler handler);

// One HTTP request as a test peer reads it.
struct HttpRequestData {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string raw;  // every byte read, header and body

  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// Reads one request: the header block up to the empty line, then as many
// body bytes as Content-Length announces. False when the peer closes or
// stalls for `idleMs` first, when the request exceeds `maxBytes`, or when
// its request line is malformed.
bool readHttpRequest(net::Socket client, HttpRequestData* out,
                     int idleMs = 5000, std::size_t maxBytes = 1 << 20);

// The writer of the well-formed HTTP answers of the rig's fakes and the
// test peers, so that every status line takes its reason phrase from one
// table. (Tests of the client's parsing write their malformed answers by
// hand.)

// The reason phrase of a status code ("Not Found" for 404), "Unknown" for
// a code the table does not hold.
const char* httpReasonPhrase(int status);

// One header line of an answer.
struct HttpHeader {
  std::string name;
  std::string value;
};

// The head of an answer: "HTTP/1.1 <status> <reason>", the headers in
// order, "Content-Length: <contentLength>" when it is not negative (an
// answer framed otherwise, chunked or by the close, passes -1), and the
// empty line.
std::string httpAnswerHead(int status, const std::vector<HttpHeader>& headers,
                           long long contentLength);

// A whole answer framed by its Content-Length: the head, then `body`.
std::string httpAnswer(int status, const std::vector<HttpHeader>& headers,
                       std::string_view body);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_TCP_SERVER_H_
