/*
 * Tests writeFileNew and writeFileReplacing in a fresh folder for each test under the temporary
 * folder. The tests check the file's contents and that writeFileNew fails on a taken name, a link,
 * a folder or a missing parent. They also check that no temporary file is left behind.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace nsc::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

class PathsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test's name keep separate runs and separate tests apart. Any
    // leftover folder of that name is removed first.
    folder_ =
        temporaryFolder() /
        ("nsc-paths-test-" + std::to_string(std::random_device{}()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    ASSERT_TRUE(fs::create_directories(folder_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Nothing but `expected` is left in the folder: no temporary file.
  void expectOnly(const fs::path& expected) {
    // Every entry must equal expected, so a leftover .tmp file fails the test. An empty folder
    // also passes.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
      EXPECT_EQ(entry.path(), expected);
    }
  }
  fs::path folder_;
};

// A new file takes a free name only; what has the name stays as it was.
TEST_F(PathsFileTest, WriteFileNewTakesOnlyAFreeName) {
  const fs::path path = folder_ / "backup.json";
  EXPECT_TRUE(writeFileNew(path, "first"));
  EXPECT_EQ(readFile(path), "first");
  EXPECT_FALSE(writeFileNew(path, "second"));
  EXPECT_EQ(readFile(path), "first");
  expectOnly(path);

  EXPECT_TRUE(writeFileReplacing(path, "third"));
  EXPECT_EQ(readFile(path), "third");
  expectOnly(path);
}

TEST_F(PathsFileTest, WriteFileNewNeverFollowsALinkNorFillsAFolder) {
  const fs::path target = folder_ / "target";
  const fs::path link = folder_ / "link";
  std::error_code linked;
  fs::create_symlink(target, link, linked);
  // create_symlink can fail where links are not allowed, so this half runs only when a link was
  // made.
  if (!linked) {
    EXPECT_FALSE(writeFileNew(link, "through the link"));
    EXPECT_FALSE(fs::exists(target));
  }

  const fs::path sub = folder_ / "sub";
  fs::create_directory(sub);
  EXPECT_FALSE(writeFileNew(sub, "over a folder"));
  EXPECT_TRUE(fs::is_directory(sub));
  // The parent folder does not exist, so the new file cannot be created and no name is taken.
  EXPECT_FALSE(writeFileNew(folder_ / "missing" / "file", "nowhere"));
}

}  // namespace
}  // namespace nsc::platform
