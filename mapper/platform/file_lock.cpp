/*
 * Destruction and move assignment release any held lock; moves hand the handle over and leave the
 * source unlocked.
 */
#include "platform/file_lock.h"

#include <utility>

namespace nsc::platform {

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, self-assignment would unlock the very handle it keeps.
  if (this != &other) {
    unlock();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

}  // namespace nsc::platform
