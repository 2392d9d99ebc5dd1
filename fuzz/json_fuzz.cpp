// Reads arbitrary bytes as a JSON document. Whatever the reader accepts, the
// writer's text of it must read back, and must be a fixed point: written
// again it comes out byte for byte the same. That holds because the writer
// only emits forms the reader takes exactly: numbers as integers or with 17
// significant digits (which round-trip a double), non-finite numbers as
// null, control bytes escaped, keys already unique and sorted, and no
// deeper nesting than was read.
//
// The same bytes read within small bounds give the same document when the
// bounded read succeeds; when it fails on its syntax or depth, the
// unbounded read fails too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

using nsc::JsonValue;
using nsc::parseJson;
using nsc::serializeJson;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void checkBounded(std::string_view text, bool read, const JsonValue& value) {
  const nsc::JsonLimits limits = {24, 12};
  JsonValue bounded;
  nsc::JsonFailure failure = nsc::JsonFailure::kNone;
  const bool boundedRead = parseJson(text, bounded, limits, &failure);
  if (boundedRead) {
    if (!read) fail("read only within bounds", text);
    std::string a, b;
    serializeJson(value, a);
    serializeJson(bounded, b);
    if (a != b) fail("bounded read differs", text);
    return;
  }
  if ((failure == nsc::JsonFailure::kSyntax ||
       failure == nsc::JsonFailure::kTooDeep) &&
      read) {
    fail("bounded read refused a sound document", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  const bool read = parseJson(text, value);
  checkBounded(text, read, value);
  if (!read) return 0;
  std::string first;
  serializeJson(value, first);

  JsonValue again;
  if (!parseJson(first, again)) fail("written text does not read back", first);
  std::string second;
  serializeJson(again, second);
  if (second != first) {
    std::fprintf(stderr, "written twice differently:\n%s\n%s\n", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
