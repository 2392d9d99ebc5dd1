// OpenSSL libcrypto twin of the hashes seam (the EVP digest interface),
// with the kernel's random source (getrandom). Runs line for line beside
// crypto_win.cpp.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "platform/crypto.h"

namespace nsc::crypto {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One digest of `bytes` with `algorithm` into `out`, which holds exactly
// the digest's size.
bool digest(const EVP_MD* algorithm, std::string_view bytes, std::uint8_t* out,
            unsigned int size) {
  if (algorithm == nullptr ||
      EVP_MD_get_size(algorithm) != static_cast<int>(size)) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  unsigned int written = 0;
  return context != nullptr &&
         EVP_DigestInit_ex(context.get(), algorithm, nullptr) == 1 &&
         EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(context.get(), out, &written) == 1 &&
         written == size;
}

}  // namespace

bool md5(std::string_view bytes, Md5Digest* out) {
  return digest(EVP_md5(), bytes, out->data(),
                static_cast<unsigned int>(out->size()));
}

bool sha1(std::string_view bytes, Sha1Digest* out) {
  return digest(EVP_sha1(), bytes, out->data(),
                static_cast<unsigned int>(out->size()));
}

bool systemRandom(std::uint8_t* out, std::size_t count) {
  // getrandom gives at most 32 MiB a call and may be interrupted by a
  // signal before it gives anything.
  while (count > 0) {
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace nsc::crypto
