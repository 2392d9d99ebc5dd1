#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"

namespace nsc::platform {
namespace {

// A lock file of this test's own in the temporary folder, removed at the
// end.
struct LockFile {
  std::filesystem::path path =
      temporaryFolder() /
      ("nsc-file-lock-" + std::to_string(currentProcessId()) + "-" +
       std::to_string(std::random_device{}()) + ".lock");
  ~LockFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Each way of letting go, after which another holder gets the lock; until
// then a second holder of this process is kept out.
struct LetGoCase {
  const char* name;
  void (*letGo)(FileLock& lock);
};

void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }

const LetGoCase kLetGoCases[] = {
    {"Unlock", [](FileLock& lock) { lock.unlock(); }},
    {"Destroyed",
     [](FileLock& lock) {
       FileLock gone = std::move(lock);
       EXPECT_FALSE(lock.locked());
       EXPECT_TRUE(gone.locked());
     }},
    {"ReplacedByAMove", [](FileLock& lock) { lock = FileLock(); }},
};

class FileLockLetGoTest : public testing::TestWithParam<LetGoCase> {};

TEST_P(FileLockLetGoTest, KeepsOthersOutUntilLetGo) {
  const LockFile file;
  FileLock first;
  std::string why;
  ASSERT_EQ(first.lock(file.path, &why), FileLockResult::kLocked) << why;
  EXPECT_TRUE(first.locked());
  // Made, and left empty.
  EXPECT_EQ(std::filesystem::file_size(file.path), 0u);

  FileLock second;
  EXPECT_EQ(second.lock(file.path, &why), FileLockResult::kHeld);
  EXPECT_FALSE(second.locked());

  GetParam().letGo(first);
  EXPECT_FALSE(first.locked());
  EXPECT_EQ(second.lock(file.path, &why), FileLockResult::kLocked) << why;
  // The file stays when its lock is let go.
  second.unlock();
  EXPECT_TRUE(std::filesystem::exists(file.path));
}

INSTANTIATE_TEST_SUITE_P(Ways, FileLockLetGoTest,
                         testing::ValuesIn(kLetGoCases),
                         [](const testing::TestParamInfo<LetGoCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(FileLockTest, FailsWithTheSystemsReasonWhereNoFileCanBe) {
  const LockFile file;
  FileLock lock;
  std::string why;
  EXPECT_EQ(lock.lock(file.path / "inside.lock", &why),
            FileLockResult::kFailed);
  EXPECT_NE(why, "");
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace nsc::platform
