// The demo's failures: the demo program itself (NSC_DEMO_PROGRAM), each
// run on a rig of its own, on mappings it must report as failed with exit
// status 1 and without an accuracy it did not measure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "engine/link/json.h"
#include "engine/session/session.h"
#include "platform/paths.h"
#include "platform/subprocess.h"

namespace nsc {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binding port 80 takes a privilege on Linux (CAP_NET_BIND_SERVICE), none
// on Windows.
#ifdef _WIN32
constexpr bool kPortEightyIsPrivileged = false;
#else
constexpr bool kPortEightyIsPrivileged = true;
#endif

// A mapping the demo must report as failed, with exit status 1.
struct DemoFailure {
  const char* name;
  // A file of sim/scenarios; null for the built-in scenario.
  const char* scenario;
  // Run without the privilege to bind port 80 (as a user would), through
  // setpriv.
  bool unprivileged;
  // Text of one line of the demo's output (standard output and error).
  const char* line;
  // The mapping got as far as the scans, so summary.json names one view.
  bool scanned;
};

const DemoFailure kDemoFailures[] = {
    // Strings at 15 % brightness and a dark camera: the decode measures no
    // pixel.
    {"DimStringsMapNothing", "dim-150.json", false,
     "View 1: not mapped: ", true},
    {"ControllerCannotBindItsPort", nullptr, true,
     "nsc_demo: could not start the rig's controller: bind 127.", false},
};

void PrintTo(const DemoFailure& c, std::ostream* out) { *out << c.name; }

class DemoFailureTest : public ::testing::TestWithParam<DemoFailure> {};

TEST_P(DemoFailureTest, ExitsWithOneAndScoresNoView) {
  const DemoFailure& c = GetParam();
  if (c.unprivileged && !kPortEightyIsPrivileged) {
    GTEST_SKIP() << "any user may bind port 80 here";
  }
  std::random_device random;
  const std::filesystem::path out =
      platform::temporaryFolder() /
      ("nsc-demo-test-" + std::string(c.name) + "-" + std::to_string(random()));
  std::vector<std::string> arguments = {"--out", platform::pathToUtf8(out)};
  if (c.scenario != nullptr) {
    arguments.push_back("--scenario");
    arguments.push_back(std::string(NSC_DEMO_SCENARIOS) + "/" + c.scenario);
  }
  std::string program = NSC_DEMO_PROGRAM;
  if (c.unprivileged) {
    // Root keeps the privilege through exec unless it leaves both sets.
    arguments.insert(arguments.begin(),
                     {"--bounding-set=-net_bind_service",
                      "--inh-caps=-net_bind_service", "--", program});
    program = "setpriv";
  }
  platform::ChildOptions options;
  options.errors = platform::ChildErrors::kToOutput;
  platform::ChildProcess demo;
  std::string error;
  ASSERT_TRUE(demo.start(program, arguments, options, &error)) << error;
  std::vector<std::string> lines;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(240);
  std::string line;
  platform::ChildRead read = platform::ChildRead::kData;
  while (read != platform::ChildRead::kClosed &&
         read != platform::ChildRead::kError &&
         std::chrono::steady_clock::now() < deadline) {
    read = demo.readLine(&line, 5.0);
    if (read == platform::ChildRead::kData) lines.push_back(line);
  }
  int exitCode = -1;
  ASSERT_TRUE(demo.wait(30.0, &exitCode)) << "the demo did not end";
  if (c.unprivileged && exitCode == 127) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  std::string output;
  bool found = false;
  for (const std::string& l : lines) {
    output += l + "\n";
    found = found || l.find(c.line) != std::string::npos;
    // The accuracy line of a view that mapped.
    EXPECT_EQ(l.find("visible pixels correct"), std::string::npos) << l;
  }
  EXPECT_EQ(exitCode, 1) << output;
  EXPECT_TRUE(found) << output;
  if (c.unprivileged) {
    // The system's reason, as the C library words it.
    EXPECT_NE(output.find(":80: Permission denied"), std::string::npos)
        << output;
  }

  const std::string text = readFile(out / "summary.json");
  if (!c.scanned) {
    EXPECT_TRUE(text.empty()) << text;
  } else {
    JsonValue summary;
    ASSERT_TRUE(parseJson(text, summary)) << text;
    const JsonValue* views = jsonFind(summary, "views");
    ASSERT_NE(views, nullptr);
    ASSERT_EQ(views->array.size(), 1u);
    const JsonValue& view = views->array[0];
    const JsonValue* mapped = jsonFind(view, "mapped");
    ASSERT_NE(mapped, nullptr);
    EXPECT_FALSE(mapped->boolean);
    EXPECT_EQ(jsonFind(view, "accuracy"), nullptr) << text;
    const std::string why = jsonString(view, "error", "");
    EXPECT_TRUE(why == kMsgNoPixelMeasured || why == kMsgNoPatternSeen) << why;
    const JsonValue* models = jsonFind(summary, "modelFiles");
    ASSERT_NE(models, nullptr);
    EXPECT_TRUE(models->array.empty()) << text;
    const JsonValue* restored = jsonFind(summary, "controllerRestored");
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->boolean);
  }
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoFailureTest,
                         ::testing::ValuesIn(kDemoFailures),
                         [](const ::testing::TestParamInfo<DemoFailure>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nsc
