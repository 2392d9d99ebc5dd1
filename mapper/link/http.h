// A minimal blocking HTTP/1.1 client over plain TCP for the controller REST
// client and the camera SOAP calls: one request per connection
// ("Connection: close"). The answer is read by its framing (Content-Length,
// chunked coding, or the close of the connection when it has neither), so a
// server that keeps the connection open after a whole answer costs nothing,
// and an answer that is cut short or malformed is a failure, never a
// success. There is no TLS, no redirect, no keep-alive and no proxy.
//
// Every wait is bounded (see the limits below), and the client writes no
// traces, so neither a password nor an Authorization value ever reaches a
// log. The client keeps no state between calls: calls may run on several
// threads at once, each owning its socket.
#ifndef NSC_LINK_HTTP_H_
#define NSC_LINK_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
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
// Longest wait for the server to take one piece (64 KiB at most) of the
// request; a piece not taken in time fails the request.
inline constexpr int kHttpSendTimeoutMs = 5000;
// Longest silence between two pieces of the answer. An answer that is not
// whole when the silence begins is cut short: the request fails.
inline constexpr int kHttpIdleTimeoutMs = 5000;
// The whole exchange once connected: sending the request and reading its
// whole answer, counted from the first send. A server that takes the
// request too slowly is cut off here and the request fails as not sent; one
// that trickles its answer, as cut short.
inline constexpr int kHttpAnswerDeadlineMs = 20000;
// The longest wait of one request to a numeric address (one address to
// connect to): its connect, then its exchange.
inline constexpr int kHttpRequestBoundMs =
    kHttpConnectTimeoutMs + kHttpAnswerDeadlineMs;
// Raw answer bytes taken at most (controller documents are kilobytes, SOAP
// replies tens of kilobytes): every byte up to the end of the final answer,
// interim (1xx) replies, header lines and chunk framing included; bytes a
// server sends after the end are not taken. A longer answer fails the
// request: a document cut at the cap must not pass for a whole one.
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

// How a request ended. httpOutcomeText names each for messages, so that a
// caller can tell "could not connect" from "answer cut short".
enum class HttpOutcome : std::uint8_t {
  kOk,                 // a complete, well-formed answer arrived
  kBadAddress,         // the base's host is empty or does not resolve
  kBadUrl,             // the base's host or port, or the path, holds a
                       // control character or a space: nothing was sent
                       // (see httpBaseIsSound)
  kConnectFailed,      // every resolved address refused or timed out
  kSendFailed,         // the request could not be sent (error, time-out,
                       // or not sent whole by the deadline)
  kNoAnswer,           // not one byte of an answer before the server closed,
                       // the connection broke, silence or the deadline
  kCutShort,           // an answer began but ended early: closed, broken,
                       // silent or past the deadline before the end of its
                       // headers, its Content-Length bytes or its last chunk
  kMalformed,          // the answer breaks HTTP/1.1 framing (see parseError)
  kTooLarge,           // the answer needs more than maxAnswerBytes, or memory
                       // for it could not be had
  kUnsupportedCoding,  // the answer is whole, but its Transfer-Encoding names
                       // a coding other than chunked (gzip...), which this
                       // client cannot undo
};

// "ok", "host not found", kMsgUrlControlOrSpace (base/text.h),
// "could not connect", "request not sent",
// "no answer", "answer cut short", "malformed answer", "answer too large",
// "unsupported transfer coding"; "unknown outcome" for other values.
const char* httpOutcomeText(HttpOutcome outcome);

// A status code as messages give it: "HTTP " + the code + " " + its reason
// phrase ("HTTP 500 Internal Server Error", "HTTP 404 Not Found"); the code
// alone after "HTTP " for a code without a registered phrase ("HTTP 599").
std::string httpStatusText(int status);

// Why an answer is malformed.
enum class HttpParseError : std::uint8_t {
  kNone,
  kStatusLine,         // not "HTTP/1.<digit> <three digits>", then the end
                       // of the line or a space and any reason text
  kBadLineByte,        // a CR that does not end a line, or a NUL, in a
                       // status, header, chunk size or trailer line
  kFieldLine,          // a header or trailer line without a token name
                       // right before a colon, or a continuation line
                       // (white space first) with no field line before it
  kContentLength,      // Content-Length not a decimal number, overflowing,
                       // or several differing values
  kLengthAndEncoding,  // both Content-Length and Transfer-Encoding
  kChunkSize,          // a chunk size line that does not begin with a
                       // hex digit
  kChunkSizeOverflow,  // a chunk size beyond 64 bits
  kChunkExtension,     // after the size, anything but the end of the line
                       // or chunk extensions: *( OWS ";" OWS name [ OWS
                       // "=" OWS ( token / quoted-string ) ] )
  kChunkEnd,           // a chunk's data not followed by CR LF or LF
};

