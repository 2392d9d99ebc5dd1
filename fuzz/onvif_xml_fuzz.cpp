// The ONVIF client's text helpers and its reading of discovery replies on
// arbitrary bytes: the first byte picks the element name (one the client
// asks for, or a piece of the input), the rest is the document. Nothing may
// crash or read outside the input, and each helper keeps its promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocols/onvif.h"

namespace {

using nsc::fuzz::check;

bool isPiece(std::string_view part, std::string_view whole) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {
      "XAddrs", "Scopes", "Profiles", "Media", "XAddr",
      "Uri",    "Text",   "Reason",   "Name",  "Encoding"};
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % (std::size(kNames) + 1);
  const std::string name = pick < std::size(kNames)
                               ? std::string(kNames[pick])
                               : std::string(doc.substr(0, data[0] % 8));
  const std::size_t start = data[0] % 5;

  const std::size_t tag = nsc::xmlFindElement(doc, name, start);
  if (tag != std::string_view::npos) {
    check(tag >= start && tag + 1 < doc.size(), "tag position out of range");
    check(doc[tag] == '<' && doc[tag + 1] != '/', "not a start tag");
    const std::string value = nsc::xmlAttributeValue(doc, tag, "token");
    check(isPiece(value, doc), "attribute value not in the document");
    check(value.find('"') == std::string::npos, "quote in an attribute value");
  }
  const std::string text = nsc::xmlElementText(doc, name, start);
  check(isPiece(text, doc), "element text not in the document");
  check(text.find("</") == std::string::npos, "closing tag inside a text");

  const std::vector<nsc::OnvifReplyCamera> cameras =
      nsc::readDiscoveryReply(doc);
  check(!cameras.empty(), "a reply without a match");
  for (const nsc::OnvifReplyCamera& camera : cameras) {
    if (camera.onvif) {
      check(camera.firstAddress.find_first_of(" \t\r\n") == std::string::npos,
            "white space in the address kept");
      // A bracketed IPv6 literal stays whole; any other host has no port.
      const bool literal = camera.host.size() >= 2 &&
                           camera.host.front() == '[' &&
                           camera.host.back() == ']';
      check(camera.host.find('/') == std::string::npos &&
                (literal || camera.host.find(':') == std::string::npos),
            "port or path in the host");
      check(camera.host.empty() || !camera.name.empty(), "camera without name");
      const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
      };
      check(camera.endpoint.empty() || (!space(camera.endpoint.front()) &&
                                        !space(camera.endpoint.back())),
            "endpoint not trimmed");
    }
  }

  // The strict readers never hand back a text where the lenient one finds
  // no element, and a text they read survives escaping.
  std::string strict;
  if (nsc::xmlReadElementText(doc, name, start, &strict) && !strict.empty()) {
    check(nsc::xmlFindElement(doc, name, start) != std::string_view::npos,
          "text of an element that is not there");
    std::string back;
    check(nsc::xmlDecodeText(nsc::xmlEscape(strict), &back) && back == strict,
          "an element text read does not round-trip");
  }
  if (tag != std::string_view::npos) {
    std::string token;
    if (nsc::xmlReadAttribute(doc, tag, "token", &token)) {
      std::string back;
      check(nsc::xmlDecodeText(nsc::xmlEscape(token), &back) && back == token,
            "an attribute read does not round-trip");
    }
  }

  // A device time read lies in the years it accepts.
  std::int64_t seconds = -1;
  if (nsc::readDeviceUtcSeconds(doc, &seconds)) {
    check(seconds >= 0 && seconds < 253402300800LL + 60,
          "device time outside the years 1970 to 9999");
  }

  const std::string decoded = nsc::percentDecode(doc);
  check(decoded.size() <= doc.size(), "percent-decoding grew the text");
  const std::string unescaped = nsc::xmlUnescape(doc);
  check(unescaped.size() <= doc.size(), "entity decoding grew the text");
  check(nsc::xmlUnescape(nsc::xmlEscape(doc)) == doc,
        "escaping does not round-trip");

  std::string authority, path;
  nsc::splitUrlHostPath(doc, &authority, &path);
  check(!path.empty() && path[0] == '/', "path without its slash");
  check(authority.find('/') == std::string::npos, "slash in the authority");
  return 0;
}
