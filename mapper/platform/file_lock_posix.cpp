#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_lock.h"

namespace nsc::platform {
namespace {

FileLockResult failWith(std::string* why, const char* what, int error) {
  if (why != nullptr) *why = std::string(what) + ": " + std::strerror(error);
  return FileLockResult::kFailed;
}

}  // namespace

FileLockResult FileLock::lock(const std::filesystem::path& path,
                              std::string* why) {
  unlock();
  // Read access is all flock needs, so a file another user made (readable
  // to all) locks as well. O_CREAT only when it is missing: a sticky
  // folder such as /tmp may refuse O_CREAT on another user's file.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT)
    fd = ::open(path.c_str(), kFlags | O_CREAT, 0666);
  if (fd < 0) return failWith(why, "could not open it", errno);
  // flock, not fcntl's record locks: those belong to the process, so a
  // second lock of this process would be granted, and closing any
  // descriptor of the file would drop them.
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return FileLockResult::kHeld;
    return failWith(why, "could not lock it", error);
  }
  handle_ = fd;
  return FileLockResult::kLocked;
}

void FileLock::unlock() {
  if (handle_ == kNoHandle) return;
  // Closing the last descriptor of the open file lets go of the lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

}  // namespace nsc::platform
