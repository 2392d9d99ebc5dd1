// Environment variables for test programs (the trace switches of the
// library's modules), set and removed the way each system does it.
#ifndef NSC_SIM_TESTING_TEST_ENVIRONMENT_H_
#define NSC_SIM_TESTING_TEST_ENVIRONMENT_H_

#include <cstdlib>

namespace nsc::sim {

// Sets `name` to `value`, or removes it for null (Windows removes a
// variable set to the empty text).
#ifdef _WIN32
inline void setTestEnvironment(const char* name, const char* value) {
  _putenv_s(name, value ? value : "");
}
#else
inline void setTestEnvironment(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}
#endif

}  // namespace nsc::sim

#endif  // NSC_SIM_TESTING_TEST_ENVIRONMENT_H_
