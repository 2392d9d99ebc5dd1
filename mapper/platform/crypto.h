// Hashes behind the platform seam: the system's own cryptography (OpenSSL's
// libcrypto on POSIX, BCrypt on Windows), never a hand-written hash. Each
// function is one self-contained call with no state between calls, so
// calls may run on several threads at once.
//
// Only what the library needs is offered; further digests (SHA-1) and
// random bytes join as functions of the same form: bytes in, a fixed-size
// array out, false when the system's call fails.
#ifndef NSC_PLATFORM_CRYPTO_H_
#define NSC_PLATFORM_CRYPTO_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace nsc::crypto {

// An MD5 digest (RFC 1321): 16 bytes.
using Md5Digest = std::array<std::uint8_t, 16>;

// The MD5 digest of `bytes` (any byte values, NUL included) into `*out`.
// Returns false, leaving `*out` unspecified, when the system refuses the
// hash (an OpenSSL built without MD5, a missing BCrypt provider).
bool md5(std::string_view bytes, Md5Digest* out);

}  // namespace nsc::crypto

#endif  // NSC_PLATFORM_CRYPTO_H_
