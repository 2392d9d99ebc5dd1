// Feeds a controller's two documents to the summary builder and the scan
// rewrite. The input up to its first NUL byte is the system information,
// the rest the output configuration; a few port records are derived from
// the input bytes.
//
// The summary must read back with our reader as one object whose members
// come in the order the session expects, each port an object of six
// members in order, with the texts exactly as the documents held them.
// Strictly it is not always JSON (control bytes other than tab, line feed
// and carriage return are written raw), but our lenient reader takes them.
//
// The rewrite of either document must come back exactly when its first
// channel output is an object, as a fixed point of the writer, and must
// differ from the original only in the "virtualStrings" of matched outputs,
// each now one string with the record's numbers and a brightness of 1..40.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "link/controller.h"

namespace nsc {
namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Walks a compact object from `pos` (at its '{') and checks that its keys
// are exactly `keys`, in order; appends the member values to `values` and
// leaves `pos` after the closing '}'. A key given as "?" may be missing
// (the summary's optional cape).
void expectMembers(std::string_view text, size_t& pos,
                   const std::vector<std::string_view>& keys,
                   std::vector<JsonValue>& values) {
  if (pos >= text.size() || text[pos] != '{') fail("no object", text);
  ++pos;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (pos >= text.size() || text[pos] != '"') fail("no key", text);
    std::string key;
    JsonReader keyReader(text, pos);
    if (!keyReader.parseString(key)) fail("unreadable key", text);
    if (key != keys[k]) fail("member out of order", text);
    pos = keyReader.pos();
    if (pos >= text.size() || text[pos] != ':') fail("no colon", text);
    JsonReader valueReader(text, pos + 1);
    JsonValue value;
    if (!valueReader.parseValue(value)) fail("unreadable member", text);
    values.push_back(std::move(value));
    pos = valueReader.pos();
    const char next = pos < text.size() ? text[pos] : '\0';
    if (next != (k + 1 == keys.size() ? '}' : ',')) fail("bad separator", text);
    ++pos;
  }
}

const JsonValue* firstObjectOf(const JsonValue& owner, std::string_view key) {
  const JsonValue* array = jsonFind(owner, key);
  if (array == nullptr || array->kind != kArray || array->array.empty() ||
      array->array.front().kind != kObject) {
    return nullptr;
  }
  return &array->array.front();
}

void expectText(const JsonValue& value, const std::string& want,
                std::string_view summary) {
  if (value.kind != kString || value.string != want) {
    fail("text differs from the document's", summary);
  }
}

void checkSummary(const std::string& summary, const JsonValue& info,
                  const JsonValue& config, const std::string& endpoint) {
  JsonValue whole;
  if (!parseJson(summary, whole) || whole.kind != kObject) {
    fail("summary does not read as an object", summary);
  }
  const bool cape = jsonFind(info, "capeInfo") != nullptr &&
                    jsonFind(info, "capeInfo")->kind == kObject;
  std::vector<std::string_view> keys = {"platform", "version", "hostName",
                                        "mode",     "variant", "usesBBB"};
  if (cape) keys.push_back("cape");
  for (std::string_view key :
       {"outputType", "subType", "outputCount", "endpoint", "ports"}) {
    keys.push_back(key);
  }
  size_t pos = 0;
  std::vector<JsonValue> values;
  expectMembers(summary, pos, keys, values);
  if (pos != summary.size()) fail("bytes after the summary", summary);

  const char* const infoKeys[] = {"Platform", "Version", "HostName", "Mode",
                                  "Variant"};
  for (size_t i = 0; i < 5; ++i) {
    expectText(values[i], jsonString(info, infoKeys[i], ""), summary);
  }
  std::string platform = jsonString(info, "Platform", "");
  for (char& c : platform) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (values[5].kind != kBool ||
      values[5].boolean != (platform.find("beagle") != std::string::npos)) {
    fail("usesBBB does not follow the platform", summary);
  }
  expectText(values[values.size() - 2], endpoint, summary);

  const JsonValue& ports = values.back();
  if (ports.kind != kArray) fail("ports is not an array", summary);
  const JsonValue* channelOutputs = jsonFind(config, "channelOutputs");
  const JsonValue* outputs = nullptr;
  if (channelOutputs != nullptr && channelOutputs->kind == kArray &&
      !channelOutputs->array.empty()) {
    outputs = jsonFind(channelOutputs->array.front(), "outputs");
  }
  const size_t want =
      outputs != nullptr && outputs->kind == kArray ? outputs->array.size() : 0;
  if (ports.array.size() != want) fail("one port per output", summary);

  // Each port object, in the summary's own bytes. Quotes inside texts are
  // always escaped, so this sequence occurs only where the list begins.
  pos = summary.find(",\"ports\":[") + 10;
  for (size_t i = 0; i < want; ++i) {
    std::vector<JsonValue> members;
    expectMembers(summary, pos,
                  {"portNumber", "pixelCount", "startChannel", "colorOrder",
                   "brightness", "nullNodes"},
                  members);
    const JsonValue* string =
        firstObjectOf(outputs->array[i], "virtualStrings");
    expectText(
        members[3],
        string != nullptr ? jsonString(*string, "colorOrder", "RGB") : "RGB",
        summary);
    ++pos;  // the ',' or the closing ']'
  }
}

