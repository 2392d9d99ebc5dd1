// The main of every test program: GoogleTest's, plus the exit report that
// the runner under Wine reads (sim/testing/exit_report.h), in a temporary
// folder of the program's own (sim/testing/test_temporary_folder.h).
#include <gtest/gtest.h>

#include "sim/testing/exit_report.h"
#include "sim/testing/test_temporary_folder.h"

int main(int argc, char** argv) {
  const nsc::sim::ExitReport report;
  const nsc::sim::TestTemporaryFolder temporary(argc > 0 ? argv[0] : nullptr);
  testing::InitGoogleTest(&argc, argv);
  return report.done(temporary.done(RUN_ALL_TESTS()));
}
