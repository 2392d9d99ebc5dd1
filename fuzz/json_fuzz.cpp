// Reads arbitrary bytes as a JSON document. Whatever the reader accepts, the
// writer's text of it must read back, and must be a fixed point: written
// again it comes out byte for byte the same. That holds because the writer
// only emits forms the reader takes exactly: numbers as integers or with 17
// significant digits (which round-trip a double), non-finite numbers as
// null, control bytes escaped, keys already unique and sorted, and no
// deeper nesting than was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/link/json.h"

using nsc::JsonValue;
using nsc::parseJson;
using nsc::serializeJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  if (!parseJson(text, value)) return 0;
  std::string first;
  serializeJson(value, first);

  JsonValue again;
  if (!parseJson(first, again)) {
    std::fprintf(stderr, "written text does not read back: %s\n",
                 first.c_str());
    std::abort();
  }
  std::string second;
  serializeJson(again, second);
  if (second != first) {
    std::fprintf(stderr, "written twice differently:\n%s\n%s\n", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
