// Child programs through the seam, with the system's shell as the child.
#include "sim/testing/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "sim/testing/test_temporary_folder.h"

namespace nsc::platform {
namespace {

// Far beyond what a loaded machine needs; reached only when broken.
constexpr double kWaitSeconds = 20.0;
constexpr char kShell[] = "/bin/sh";

// Starts `script` in the shell.
void startShell(ChildProcess* child, const std::string& script,
                const ChildOptions& options = {}) {
  std::string error;
  ASSERT_TRUE(child->start(kShell, {"-c", script}, options, &error)) << error;
  ASSERT_NE(child->id(), 0u);
}

TEST(ChildProcessTest, ReadsLinesAndTheExitStatus) {
  ChildProcess child;
  startShell(&child, "printf 'one\\ntwo\\r\\n\\nlast'; exit 3");
  std::string line;
  for (const char* want : {"one", "two", "", "last"}) {
    ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kClosed);
  int status = -1;
  ASSERT_TRUE(child.wait(kWaitSeconds, &status));
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(child.running());
  // A second wait gives the same status.
  ASSERT_TRUE(child.wait(0.0, &status));
  EXPECT_EQ(status, 3);
}

TEST(ChildProcessTest, ReadsBytesAfterALine) {
  ChildProcess child;
  startShell(&child, "printf 'head\\nABCDEFGH'");
  std::string line;
  ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
  EXPECT_EQ(line, "head");
  std::string bytes;
  while (bytes.size() < 8) {
    const std::size_t before = bytes.size();
    ASSERT_EQ(child.read(&bytes, 3, kWaitSeconds), ChildRead::kData);
    EXPECT_LE(bytes.size() - before, 3u);
  }
  EXPECT_EQ(bytes, "ABCDEFGH");
  EXPECT_EQ(child.read(&bytes, 3, kWaitSeconds), ChildRead::kClosed);
}

TEST(ChildProcessTest, PassesEnvironmentAndInput) {
  ChildProcess child;
  ChildOptions options;
  options.environment = {{"NSC_CHILD_TEST_VALUE", "s3cret word"},
                         {"PATH", "/usr/bin:/bin"}};
  // The child echoes the variables, then its input until end of file.
  startShell(&child,
             "echo \"$NSC_CHILD_TEST_VALUE\"; echo \"$PATH\"; cat; echo done",
             options);
  std::string line;
  ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
  EXPECT_EQ(line, "s3cret word");
  ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
  EXPECT_EQ(line, "/usr/bin:/bin");
  // cat waits for input and echoes what it gets.
  EXPECT_EQ(child.readLine(&line, 0.2), ChildRead::kTimeout);
  ASSERT_TRUE(child.writeInput("echoed\n"));
  ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
  EXPECT_EQ(line, "echoed");
  child.closeInput();
  EXPECT_FALSE(child.writeInput("after close\n"));
  ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
  EXPECT_EQ(line, "done");
  int status = -1;
  ASSERT_TRUE(child.wait(kWaitSeconds, &status));
  EXPECT_EQ(status, 0);
}

TEST(ChildProcessTest, ArgumentsArriveUnchanged) {
  // The Windows twin quotes them into one command line, which the child's
  // run time (or Wine, for a Unix child) splits again.
  const std::vector<std::string> arguments = {
      "plain",     "two words",       "",
      "tab\there", "\"quoted\"",      "back\\slash",
      "trail\\",   "\\\"mixed\\\\\"", "a\\\\\"b c"};
  std::vector<std::string> shellArguments = {"-c", "printf '%s\\n' \"$@\"",
                                             "sh"};
  shellArguments.insert(shellArguments.end(), arguments.begin(),
                        arguments.end());
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(kShell, shellArguments, {}, &error)) << error;
  std::string line;
  for (const std::string& want : arguments) {
    ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData) << want;
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kClosed);
}

TEST(ChildProcessTest, SendsErrorsWhereAsked) {
  struct Case {
    ChildErrors errors;
    const char* firstLine;
  };
  for (const Case& c : {Case{ChildErrors::kToOutput, "to-err"},
                        Case{ChildErrors::kDiscard, "to-out"}}) {
    ChildProcess child;
    ChildOptions options;
    options.errors = c.errors;
    startShell(&child, "echo to-err >&2; echo to-out", options);
    std::string line;
    ASSERT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kData);
    EXPECT_EQ(line, c.firstLine);
  }
}

TEST(ChildProcessTest, MissingProgramEndsWithStatus127) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start("/nonexistent/program", {}, {}, &error)) << error;
  std::string line;
  EXPECT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kClosed);
  int status = -1;
  ASSERT_TRUE(child.wait(kWaitSeconds, &status));
  EXPECT_EQ(status, 127);
}

TEST(ChildProcessTest, RefusesASecondStartAndAnEmptyProgram) {
  ChildProcess child;
  std::string error;
  EXPECT_FALSE(child.start("", {}, {}, &error));
  EXPECT_FALSE(error.empty());
  startShell(&child, "sleep 30");
  EXPECT_FALSE(child.start(kShell, {"-c", "true"}, {}, &error));
  EXPECT_EQ(error, "a child program already runs");
}

