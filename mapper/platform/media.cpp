/*
 * Keeps a mutex-guarded count of users over a pair of start-up and shut-down function pointers:
 * the first acquire starts, the last release stops. One function-local static instance serves the
 * whole process through the free acquire and release functions.
 */
#include "platform/media.h"

#include <mutex>

namespace nsc::platform {

MediaFoundationShare::MediaFoundationShare()
    : MediaFoundationShare(internal::startMediaFoundation,
                           internal::stopMediaFoundation) {}

MediaFoundationShare::MediaFoundationShare(bool (*startup)(),
                                           void (*shutdown)())
    : startup_(startup), shutdown_(shutdown) {}

bool MediaFoundationShare::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed start-up leaves count_ at 0, so the next acquire calls startup_ again.
  if (count_ == 0 && !startup_()) return false;
  ++count_;
  return true;
}

void MediaFoundationShare::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ <= 0) return;
  --count_;
  if (count_ == 0) shutdown_();
}

MediaFoundationShare& processMediaFoundation() {
  static MediaFoundationShare share;
  return share;
}

bool acquireMediaFoundation() { return processMediaFoundation().acquire(); }

void releaseMediaFoundation() { processMediaFoundation().release(); }

}  // namespace nsc::platform
