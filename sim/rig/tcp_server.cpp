/*
 * Runs loopback test peers: start binds a listener and spawns an accept thread, which gives each
 * accepted connection a thread of its own running the handler and then closes the socket, unless
 * the handler holds it until stop. The mutex guards the connection list and the stop wait; stop
 * shuts open sockets down so blocked handlers return, then joins every thread. A reader of one
 * HTTP request and the writer of well-formed answers sit beside it.
 */
#include "sim/rig/tcp_server.h"

#include <cctype>
#include <charconv>

#include "sim/rig/loopback.h"

namespace nsc::sim {
namespace {

// How often the accept loop looks at the stop flag.
constexpr int kAcceptPollMs = 50;

// Bytes are cast to unsigned char because tolower is undefined for negative values other than EOF,
// which bytes above 127 would become.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

TcpServer::~TcpServer() { stop(); }

bool TcpServer::start(const std::string& ipv4, std::uint16_t port,
                      Handler handler) {
  // 64 is the backlog; a failed bind changes nothing else, so a later stop returns at once.
  listener_ = net::listenTcp(ipv4, port, 64);
  if (listener_ == net::kNoSocket) return false;
  handler_ = std::move(handler);
  address_ = ipv4;
  port_ = net::localPort(listener_);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TcpServer::acceptLoop() {
  while (!stopping_) {
    net::WaitResult w = net::waitReadable(listener_, kAcceptPollMs);
    if (w != net::WaitResult::kReady) continue;
    net::Socket client = net::acceptClient(listener_);
    if (client == net::kNoSocket) continue;
    // A peer that never sends must not pin a handler forever.
    net::setReceiveTimeout(client, 10000);
    net::setSendTimeout(client, 10000);
    // Finished connections are moved here under the lock and joined after it is released, since a
    // finishing thread takes the lock to mark its socket closed.
    std::list<Connection> finished;
    std::unique_lock<std::mutex> lock(mutex_);
    // Checked again under the lock: a stop that ran since the loop test would never shut down a
    // connection added now.
    if (stopping_) {
      net::closeSocket(client);
      break;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->socket == net::kNoSocket) {
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
    // A std::list keeps the address of c valid while other entries are spliced out or added, which
    // the thread's reference to c needs.
    connections_.emplace_back();
    Connection& c = connections_.back();
    c.socket = client;
    c.thread = std::thread([this, &c, client] {
      if (handler_(client) == AfterHandler::kHold) waitForStop(-1);
      std::lock_guard<std::mutex> lock(mutex_);
      net::closeSocket(c.socket);
      c.socket = net::kNoSocket;
    });
    lock.unlock();
    for (Connection& done : finished) done.thread.join();
  }
}

// The predicate covers spurious wakeups and a stop that came before the wait; a negative timeout
// waits without limit.
bool TcpServer::waitForStop(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [this] { return stopping_.load(); };
  if (timeoutMs < 0) {
    stopped_.wait(lock, done);
    return true;
  }
  return stopped_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

void TcpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ == net::kNoSocket) return;
    stopping_ = true;
    for (Connection& c : connections_) net::shutdownBoth(c.socket);
  }
  // Handlers close their own sockets on the way out.
  stopped_.notify_all();
  // The accept thread is joined first, so no connection is added while the rest are joined and the
  // list cleared.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (Connection& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
  }
  connections_.clear();
  net::closeSocket(listener_);
  listener_ = net::kNoSocket;
}

const std::string* HttpRequestData::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::string startOnFreshLoopback(TcpServer* server, std::uint16_t port,
                                 TcpServer::Handler handler) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string address = nextLoopbackAddress();
    if (server->start(address, port, handler)) return address;
  }
  return std::string();
}

bool readHttpRequest(net::Socket client, HttpRequestData* out, int idleMs,
                     std::size_t maxBytes) {
  *out = HttpRequestData{};
  net::setReceiveTimeout(client, idleMs);
  std::string& raw = out->raw;
  char buffer[4096];
  std::size_t headerEnd = std::string::npos;
  std::size_t bodyLength = 0;
  for (;;) {
    // The head is parsed once, on the pass that first finds the blank line; later passes wait only
    // for the body.
    if (headerEnd == std::string::npos) {
      headerEnd = raw.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string_view head(raw.data(), headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        // The first and last space split the request line, so "GET /a b HTTP/1.1" gives target "/a
        // b"; fewer than two spaces is refused.
        std::size_t s1 = requestLine.find(' ');
        std::size_t s2 = requestLine.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) return false;
        out->method = requestLine.substr(0, s1);
        out->target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        out->version = requestLine.substr(s2 + 1);
        // Each pass takes the text from this line's end to the next CRLF or the end of the head;
        // lines without a colon are skipped.
        while (lineEnd != std::string_view::npos) {
          std::size_t start = lineEnd + 2;
          lineEnd = head.find("\r\n", start);
          std::string_view line = head.substr(
              start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                       : lineEnd - start);
          std::size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          out->headers.emplace_back(trim(line.substr(0, colon)),
                                    trim(line.substr(colon + 1)));
        }
        if (const std::string* length = out->header("Content-Length")) {
          auto [p, ec] = std::from_chars(
              length->data(), length->data() + length->size(), bodyLength);
          // from_chars reads leading digits only, so "12abc" gives 12; no digits, overflow or a
          // length above maxBytes ends the read.
          if (ec != std::errc() || bodyLength > maxBytes) return false;
        }
      }
    }
    // A 40-byte head puts the blank line at 36, so with Content-Length 10 the request is whole at
    // 50 bytes; later bytes stay in raw only.
    if (headerEnd != std::string::npos &&
        raw.size() >= headerEnd + 4 + bodyLength) {
      out->body = raw.substr(headerEnd + 4, bodyLength);
      return true;
    }
    // Checked before each receive, so raw can pass maxBytes by up to one buffer before the read
    // gives up.
    if (raw.size() > maxBytes) return false;
    std::size_t got = 0;
    if (net::receive(client, buffer, sizeof buffer, &got) !=
        net::ReadResult::kData) {
      return false;
    }
    raw.append(buffer, got);
  }
}

const char* httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string httpAnswerHead(int status, const std::vector<HttpHeader>& headers,
                           long long contentLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     httpReasonPhrase(status) + "\r\n";
  for (const HttpHeader& header : headers) {
    head += header.name + ": " + header.value + "\r\n";
  }
  if (contentLength >= 0) {
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  }
  return head + "\r\n";
}

std::string httpAnswer(int status, const std::vector<HttpHeader>& headers,
                       std::string_view body) {
  std::string answer =
      httpAnswerHead(status, headers, static_cast<long long>(body.size()));
  answer += body;
  return answer;
}

}  // namespace nsc::sim
