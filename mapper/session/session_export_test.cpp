/*
 * Tests of ScanSession::exportModel that set the session's results directly through state(),
 * export each model kind, and compare the file in the temporary folder with text made by calling
 * the model writer directly. The fixture builds a session on a small virtual camera, gives every
 * model name a per-process random prefix, and records each expected file so that its destructor
 * removes it. Helpers read files back, check UTF-8, list exact names, and find this process's
 * leftover replacing files. The tests cover kind dispatch, untouched state, missing-result errors,
 * file naming, replacing earlier files and links, and write failures.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "reconstruct/grid_snap.h"
#include "reconstruct/model_file.h"
#include "reconstruct/model_writer.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

namespace fs = std::filesystem;

// Takes a malloc'd writer result: a null one fails the test and yields an empty text; otherwise
// the text is copied before it is freed, so callers compare plain strings and leak nothing.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

std::string readFile(const std::string& utf8Path) {
  std::ifstream file(platform::pathFromUtf8(utf8Path), std::ios::binary);
  // A failed open yields a marker text, so a missing file cannot compare equal to an expected
  // empty document.
  if (!file) return "<unreadable>";
  return {std::istreambuf_iterator<char>(file), {}};
}

bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Maps the lead byte to its sequence length, with 0 for a byte that cannot lead. 0x80..0xC1
    // are continuation bytes or overlong two-byte leads, and 0xF5 and above would exceed U+10FFFF.
    // For example, "ä" is C3 A4: the lead 0xC3 gives 2, and A4 & 0xC0 is 0x80, so i advances by 2.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    // A bad lead, or a sequence that the end of the text cuts off, makes the text invalid.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// A grid as grid_snap hands it out: the record and its cells in malloc
// blocks of their own.
GridOwner makeGrid(std::uint32_t cols, std::uint32_t rows,
                   const std::vector<std::uint32_t>& cells) {
  // Both blocks come from malloc because GridOwner frees them through grid_snap_free.
  auto* grid =
      static_cast<GridSnapResult*>(std::malloc(sizeof(GridSnapResult)));
  auto* copy = static_cast<std::uint32_t*>(
      std::malloc(cells.size() * sizeof(std::uint32_t)));
  std::memcpy(copy, cells.data(), cells.size() * sizeof(std::uint32_t));
  *grid = {cols, rows, 1, copy};
  return GridOwner(grid);
}

// Six cells, one for each cell of the 3 by 2 grid that fillResults builds.
const std::vector<std::uint32_t> kTreeCells = {1, 0, 2, 3, 4, 0};

// Tests of every process (native, sanitizer, Wine) share the temporary
// folder, so each process names its models with a prefix of its own and
// removes the files it made.
class ModelExportTest : public ::testing::Test {
 protected:
  // The session is never connected; the tests only set fields of its state, so a 32 by 24 virtual
  // camera is enough.
  ModelExportTest() {
    sim::VirtualCameraOptions options;
    options.width = 32;
    options.height = 24;
    session_ = std::make_unique<ScanSession>(
        std::make_unique<sim::VirtualCamera>(options), "cam", "");
  }

  // Errors are ignored because a file the test expected may never have been made. An empty
  // directory at the name is removed too, which cleans up after ReportsAFileThatCannotBeWritten.
  ~ModelExportTest() override {
    for (const fs::path& path : made_) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }

  // The function-local static is computed once per process, from the process id and a random
  // number, so every test in the process shares one prefix while concurrent processes differ.
  static std::string prefix() {
    static const std::string text = [] {
      std::random_device random;
      return "nsc-export-" + std::to_string(platform::currentProcessId()) +
             "-" + std::to_string(random()) + "-";
    }();
    return text;
  }

  // The file an export of `modelName` writes; removed after the test.
  fs::path expectedFile(const std::string& modelName) {
    // Builds the path the same way exportModel does. Recording a path twice is harmless, since
    // each removal ignores errors.
    const fs::path path = platform::temporaryFolder() /
                          platform::pathFromUtf8(modelFileName(modelName));
    made_.push_back(path);
    return path;
  }

  // Files this process's exports are still writing, or left behind, in
  // the temporary folder.
  static std::vector<std::string> leftovers() {
    // Matches the replacing-file prefix, then this process's id and a dash, so another process's
    // files in progress are not counted.
    const std::string start = std::string(platform::kReplacingFilePrefix) +
                              std::to_string(platform::currentProcessId()) +
                              "-";
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(platform::temporaryFolder(), error)) {
      const std::string name = platform::pathToUtf8(entry.path().filename());
      if (name.rfind(start, 0) == 0) names.push_back(name);
    }
    // A listing error fails the test rather than passing as "no leftovers".
    EXPECT_FALSE(error) << error.message();
    return names;
  }

  // Whether the temporary folder lists an entry of exactly this name, as
  // opening a name may find an entry of a name Windows treats alike.
  static bool listed(const fs::path& file) {
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(file.parent_path(), error)) {
      if (entry.path().filename() == file.filename()) return true;
    }
    return false;
  }

  ScanSession::Impl& state() { return session_->state(); }

  // A session after a scan of four LEDs and a 3D solve of three.
  void fillResults(const std::string& modelName) {
    // Every result is reset on each call, so a test may call this repeatedly and then clear parts
    // of it.
    state().modelName = modelName;
    state().grid = makeGrid(3, 2, kTreeCells);
    state().positions = {
        {4, 0.5f, 0.5f}, {1, 0.1f, 0.1f}, {3, 0.25f, 0.75f}, {2, 0.2f, 0.2f}};
    // The second point is interpolated; in the expected 3D call that flag becomes 1.
    state().points3d = {{1, 0.0f, 0.0f, 0.0f, false},
                        {2, 2.0f, -1.0f, 0.5f, true},
                        {3, 1.0f, 0.0f, 0.0f, false}};
  }

  std::unique_ptr<ScanSession> session_;
  std::vector<fs::path> made_;
};

TEST_F(ModelExportTest, WritesEachKindFromItsSource) {
  const std::string name = prefix() + "Tree";
  fillResults(name);
  const fs::path file = expectedFile(name);

  // The expected documents use the type and version texts that the export must pass for its files
  // to compare equal.
  const std::string customText = take(xml_model_write_custom(
      name.c_str(), 3, 2, kTreeCells.data(), "RGB Nodes", "Lumatrace/1"));
  const std::vector<ModelPoint2D>& flat = state().positions;
  const std::string flatText =
      take(xml_model_write_multipoint(name.c_str(), flat.data(), flat.size(),
                                      nullptr, 0, "RGB Nodes", "Lumatrace/1"));
  const ModelPoint3D solid[] = {{1, 0.0f, 0.0f, 0.0f, 0},
                                {2, 2.0f, -1.0f, 0.5f, 1},
                                {3, 1.0f, 0.0f, 0.0f, 0}};
  // The expected 3D document is made without 2D positions, while the export passes the session's
  // positions as well; the comparison therefore expects them not to change the 3D document.
  const std::string solidText = take(xml_model_write_multipoint(
      name.c_str(), nullptr, 0, solid, 3, "RGB Nodes", "Lumatrace/1"));
  // Checks the writer's scaled coordinates first: 2 becomes 1, -1 becomes 0.5 and 0.5 becomes
  // 0.25, so a failure here points at the writer rather than the export.
  ASSERT_NE(solidText.find("PointData=\"0.000000,0.000000,0.000000,"
                           "1.000000,0.500000,0.250000,"
                           "0.500000,0.000000,0.000000\""),
            std::string::npos);

  struct Case {
    std::int32_t kind;
    const std::string& text;
  };
  // Kinds 7 and -1 are expected to yield the grid document, because every kind other than the two
  // multipoint kinds falls to exportModel's default branch.
  const Case cases[] = {
      {kModelCustom, customText},
      {kModelMultiPoint2D, flatText},
      {kModelMultiPoint3D, solidText},
      {7, customText},
      {-1, customText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // A success must leave the error text as it was.
    std::string error = "untouched";
    const std::string path =
        session_->exportModel(static_cast<ModelKind>(c.kind), &error);
    EXPECT_EQ(path, platform::pathToUtf8(file));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(readFile(path), c.text);
  }
}

// The export is const: the name, the grid pointer and its cells, and the order of the positions
// (node 4 stays first) must all survive all three kinds.
TEST_F(ModelExportTest, LeavesTheResultsAlone) {
  const std::string name = prefix() + "Still";
  fillResults(name);
  expectedFile(name);
  const GridSnapResult* grid = state().grid.get();
  for (const ModelKind kind :
       {kModelCustom, kModelMultiPoint2D, kModelMultiPoint3D}) {
    EXPECT_FALSE(session_->exportModel(kind, nullptr).empty());
  }
  EXPECT_EQ(state().modelName, name);
  EXPECT_EQ(state().grid.get(), grid);
  EXPECT_EQ(std::vector<std::uint32_t>(grid->cells, grid->cells + 6),
            kTreeCells);
  ASSERT_EQ(state().positions.size(), 4u);
  EXPECT_EQ(state().positions[0].node, 4);
  ASSERT_EQ(state().points3d.size(), 3u);
  EXPECT_EQ(state().points3d[1].y, -1.0f);
}

TEST_F(ModelExportTest, ReportsWhatIsMissing) {
  struct Case {
    const char* what;
    bool named;
    bool withGrid;
    bool withSolve;
    std::int32_t kind;
    const char* error;
  };
  // An empty model name is reported before any other lack, whatever the kind; the 2D kind has no
  // further requirement.
  const Case cases[] = {
      {"no scan, grid model", false, true, true, kModelCustom,
       "no scan to write"},
      {"no scan, 3D model", false, true, true, kModelMultiPoint3D,
       "no scan to write"},
      {"no scan, 2D model", false, true, true, kModelMultiPoint2D,
       "no scan to write"},
      {"no solve", true, true, false, kModelMultiPoint3D,
       "no 3D solve to write"},
      {"no grid", true, false, true, kModelCustom, "no grid to write"},
      {"no grid, other kind", true, false, true, 7, "no grid to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = prefix() + "Missing";
    fillResults(name);
    if (!c.named) state().modelName.clear();
    if (!c.withGrid) state().grid.reset();
    if (!c.withSolve) state().points3d.clear();
    const fs::path file = expectedFile(name);

    std::string error;
    // Each failure returns an empty path, and the call is repeated with a null error pointer to
    // show it is tolerated; no file may appear.
    EXPECT_EQ(session_->exportModel(static_cast<ModelKind>(c.kind), &error),
              "");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(session_->exportModel(static_cast<ModelKind>(c.kind), nullptr),
              "");
    EXPECT_FALSE(fs::exists(file));
  }
}

// With no positions and no grid, the 2D export still writes a document holding zero points.
TEST_F(ModelExportTest, WritesAPointModelWithoutPositions) {
  const std::string name = prefix() + "Empty";
  state().modelName = name;
  expectedFile(name);
  const std::string path = session_->exportModel(kModelMultiPoint2D, nullptr);
  const std::string text = readFile(path);
  EXPECT_NE(text.find("    NumPoints=\"0\"\n"), std::string::npos);
  EXPECT_NE(text.find("    PointData=\"\"\n"), std::string::npos);
}

TEST_F(ModelExportTest, NamesTheFileAfterTheModel) {
  // The names cover a slash, multi-byte UTF-8, a backslash, colon and tab, an overlong name, "..",
  // reserved characters, and trailing dots and spaces.
  const std::string names[] = {
      prefix() + "Tree/Left",
      prefix() + "B\xC3\xA4umchen \xE2\x9C\xA8 \xF0\x9F\x8E\x84",
      prefix() + "a\\b:c\td",
      prefix() + std::string(300, 'x'),
      prefix() + "..",
      prefix() + "Tree \"left\" <1|2>?*",
      prefix() + "Tree.",
      prefix() + "Tree. ",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fillResults(name);
    const fs::path file = expectedFile(name);
    const std::string path = session_->exportModel(kModelCustom, nullptr);
    ASSERT_EQ(path, platform::pathToUtf8(file));
    EXPECT_TRUE(validUtf8(path));
    EXPECT_TRUE(fs::is_regular_file(file));
    // Equality alone could pass if the file existed under a name that differs only in case.
    EXPECT_TRUE(listed(file)) << "created under another name";
    // One component, directly in the temporary folder.
    EXPECT_EQ(file.filename(), platform::pathFromUtf8(modelFileName(name)));
    EXPECT_TRUE(
        fs::is_regular_file(platform::temporaryFolder() / file.filename()));
    // The document keeps the name as it is.
    EXPECT_EQ(readFile(path),
              take(xml_model_write_custom(name.c_str(), 3, 2, kTreeCells.data(),
                                          "RGB Nodes", "Lumatrace/1")));
  }
  EXPECT_EQ(platform::pathToUtf8(expectedFile(names[0]).filename()),
            prefix() + "Tree_Left.gbmodel");
  EXPECT_EQ(platform::pathToUtf8(expectedFile(names[1]).filename()),
            names[1] + ".gbmodel");
  // Each of " < | > ? * becomes '_': "Tree \"left\" <1|2>?*" becomes "Tree _left_ _1_2___".
  EXPECT_EQ(platform::pathToUtf8(expectedFile(names[5]).filename()),
            prefix() + "Tree _left_ _1_2___.gbmodel");
  // A trailing dot followed by a space is kept as it is.
  EXPECT_EQ(platform::pathToUtf8(expectedFile(names[7]).filename()),
            prefix() + "Tree. .gbmodel");
  // Each write must leave no temporary file of this process behind.
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(ModelExportTest, ReplacesTheFileOfAnEarlierExport) {
  const std::string name = prefix() + "Again";
  fillResults(name);
  expectedFile(name);
  // The grid model is the shorter text: nothing of the first may remain.
  const std::string first = session_->exportModel(kModelMultiPoint2D, nullptr);
  const std::string second = session_->exportModel(kModelCustom, nullptr);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(second, first);
  EXPECT_EQ(readFile(second),
            take(xml_model_write_custom(name.c_str(), 3, 2, kTreeCells.data(),
                                        "RGB Nodes", "Lumatrace/1")));

  // Names that differ only beyond the length cut share one file: the host
  // finds the file by the model's name, so the later export replaces it.
  const std::string longName = prefix() + std::string(300, 'x');
  fillResults(longName + "Left");
  const std::string left = session_->exportModel(kModelCustom, nullptr);
  fillResults(longName + "Right");
  const std::string right = session_->exportModel(kModelCustom, nullptr);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(right, left);
  // Both long names map to the file of their shared 300-character stem, yet the document keeps the
  // full later name.
  EXPECT_EQ(platform::pathFromUtf8(right), expectedFile(longName));
  EXPECT_NE(readFile(right).find("name=\"" + longName + "Right\""),
            std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(ModelExportTest, ReplacesALinkAtTheNameAndNotWhatItPointsTo) {
  const std::string name = prefix() + "Linked";
  fillResults(name);
  const fs::path file = expectedFile(name);
  const fs::path victim = expectedFile(name + "-victim");
  std::ofstream(victim, std::ios::binary) << "the user's own file";
  std::error_code error;
  fs::create_symlink(victim, file, error);
  // Skipped where the system refuses to make a symbolic link.
  if (error) {
    GTEST_SKIP() << "no symbolic link could be made: " << error.message();
  }

  const std::string path = session_->exportModel(kModelCustom, nullptr);
  ASSERT_EQ(path, platform::pathToUtf8(file));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(readFile(path),
            take(xml_model_write_custom(name.c_str(), 3, 2, kTreeCells.data(),
                                        "RGB Nodes", "Lumatrace/1")));
  // The file the link pointed to keeps its content: the link itself was replaced.
  EXPECT_EQ(readFile(platform::pathToUtf8(victim)), "the user's own file");
  EXPECT_EQ(leftovers(), std::vector<std::string>());

  // A link to nowhere is replaced alike, and nothing is made where it
  // points.
  const std::string danglingName = prefix() + "Dangling";
  fillResults(danglingName);
  const fs::path dangling = expectedFile(danglingName);
  const fs::path nowhere = expectedFile(danglingName + "-nowhere");
  fs::create_symlink(nowhere, dangling, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(session_->exportModel(kModelCustom, nullptr),
            platform::pathToUtf8(dangling));
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_TRUE(fs::is_regular_file(dangling));
  // Nothing may be created at the target of a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

TEST_F(ModelExportTest, ReportsAFileThatCannotBeWritten) {
  const std::string name = prefix() + "Blocked";
  fillResults(name);
  const fs::path file = expectedFile(name);
  // A directory at the file's name makes the write fail.
  fs::create_directory(file);

  std::string error;
  EXPECT_EQ(session_->exportModel(kModelCustom, &error), "");
  // The text names the file and the system's reason.
  const std::string named =
      "could not write model file: " + platform::pathToUtf8(file) + ": ";
  // The error must begin with the fixed text and the path, and then carry a non-empty reason from
  // the system.
  EXPECT_EQ(error.rfind(named, 0), 0u) << error;
  EXPECT_GT(error.size(), named.size()) << error;
  // The failed write must neither remove the directory nor leave anything inside it.
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace nsc
