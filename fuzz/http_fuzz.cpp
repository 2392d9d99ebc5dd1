// Reads arbitrary bytes as an HTTP answer and as a chunked body. Neither may
// crash or read outside the input, and both only ever pass on bytes of the
// input: de-chunking copies disjoint slices, so nothing comes out longer
// than what went in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/link/http.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(nsc::decodeChunkedBody(raw).size() <= size, "de-chunked input grew");

  nsc::HttpResponse response;
  const bool parsed = nsc::parseHttpResponse(raw, &response);
  check(parsed == response.transportOk, "result and transportOk disagree");
  check(parsed == (raw.starts_with("HTTP/") &&
                   raw.find(' ') != std::string_view::npos),
        "status line rule broken");
  check(response.body.size() <= size, "body longer than the answer");
  if (parsed) {
    check(nsc::decodeChunkedBody(response.body).size() <= response.body.size(),
          "de-chunked body grew");
  }
  return 0;
}
