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

// The path of wide text (the inverse of pathToWide): the native text on
// Windows; elsewhere each code point encoded as UTF-8 (one that is not a
// Unicode scalar value becomes U+FFFD). Throws nothing but allocation
// failures.
std::filesystem::path pathFromWide(const std::wstring& wide);

// Replaces whatever is at `path` by a file holding exactly `bytes`, never
// opening what is there: the bytes go to a new file created exclusively
// (through no existing name or link) in the same folder under a name of
// its own, kReplacingFilePrefix, the process id, "-", a unique number and
// ".tmp", which is then renamed over `path`. A symbolic link at `path` is
// itself replaced and what it points to is left alone; other processes see
// the old file or the whole new one, never a part. False when the new file
// cannot be created or written whole or cannot take the place of `path` (a
// folder there, for one); the new file is then removed and `path` is left
// as it was. The new file has the permissions of any new file (0666 less
// the umask on POSIX), not those of the one it replaces. Throws nothing.
bool writeFileReplacing(const std::filesystem::path& path,
                        std::string_view bytes);

// Creates a file at `path` holding exactly `bytes` only when nothing is
// there: the bytes go to a new file as with writeFileReplacing, which then
// takes the name `path` unless something (a file, a folder or a link) has
// it already, also when another process puts it there meanwhile. False
// when the name is taken or the file cannot be written whole; `path` is
// then left as it was. Throws nothing.
bool writeFileNew(const std::filesystem::path& path, std::string_view bytes);

// The start of the names of the files writeFileReplacing creates.
inline constexpr char kReplacingFilePrefix[] = ".nsc-replacing-";

// For the twins of writeFileReplacing: how many names it tries before it
// gives up (names already taken, by another process or left behind by one
// that ended, are passed over), and a fresh name for its new file:
// kReplacingFilePrefix, the process id, "-", a number of this process, "-",
// a random number, ".tmp".
inline constexpr int kReplacingAttempts = 64;
std::string replacingFileName();

// What the twins do with one new file of writeFileReplacing and
// writeFileNew: create `temporary` exclusively (through no existing name or
// link), write `bytes` to it, then put it at `path`, over what is there
// when `replace`, else only when nothing is; `temporary` is removed when it
// cannot take the place. kNameTaken when `temporary` already exists (the
// caller tries another name). Throws nothing.
enum class NewFileResult { kPlaced, kNameTaken, kFailed };
NewFileResult placeThroughNewFile(const std::filesystem::path& temporary,
                                  const std::filesystem::path& path,
                                  std::string_view bytes, bool replace);

// The user's temporary folder (GetTempPathW on Windows, TMPDIR or /tmp
// elsewhere); empty when the system names none.
std::filesystem::path temporaryFolder();

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_PATHS_H_
