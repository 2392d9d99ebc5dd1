// The save actions' copies on the real file system (under Wine here): what
// they copy and replace, and the system's message when a copy fails.
#include "wizard/file_copy_win.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nscwin {
namespace {

namespace fs = std::filesystem;

// Makes any missing parent folders first, so a fixture can name a file deep in a tree; the stream
// is written and closed within the statement.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as raw bytes into one string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side on separate trees.
    // remove_all clears anything already under that name.
    root_ = fs::temp_directory_path() /
            ("nsc-copy-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    // A scan folder with a nested folder, and a destination that holds an
    // older copy of one file.
    write(root_ / L"scan-\u00e9" / "metadata.json", "{\"id\":1}");
    write(root_ / L"scan-\u00e9" / "frames" / "0001.png", "png");
    write(root_ / "out" / L"scan-\u00e9" / "metadata.json", "old");
    write(root_ / "model.gbmodel", "<model/>");
    write(root_ / "blocker", "a file where a folder would go");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Hands the copy functions wide paths, so names such as scan-é pass through unchanged.
  std::wstring at(const fs::path& relative) const {
    return (root_ / relative).wstring();
  }
  fs::path root_;
};

TEST_F(FileCopyTest, CopiesAndReplacesOrNamesTheSystemsReason) {
  const struct {
    const char* name;
    bool folder;
    fs::path from;
    fs::path to;
    DWORD error;  // 0: copied
  } cases[] = {
      {"folder over an older copy", true, L"scan-\u00e9", L"out/scan-\u00e9",
       0},
      {"folder into a new one", true, L"scan-\u00e9", L"fresh", 0},
      {"file over a file", false, "model.gbmodel", "blocker", 0},
      {"folder whose parent is missing", true, L"scan-\u00e9", "missing/scan",
       ERROR_PATH_NOT_FOUND},
      {"folder where a file is", true, L"scan-\u00e9", "model.gbmodel",
       ERROR_ALREADY_EXISTS},
      {"file that is not there", false, "gone.gbmodel", "copy.gbmodel",
       ERROR_FILE_NOT_FOUND},
      {"file into a missing folder", false, "model.gbmodel",
       "missing/model.gbmodel", ERROR_PATH_NOT_FOUND},
  };
  // All cases run in order on one tree. The folder-where-a-file-is case needs model.gbmodel to
  // still be a file, and no earlier case changes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shows whether a call touched `message`: a success must leave it as it is, and a
    // failure must replace it with the system's text for the expected code.
    std::string message = "unchanged";
    const bool copied =
        c.folder ? copyFolderReplacing(at(c.from), at(c.to), &message)
                 : copyFileReplacing(at(c.from), at(c.to), &message);
    if (c.error != 0) {
      EXPECT_FALSE(copied);
      EXPECT_EQ(message, systemMessage(c.error));
      continue;
    }
    // ASSERT ends the test here, so the reads below never run on a copy that failed.
    ASSERT_TRUE(copied) << message;
    EXPECT_EQ(message, "unchanged");
    if (c.folder) {
      // For the older-copy case this proves metadata.json was replaced, since it held "old"
      // before.
      EXPECT_EQ(read(root_ / c.to / "metadata.json"), "{\"id\":1}");
      EXPECT_EQ(read(root_ / c.to / "frames" / "0001.png"), "png");
    } else {
      EXPECT_EQ(read(root_ / c.to), "<model/>");
    }
  }
}

// The system's text may vary, so only its shape and a key word are checked. A code with no text
// must fall back to "error " and the code in decimal: 0x2000ABCD is 536914893.
TEST(SystemMessageTest, IsTheSystemsTextWithoutItsEnding) {
  const std::string denied = systemMessage(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(denied.empty());
  for (char last : {'.', '\n', '\r', ' '}) EXPECT_NE(denied.back(), last);
  EXPECT_NE(denied.find("denied"), std::string::npos) << denied;
  // A code the system has no text for.
  EXPECT_EQ(systemMessage(0x2000ABCD), "error 536914893");
}

}  // namespace
}  // namespace nscwin
