// The demo program itself (NSC_DEMO_PROGRAM), each run on a rig of its
// own: mappings it must report as failed with exit status 1 and without an
// accuracy it did not measure, and the files it writes for scenario names
// that are paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "platform/paths.h"
#include "session/session.h"
#include "sim/rig/led_world.h"
#include "sim/testing/subprocess.h"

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

// Runs `program` with `arguments` to its end, its output (standard output
// and error) in `lines`; false, with a test failure, when it could not be
// started or did not end.
bool runDemo(const std::string& program,
             const std::vector<std::string>& arguments,
             std::vector<std::string>* lines, int* exitCode) {
  platform::ChildOptions options;
  options.errors = platform::ChildErrors::kToOutput;
  platform::ChildProcess demo;
  std::string error;
  if (!demo.start(program, arguments, options, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(240);
  std::string line;
  platform::ChildRead read = platform::ChildRead::kData;
  while (read != platform::ChildRead::kClosed &&
         read != platform::ChildRead::kError &&
         std::chrono::steady_clock::now() < deadline) {
    read = demo.readLine(&line, 5.0);
    if (read == platform::ChildRead::kData) lines->push_back(line);
  }
  if (!demo.wait(30.0, exitCode)) {
    ADD_FAILURE() << "the demo did not end";
    return false;
  }
  return true;
}

// A fresh folder of the temporary folder for the test `name`.
std::filesystem::path freshFolder(const std::string& name) {
  std::random_device random;
  return platform::temporaryFolder() /
         ("nsc-demo-test-" + name + "-" + std::to_string(random()));
}

// Two ports selected: the 6 pixels of port 0 in the camera's picture, the
// 34 of port 1 far outside it.
sim::Scenario portOutOfView() {
  sim::Scenario s = sim::smallSessionScenario(6, 400, 1.0);
  s.name = "port-out-of-view";
  sim::LedPort other = s.controller.ports[0];
  other.portNumber = 1;
  other.pixelCount = 34;
  other.startChannel = 1 + 3 * s.controller.ports[0].pixelCount;
  s.controller.ports.push_back(other);
  s.select = {0, 1};
  for (int k = 0; k < other.pixelCount; ++k) {
    s.pixels.push_back({50.0 + k, 50.0, 0.0});
  }
  return s;
}

// A mapping the demo must report as failed, with exit status 1.
struct DemoFailure {
  const char* name;
  // A file of sim/scenarios; null for the built-in scenario or `scene`.
  const char* scenario;
  // Run without the privilege to bind port 80 (as a user would), through
  // setpriv.
  bool unprivileged;
  // Text of one line of the demo's output (standard output and error).
  std::string line;
  // The mapping got as far as the scans, so summary.json names one view,
  // failed with one of `errors`.
  bool scanned;
  std::vector<std::string> errors = {};
  // The scenario, written to a file, when not null.
  sim::Scenario (*scene)() = nullptr;
};

const DemoFailure kDemoFailures[] = {
    // Strings at 1 % brightness, whose spots stay within the camera's
    // noise: the decode measures no pixel. (At 15 % they stand some 30
    // times the noise above the dark picture and map.)
    {"DimStringsMapNothing",
     "dim-150.json",
     false,
     "View 1: not mapped: ",
     true,
     {kMsgNoPixelMeasured, kMsgNoPatternSeen}},
    // The camera sees a port it was not meant to be pointed at too: a
    // model of 6 measured pixels and 34 filled in would map nothing. The
    // decoder may yet place a seventh on the sixth's spot; any count below
    // 10 fails.
    {"MostPixelsOutOfView", nullptr, false,
     "View 1: not mapped: the camera saw only ", true,
     [] {
       std::vector<std::string> errors;
       for (int measured = 1; measured < 10; ++measured) {
         errors.push_back(tooFewMeasuredError(measured, 40));
       }
       return errors;
     }(),
     portOutOfView},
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
  const std::filesystem::path out = freshFolder(c.name);
  std::vector<std::string> arguments = {"--out", platform::pathToUtf8(out)};
  if (c.scenario != nullptr) {
    arguments.push_back("--scenario");
    arguments.push_back(std::string(NSC_DEMO_SCENARIOS) + "/" + c.scenario);
  }
  const std::filesystem::path sceneFile =
      platform::temporaryFolder() /
      (platform::pathToUtf8(out.filename()) + "-scenario.json");
  if (c.scene != nullptr) {
    std::ofstream(sceneFile, std::ios::binary) << sim::scenarioJson(c.scene());
    arguments.push_back("--scenario");
    arguments.push_back(platform::pathToUtf8(sceneFile));
  }
  std::string program = NSC_DEMO_PROGRAM;
  if (c.unprivileged) {
    // Root keeps the privilege through exec unless it leaves both sets.
    arguments.insert(arguments.begin(),
                     {"--bounding-set=-net_bind_service",
                      "--inh-caps=-net_bind_service", "--", program});
    program = "setpriv";
  }
  std::vector<std::string> lines;
  int exitCode = -1;
  ASSERT_TRUE(runDemo(program, arguments, &lines, &exitCode));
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
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), why), c.errors.end())
        << why;
    const JsonValue* models = jsonFind(summary, "modelFiles");
    ASSERT_NE(models, nullptr);
    EXPECT_TRUE(models->array.empty()) << text;
    const JsonValue* restored = jsonFind(summary, "controllerRestored");
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->boolean);
  }
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  std::filesystem::remove(sceneFile, ignored);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoFailureTest,
                         ::testing::ValuesIn(kDemoFailures),
                         [](const ::testing::TestParamInfo<DemoFailure>& info) {
                           return std::string(info.param.name);
                         });

