/*
 * Implements the paths seam on POSIX. Here a path is a byte string, so UTF-8 passes through
 * unchanged, while wide text is decoded from or encoded to UTF-8 one code point at a time. A new
 * file is created exclusively and written in full with writeAll. It is then either renamed over
 * the destination or hard-linked to a free name, and the temporary name is unlinked in every case
 * except a successful rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/paths.h"

namespace nsc::platform {
namespace {

// write may take fewer bytes than asked, so the loop moves past what was written and tries again.
// EINTR retries with no progress, and any other error stops the loop.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return path.string();
}

std::wstring pathToWide(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::wstring wide;
  wide.reserve(text.size());
  // A byte that starts no well-formed sequence (overlong forms, surrogates
  // and values beyond Unicode are not text) stands for one U+FFFD.
  constexpr char32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = kReplacement;
    const std::size_t length =
        utf8SequenceLength(std::string_view(text).substr(i), &code);
    wide.push_back(static_cast<wchar_t>(length > 0 ? code : kReplacement));
    i += length > 0 ? length : 1;
  }
  return wide;
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  std::string text;
  text.reserve(wide.size());
  for (const wchar_t c : wide) {
    auto code = static_cast<char32_t>(c);
    // Values beyond U+10FFFF and the UTF-16 surrogates are not Unicode scalar values, so each
    // becomes U+FFFD before encoding.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    appendUtf8(&text, code);
  }
  return std::filesystem::path(std::move(text));
}

NewFileResult placeThroughNewFile(const std::filesystem::path& temporary,
                                  const std::filesystem::path& path,
                                  std::string_view bytes, bool replace) {
  // O_EXCL with O_CREAT never opens an existing name, a link included.
  const int fd =
      ::open(temporary.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno == EEXIST ? NewFileResult::kNameTaken : NewFileResult::kFailed;
  }
  const bool written = writeAll(fd, bytes);
  // The result of close is also required before the file is put in place, since a write error can
  // surface only when the file is closed.
  const bool closed = ::close(fd) == 0;
  // rename replaces a link at `path` itself, never what it points to;
  // link takes no name that exists.
  if (written && closed && replace &&
      ::rename(temporary.c_str(), path.c_str()) == 0) {
    return NewFileResult::kPlaced;
  }
  // Without replace, link gives the file a second name at path and fails when anything already
  // holds that name. The temporary name is unlinked next in either case, leaving at most the
  // linked file.
  const bool linked = written && closed && !replace &&
                      ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  return linked ? NewFileResult::kPlaced : NewFileResult::kFailed;
}

std::filesystem::path temporaryFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  // A missing or unusable temporary folder gives an empty path rather than an error.
  if (error) return {};
  return folder;
}

}  // namespace nsc::platform
