// A Windows program as the child: the system's command interpreter, whose
// standard input and output are the seam's anonymous pipes (under Wine as on
// Windows; the shell's tests cover the Unix children Wine starts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/testing/subprocess.h"

namespace nsc::platform {
namespace {

constexpr double kWaitSeconds = 20.0;
constexpr char kCmd[] = "cmd.exe";

TEST(WindowsChildProcessTest, ReadsLinesEnvironmentAndTheExitStatus) {
  struct Case {
    std::vector<std::string> arguments;
    ChildErrors errors;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {{"/c", "echo", "one&", "echo", "two&", "exit", "/b", "3"},
       ChildErrors::kInherit,
       {"one", "two"},
       3},
      {{"/c", "echo", "%NSC_CHILD_TEST_VALUE%"},
       ChildErrors::kInherit,
       {"s3cret word"},
       0},
      {{"/c", "echo", "to-err", "1>&2&", "echo", "to-out"},
       ChildErrors::kToOutput,
       {"to-err", "to-out"},
       0},
      {{"/c", "echo", "to-err", "1>&2&", "echo", "to-out"},
       ChildErrors::kDiscard,
       {"to-out"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    ChildProcess child;
    ChildOptions options;
    options.environment = {{"NSC_CHILD_TEST_VALUE", "s3cret word"}};
    options.errors = c.errors;
    std::string error;
    ASSERT_TRUE(child.start(kCmd, c.arguments, options, &error)) << error;
    EXPECT_NE(child.id(), 0u);
    std::string line;
    for (const std::string& want : c.lines) {
      ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData) << want;
      // cmd leaves the space before an '&' in what it echoes.
      while (!line.empty() && line.back() == ' ') line.pop_back();
      EXPECT_EQ(line, want);
    }
    EXPECT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kClosed) << line;
    int status = -1;
    ASSERT_TRUE(child.wait(kWaitSeconds, &status));
    EXPECT_EQ(status, c.status);
    // Nobody reads the input any more: the write fails, and we live.
    EXPECT_FALSE(child.writeInput(std::string(1 << 20, 'x')));
  }
}

TEST(WindowsChildProcessTest, InputAndTheEndsOfAWaitingChild) {
  // `more` copies its input to its output until end of file; with its
  // input kept open it waits, and terminate or kill end it with the
  // statuses a POSIX child would give.
  enum class End { kEndOfInput, kTerminate, kKill };
  for (End end : {End::kEndOfInput, End::kTerminate, End::kKill}) {
    SCOPED_TRACE(static_cast<int>(end));
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(kCmd, {"/c", "more"}, {}, &error)) << error;
    ASSERT_TRUE(child.writeInput("echoed\r\n"));
    std::string line;
    ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
    EXPECT_EQ(line, "echoed");
    EXPECT_FALSE(child.wait(0.05, nullptr));
    const std::uint32_t id = child.id();
    EXPECT_TRUE(processExists(id));
    if (end == End::kEndOfInput) child.closeInput();
    if (end == End::kTerminate) child.terminate();
    if (end == End::kKill) child.kill();
    int status = -1;
    ASSERT_TRUE(child.wait(kWaitSeconds, &status));
    EXPECT_EQ(status, end == End::kEndOfInput  ? 0
                      : end == End::kTerminate ? 128 + 15
                                               : 128 + 9);
    EXPECT_FALSE(processExists(id));
  }
}

}  // namespace
}  // namespace nsc::platform