// "none", "bad status line", "bare CR or NUL in a line", "bad header line",
// "bad Content-Length", "both Content-Length and Transfer-Encoding",
// "bad chunk size", "chunk size overflows", "bad chunk extension",
// "no CR LF after chunk data";
// "unknown parse error" for other values.
const char* httpParseErrorText(HttpParseError error);

// The result of one request.
struct HttpResponse {
  // True exactly when outcome is kOk: a connection was made, the request
  // was sent and a complete, well-formed final answer came back. When
  // false, `status` is 0 and `body` empty.
  bool transportOk = false;
  // The status code of the final answer (interim 1xx replies are skipped;
  // 101 counts as final); an error status (401, 404, 500...) is not a
  // transport failure, the caller maps it.
  std::int32_t status = 0;
  // The final answer's body, exactly as framed: Content-Length bytes, the
  // de-chunked data, or everything up to the close. Empty for 1xx, 204 and
  // 304 answers and for HEAD requests.
  std::string body;
  // How the request ended.
  HttpOutcome outcome = HttpOutcome::kNoAnswer;
  // With kMalformed, what was wrong; kNone otherwise.
  HttpParseError parseError = HttpParseError::kNone;
  // With kConnectFailed, the system's reason for the last address tried
  // ("Connection refused"), or "no answer within <n> s" for a connect that
  // timed out; empty otherwise.
  std::string connectError;
};

// Reads one answer incrementally: bytes are fed as they arrive, in pieces
// of any size, and the reader tells when the answer is whole, so that the
// same bytes cut anywhere give the same result. It moves through the status
// line (empty lines before it are skipped), the header lines, and then the
// body: by Content-Length, chunked, or up to the close of the connection.
//
// Lines end with LF, optionally preceded by CR; the header block ends with
// an empty line. A header or trailer line that begins with white space
// continues the field line before it (obs-fold): the line end and the white
// space around it read as one blank, as RFC 9112 section 5.2 asks of a
// user agent. Header names compare ASCII case-insensitively. A 1xx
// status other than 101 is an interim reply: its header block is read and
// the next status line follows. 1xx, 204 and 304 answers and answers to
// HEAD have no body. Transfer-Encoding is a comma-separated list of codings
// (several lines add to it; case-insensitive, optional white space, empty
// elements ignored); chunked as the final coding means chunked framing,
// otherwise the body runs to the close. Any coding besides chunked and
// identity, chunked more than once or not last, gives kUnsupportedCoding
// once the answer is whole. Content-Length is a decimal number; several
// values (on several lines or comma-separated) must all be equal, and it
// must not come with Transfer-Encoding. A chunk
// is a hex size, optionally chunk extensions (checked, then ignored), the
// line end, the data and a line end (CR LF or LF alone, as after every other
// line); a size of 0 ends the chunks, and trailer
// lines (checked like header lines, then ignored) follow up to an empty
// line.
//
// The size cap is checked on every piece: bytes are taken up to the cap
// and read, and an answer that needs more is too large; a Content-Length or
// chunk size that cannot fit fails at once. Bytes after the end of the
// final answer are not taken, and each byte taken is in one buffer at most,
// so the line, field and body buffers together hold at most the cap.
class HttpAnswerReader {
 public:
  enum class State : std::uint8_t {
    kReading,    // the answer is not yet whole
    kComplete,   // the final answer is whole
    kMalformed,  // see error()
    kTooLarge,   // the answer needs more than the cap
  };

  // `maxBytes` caps the bytes taken; `headRequest` says that the request
  // was HEAD, whose answer has no body.
  explicit HttpAnswerReader(std::size_t maxBytes = kHttpMaxAnswerBytes,
                            bool headRequest = false);

  // A reader of a chunked body alone: it begins at the first chunk size
  // line and is complete after the trailers' empty line. Its response has
  // status 0.
  static HttpAnswerReader chunkedBody(std::size_t maxBytes);

  // Takes the next piece of the answer and returns the state. Once the
  // state is not kReading, further pieces are not looked at.
  State feed(std::string_view bytes);
  // The connection closed in order: that completes a body that runs to the
  // close; every other unfinished answer stays kReading (it is cut short).
  State close();

  State state() const { return state_; }
  HttpParseError error() const { return error_; }
  // The bytes taken so far, as counted against the cap.
  std::size_t taken() const { return taken_; }

  // The result as things stand: kOk with status and body when complete
  // (kUnsupportedCoding when the coding cannot be undone), kMalformed with
  // the parse error, kTooLarge, or, still reading, kNoAnswer when no byte
  // was taken and kCutShort otherwise. Moves the body out of the reader.
  HttpResponse takeResponse();