PortScanSpec specFrom(const uint8_t* data, size_t size, size_t k) {
  auto byte = [&](size_t j) { return data[(5 * k + j) % size]; };
  return {static_cast<uint32_t>(byte(0) % 8), byte(1) * 3u + 1u, byte(2),
          3u + (byte(3) & 1u), byte(4) % 4u};
}

void checkRewrite(const std::string& original,
                  const std::vector<PortScanSpec>& specs) {
  char* text = ctrl_build_scan_config(original.c_str(), specs.data(),
                                      static_cast<int32_t>(specs.size()));
  JsonValue before;
  const bool usable =
      parseJson(original, before) && before.kind == kObject &&
      jsonFind(before, "channelOutputs") != nullptr &&
      jsonFind(before, "channelOutputs")->kind == kArray &&
      !jsonFind(before, "channelOutputs")->array.empty() &&
      jsonFind(before, "channelOutputs")->array.front().kind == kObject;
  if (!usable) {
    if (text != nullptr) fail("rewrite of an unusable document", original);
    return;
  }
  if (text == nullptr) fail("no rewrite of a usable document", original);
  const std::string result = text;
  std::free(text);

  JsonValue after;
  if (!parseJson(result, after)) fail("rewrite does not read back", result);
  std::string again;
  serializeJson(after, again);
  if (again != result) fail("rewrite is not compact and sorted", result);

  // Put the old strings back where records matched; then nothing may
  // differ.
  JsonValue* outputs =
      jsonFind(jsonFind(after, "channelOutputs")->array.front(), "outputs");
  const JsonValue* oldOutputs =
      jsonFind(jsonFind(before, "channelOutputs")->array.front(), "outputs");
  if (oldOutputs != nullptr && oldOutputs->kind == kArray) {
    if (outputs == nullptr ||
        outputs->array.size() != oldOutputs->array.size()) {
      fail("outputs lost", result);
    }
    for (size_t i = 0; i < outputs->array.size(); ++i) {
      const JsonValue& old = oldOutputs->array[i];
      if (old.kind != kObject) continue;
      const int32_t port = jsonInt(old, "portNumber", -1);
      const PortScanSpec* spec = nullptr;
      for (const PortScanSpec& s : specs) {
        if (static_cast<int64_t>(s.portNumber) == port) {
          spec = &s;
          break;
        }
      }
      if (spec == nullptr) continue;
      const JsonValue* strings = jsonFind(outputs->array[i], "virtualStrings");
      if (strings == nullptr || strings->kind != kArray ||
          strings->array.size() != 1) {
        fail("a matched output needs exactly one string", result);
      }
      const JsonValue& fresh = strings->array.front();
      const int32_t brightness = jsonInt(fresh, "brightness", 0);
      if (brightness < 1 || brightness > 40 ||
          jsonInt(fresh, "startChannel", -1) !=
              static_cast<int64_t>(spec->startChannel) ||
          jsonInt(fresh, "pixelCount", -1) !=
              static_cast<int64_t>(spec->pixelCount) ||
          jsonString(fresh, "gamma", "") != "1.0") {
        fail("scan string differs from its record", result);
      }
      const JsonValue* oldStrings = jsonFind(old, "virtualStrings");
      if (oldStrings != nullptr) {
        outputs->array[i].object["virtualStrings"] = *oldStrings;
      } else {
        outputs->array[i].object.erase("virtualStrings");
      }
    }
  }
  std::string restored;
  std::string originalText;
  serializeJson(after, restored);
  serializeJson(before, originalText);
  if (restored != originalText) fail("rewrite changed more than ports", result);
}

void runOne(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string first(input.substr(0, cut));
  const std::string_view second = cut == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(cut + 1);

  // A document that does not read counts as no document.
  JsonValue info;
  if (!parseJson(first, info)) info = JsonValue();
  JsonValue config;
  if (!parseJson(second, config)) config = JsonValue();

  const char* endpoint =
      size % 2 == 0 ? kCtrlPixelStringsPath : kCtrlBbbStringsPath;
  bool ok = false;
  const std::string summary =
      buildControllerSummary(info, config, endpoint, &ok);
  if (!ok) {
    if (!summary.empty()) fail("unusable summary is not empty", summary);
  } else {
    checkSummary(summary, info, config, endpoint);
  }

  std::vector<PortScanSpec> specs;
  for (size_t k = 0; size > 0 && k < size % 4; ++k) {
    specs.push_back(specFrom(data, size, k));
  }
  // Either document may be taken for an output configuration; the rewrite
  // reads a NUL-terminated text.
  checkRewrite(first, specs);
  checkRewrite(std::string(second.substr(0, second.find('\0'))), specs);
}

}  // namespace
}  // namespace nsc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nsc::runOne(data, size);
  return 0;
}
