// Loads the library as its callers do (dlopen, or LoadLibrary under
// Windows) and finds exports by name, so that tests reach the exported
// interface exactly as the UI code does.
#ifndef NSC_SIM_RIG_SHARED_LIBRARY_H_
#define NSC_SIM_RIG_SHARED_LIBRARY_H_

#include <string>

namespace nsc::sim {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at `path` (UTF-8); false with `error` set.
  bool load(const std::string& path, std::string* error);
  // The address of the export `name`; null when the library has none.
  void* find(const char* name) const;

  // Typed lookup: the export as a pointer to function type F.
  template <typename F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(find(name));
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_SHARED_LIBRARY_H_
