// The portable part of the paths seam.
#include "platform/paths.h"

#include <atomic>
#include <exception>
#include <random>
#include <string>

#include "platform/process.h"

namespace nsc::platform {

std::string replacingFileName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return kReplacingFilePrefix + std::to_string(currentProcessId()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random()) + ".tmp";
}

namespace {

// Writes `bytes` to a new file of its own in the folder of `path`, then
// puts it at `path`: over what is there when `replace`, else only when
// nothing is.
bool writeFileThroughNew(const std::filesystem::path& path,
                         std::string_view bytes, bool replace) {
  try {
    const std::filesystem::path folder = path.parent_path();
    for (int attempt = 0; attempt < kReplacingAttempts; ++attempt) {
      const std::filesystem::path temporary =
          folder / std::filesystem::path(replacingFileName());
      switch (placeThroughNewFile(temporary, path, bytes, replace)) {
        case NewFileResult::kPlaced:
          return true;
        case NewFileResult::kNameTaken:
          continue;
        case NewFileResult::kFailed:
          return false;
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;  // a path text or the random device
  }
}

}  // namespace

bool writeFileReplacing(const std::filesystem::path& path,
                        std::string_view bytes) {
  return writeFileThroughNew(path, bytes, true);
}

bool writeFileNew(const std::filesystem::path& path, std::string_view bytes) {
  return writeFileThroughNew(path, bytes, false);
}

}  // namespace nsc::platform
