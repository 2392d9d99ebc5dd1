#include "platform/media.h"

#include <cassert>
#include <cstdint>
#include <mutex>

namespace nsc::platform {
namespace {

// The users that need Media Foundation started; never negative.
std::int32_t mfStartupCount = 0;
std::mutex mfStartupMutex;

// Guarded by mfStartupMutex.
bool (*startupCall)() = internal::startMediaFoundation;
void (*shutdownCall)() = internal::stopMediaFoundation;

}  // namespace

bool acquireMediaFoundation() {
  std::lock_guard<std::mutex> lock(mfStartupMutex);
  if (mfStartupCount == 0 && !startupCall()) return false;
  ++mfStartupCount;
  return true;
}

void releaseMediaFoundation() {
  std::lock_guard<std::mutex> lock(mfStartupMutex);
  if (mfStartupCount <= 0) return;
  --mfStartupCount;
  if (mfStartupCount == 0) shutdownCall();
}

void setMediaFoundationPlatformForTesting(bool (*startup)(),
                                          void (*shutdown)()) {
  std::lock_guard<std::mutex> lock(mfStartupMutex);
  assert(mfStartupCount == 0);
  startupCall = startup != nullptr ? startup : internal::startMediaFoundation;
  shutdownCall = shutdown != nullptr ? shutdown : internal::stopMediaFoundation;
}

}  // namespace nsc::platform
