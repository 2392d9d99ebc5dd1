/*
 * Implements the paths seam on Windows, where paths are native wide text. UTF-8 and wide text are
 * converted with MultiByteToWideChar and WideCharToMultiByte, each called once to size the result
 * and once to fill it. A new file is created with CREATE_NEW, written in chunks, and moved to the
 * destination with MoveFileExW. The temporary file is deleted whenever the move does not happen.
 */
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>

#include "platform/paths.h"

namespace nsc::platform {
namespace {

bool writeAll(HANDLE file, std::string_view bytes) {
  // WriteFile takes a DWORD count, so at most 2^30 bytes go per call. A call that writes nothing
  // counts as a failure, so the loop cannot spin without making progress.
  constexpr std::size_t kMaxChunk = 1u << 30;
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  // Empty text, or text longer than an int can count, gives an empty path, since the conversion
  // calls take int lengths.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // With a null buffer the call returns the count of wide characters needed. The explicit length
  // means no terminating null is counted.
  const int wide =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), wide);
  return std::filesystem::path(text);
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                          nullptr, 0, nullptr, nullptr);
  // A failed conversion returns 0 and gives an empty string.
  if (bytes <= 0) return {};
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), bytes,
                        nullptr, nullptr);
  return utf8;
}

std::wstring pathToWide(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  return std::filesystem::path(wide);
}

NewFileResult placeThroughNewFile(const std::filesystem::path& temporary,
                                  const std::filesystem::path& path,
                                  std::string_view bytes, bool replace) {
  // CREATE_NEW never opens an existing name, a link included.
  const HANDLE file =
      ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // An existing name is reported as ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS. Either one sends
    // the caller on to another name.
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
               ? NewFileResult::kNameTaken
               : NewFileResult::kFailed;
  }
  const bool written = writeAll(file, bytes);
  const bool closed = ::CloseHandle(file) != 0;
  // Moving over `path` replaces a link there itself, never its target;
  // without the flag the move takes no name that exists.
  if (written && closed &&
      ::MoveFileExW(temporary.c_str(), path.c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return NewFileResult::kPlaced;
  }
  ::DeleteFileW(temporary.c_str());
  // The temporary file is deleted whatever failed, so path keeps what it held.
  return NewFileResult::kFailed;
}

std::filesystem::path temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  // GetTempPathW returns the size it needs, which is larger than the buffer, when the path does
  // not fit; that case and 0 for failure both give an empty path.
  if (length == 0 || length > MAX_PATH + 1) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace nsc::platform
