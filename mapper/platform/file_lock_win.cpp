#include <windows.h>

#include <string>

#include "platform/file_lock.h"
#include "platform/net.h"

namespace nsc::platform {
namespace {

FileLockResult failWith(std::string* why, const char* what, DWORD error) {
  // The system's texts are the same for socket and file error codes.
  if (why != nullptr) {
    *why = std::string(what) + ": " + net::errorText(static_cast<int>(error));
  }
  return FileLockResult::kFailed;
}

// The one byte that holders lock: locks may lie beyond the file's end, so
// the file stays empty.
constexpr DWORD kLockedBytes = 1;

}  // namespace

FileLockResult FileLock::lock(const std::filesystem::path& path,
                              std::string* why) {
  unlock();
  // Shared open: every holder opens the file; the lock, not the sharing
  // mode, keeps them apart. Not inherited by child processes, so a lock
  // ends with this process.
  HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failWith(why, "could not open it", ::GetLastError());
  }
  OVERLAPPED at = {};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                    0, kLockedBytes, 0, &at)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return FileLockResult::kHeld;
    }
    return failWith(why, "could not lock it", error);
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return FileLockResult::kLocked;
}

void FileLock::unlock() {
  if (handle_ == kNoHandle) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Unlocked before the close, which lets go of locks only in its own time.
  OVERLAPPED at = {};
  ::UnlockFileEx(file, 0, kLockedBytes, 0, &at);
  ::CloseHandle(file);
  handle_ = kNoHandle;
}

}  // namespace nsc::platform
