// dlopen twin of the test programs' library loader.
#include <dlfcn.h>

#include "sim/rig/shared_library.h"

namespace nsc::sim {

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool SharedLibrary::load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol now, so a missing dependency fails the load; RTLD_LOCAL keeps
  // the exports from resolving symbols of libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr && error != nullptr) {
    // dlerror may return null; a fixed text stands in then.
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
  }
  return handle_ != nullptr;
}

void* SharedLibrary::find(const char* name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace nsc::sim
