// An exclusive lock on a file that the system holds for this process,
// behind the platform seam: flock on POSIX systems, LockFileEx on Windows.
// The system lets go of it when the process ends however it ends (a crash
// or a kill included), so a lock is never left behind by a program that is
// gone. Programs use it to tell each other that one of them holds a thing
// the file stands for.
#ifndef NSC_PLATFORM_FILE_LOCK_H_
#define NSC_PLATFORM_FILE_LOCK_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace nsc::platform {

// What FileLock::lock gave.
enum class FileLockResult {
  kLocked,  // this object holds the lock now
  kHeld,    // another holder has it: another process, or another FileLock
            // of this one
  kFailed,  // the file could not be opened or locked; `why` says so
};

// One lock on one file. Movable, not copyable; one thread at a time.
class FileLock {
 public:
  FileLock() = default;
  // Lets go of the lock (see unlock).
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file at `path`, creating it empty when it is not there, and
  // takes the exclusive lock on it without waiting; an earlier lock of this
  // object is let go first. A symbolic link at `path` is never followed
  // (on POSIX systems the lock then fails). `why` (may be null) receives the
  // system's reason for kFailed. The file is never written and never removed:
  // removing a lock file that another process has just opened would let a third
  // lock a new file of the same name beside it. Throws nothing.
  FileLockResult lock(const std::filesystem::path& path, std::string* why);

  // Lets go of the lock and closes the file; nothing when none is held.
  void unlock();

  bool locked() const { return handle_ != kNoHandle; }

 private:
  // The open file: a descriptor on POSIX systems, a HANDLE on Windows.
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_FILE_LOCK_H_
