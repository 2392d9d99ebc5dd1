// Reads arbitrary bytes as an HTTP answer and as a chunked body. Neither may
// crash or read outside the input. The answer must read the same in one
// piece, in two pieces cut where the first byte says and byte by byte, with
// the connection left open and closed after the last byte; only a complete,
// well-formed answer passes, and it passes on no more bytes than came in.
// The size cap must count exactly the bytes of the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/http.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

struct Reading {
  nsc::HttpAnswerReader::State state;
  std::size_t taken;
  nsc::HttpResponse response;
};

// Feeds `raw` cut at `cuts` (ascending), then closes when asked.
Reading read(std::string_view raw, const std::vector<std::size_t>& cuts,
             bool closed, std::size_t maxBytes = nsc::kHttpMaxAnswerBytes) {
  nsc::HttpAnswerReader reader(maxBytes);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    reader.feed(raw.substr(at, cut - at));
    at = cut;
  }
  reader.feed(raw.substr(at));
  if (closed) reader.close();
  const nsc::HttpAnswerReader::State state = reader.state();
  const std::size_t taken = reader.taken();
  return {state, taken, reader.takeResponse()};
}

bool same(const nsc::HttpResponse& a, const nsc::HttpResponse& b) {
  return a.transportOk == b.transportOk && a.status == b.status &&
         a.body == b.body && a.outcome == b.outcome &&
         a.parseError == b.parseError;
}

void checkResponse(const nsc::HttpResponse& r, std::size_t size) {
  check(r.transportOk == (r.outcome == nsc::HttpOutcome::kOk),
        "transportOk and outcome disagree");
  check(r.body.size() <= size, "body longer than the answer");
  if (r.transportOk) {
    check(r.status >= 100 && r.status <= 999, "status out of range");
  } else {
    check(r.status == 0 && r.body.empty(), "a failure carries an answer");
  }
  check((r.outcome == nsc::HttpOutcome::kMalformed) ==
            (r.parseError != nsc::HttpParseError::kNone),
        "parse error without a malformed outcome");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> decoded = nsc::decodeChunkedBody(raw);
  check(!decoded || decoded->size() <= size, "de-chunked input grew");

  std::vector<std::size_t> everyByte;
  for (std::size_t k = 1; k < size; ++k) everyByte.push_back(k);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  nsc::HttpResponse open;
  for (const bool closed : {false, true}) {
    const Reading whole = read(raw, {}, closed);
    checkResponse(whole.response, size);
    check(whole.taken <= size, "took more bytes than came in");
    check(same(read(raw, {cut}, closed).response, whole.response),
          "two pieces read otherwise");
    check(same(read(raw, everyByte, closed).response, whole.response),
          "byte by byte reads otherwise");
    if (!closed) {
      open = whole.response;
    } else if (open.transportOk) {
      check(same(open, whole.response), "the close changed a whole answer");
    }
    if (whole.state == nsc::HttpAnswerReader::State::kComplete) {
      check(same(read(raw, {}, closed, whole.taken).response, whole.response),
            "a cap of the answer's size fails it");
      if (whole.taken > 0) {
        check(read(raw, {}, closed, whole.taken - 1).response.outcome ==
                  nsc::HttpOutcome::kTooLarge,
              "a cap below the answer's size passes it");
      }
    }
    if (closed) {
      nsc::HttpResponse parsed;
      check(nsc::parseHttpResponse(raw, &parsed) == parsed.transportOk,
            "result and transportOk disagree");
      check(same(parsed, whole.response), "parseHttpResponse reads otherwise");
    }
  }
  // A cap anywhere inside the input reads the same wherever it is cut.
  if (size > 1) {
    const std::size_t cap = data[1] % size;
    const nsc::HttpResponse capped = read(raw, {}, true, cap).response;
    checkResponse(capped, size);
    check(same(read(raw, {cut}, true, cap).response, capped),
          "two pieces read otherwise under a cap");
    check(same(read(raw, everyByte, true, cap).response, capped),
          "byte by byte reads otherwise under a cap");
  }
  return 0;
}
