// BCrypt twin of the hashes seam (CNG: BCryptOpenAlgorithmProvider,
// BCryptCreateHash, BCryptHashData, BCryptFinishHash; BCryptGenRandom).
// Runs line for line beside crypto_posix.cpp.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include "platform/crypto.h"

namespace nsc::crypto {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// One digest of `bytes` with the algorithm `algorithmId` into `out`, which
// holds exactly the digest's size. The provider and the hash object live
// for this call only: a digest is rare enough (a few per camera session)
// that caching them is not worth the shared state.
bool digest(LPCWSTR algorithmId, std::string_view bytes, std::uint8_t* out,
            ULONG size) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(
          BCryptOpenAlgorithmProvider(&algorithm, algorithmId, nullptr, 0))) {
    return false;
  }
  bool ok = false;
  DWORD hashLength = 0;
  ULONG got = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (succeeded(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH,
                                  reinterpret_cast<PUCHAR>(&hashLength),
                                  sizeof hashLength, &got, 0)) &&
      hashLength == size &&
      succeeded(
          BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    ok = true;
    // BCryptHashData takes a ULONG count: large inputs go in pieces.
    std::string_view rest = bytes;
    while (ok && !rest.empty()) {
      const ULONG piece = rest.size() > 0x40000000
                              ? 0x40000000
                              : static_cast<ULONG>(rest.size());
      ok = succeeded(BCryptHashData(
          hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), piece,
          0));
      rest.remove_prefix(piece);
    }
    ok = ok && succeeded(BCryptFinishHash(hash, out, size, 0));
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace

bool md5(std::string_view bytes, Md5Digest* out) {
  return digest(BCRYPT_MD5_ALGORITHM, bytes, out->data(),
                static_cast<ULONG>(out->size()));
}

bool sha1(std::string_view bytes, Sha1Digest* out) {
  return digest(BCRYPT_SHA1_ALGORITHM, bytes, out->data(),
                static_cast<ULONG>(out->size()));
}

bool systemRandom(std::uint8_t* out, std::size_t count) {
  // BCryptGenRandom takes a ULONG count: large requests go in pieces.
  while (count > 0) {
    const ULONG piece =
        count > 0x40000000 ? 0x40000000 : static_cast<ULONG>(count);
    if (!succeeded(BCryptGenRandom(nullptr, out, piece,
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += piece;
    count -= piece;
  }
  return true;
}

}  // namespace nsc::crypto
