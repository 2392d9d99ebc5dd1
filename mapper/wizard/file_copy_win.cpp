/*
 * Copies a single file with CopyFileW, or a folder tree by listing it with
 * FindFirstFileW/FindNextFileW. copyFolderReplacing starts the recursive copyFolderAt at depth 0.
 * Each level makes its target folder or accepts one already there, copies files over files of the
 * same name, descends into subfolders and stops at the first error. Both entry points turn that
 * error code into the system's message through systemMessage.
 */
#include "wizard/file_copy_win.h"

#include <string>

#include "platform/paths.h"
#include "wizard/scan_window_win.h"

namespace nscwin {
namespace {

// Always returns false, so a caller can return its result on failure; `message` must not be null.
bool failWith(DWORD code, std::string* message) {
  *message = systemMessage(code);
  return false;
}

// 0, or the system's error code of the first step that failed.
DWORD copyFolderAt(const std::wstring& from, const std::wstring& to,
                   int depth) {
  // Depth 0 is the top folder; a level deeper than kMaxCopyDepth stops with this code instead of
  // descending further.
  if (depth > kMaxCopyDepth) return ERROR_FILENAME_EXCED_RANGE;
  if (!CreateDirectoryW(to.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(to.c_str());
    // A folder of that name may be there already; a file may not.
    if (code != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // A file standing where the folder should go ends the copy with ERROR_ALREADY_EXISTS, as the
      // test's folder-where-a-file-is case expects.
      return code;
    }
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD failure = 0;
  do {
    const std::wstring name = entry.cFileName;
    // The . and .. entries name this folder and its parent; descending into them would never end.
    if (name == L"." || name == L"..") continue;
    const std::wstring source = from + L"\\" + name;
    const std::wstring target = to + L"\\" + name;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        continue;  // a link to a folder elsewhere
      }
      failure = copyFolderAt(source, target, depth + 1);
    } else if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
      failure = GetLastError();
    }
  } while (failure == 0 && FindNextFileW(find, &entry));
  // Here the loop ended because FindNextFileW returned false, so GetLastError tells a listing that
  // ran out apart from one that failed.
  if (failure == 0 && GetLastError() != ERROR_NO_MORE_FILES) {
    failure = GetLastError();
  }
  // The find handle is closed on every path once it is open, also after a child's copy failed.
  FindClose(find);
  return failure;
}

}  // namespace

std::string systemMessage(DWORD code) {
  return nsc::platform::systemErrorText(code);
}

bool copyFileReplacing(const std::wstring& from, const std::wstring& to,
                       std::string* message) {
  if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
  return failWith(GetLastError(), message);
}

bool copyFolderReplacing(const std::wstring& from, const std::wstring& to,
                         std::string* message) {
  const DWORD failure = copyFolderAt(from, to, 0);
  return failure == 0 || failWith(failure, message);
}

}  // namespace nscwin
