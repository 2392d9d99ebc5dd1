// Reads arbitrary bytes as what an RTSP connection brings: interleaved
// frames, then a reply. The reader must neither crash nor read outside the
// input, and must read the same in one piece, in two pieces cut where the
// first byte says and byte by byte, with the stream left open and ended.
// A complete reply consumes no more bytes than came in and leaves the rest
// of the input, unchanged, in the buffer; a failure leaves the reply's
// bytes there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocols/rtsp_client.h"

namespace {

using nsc::fuzz::check;

struct Reading {
  nsc::RtspResponseReader::State state;
  nsc::RtspParseError error;
  nsc::RtspResponse response;
  std::string left;
};

Reading read(std::string_view raw, const std::vector<std::size_t>& cuts,
             bool ended, std::size_t maxHead = nsc::kRtspMaxHeadBytes,
             std::size_t maxBody = nsc::kRtspMaxBodyBytes) {
  nsc::RtspResponseReader reader(maxHead, maxBody);
  std::string buffer;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    buffer.append(raw.substr(at, cut - at));
    at = cut;
    reader.advance(&buffer);
  }
  buffer.append(raw.substr(at));
  reader.advance(&buffer);
  if (ended) reader.endOfStream(&buffer);
  Reading out{reader.state(), reader.error(), {}, {}};
  out.response = reader.take();
  out.left = buffer;
  return out;
}

bool same(const Reading& a, const Reading& b) {
  return a.state == b.state && a.error == b.error &&
         a.response.ok == b.response.ok &&
         a.response.status == b.response.status &&
         a.response.headers == b.response.headers &&
         a.response.body == b.response.body && a.left == b.left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> everyByte;
  for (std::size_t k = 1; k < size; ++k) everyByte.push_back(k);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (const bool ended : {false, true}) {
    const Reading whole = read(raw, {}, ended);
    const bool complete =
        whole.state == nsc::RtspResponseReader::State::kComplete;
    check(complete == whole.response.ok, "ok and state disagree");
    check((whole.state == nsc::RtspResponseReader::State::kFailed) ==
              (whole.error != nsc::RtspParseError::kNone),
          "error without a failure");
    check(whole.left.size() <= size, "the buffer grew");
    check(raw.ends_with(whole.left), "the rest is not the input's tail");
    if (complete) {
      check(whole.response.headers.starts_with("RTSP/"), "reply not RTSP");
      check(whole.response.status >= 0, "negative status");
      check(whole.response.headers.size() + whole.response.body.size() <= size,
            "reply longer than the input");
      check(whole.response.body.size() <= nsc::kRtspMaxBodyBytes,
            "body beyond its cap");
      // What the client reads of a reply's head: challenges and methods.
      const std::string& head = whole.response.headers;
      for (const std::string& value :
           nsc::rtspHeaderValues(head, "WWW-Authenticate")) {
        check(value.size() <= head.size(), "header value beyond the head");
        for (const nsc::RtspChallenge& c : nsc::parseChallenges(value)) {
          check(!c.scheme.empty() && c.scheme.size() <= value.size() &&
                    c.params.size() <= 2 * value.size(),
                "challenge beyond its value");
        }
      }
      for (const std::string& value : nsc::rtspHeaderValues(head, "Public")) {
        if (nsc::publicListsMethod(value, "GET_PARAMETER")) {
          check(value.find("GET_PARAMETER") != std::string::npos,
                "a method listed that is not there");
        }
      }
    } else {
      check(whole.response.headers.empty() && whole.response.body.empty(),
            "an unfinished reply carries data");
    }
    check(same(read(raw, {cut}, ended), whole), "two pieces read otherwise");
    check(same(read(raw, everyByte, ended), whole),
          "byte by byte reads otherwise");
    // Small caps read the same wherever the input is cut.
    if (size > 2) {
      const std::size_t head = data[1] % size;
      const std::size_t body = data[2] % size;
      const Reading capped = read(raw, {}, ended, head, body);
      check(same(read(raw, {cut}, ended, head, body), capped),
            "two pieces read otherwise under caps");
      check(same(read(raw, everyByte, ended, head, body), capped),
            "byte by byte reads otherwise under caps");
      if (capped.state == nsc::RtspResponseReader::State::kComplete) {
        check(capped.response.body.size() <= body, "body beyond a small cap");
      }
    }
  }
  return 0;
}
