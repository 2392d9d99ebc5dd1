// Nothing to start on this platform: the count still runs, the calls are
// empty, and every thread counts as initialised for COM.
#include "platform/media.h"

namespace nsc::platform {

namespace internal {

bool startMediaFoundation() { return true; }

void stopMediaFoundation() {}

}  // namespace internal

ComInitGuard::ComInitGuard(ComApartment /*apartment*/) : initialized(true) {}

ComInitGuard::~ComInitGuard() = default;

}  // namespace nsc::platform
