// A Windows program for the test of cmake/wine-run: it ends with the exit
// code it is given, writing its exit report (sim/testing/exit_report.h) first
// or not at all, and can wait to be killed before or after writing it.
//
//   exit_report_probe CODE return              reports CODE and returns it
//   exit_report_probe CODE report-wait MARKER  reports CODE, prints
//                                              "waiting", makes the file
//                                              MARKER and waits
//   exit_report_probe CODE wait MARKER         the same without the report
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "sim/testing/exit_report.h"

int main(int argc, char** argv) {
  const nsc::sim::ExitReport report;
  const std::string_view mode = argc >= 3 ? argv[2] : "";
  const int code = argc >= 3 ? std::atoi(argv[1]) : 0;
  if (mode == "return") return report.done(code);
  if ((mode != "report-wait" && mode != "wait") || argc < 4) {
    std::fprintf(stderr,
                 "usage: exit_report_probe CODE return|report-wait MARKER|"
                 "wait MARKER\n");
    return 2;
  }
  if (mode == "report-wait") report.done(code);
  // A program that ran has printed something; wine-run tries a program
  // that printed nothing and failed again, as one that did not start.
  std::printf("waiting\n");
  std::fflush(stdout);
  std::FILE* marker = std::fopen(argv[3], "w");
  if (marker == nullptr) return 2;
  std::fclose(marker);
  // Long past any test's patience: the test kills the program first.
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return code;
}
