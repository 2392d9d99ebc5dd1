// A program's exit code, written down for whoever started it.
//
// Under Wine a process that has ended for Windows but is slow to leave on
// the Unix side (its libraries' exit handlers) is killed by the wineserver,
// and the shell then sees "Killed" whatever the program returned. The test
// runner (cmake/wine-run) names a file in NSC_EXIT_REPORT; a program that
// writes its exit code there as main returns lets the runner tell a program
// that finished from one that was killed while it ran. Without the variable
// nothing is written.
#ifndef NSC_SIM_TESTING_EXIT_REPORT_H_
#define NSC_SIM_TESTING_EXIT_REPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/testing/test_environment.h"

namespace nsc::sim {

inline constexpr char kExitReportVariable[] = "NSC_EXIT_REPORT";

class ExitReport {
 public:
  // Takes the file's name from the environment and removes the variable,
  // so that the programs this one starts do not write to the same file.
  ExitReport() {
    if (const char* path = std::getenv(kExitReportVariable)) path_ = path;
    if (!path_.empty()) setTestEnvironment(kExitReportVariable, nullptr);
  }

  // Writes `code` to the file, when there is one, and returns it: one line,
  // with the line end the runner's shell reads (binary, so no CR before
  // it). A file that cannot be written stays empty, which the runner reads
  // as no report.
  int done(int code) const {
    if (path_.empty()) return code;
    if (std::FILE* file = std::fopen(path_.c_str(), "wb")) {
      std::fprintf(file, "%d\n", code);
      std::fclose(file);
    }
    return code;
  }

 private:
  std::string path_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_TESTING_EXIT_REPORT_H_
