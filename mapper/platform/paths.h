// Paths behind the platform seam. Portable code carries paths as UTF-8
// text and turns them into std::filesystem::path only here, so that a
// Windows path keeps every character whatever the process code page.
#ifndef NSC_PLATFORM_PATHS_H_
#define NSC_PLATFORM_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace nsc::platform {

// The path of UTF-8 text. Invalid UTF-8 sequences become U+FFFD on
// Windows; elsewhere the bytes are taken as they are.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The UTF-8 text of a path (the inverse of pathFromUtf8).
std::string pathToUtf8(const std::filesystem::path& path);

// The path as the wide text capture sources take: the native text on
// Windows; elsewhere its UTF-8 decoded into code points (an invalid
// sequence becomes U+FFFD).
std::wstring pathToWide(const std::filesystem::path& path);

// The user's temporary folder (GetTempPathW on Windows, TMPDIR or /tmp
// elsewhere); empty when the system names none.
std::filesystem::path temporaryFolder();

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_PATHS_H_
