// LoadLibraryW twin of the test programs' library loader.
#include <windows.h>

#include <string>

#include "sim/rig/shared_library.h"

namespace nsc::sim {

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool SharedLibrary::load(const std::string& path, std::string* error) {
  // With no buffer the call returns the wide length needed; the -1 input length counts the
  // terminator in it, and zero means the conversion failed.
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  // At least one character, so a failed count still leaves a terminated empty string for
  // LoadLibraryW.
  std::wstring wide(count > 0 ? count : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), count);
  handle_ = LoadLibraryW(wide.c_str());
  if (handle_ == nullptr && error != nullptr) {
    *error =
        "LoadLibrary failed (error " + std::to_string(GetLastError()) + ")";
  }
  return handle_ != nullptr;
}

void* SharedLibrary::find(const char* name) const {
  return handle_ != nullptr ? reinterpret_cast<void*>(GetProcAddress(
                                  static_cast<HMODULE>(handle_), name))
                            : nullptr;
}

}  // namespace nsc::sim
