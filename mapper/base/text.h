// Small text helpers that every layer of the library shares: the error-text
// out-parameter, heap texts handed across plain-function interfaces, and
// hexadecimal digits.
#ifndef NSC_BASE_TEXT_H_
#define NSC_BASE_TEXT_H_

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace nsc {

// Writes `message` into `*error` when the caller asked for the text
// (`error` not null).
void setError(std::string* error, std::string_view message);

// setError, then the value an operation returns when it fails: false for
// a bool, the empty text for a std::string, and so on.
template <typename Result = bool>
Result fail(std::string* error, std::string_view message) {
  setError(error, message);
  return Result{};
}

// Writes `text` into a caller's buffer of `size` bytes as snprintf would:
// cut to size - 1 bytes and NUL-terminated; nothing when `buffer` is null
// or `size` is below 1.
void writeCutText(char* buffer, long long size, std::string_view text);

// Fills a fixed text field of `width` bytes: `text` cut to width - 1
// bytes, then zeros up to the end.
void copyToField(char* field, std::size_t width, std::string_view text);

// Writes one trace line to the standard error stream: `prefix`, a blank,
// the formatted text (cut at 2 KiB) and a line feed, in one write, so that
// lines of several threads do not mix.
void writeTraceLine(const char* prefix, const char* format, va_list args);

// A heap copy of `text` with a NUL after it, in a block from malloc that
// the caller releases with free; null when allocation fails. Bytes after
// an inner NUL are copied too.
char* toMallocString(std::string_view text);

// Owns a block from malloc, released with free.
struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};
using HeapText = std::unique_ptr<char, FreeBlock>;

// The text of a NUL-terminated heap block, which it releases; the empty
// text for null.
std::string takeHeapText(char* block);

// `text` with the ASCII letters A-Z made lower case; every other byte is
// kept.
std::string asciiLowered(std::string_view text);

// Whether `text` holds a CR, an LF or a NUL byte: credentials that do
// cannot go into a header line (they would end it, or add lines of their
// own) or an XML text, and are refused with kMsgCredentialsLineBreak.
bool holdsLineBreakOrNul(std::string_view text);
inline constexpr char kMsgCredentialsLineBreak[] =
    "the user name or password holds a line break or NUL character";

// The length of the well-formed UTF-8 sequence that `text` starts with,
// with its code point in `*codePoint`; 0 when its first byte starts none
// (a continuation byte, a cut sequence, an overlong form, a surrogate or a
// value above U+10FFFF) or `text` is empty.
std::size_t utf8SequenceLength(std::string_view text, char32_t* codePoint);

// Appends the UTF-8 form of `code` (at most U+10FFFF) to `*out`. A
// surrogate takes the three-byte form like any other value below U+10000:
// callers that must write well-formed text replace those first.
void appendUtf8(std::string* out, char32_t code);

// Whether XML 1.0 allows the character `c` in a document (section 2.2,
// its production Char).
bool isXmlChar(char32_t c);

// Whether `text` is UTF-8 of characters that XML 1.0 allows (section 2.2:
// tab, LF, CR, U+0020 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF).
// Other controls, surrogates, U+FFFE and U+FFFF, overlong forms and stray
// or missing continuation bytes make a document that no XML reader takes.
bool isXmlCharText(std::string_view text);

// Whether `text` holds a control character (below 0x20, or DEL) or a
// space. A URL holds neither (RFC 3986), and in a request line either
// would end the request target or the line early (RFC 9112 section 3),
// so that the rest of the text became lines of the sender's choosing.
bool holdsControlOrSpace(std::string_view text);
inline constexpr char kMsgUrlControlOrSpace[] =
    "control character or space in the URL";

// The value of one hexadecimal digit (either case), or -1 for any other
// byte.
int hexDigitValue(char c);

}  // namespace nsc

#endif  // NSC_BASE_TEXT_H_
