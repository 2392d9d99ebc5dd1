// Standard Base64 (RFC 4648, section 4 alphabet, "=" padding). Used for the
// HTTP client's Basic authentication, the RTSP client (Basic credentials,
// the SDP's parameter sets) and the WS-Security header of the camera
// discovery.
#ifndef NSC_BASE_BASE64_H_
#define NSC_BASE_BASE64_H_

#include <string>
#include <string_view>

namespace nsc {

// Encodes `bytes` (any byte values, NUL included) three at a time into four
// characters of A-Z, a-z, 0-9, + and /; a final group of one or two bytes
// gives two or three characters followed by "==" or "=". The result is a
// multiple of four characters long; empty input gives empty text.
std::string base64Encode(std::string_view bytes);

// Decodes Base64 leniently, as texts from cameras need it (the SDP's
// sprop-parameter-sets): every byte outside the alphabet above ("=" padding
// wherever it stands, white space, anything else) is skipped; each alphabet
// character adds six bits, every full eight bits become the next byte, and
// leftover bits at the end are dropped. So well-formed input decodes
// exactly, and no input fails.
std::string base64Decode(std::string_view text);

}  // namespace nsc

#endif  // NSC_BASE_BASE64_H_
