// Reads arbitrary bytes as a GetProfiles answer: nothing may crash or read
// outside the input; every profile found has terminated fields, no URI yet,
// and the sort puts larger pictures first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocols/onvif.h"

namespace {

using nsc::fuzz::check;

bool terminated(const char* field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::vector<nsc::OnvifProfileEntry> profiles = nsc::parseH264Profiles(answer);
  for (const nsc::OnvifProfileEntry& entry : profiles) {
    const nsc::OnvifProfile& p = entry.profile;
    check(terminated(p.token, sizeof p.token), "token not terminated");
    check(terminated(p.name, sizeof p.name), "name not terminated");
    check(p.uri[0] == '\0', "a URI before GetStreamUri");
    // The field holds the token cut to its width (up to a NUL the camera
    // may have sent inside it).
    const std::string_view cut =
        std::string_view(entry.token).substr(0, sizeof p.token - 1);
    check(std::string_view(p.token) == cut.substr(0, cut.find('\0')),
          "token field is not the token cut");
  }
  nsc::sortProfilesBySize(&profiles);
  for (std::size_t i = 1; i < profiles.size(); ++i) {
    const auto area = [](const nsc::OnvifProfile& p) {
      return static_cast<std::int64_t>(p.width) * p.height;
    };
    check(area(profiles[i - 1].profile) >= area(profiles[i].profile),
          "profiles out of order");
  }
  return 0;
}
