// A minimal blocking HTTP/1.1 client over plain TCP for the controller REST
// client and the camera SOAP calls: one request per connection
// ("Connection: close"), the whole answer read until the server closes.
// There is no TLS, no redirect, no keep-alive and no proxy.
//
// Every wait is bounded (see the limits below), and the client writes no
// traces, so neither a password nor an Authorization value ever reaches a
// log. The client keeps no state between calls: calls may run on several
// threads at once, each owning its socket.
#ifndef NSC_ENGINE_LINK_HTTP_H_
#define NSC_ENGINE_LINK_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nsc {

// The limits of one request, all in one place. A controller on the local
// network connects and answers within milliseconds; the bounds leave room
// for a busy Wi-Fi link and ARP resolution, and keep a caller that tears a
// session down from hanging on a controller that vanished.
//
// Resolution (getaddrinfo) cannot be bounded portably; a numeric address,
// which is what a controller base usually holds, resolves at once.

// Per address of the resolved list; on time-out the next address is tried,
// as for a refused connect.
inline constexpr int kHttpConnectTimeoutMs = 3000;
// Per send call; a send that times out fails the request.
inline constexpr int kHttpSendTimeoutMs = 5000;
// Longest silence between two pieces of the answer; what arrived before the
// silence stays and is parsed, as for a connection that broke.
inline constexpr int kHttpIdleTimeoutMs = 5000;
// The whole answer, counted from the first receive; a server that trickles
// bytes forever is cut off here, and what arrived stays and is parsed.
inline constexpr int kHttpAnswerDeadlineMs = 20000;
// Raw answer bytes held at most (controller documents are kilobytes, SOAP
// replies tens of kilobytes). A longer answer fails the request: a document
// cut at the cap must not pass for a whole one.
inline constexpr std::size_t kHttpMaxAnswerBytes = 8 * 1024 * 1024;

// The limits as one record; production calls use the defaults, tests pass
// smaller ones. Every time-out must be at least 1 ms.
struct HttpLimits {
  int connectTimeoutMs = kHttpConnectTimeoutMs;
  int sendTimeoutMs = kHttpSendTimeoutMs;
  int idleTimeoutMs = kHttpIdleTimeoutMs;
  int answerDeadlineMs = kHttpAnswerDeadlineMs;
  std::size_t maxAnswerBytes = kHttpMaxAnswerBytes;
};

// The result of one request.
struct HttpResponse {
  // True when a connection was made, the request was sent and the answer
  // began with a status line. When false, `status` is 0 and `body` empty.
  bool transportOk = false;
  // The status code of the status line; an error status (401, 404, 500...)
  // is not a transport failure, the caller maps it.
  std::int32_t status = 0;
  // The answer's body, de-chunked when the server used chunked coding.
  std::string body;
};

// Sends one request to the server that `base` names (see splitHostPort) and
// reads the whole answer. `method` ("GET", "POST", "DELETE") and `path`
// (beginning with a slash) are sent unchanged; body, content type, user and
// password may be empty (see buildHttpRequest). Each resolved address is
// tried in turn until one connects.
//
// Never throws for network trouble: a host that does not resolve, refused
// or timed-out connects, a failed send, an answer longer than the size
// limit and an answer that does not begin with a status line all give
// transportOk false. An answer cut short by a broken connection, by
// silence or by the deadline is parsed as far as it arrived.
HttpResponse httpRequest(const std::string& base, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& contentType,
                         const std::string& user, const std::string& password);
// The same with explicit limits.
HttpResponse httpRequest(const std::string& base, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& contentType,
                         const std::string& user, const std::string& password,
                         const HttpLimits& limits);

// Splits a base as the user typed it into host and port texts: leading
// spaces and tabs and trailing spaces, tabs and slashes are dropped, then
// everything up to and including the first "://" (any scheme; the server is
// reached over plain TCP whatever it names). The host is the text before
// the first colon and the port the text after it, or the whole text and
// "80" without a colon. A path behind the host is not removed: it stays in
// the host or port text, and resolution then fails.
void splitHostPort(const std::string& base, std::string* host,
                   std::string* port);

// The request text: request line, Host (the host without port), User-Agent
// "Nodescout", Accept "application/json", an Authorization line for Basic
// authentication only when user or password is non-empty, Content-Type
// (`contentType`, or "application/json" when empty) and Content-Length only
// when the body is non-empty, "Connection: close", the empty line, then the
// body bytes. Every line ends with CR LF.
std::string buildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body,
                             const std::string& contentType,
                             const std::string& user,
                             const std::string& password);

// Parses a raw answer. It must begin with "HTTP/" and contain a space;
// otherwise returns false and leaves `out` untouched. The status is the
// number after the first space, read like atoi (leading white space, an
// optional sign, digits; 0 when there are none; clamped to the 32-bit
// range). The body is everything after the first "\r\n\r\n" (empty when
// there is none), de-chunked when the lower-cased header block contains
// "transfer-encoding: chunked". Content-Length is not consulted. On success
// fills status and body, sets transportOk and returns true.
bool parseHttpResponse(std::string_view raw, HttpResponse* out);

// Decodes a chunked body leniently: each chunk size is the text up to the
// next CR LF read as hexadecimal the way strtol with base 16 reads it in
// the "C" locale (leading white space, a sign and "0x" are accepted, so a
// chunk extension after ";" is ignored, and an overflowing size counts as
// huge). A size below 1 ends decoding and trailers are ignored; a chunk
// that reaches beyond the end contributes what there is; the CR LF after
// each chunk's data is skipped unexamined. Decoding also stops when fewer
// than two bytes remain or no CR LF follows.
std::string decodeChunkedBody(std::string_view body);

}  // namespace nsc

#endif  // NSC_ENGINE_LINK_HTTP_H_
