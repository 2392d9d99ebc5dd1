// OpenSSL libcrypto twin of the hashes seam (the EVP digest interface).
// Runs line for line beside crypto_win.cpp.
#include <openssl/evp.h>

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

}  // namespace nsc::crypto
