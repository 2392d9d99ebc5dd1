#include "link/http.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "platform/net.h"

namespace nsc {
namespace {

// The answer is received in pieces of this size.
constexpr std::size_t kReceiveBufferSize = 4096;
// The request is sent in pieces of at most this size, so that the send
// time-out bounds the wait for one piece alike on either socket layer
// (see net::sendSome), and a slow server cannot stretch one send.
constexpr std::size_t kSendPieceSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive comparison with a lower-case name.
bool equalsLowered(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lowered[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOws(char c) { return c == ' ' || c == '\t'; }

// The characters of a header name (RFC 9110 "tchar").
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skipOws(std::string_view* text) {
  while (!text->empty() && isOws(text->front())) text->remove_prefix(1);
}

// Takes a token of one character or more off the front of `text`.
bool takeToken(std::string_view* text) {
  std::size_t count = 0;
  while (count < text->size() && isTokenChar((*text)[count])) ++count;
  text->remove_prefix(count);
  return count > 0;
}

// Takes a quoted string (RFC 9110: any byte but controls, '"' and '\\', or
// a backslash before a tab, a space, a visible or an 8-bit byte) off the
// front of `text`.
bool takeQuotedString(std::string_view* text) {
  auto plain = [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f && c != '"' && c != '\\');
  };
  if (text->empty() || text->front() != '"') return false;
  for (std::size_t i = 1; i < text->size(); ++i) {
    const auto c = static_cast<unsigned char>((*text)[i]);
    if (c == '"') {
      text->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < text->size() &&
        (plain(static_cast<unsigned char>((*text)[i + 1])) ||
         (*text)[i + 1] == '"' || (*text)[i + 1] == '\\')) {
      ++i;
    } else if (!plain(c)) {
      return false;
    }
  }
  return false;
}

// The chunk extensions after a chunk size (RFC 9112):
// *( OWS ";" OWS name [ OWS "=" OWS ( token / quoted-string ) ] ).
bool validChunkExtensions(std::string_view text) {
  while (!text.empty()) {
    skipOws(&text);
    if (text.empty() || text.front() != ';') return false;
    text.remove_prefix(1);
    skipOws(&text);
    if (!takeToken(&text)) return false;
    std::string_view rest = text;
    skipOws(&rest);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    skipOws(&rest);
    if (!takeToken(&rest) && !takeQuotedString(&rest)) return false;
    text = rest;
  }
  return true;
}

std::string_view trimOws(std::string_view text) {
  while (!text.empty() && isOws(text.front())) text.remove_prefix(1);
  while (!text.empty() && isOws(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `element` with every element of a comma-separated list, trimmed of
// optional white space; empty elements too.
template <typename Element>
void forEachListElement(std::string_view list, Element element) {
  for (;;) {
    const std::size_t comma = list.find(',');
    element(trimOws(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A decimal number of one digit or more; nothing when the text holds any
// other byte or the number does not fit in 64 bits.
std::optional<std::uint64_t> readDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

void appendDecimal(std::string* out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

// Closes the socket when the request is over, however it ends.
class SocketGuard {
 public:
  explicit SocketGuard(net::Socket socket) : socket_(socket) {}
  ~SocketGuard() { net::closeSocket(socket_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  net::Socket socket_;
};

// Connects to the first endpoint of the list that accepts within the
// time-out; kNoSocket when none does, with the reason of the last one in
// `why`.
net::Socket connectFirst(const std::vector<net::Endpoint>& endpoints,
                         int timeoutMs, std::string* why) {
  for (const net::Endpoint& endpoint : endpoints) {
    const net::Socket socket = net::openSocket(endpoint);
    if (socket == net::kNoSocket) {
      *why = net::errorText(net::lastError());
      continue;
    }
    const net::ConnectResult result =
        net::connectWithin(socket, endpoint.address, timeoutMs);
    if (result == net::ConnectResult::kConnected) return socket;
    *why = result == net::ConnectResult::kTimedOut
               ? "no answer within " +
                     std::to_string((timeoutMs + 999) / 1000) + " s"
               : net::errorText(net::lastError());
    net::closeSocket(socket);
  }
  return net::kNoSocket;
}

// The wait for the next step of the exchange: `limitMs`, shrunk near the
// deadline to what is left of it; 0 once the deadline has passed.
int waitWithin(int limitMs, Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
          .count();
  if (left < 1) return 0;
  return static_cast<int>(std::min<long long>(limitMs, left));
}

// Sends the request in pieces, each within the send time-out and all before
// the deadline; false when the server does not take it in time or the
// connection fails.
bool sendWithin(net::Socket socket, std::string_view request, int sendTimeoutMs,
                Clock::time_point deadline) {
  int timeoutSet = 0;
  while (!request.empty()) {
    const int timeout = waitWithin(sendTimeoutMs, deadline);
    if (timeout < 1) return false;
    if (timeout != timeoutSet) {
      if (!net::setSendTimeout(socket, timeout)) return false;
      timeoutSet = timeout;
    }
    std::size_t sent = 0;
    if (!net::sendSome(socket, request.data(),
                       std::min(request.size(), kSendPieceSize), &sent)) {
      return false;
    }
    request.remove_prefix(sent);
  }
  return true;
}

// Sends the request and feeds the answer to `reader` until the answer is
// whole or fails, the server closes, the connection breaks, the server
// falls silent for the idle time-out or the deadline passes. One deadline
// covers the sending and the answer, so that a server that takes the
// request slowly cannot stretch the exchange. Returns false when the
// request could not be sent. A receive time-out that cannot be set ends the
// receiving like a broken connection.
bool exchange(net::Socket socket, const std::string& request,
              const HttpLimits& limits, HttpAnswerReader* reader) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limits.answerDeadlineMs);
  if (!sendWithin(socket, request, limits.sendTimeoutMs, deadline)) {
    return false;
  }
  char buffer[kReceiveBufferSize];
  int timeoutSet = 0;
  while (reader->state() == HttpAnswerReader::State::kReading) {
    const int timeout = waitWithin(limits.idleTimeoutMs, deadline);
    if (timeout < 1) break;
    if (timeout != timeoutSet) {
      if (!net::setReceiveTimeout(socket, timeout)) break;
      timeoutSet = timeout;
    }
    std::size_t received = 0;
    const net::ReadResult result =
        net::receive(socket, buffer, sizeof buffer, &received);
    if (result == net::ReadResult::kClosed) {
      reader->close();
      break;
    }
    if (result != net::ReadResult::kData) break;
    reader->feed(std::string_view(buffer, received));
  }
  return true;
}

HttpResponse failure(HttpOutcome outcome) {
  HttpResponse response;
  response.outcome = outcome;
  return response;
}

}  // namespace

std::string httpStatusText(int status) {
  // The registered phrases of the codes a server is likely to answer with
  // (RFC 9110, section 15).
  static constexpr struct {
    int code;
    const char* phrase;
  } kPhrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  std::string text = "HTTP " + std::to_string(status);
  for (const auto& entry : kPhrases) {
    if (entry.code == status) {
      text += ' ';
      text += entry.phrase;
      break;
    }
  }
  return text;
}

const char* httpOutcomeText(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::kOk:
      return "ok";
    case HttpOutcome::kBadAddress:
      return "host not found";
    case HttpOutcome::kBadUrl:
      return kMsgUrlControlOrSpace;
    case HttpOutcome::kConnectFailed:
      return "could not connect";
    case HttpOutcome::kSendFailed:
      return "request not sent";
    case HttpOutcome::kNoAnswer:
      return "no answer";
    case HttpOutcome::kCutShort:
      return "answer cut short";
    case HttpOutcome::kMalformed:
      return "malformed answer";
    case HttpOutcome::kTooLarge:
      return "answer too large";
    case HttpOutcome::kUnsupportedCoding:
      return "unsupported transfer coding";
  }
  return "unknown outcome";
}

const char* httpParseErrorText(HttpParseError error) {
  switch (error) {
    case HttpParseError::kNone:
      return "none";
    case HttpParseError::kStatusLine:
      return "bad status line";
    case HttpParseError::kBadLineByte:
      return "bare CR or NUL in a line";
    case HttpParseError::kFieldLine:
      return "bad header line";
    case HttpParseError::kContentLength:
      return "bad Content-Length";
    case HttpParseError::kLengthAndEncoding:
      return "both Content-Length and Transfer-Encoding";
    case HttpParseError::kChunkSize:
      return "bad chunk size";
    case HttpParseError::kChunkSizeOverflow:
      return "chunk size overflows";
    case HttpParseError::kChunkExtension:
      return "bad chunk extension";
    case HttpParseError::kChunkEnd:
      return "no CR LF after chunk data";
  }
  return "unknown parse error";
}

// ---------------------------------------------------------------------------
// The answer reader.

HttpAnswerReader::HttpAnswerReader(std::size_t maxBytes, bool headRequest)
    : maxBytes_(maxBytes), headRequest_(headRequest) {}

HttpAnswerReader HttpAnswerReader::chunkedBody(std::size_t maxBytes) {
  HttpAnswerReader reader(maxBytes);
  reader.phase_ = Phase::kChunkSize;
  return reader;
}

// Bytes are taken up to the cap and read as far as they go; only then does
// a piece that needs more make the answer too large. So the state depends
// on the bytes alone, never on where they were cut.
HttpAnswerReader::State HttpAnswerReader::feed(std::string_view bytes) {
  while (!bytes.empty() && state_ == State::kReading) {
    std::size_t wanted = 0;
    switch (phase_) {
      case Phase::kLengthBody:
      case Phase::kChunkData:
        wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), remaining_));
        break;
      case Phase::kCloseBody:
        wanted = bytes.size();
        break;
      case Phase::kChunkDataCr:
      case Phase::kChunkDataLf:
        wanted = 1;
        break;
      case Phase::kStatusLine:
      case Phase::kFieldLines:
      case Phase::kChunkSize:
      case Phase::kTrailers: {
        const std::size_t lf = bytes.find('\n');
        wanted = lf == std::string_view::npos ? bytes.size() : lf + 1;
        break;
      }
    }
    const std::size_t count = std::min(wanted, maxBytes_ - taken_);
    taken_ += count;
    const std::string_view piece = bytes.substr(0, count);
    bytes.remove_prefix(count);
    if (count > 0) read(piece);
    if (count < wanted && state_ == State::kReading) state_ = State::kTooLarge;
  }
  return state_;
}

// Reads bytes taken in the current phase: body data, the line end after a
// chunk, or the bytes of a line so far, up to its LF.
void HttpAnswerReader::read(std::string_view piece) {
  switch (phase_) {
    case Phase::kLengthBody:
    case Phase::kChunkData:
      body_.append(piece);
      remaining_ -= piece.size();
      if (remaining_ == 0) {
        if (phase_ == Phase::kLengthBody) {
          complete();
        } else {
          phase_ = Phase::kChunkDataCr;
        }
      }
      break;
    case Phase::kCloseBody:
      body_.append(piece);
      break;
    case Phase::kChunkDataCr:
      // A bare LF ends the data as it ends every other line of an answer.
      if (piece.front() == '\r') {
        phase_ = Phase::kChunkDataLf;
      } else if (piece.front() == '\n') {
        phase_ = Phase::kChunkSize;
      } else {
        fail(HttpParseError::kChunkEnd);
      }
      break;
    case Phase::kChunkDataLf:
      if (piece.front() == '\n') {
        phase_ = Phase::kChunkSize;
      } else {
        fail(HttpParseError::kChunkEnd);
      }
      break;
    case Phase::kStatusLine:
    case Phase::kFieldLines:
    case Phase::kChunkSize:
    case Phase::kTrailers:
      line_.append(piece);
      if (!lineStartIsSound()) break;
      if (line_.back() == '\n') lineEnded();
      break;
  }
}

HttpAnswerReader::State HttpAnswerReader::close() {
  if (state_ == State::kReading && phase_ == Phase::kCloseBody) complete();
  return state_;
}

HttpResponse HttpAnswerReader::takeResponse() {
  HttpResponse response;
  switch (state_) {
    case State::kComplete:
      if (unsupportedCoding_) {
        response.outcome = HttpOutcome::kUnsupportedCoding;
      } else {
        response.outcome = HttpOutcome::kOk;
        response.transportOk = true;
        response.status = status_;
        response.body = std::move(body_);
      }
      break;
    case State::kMalformed:
      response.outcome = HttpOutcome::kMalformed;
      response.parseError = error_;
      break;
    case State::kTooLarge:
      response.outcome = HttpOutcome::kTooLarge;
      break;
    case State::kReading:
      response.outcome =
          taken_ == 0 ? HttpOutcome::kNoAnswer : HttpOutcome::kCutShort;
      break;
  }
  body_.clear();
  return response;
}

void HttpAnswerReader::fail(HttpParseError error) {
  state_ = State::kMalformed;
  error_ = error;
}

void HttpAnswerReader::complete() { state_ = State::kComplete; }

// A whole line is in line_: drops its LF and the CR before it, then reads
// it as the phase says.
void HttpAnswerReader::lineEnded() {
  std::string_view line = line_;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_of(std::string_view("\r\0", 2)) !=
      std::string_view::npos) {
    fail(HttpParseError::kBadLineByte);
  } else {
    switch (phase_) {
      case Phase::kStatusLine:
        // Empty lines before a status line are skipped.
        if (!line.empty()) statusLine(line);
        break;
      case Phase::kFieldLines:
      case Phase::kTrailers:
        fieldSectionLine(line);
        break;
      case Phase::kChunkSize:
        chunkSizeLine(line);
        break;
      default:
        break;
    }
  }
  line_.clear();
}

// Checks the beginning of the line in line_, whole or not: an answer that
// does not begin like a status line (an HTML page, another protocol) and a
// continuation line with no field line before it fail before the line
// ends. False when it failed.
bool HttpAnswerReader::lineStartIsSound() {
  if (phase_ == Phase::kStatusLine) {
    constexpr std::string_view kPrefix = "HTTP/1.";
    const std::size_t count = std::min(line_.size(), kPrefix.size());
    if (line_.front() != '\r' && line_.front() != '\n' &&
        std::string_view(line_).substr(0, count) != kPrefix.substr(0, count)) {
      fail(HttpParseError::kStatusLine);
      return false;
    }
  } else if ((phase_ == Phase::kFieldLines || phase_ == Phase::kTrailers) &&
             isOws(line_.front()) && field_.empty()) {
    fail(HttpParseError::kFieldLine);
    return false;
  }
  return true;
}

// A line of the header block or of the trailers. A line that begins with
// white space continues the field before it (obs-fold, RFC 9112 section
// 5.2): the line end and the white space around it become one blank. A
// field is read once the line after it shows that it does not go on; the
// empty line ends the section.
void HttpAnswerReader::fieldSectionLine(std::string_view line) {
  if (!line.empty() && isOws(line.front())) {
    field_.erase(field_.find_last_not_of(" \t") + 1);
    field_ += ' ';
    field_.append(trimOws(line));
    return;
  }
  const bool header = phase_ == Phase::kFieldLines;
  if (!field_.empty()) {
    if (header) interpretField(field_);
    field_.clear();
    if (state_ != State::kReading) return;
  }
  if (line.empty()) {
    if (header) {
      headersEnded();
    } else {
      complete();
    }
  } else if (validFieldLine(line)) {
    field_.assign(line);
  } else {
    fail(HttpParseError::kFieldLine);
  }
}

// "HTTP/1.<digit> <three digits>", then the end or a space and any text.
void HttpAnswerReader::statusLine(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !isDigit(line[7]) ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
      !isDigit(line[11]) || line[9] == '0' ||
      (line.size() > 12 && line[12] != ' ')) {
    fail(HttpParseError::kStatusLine);
    return;
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  contentLength_.reset();
  codings_ = 0;
  chunkedCount_ = 0;
  lastChunked_ = false;
  otherCoding_ = false;
  phase_ = Phase::kFieldLines;
}

// "name: value" with a token name right before the colon.
bool HttpAnswerReader::validFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         std::all_of(line.begin(), line.begin() + colon, isTokenChar);
}

// Only the header block's Content-Length and Transfer-Encoding are
// interpreted.
void HttpAnswerReader::interpretField(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimOws(line.substr(colon + 1));
  if (equalsLowered(name, "content-length")) {
    contentLength(value);
  } else if (equalsLowered(name, "transfer-encoding")) {
    transferEncoding(value);
  }
}

void HttpAnswerReader::contentLength(std::string_view value) {
  bool valid = true;
  forEachListElement(value, [&](std::string_view element) {
    const std::optional<std::uint64_t> length = readDecimal(element);
    if (!length || (contentLength_ && *contentLength_ != *length)) {
      valid = false;
    } else {
      contentLength_ = length;
    }
  });
  if (!valid) fail(HttpParseError::kContentLength);
}

void HttpAnswerReader::transferEncoding(std::string_view value) {
  forEachListElement(value, [&](std::string_view element) {
    if (element.empty()) return;
    ++codings_;
    lastChunked_ = equalsLowered(element, "chunked");
    if (lastChunked_) {
      ++chunkedCount_;
    } else if (!equalsLowered(element, "identity")) {
      otherCoding_ = true;
    }
  });
}

void HttpAnswerReader::headersEnded() {
  if (status_ < 200 && status_ != 101) {
    // An interim reply: the final one follows.
    phase_ = Phase::kStatusLine;
    return;
  }
  if (contentLength_ && codings_ > 0) {
    fail(HttpParseError::kLengthAndEncoding);
    return;
  }
  if (headRequest_ || status_ < 200 || status_ == 204 || status_ == 304) {
    complete();
    return;
  }
  if (codings_ > 0) {
    unsupportedCoding_ = otherCoding_ || chunkedCount_ > 1 ||
                         (chunkedCount_ == 1 && !lastChunked_);
    phase_ = lastChunked_ ? Phase::kChunkSize : Phase::kCloseBody;
    return;
  }
  if (!contentLength_) {
    phase_ = Phase::kCloseBody;
    return;
  }
  if (*contentLength_ > maxBytes_ - taken_) {
    state_ = State::kTooLarge;
    return;
  }
  remaining_ = *contentLength_;
  if (remaining_ == 0) {
    complete();
  } else {
    phase_ = Phase::kLengthBody;
  }
}

// Hex digits, then the end or chunk extensions, which are checked and
// otherwise not looked at.
void HttpAnswerReader::chunkSizeLine(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && hexDigitValue(line[i]) >= 0; ++i) {
    if (size > std::numeric_limits<std::uint64_t>::max() >> 4) {
      fail(HttpParseError::kChunkSizeOverflow);
      return;
    }
    size = size << 4 | static_cast<std::uint64_t>(hexDigitValue(line[i]));
  }
  if (i == 0) {
    fail(HttpParseError::kChunkSize);
    return;
  }
  if (!validChunkExtensions(line.substr(i))) {
    fail(HttpParseError::kChunkExtension);
    return;
  }
  if (size == 0) {
    phase_ = Phase::kTrailers;
  } else if (size > maxBytes_ - taken_) {
    state_ = State::kTooLarge;
  } else {
    remaining_ = size;
    phase_ = Phase::kChunkData;
  }
}

// ---------------------------------------------------------------------------
// The request.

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
  try {
    if (!httpBaseIsSound(base) || holdsControlOrSpace(path)) {
      return failure(HttpOutcome::kBadUrl);
    }
    net::startup();
    std::string host;
    std::string port;
    splitHostPort(base, &host, &port);
    std::vector<net::Endpoint> endpoints;
    if (!net::resolve(host, port, net::Family::kAny, net::Kind::kStream,
                      &endpoints)) {
      return failure(HttpOutcome::kBadAddress);
    }
    std::string connectError;
    const net::Socket socket =
        connectFirst(endpoints, limits.connectTimeoutMs, &connectError);
    if (socket == net::kNoSocket) {
      HttpResponse failed = failure(HttpOutcome::kConnectFailed);
      failed.connectError = std::move(connectError);
      return failed;
    }
    const SocketGuard guard(socket);
    HttpAnswerReader reader(limits.maxAnswerBytes, method == "HEAD");
    // The Host line writes an IPv6 literal in its brackets.
    const std::string hostLine =
        host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (!exchange(socket,
                  buildHttpRequest(method, path, hostLine, body, contentType,
                                   user, password),
                  limits, &reader)) {
      return failure(HttpOutcome::kSendFailed);
    }
    return reader.takeResponse();
  } catch (const std::bad_alloc&) {
    return failure(HttpOutcome::kTooLarge);
  }
}

bool httpBaseIsSound(const std::string& base) {
  std::string host;
  std::string port;
  splitHostPort(base, &host, &port);
  return !holdsControlOrSpace(host) && !holdsControlOrSpace(port);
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
  // A bracketed IPv6 literal, then nothing or ':' and the port.
  const std::size_t bracket = text.find(']');
  if (text.starts_with('[') && bracket != std::string_view::npos &&
      (bracket + 1 == text.size() || text[bracket + 1] == ':')) {
    *host = text.substr(1, bracket - 1);
    *port = bracket + 1 == text.size() ? std::string_view("80")
                                       : text.substr(bracket + 2);
    return;
  }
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
  } else if (method == "POST") {
    // An empty POST still says so: small servers answer 411 (Length
    // Required) to a POST without a length.
    request += "Content-Length: 0\r\n";
  }
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

bool parseHttpResponse(std::string_view raw, HttpResponse* out) {
  HttpAnswerReader reader;
  reader.feed(raw);
  reader.close();
  *out = reader.takeResponse();
  return out->transportOk;
}

std::optional<std::string> decodeChunkedBody(std::string_view body) {
  HttpAnswerReader reader =
      HttpAnswerReader::chunkedBody(std::numeric_limits<std::size_t>::max());
  if (reader.feed(body) != HttpAnswerReader::State::kComplete) {
    return std::nullopt;
  }
  return reader.takeResponse().body;
}

}  // namespace nsc
