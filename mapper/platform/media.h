// The media start-up seam: the process-wide Media Foundation start-up count
// and the per-thread COM guard that the capture sources, the recording frame
// extractor, the H.264 decoder and the camera exports share.
//
// media.cpp keeps the count; media_win.cpp makes the platform calls
// (MFStartup/MFShutdown, CoInitializeEx/CoUninitialize); media_posix.cpp has
// nothing to start, so there start-up always succeeds.
#ifndef NSC_PLATFORM_MEDIA_H_
#define NSC_PLATFORM_MEDIA_H_

#include <cstdint>
#include <mutex>

namespace nsc::platform {

// A count of the users that need Media Foundation started, over a start-up
// and a shut-down call.
class MediaFoundationShare {
 public:
  // Over the platform's calls (MFStartup with MF_VERSION and
  // MFSTARTUP_FULL, MFShutdown).
  MediaFoundationShare();
  // Over `startup` and `shutdown` instead.
  MediaFoundationShare(bool (*startup)(), void (*shutdown)());
  MediaFoundationShare(const MediaFoundationShare&) = delete;
  MediaFoundationShare& operator=(const MediaFoundationShare&) = delete;

  // Takes one share; the first share makes the start-up call. Returns false
  // when that call fails; the caller then holds no share, and the next
  // acquire tries the start-up again. Safe from any thread.
  bool acquire();
  // Gives one share back; the last share makes the shut-down call. A
  // release without a share held does nothing. Safe from any thread.
  void release();

 private:
  bool (*const startup_)();
  void (*const shutdown_)();
  std::mutex mutex_;
  std::int32_t count_ = 0;  // guarded by mutex_; never negative
};

// The process's share over the platform's calls, which every capture
// source, the extractor and the decoder take unless given another.
MediaFoundationShare& processMediaFoundation();

// processMediaFoundation().acquire() and .release().
bool acquireMediaFoundation();
void releaseMediaFoundation();

// The COM apartment a thread enters.
enum class ComApartment {
  kMultithreaded,      // COINIT_MULTITHREADED
  kApartmentThreaded,  // COINIT_APARTMENTTHREADED (single-threaded)
};

// Initialises COM for the current thread for the guard's lifetime. When the
// thread is already in another apartment the initialisation fails and the
// guard leaves the thread's COM state untouched at both ends.
class ComInitGuard {
 public:
  explicit ComInitGuard(ComApartment apartment);
  ~ComInitGuard();
  ComInitGuard(const ComInitGuard&) = delete;
  ComInitGuard& operator=(const ComInitGuard&) = delete;

  // The initialisation succeeded; the destructor then uninitialises.
  bool initialized = false;
};

namespace internal {

// The platform twin's calls; only the start-up counts use them.
bool startMediaFoundation();
void stopMediaFoundation();

}  // namespace internal

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_MEDIA_H_