// A scenario name that is a path, relative or absolute: the model files
// are named as the library's export names them and land in --out, none
// elsewhere.
struct DemoFileName {
  const char* name;
  std::string scenarioName;
  // The scenario's name is the test folder joined with `scenarioName`, an
  // absolute path.
  bool absolute;
};

const DemoFileName kDemoFileNames[] = {
    {"UpOutOfTheFolder", "../../x", false},
    {"UpWithTheWindowsSeparator", "..\\..\\x", false},
    {"Absolute", "x", true},
    // Cut to a file name's length before the suffix, so the view's and the
    // point model's files stay apart.
    {"LongerThanAFileName", std::string(300, 'n'), false},
};

void PrintTo(const DemoFileName& c, std::ostream* out) { *out << c.name; }

class DemoFileNameTest : public ::testing::TestWithParam<DemoFileName> {};

TEST_P(DemoFileNameTest, ModelFilesLandInTheOutputFolder) {
  const DemoFileName& c = GetParam();
  const std::filesystem::path root = freshFolder(c.name);
  const std::filesystem::path out = root / "a" / "b";
  sim::Scenario scenario = sim::smallSessionScenario(16, 400, 1.0);
  scenario.camera.width = 320;
  scenario.camera.height = 240;
  scenario.camera.fx = scenario.camera.fy = 480;
  scenario.camera.cx = 160;
  scenario.camera.cy = 120;
  scenario.name =
      c.absolute ? platform::pathToUtf8(root / c.scenarioName) : c.scenarioName;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path file = root / "scenario.json";
  std::ofstream(file, std::ios::binary) << sim::scenarioJson(scenario);

  std::vector<std::string> lines;
  int exitCode = -1;
  ASSERT_TRUE(runDemo(NSC_DEMO_PROGRAM,
                      {"--scenario", platform::pathToUtf8(file), "--out",
                       platform::pathToUtf8(out)},
                      &lines, &exitCode));
  std::string output;
  for (const std::string& l : lines) output += l + "\n";
  EXPECT_EQ(exitCode, 0) << output;

  JsonValue summary;
  const std::string text = readFile(out / "summary.json");
  ASSERT_TRUE(parseJson(text, summary)) << output;
  const JsonValue* models = jsonFind(summary, "modelFiles");
  ASSERT_NE(models, nullptr) << text;
  std::vector<std::filesystem::path> expected = {file, out / "summary.json"};
  for (const JsonValue& model : models->array) {
    const std::filesystem::path path =
        out / platform::pathFromUtf8(model.string);
    EXPECT_EQ(path.parent_path(), out) << model.string;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << model.string;
    EXPECT_LE(model.string.size(), 255u);
    expected.push_back(path);
  }
  // One grid model of the view and one point model, two files.
  EXPECT_EQ(models->array.size(), 2u) << text;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()),
            expected.end())
      << text;

  // Every file left beside the scan data is one of those.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::filesystem::path path = it->path();
    const std::filesystem::path inOut = path.lexically_relative(out);
    const bool scanData =
        !inOut.empty() && *inOut.begin() != ".." && inOut.has_parent_path();
    EXPECT_TRUE(scanData ||
                std::binary_search(expected.begin(), expected.end(), path))
        << platform::pathToUtf8(path);
  }
  std::filesystem::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoFileNameTest, ::testing::ValuesIn(kDemoFileNames),
    [](const ::testing::TestParamInfo<DemoFileName>& info) {
      return std::string(info.param.name);
    });

// Arguments the demo refuses before it starts anything, exiting 2 with a
// line that names what is wrong.
TEST(DemoArgumentsTest, BadArgumentsAreNamedAndNothingRuns) {
  const struct {
    std::vector<std::string> arguments;  // after --out
    const char* line;
    bool usage;  // the usage follows
  } cases[] = {
      {{"--x", "1"}, "nsc_demo: unknown option: --x", true},
      {{"scenario.json"}, "nsc_demo: unknown option: scenario.json", true},
      {{"--scenario"}, "nsc_demo: --scenario needs a value", true},
      {{"--network-camera", "kerberos"},
       "nsc_demo: --network-camera: expected none, basic or digest",
       false},
      {{"--camera-latency-ms", "100"},
       "nsc_demo: --camera-latency-ms needs --network-camera",
       false},
      {{"--camera-latency-ms", "100", "--camera-program", "cam"},
       "nsc_demo: --camera-latency-ms needs --network-camera",
       false},
      {{"--camera-program", "cam"},
       "nsc_demo: --camera-program needs --network-camera",
       false},
      {{"--network-camera", "none", "--camera-latency-ms", "5000"},
       "nsc_demo: --camera-latency-ms: expected a number from 0 to 1000",
       false},
  };
  const std::filesystem::path out = freshFolder("arguments");
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--out", platform::pathToUtf8(out)};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> lines;
    int exitCode = -1;
    ASSERT_TRUE(runDemo(NSC_DEMO_PROGRAM, arguments, &lines, &exitCode));
    std::string output;
    for (const std::string& l : lines) output += l + "\n";
    EXPECT_EQ(exitCode, 2) << c.line << "\n" << output;
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << output;
    EXPECT_EQ(output.find("usage: nsc_demo") != std::string::npos, c.usage)
        << output;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.line;
  }
}

}  // namespace
}  // namespace nsc