TEST(ChildProcessTest, EndsTheChildOnEveryPath) {
  // terminate, kill, and the destructor of a child that ignores nothing but
  // never ends by itself; each leaves no process behind.
  enum class End { kTerminate, kKill, kDestructor };
  for (End end : {End::kTerminate, End::kKill, End::kDestructor}) {
    std::uint32_t id = 0;
    {
      ChildProcess child;
      startShell(&child, "exec sleep 60");
      id = child.id();
      EXPECT_TRUE(processExists(id));
      if (end == End::kDestructor) continue;
      if (end == End::kTerminate) {
        child.terminate();
      } else {
        child.kill();
      }
      int status = -1;
      ASSERT_TRUE(child.wait(kWaitSeconds, &status));
      EXPECT_EQ(status, end == End::kTerminate ? 128 + 15 : 128 + 9);
    }
    EXPECT_FALSE(processExists(id)) << static_cast<int>(end);
  }
}

TEST(ChildProcessTest, WritingToAChildThatStoppedReadingFails) {
  ChildProcess child;
  startShell(&child, "exec 0<&-; exec sleep 30");
  // The child closed its input: the write fails, and this process lives.
  std::string big(1 << 20, 'x');
  for (int attempt = 0; attempt < 100 && child.writeInput(big); ++attempt) {
  }
  EXPECT_FALSE(child.writeInput(big));
}

TEST(ChildProcessTest, WaitTimesOutWhileTheChildRuns) {
  ChildProcess child;
  startShell(&child, "exec sleep 60");
  EXPECT_FALSE(child.wait(0.05, nullptr));
  EXPECT_TRUE(child.running());
}

TEST(ChildProcessTest, ALineWithoutEndIsCapped) {
  ChildProcess child;
  startShell(&child, "head -c 200000 /dev/zero | tr '\\0' x; exec sleep 30");
  std::string line;
  EXPECT_EQ(child.readLine(&line, kWaitSeconds), ChildRead::kError);
}

// Every test program works in a temporary folder of its own, which the
// library's temporary folder names; the program removes it when it passes
// and keeps it, naming it, when it failed. The program is this one, run
// again for the case below alone.
constexpr char kFolderChildVariable[] = "NSC_TEST_FOLDER_CHILD";
constexpr char kFolderLine[] = "temporary folder: ";

// The folder without the separator Windows ends its temporary folder with.
std::filesystem::path folderOf(std::filesystem::path path) {
  return path.has_filename() ? path : path.parent_path();
}

// Runs only as that child: leaves a file in the library's temporary folder,
// prints where that is, then passes or fails as the parent asked.
TEST(TestFolderChild, LeavesAFileThenEnds) {
  const char* outcome = std::getenv(kFolderChildVariable);
  if (outcome == nullptr) GTEST_SKIP() << "runs as a child of the case below";
  const std::filesystem::path folder = temporaryFolder();
  std::ofstream(folder / "left-behind.txt") << "a test's file";
  std::printf("%s%s\n", kFolderLine, pathToUtf8(folder).c_str());
  std::fflush(stdout);
  EXPECT_STREQ(outcome, "pass");
}

TEST(TestTemporaryFolderTest, RemovedWhenTheProgramPassesKeptWhenItFails) {
  const std::filesystem::path ours = folderOf(temporaryFolder());
  ASSERT_EQ(ours.filename().string().rfind(sim::kTestFolderPrefix, 0), 0u)
      << pathToUtf8(ours);
  const struct {
    const char* outcome;
    int exitCode;
    bool kept;
  } cases[] = {{"pass", 0, false}, {"fail", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    ChildProcess child;
    ChildOptions options;
    options.environment = {{kFolderChildVariable, c.outcome}};
    options.errors = ChildErrors::kToOutput;
    std::string error;
    ASSERT_TRUE(child.start(::testing::internal::GetArgvs()[0],
                            {"--gtest_filter=TestFolderChild.*"}, options,
                            &error))
        << error;
    std::string output;
    std::string line;
    std::filesystem::path theirs;
    while (child.readLine(&line, kWaitSeconds) == ChildRead::kData) {
      output += line + "\n";
      if (line.rfind(kFolderLine, 0) == 0) {
        theirs = folderOf(pathFromUtf8(line.substr(sizeof kFolderLine - 1)));
      }
    }
    int exitCode = -1;
    ASSERT_TRUE(child.wait(kWaitSeconds, &exitCode));
    EXPECT_EQ(exitCode, c.exitCode) << output;
    ASSERT_FALSE(theirs.empty()) << output;
    // A folder of the child's own, made in the temporary folder it was
    // given: ours.
    EXPECT_EQ(theirs.parent_path(), ours) << output;
    EXPECT_EQ(theirs.filename().string().rfind(
                  std::string(sim::kTestFolderPrefix) + "subprocess_test-", 0),
              0u)
        << output;
    EXPECT_EQ(std::filesystem::exists(theirs / "left-behind.txt"), c.kept)
        << output;
    EXPECT_EQ(output.find("the tests' files are kept in " +
                          pathToUtf8(theirs)) != std::string::npos,
              c.kept)
        << output;
    std::error_code ignored;
    std::filesystem::remove_all(theirs, ignored);
  }
}

}  // namespace
}  // namespace nsc::platform
