// Hashes and random bytes behind the platform seam: the system's own
// cryptography (OpenSSL's libcrypto and the kernel's random source on
// POSIX, BCrypt on Windows), never a hand-written hash. Each function is one
// self-contained call with no state between calls, so calls may run on
// several threads at once.
//
// Only what the library needs is offered, each of one form: bytes in, a
// fixed-size array out, false when the system's call fails.
#ifndef NSC_PLATFORM_CRYPTO_H_
#define NSC_PLATFORM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nsc::crypto {

// An MD5 digest (RFC 1321): 16 bytes.
using Md5Digest = std::array<std::uint8_t, 16>;

// The MD5 digest of `bytes` (any byte values, NUL included) into `*out`.
// Returns false, leaving `*out` unspecified, when the system refuses the
// hash (an OpenSSL built without MD5, a missing BCrypt provider).
bool md5(std::string_view bytes, Md5Digest* out);

// A SHA-1 digest (FIPS 180-4): 20 bytes.
using Sha1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of `bytes` into `*out`; false, leaving `*out`
// unspecified, when the system refuses the hash.
bool sha1(std::string_view bytes, Sha1Digest* out);

// Fills `count` bytes at `out` from the operating system's random source
// (getrandom on Linux, BCryptGenRandom with the system's preferred
// generator on Windows), fit for nonces and message identifiers. False,
// leaving the bytes unspecified, when the source fails; a count of 0
// succeeds.
bool systemRandom(std::uint8_t* out, std::size_t count);

}  // namespace nsc::crypto

#endif  // NSC_PLATFORM_CRYPTO_H_
