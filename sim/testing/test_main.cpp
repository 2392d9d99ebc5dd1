// The main of every test program: GoogleTest's, plus the exit report that
// the runner under Wine reads (sim/testing/exit_report.h).
#include <gtest/gtest.h>

#include "sim/testing/exit_report.h"

int main(int argc, char** argv) {
  const nsc::sim::ExitReport report;
  testing::InitGoogleTest(&argc, argv);
  return report.done(RUN_ALL_TESTS());
}
