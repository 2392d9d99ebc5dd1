// Reads arbitrary bytes as an SDP and as an RTSP URL. Neither may crash or
// read outside the input. Whatever the SDP says, the stream description is
// usable: a positive clock rate, a payload type, and a track URL that can
// stand in a request line (absolute, no control character or space). A
// valid URL gives a request URL that carries no user information.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocols/rtsp_client.h"

namespace {

using nsc::fuzz::check;

bool fitsARequestLine(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string requestUrl = "rtsp://cam:554/live";
  for (const char* base : {"rtsp://cam:554/live/", "cam"}) {
    const nsc::RtspSdpInfo info = nsc::parseSdp(raw, base, requestUrl);
    check(info.clockRate > 0, "clock rate not positive");
    check(info.payloadType >= 0, "negative payload type");
    check(
        info.codec >= nsc::kRtspCodecNone && info.codec <= nsc::kRtspCodecH265,
        "unknown codec");
    check(info.trackUrl.find("://") != std::string::npos,
          "track URL not absolute");
    check(fitsARequestLine(info.trackUrl), "track URL breaks a request line");
    check(info.sps.size() <= size && info.pps.size() <= size,
          "parameter sets longer than the SDP");
  }
  const nsc::RtspUrl url = nsc::parseRtspUrl(raw);
  if (url.valid) {
    check(!url.host.empty(), "valid URL without a host");
    check(url.requestUrl.starts_with("rtsp://"), "request URL scheme");
    check(fitsARequestLine(url.requestUrl), "request URL breaks a line");
    check(url.requestUrl == "rtsp://" + url.host + ":" + url.port + url.path,
          "request URL not made of host, port and path");
    const std::string_view afterScheme =
        std::string_view(url.requestUrl).substr(7);
    check(afterScheme.substr(0, afterScheme.find('/')).find('@') ==
              std::string_view::npos,
          "user information in the request URL");
  }
  return 0;
}
