// Looks parameters up in arbitrary header values: the first byte picks the
// key (one of the names the client asks for, or a piece of the input), the
// rest is the value. Nothing may crash or read outside the input; a value
// found is a piece of the text (or, quoted, reads back through quoting);
// the Session and Transport readers never fail, and the Authorization built
// from a challenge read from the input gives its realm and nonce back.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kKeys[] = {
      "realm",     "nonce",   "qop",         "opaque",
      "algorithm", "timeout", "interleaved", "sprop-parameter-sets"};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const std::size_t pick = data[0] % (std::size(kKeys) + 1);
  const std::string key = pick < std::size(kKeys)
                              ? std::string(kKeys[pick])
                              : std::string(text.substr(0, data[0] % 8));
  for (const bool semicolon : {false, true}) {
    const std::string value = nsc::authParam(text, key, semicolon);
    check(value.size() <= text.size(), "value longer than the text");
    // A quoted value loses its escaping backslashes; any other is a piece.
    if (text.find('\\') == std::string_view::npos) {
      check(text.find(value) != std::string_view::npos,
            "value not in the text");
    }
    // Quoting gives the value back whatever it holds.
    check(nsc::authParam("k=" + nsc::quotedString(value), "k") == value,
          "a quoted value reads back otherwise");
  }
  const std::string header = nsc::rtspHeaderValue(text, key);
  check(header.size() <= text.size(), "header value longer than the head");

  std::string sessionId;
  std::int32_t timeout = 60;
  nsc::parseSessionHeader(text, &sessionId, &timeout);
  check(timeout >= 0, "negative session time-out");
  std::int32_t channel = 0;
  nsc::parseTransportHeader(text, &channel);
  check(channel >= 0, "negative channel");

  // The input as a camera's challenge, answered as the client would.
  nsc::RtspClient client;
  client.user = "admin";
  client.password = "pw";
  client.challenged = true;
  client.digest = true;
  client.realm = nsc::authParam(text, "realm");
  client.nonce = nsc::authParam(text, "nonce");
  client.qop = nsc::authParam(text, "qop");
  client.opaque = nsc::authParam(text, "opaque");
  client.algorithm = nsc::authParam(text, "algorithm");
  const std::string authorization =
      nsc::buildAuthorization(&client, "DESCRIBE", "rtsp://cam:554/");
  check(authorization.starts_with("Digest username=\"admin\""),
        "Digest value form");
  // The realm and nonce read back from the answer as they came.
  check(nsc::authParam(authorization, "realm") == client.realm,
        "realm quoted otherwise");
  check(nsc::authParam(authorization, "nonce") == client.nonce,
        "nonce quoted otherwise");
  for (const nsc::RtspChallenge& c : nsc::parseChallenges(text)) {
    check(!c.scheme.empty(), "a challenge without a scheme");
  }
  check(client.nonceCount == (client.qop.empty() ? 0u : 1u), "nonce count");
  return 0;
}