 private:
  enum class Phase : std::uint8_t {
    kStatusLine,
    kFieldLines,
    kLengthBody,
    kCloseBody,
    kChunkSize,
    kChunkData,
    kChunkDataCr,
    kChunkDataLf,
    kTrailers,
  };

  void read(std::string_view piece);
  void fail(HttpParseError error);
  void complete();
  void lineEnded();
  bool lineStartIsSound();
  void statusLine(std::string_view line);
  void fieldSectionLine(std::string_view line);
  static bool validFieldLine(std::string_view line);
  void interpretField(std::string_view line);
  void contentLength(std::string_view value);
  void transferEncoding(std::string_view value);
  void headersEnded();
  void chunkSizeLine(std::string_view line);

  std::size_t maxBytes_;
  bool headRequest_;
  State state_ = State::kReading;
  HttpParseError error_ = HttpParseError::kNone;
  Phase phase_ = Phase::kStatusLine;
  std::size_t taken_ = 0;
  std::string line_;  // the line in progress, line end included
  // The field line read last, with its continuations joined, until the
  // next line shows that it is whole; empty when there is none.
  std::string field_;
  std::string body_;
  std::uint64_t remaining_ = 0;  // bytes left of the body or the chunk
  std::int32_t status_ = 0;
  // What the header block of the current status line announced.
  std::optional<std::uint64_t> contentLength_;
  int codings_ = 0;       // non-empty Transfer-Encoding elements
  int chunkedCount_ = 0;  // of which "chunked"
  bool lastChunked_ = false;
  bool otherCoding_ = false;  // an element besides chunked and identity
  bool unsupportedCoding_ = false;
};

// Sends one request to the server that `base` names (see splitHostPort) and
// reads the answer up to its end (see HttpAnswerReader). `method` ("GET",
// "POST", "DELETE") and `path` (beginning with a slash) are sent unchanged,
// unless the base or the path holds a control character or a space
// (kBadUrl, see httpBaseIsSound);
// body, content type, user and password may be empty (see
// buildHttpRequest). Each resolved address is tried in turn until one
// connects. The call returns as soon as the answer is whole, whether or not
// the server closes the connection.
//
// Never throws: every failure is an outcome (see HttpOutcome), with
// transportOk false. A server that closes the connection ends only a body
// that has neither Content-Length nor chunked framing; a connection that
// breaks (reset), silence for the idle time-out or the deadline cut every
// unfinished answer short; a request not sent whole by the deadline is
// kSendFailed.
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

// Whether the host and the port that splitHostPort gives of `base` can
// stand in a request: neither holds a control character or a space
// (holdsControlOrSpace, base/text.h). httpRequest sends nothing to a base
// that fails this, nor for a path that holds one (kBadUrl), so that no
// text of a caller's or a peer's can add lines to a request.
bool httpBaseIsSound(const std::string& base);

// Splits a base as the user typed it into host and port texts: leading
// spaces and tabs and trailing spaces, tabs and slashes are dropped, then
// everything up to and including the first "://" (any scheme; the server is
// reached over plain TCP whatever it names). A bracketed IPv6 literal
// ("[fe80::1]" or "[2001:db8::5]:8080") gives the address inside the
// brackets as host and the port after its ']' and ':' ("80" without one).
// Otherwise the host is the text before the first colon and the port the
// text after it, or the whole text and "80" without a colon. A path behind
// the host is not removed: it stays in the host or port text, and
// resolution then fails.
void splitHostPort(const std::string& base, std::string* host,
                   std::string* port);

// The request text: request line, Host (`host` as given: httpRequest
// passes the host without port, an IPv6 literal in brackets), User-Agent
// "Nodescout", Accept "application/json", an Authorization line for Basic
// authentication only when user or password is non-empty, Content-Type
// (`contentType`, or "application/json" when empty) and Content-Length only
// when the body is non-empty ("Content-Length: 0" alone for a POST without
// one), "Connection: close", the empty line, then the body bytes. Every
// line ends with CR LF.
std::string buildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body,
                             const std::string& contentType,
                             const std::string& user,
                             const std::string& password);

// Reads `raw` as a whole answer to a request other than HEAD, followed by
// an orderly close, with the default size cap (an HttpAnswerReader fed
// `raw` in one piece, then closed). Stores the result in `*out` and returns
// out->transportOk.
bool parseHttpResponse(std::string_view raw, HttpResponse* out);

// Decodes a chunked body as an answer's reader does (see HttpAnswerReader):
// the data of every chunk, once the last chunk and the trailers' empty line
// are read; bytes after that are not looked at. std::nullopt when `body`
// ends before that or is malformed.
std::optional<std::string> decodeChunkedBody(std::string_view body);

}  // namespace nsc

#endif  // NSC_LINK_HTTP_H_
