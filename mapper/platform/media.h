// The media start-up seam: the process-wide Media Foundation start-up count
// and the per-thread COM guard that the capture sources, the recording frame
// extractor, the H.264 decoder and the camera exports share.
//
// media.cpp keeps the count; media_win.cpp makes the platform calls
// (MFStartup/MFShutdown, CoInitializeEx/CoUninitialize); media_posix.cpp has
// nothing to start, so there start-up always succeeds.
#ifndef NSC_PLATFORM_MEDIA_H_
#define NSC_PLATFORM_MEDIA_H_

namespace nsc::platform {

// Takes one share of the Media Foundation start-up. The first share starts
// Media Foundation (MFStartup with MF_VERSION and MFSTARTUP_FULL). Returns
// false when that start-up fails; the caller then holds no share, and the
// next acquire tries the start-up again. Safe from any thread.
bool acquireMediaFoundation();

// Gives one share back; the last share shuts Media Foundation down. A
// release without a share held does nothing. Safe from any thread.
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

// Test only: replaces the platform's start-up and shut-down calls behind
// the count, so that tests can count them and make a start-up fail. Null
// pointers put the platform calls back. Must be called while no share is
// held.
void setMediaFoundationPlatformForTesting(bool (*startup)(),
                                          void (*shutdown)());

namespace internal {

// The platform twin's calls; only the start-up count uses them.
bool startMediaFoundation();
void stopMediaFoundation();

}  // namespace internal

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_MEDIA_H_
