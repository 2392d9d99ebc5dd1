// The one assertion of the fuzz targets: a broken promise aborts, so that
// libFuzzer keeps the input and the replay run fails.
#ifndef NSC_FUZZ_FUZZ_CHECK_H_
#define NSC_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace nsc::fuzz {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace nsc::fuzz

#endif  // NSC_FUZZ_FUZZ_CHECK_H_
