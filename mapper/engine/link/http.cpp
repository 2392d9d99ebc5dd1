#include "engine/link/http.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <climits>
#include <vector>

#include "engine/link/base64.h"
#include "engine/text.h"
#include "platform/net.h"

namespace nsc {
namespace {

// The answer is received in pieces of this size.
constexpr std::size_t kReceiveBufferSize = 4096;

// White space as isspace() sees it in the "C" locale. The number readers
// below use it instead of the library's, so that a process locale set by
// the host cannot change how an answer reads.
bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads `text` as strtol(text, nullptr, base) does in the "C" locale, for
// base 10 or 16: leading white space, an optional sign, for base 16 an
// optional "0x" or "0X" before a hex digit, then the longest run of digits.
// No digits give 0; a value beyond the range of long gives LONG_MAX or
// LONG_MIN. A NUL byte ends the text, as it ends strtol's.
long readLikeStrtol(std::string_view text, int base) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (base == 16 && i + 2 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hexDigitValue(text[i + 2]) >= 0) {
    i += 2;
  }
  const unsigned long limit =
      negative ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
  const unsigned long ubase = static_cast<unsigned long>(base);
  unsigned long value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0 || digit >= base) break;
    const auto d = static_cast<unsigned long>(digit);
    if (value > (limit - d) / ubase) {
      overflow = true;
    } else {
      value = value * ubase + d;
    }
  }
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  return negative ? static_cast<long>(0UL - value) : static_cast<long>(value);
}

// atoi's reading, with out-of-range values clamped to the 32-bit range
// (where atoi itself would be undefined).
std::int32_t readLikeAtoi(std::string_view text) {
  const long value = readLikeStrtol(text, 10);
  return static_cast<std::int32_t>(
      std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

void appendDecimal(std::string* out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

// Connects to the first endpoint of the list that accepts within the
// time-out; kNoSocket when none does.
net::Socket connectFirst(const std::vector<net::Endpoint>& endpoints,
                         int timeoutMs) {
  for (const net::Endpoint& endpoint : endpoints) {
    const net::Socket socket = net::openSocket(endpoint);
    if (socket == net::kNoSocket) continue;
    if (net::connectWithin(socket, endpoint.address, timeoutMs) ==
        net::ConnectResult::kConnected) {
      return socket;
    }
    net::closeSocket(socket);
  }
  return net::kNoSocket;
}

// Sends the request and gathers the answer into `raw` until the server
// closes, the connection breaks, the server falls silent for the idle
// time-out or the deadline passes; what arrived stays in `raw` in each
// case. Returns false when the request could not be sent, a time-out could
// not be set, or the answer outgrew the size limit.
bool exchange(net::Socket socket, const std::string& request,
              const HttpLimits& limits, std::string* raw) {
  if (!net::setSendTimeout(socket, limits.sendTimeoutMs) ||
      !net::sendAll(socket, request.data(), request.size())) {
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limits.answerDeadlineMs);
  char buffer[kReceiveBufferSize];
  int timeoutSet = 0;
  for (;;) {
    // Near the deadline the wait for the next piece shrinks to what is left.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    if (left < 1) return true;
    const int timeout =
        static_cast<int>(std::min<long long>(limits.idleTimeoutMs, left));
    if (timeout != timeoutSet) {
      if (!net::setReceiveTimeout(socket, timeout)) return false;
      timeoutSet = timeout;
    }
    std::size_t received = 0;
    if (net::receive(socket, buffer, sizeof buffer, &received) !=
        net::ReadResult::kData) {
      return true;
    }
    if (received > limits.maxAnswerBytes - raw->size()) return false;
    raw->append(buffer, received);
  }
}

}  // namespace

HttpResponse httpRequest(const std::string& base, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& contentType,
                         const std::string& user, const std::string& password) {
  return httpRequest(base, method, path, body, contentType, user, password,
                     HttpLimits{});
}

HttpResponse httpRequest(const std::string& base, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& contentType,
                         const std::string& user, const std::string& password,
                         const HttpLimits& limits) {
  assert(limits.connectTimeoutMs >= 1 && limits.sendTimeoutMs >= 1 &&
         limits.idleTimeoutMs >= 1 && limits.answerDeadlineMs >= 1);
  HttpResponse response;
  net::startup();
  std::string host;
  std::string port;
  splitHostPort(base, &host, &port);
  std::vector<net::Endpoint> endpoints;
  if (!net::resolve(host, port, net::Family::kAny, net::Kind::kStream,
                    &endpoints)) {
    return response;
  }
  const net::Socket socket = connectFirst(endpoints, limits.connectTimeoutMs);
  if (socket == net::kNoSocket) return response;
  std::string raw;
  const bool received = exchange(
      socket,
      buildHttpRequest(method, path, host, body, contentType, user, password),
      limits, &raw);
  net::closeSocket(socket);
  if (received) parseHttpResponse(raw, &response);
  return response;
}

void splitHostPort(const std::string& base, std::string* host,
                   std::string* port) {
  std::string_view text = base;
  const std::size_t first = text.find_first_not_of(" \t");
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  const std::size_t last = text.find_last_not_of(" \t/");
  text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
  const std::size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *host = text;
    *port = "80";
  } else {
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
}

std::string buildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body,
                             const std::string& contentType,
                             const std::string& user,
                             const std::string& password) {
  std::string request;
  request.reserve(256 + host.size() + path.size() + body.size());
  request += method;
  request += ' ';
  request += path;
  request += " HTTP/1.1\r\n";
  request += "Host: ";
  request += host;
  request += "\r\n";
  request += "User-Agent: Nodescout\r\n";
  request += "Accept: application/json\r\n";
  if (!user.empty() || !password.empty()) {
    request += "Authorization: Basic ";
    request += base64Encode(user + ":" + password);
    request += "\r\n";
  }
  if (!body.empty()) {
    request += "Content-Type: ";
    request += contentType.empty() ? "application/json" : contentType;
    request += "\r\n";
    request += "Content-Length: ";
    appendDecimal(&request, body.size());
    request += "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

bool parseHttpResponse(std::string_view raw, HttpResponse* out) {
  const std::size_t space = raw.find(' ');
  if (!raw.starts_with("HTTP/") || space == std::string_view::npos) {
    return false;
  }
  const std::int32_t status = readLikeAtoi(raw.substr(space + 1));
  std::string_view header = raw;
  std::string_view body;
  const std::size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd != std::string_view::npos) {
    header = raw.substr(0, headerEnd);
    body = raw.substr(headerEnd + 4);
  }
  std::string lowered(header);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.find("transfer-encoding: chunked") != std::string::npos) {
    out->body = decodeChunkedBody(body);
  } else {
    out->body = body;
  }
  out->status = status;
  out->transportOk = true;
  return true;
}

std::string decodeChunkedBody(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (body.size() - pos >= 2) {
    const std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) break;
    const long size = readLikeStrtol(body.substr(pos, lineEnd - pos), 16);
    if (size < 1) break;
    const std::size_t dataStart = lineEnd + 2;
    const std::size_t available = body.size() - dataStart;
    if (static_cast<unsigned long>(size) > available) {
      out.append(body.substr(dataStart));
      break;
    }
    const auto length = static_cast<std::size_t>(size);
    out.append(body.substr(dataStart, length));
    // The CR LF after the data is skipped without being looked at.
    pos = dataStart + length + 2;
    if (pos >= body.size()) break;
  }
  return out;
}

}  // namespace nsc
