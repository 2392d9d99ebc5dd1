// Standard Base64 (RFC 4648, section 4 alphabet, "=" padding). Used for the
// HTTP client's Basic authentication, the RTSP client and the WS-Security
// header of the camera discovery.
#ifndef NSC_ENGINE_LINK_BASE64_H_
#define NSC_ENGINE_LINK_BASE64_H_

#include <string>
#include <string_view>

namespace nsc {

// Encodes `bytes` (any byte values, NUL included) three at a time into four
// characters of A-Z, a-z, 0-9, + and /; a final group of one or two bytes
// gives two or three characters followed by "==" or "=". The result is a
// multiple of four characters long; empty input gives empty text.
std::string base64Encode(std::string_view bytes);

}  // namespace nsc

#endif  // NSC_ENGINE_LINK_BASE64_H_
