// Media Foundation and COM twin of the media start-up seam.
#include <windows.h>
// After windows.h, which they build on.
#include <mfapi.h>
#include <objbase.h>

#include "platform/media.h"

namespace nsc::platform {

namespace internal {

bool startMediaFoundation() {
  return SUCCEEDED(::MFStartup(MF_VERSION, MFSTARTUP_FULL));
}

void stopMediaFoundation() { ::MFShutdown(); }

}  // namespace internal

ComInitGuard::ComInitGuard(ComApartment apartment) {
  const DWORD mode = apartment == ComApartment::kMultithreaded
                         ? COINIT_MULTITHREADED
                         : COINIT_APARTMENTTHREADED;
  // S_FALSE (already initialised in the same apartment) succeeds too and
  // needs its own CoUninitialize; RPC_E_CHANGED_MODE fails and needs none.
  initialized = SUCCEEDED(::CoInitializeEx(nullptr, mode));
}

ComInitGuard::~ComInitGuard() {
  if (initialized) ::CoUninitialize();
}

}  // namespace nsc::platform
