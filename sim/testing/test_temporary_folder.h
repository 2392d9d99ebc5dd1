// A temporary folder of the test program's own.
//
// The library writes into the system's temporary folder (controller
// backups, exported model files, recordings); tests that ran against the
// shared one left those behind run after run, and a backup left there looks
// like a session that never put its controller back. So each test program
// makes a folder of its own inside the system's, points the environment's
// temporary folder there (TMPDIR; TMP and TEMP on Windows, which
// GetTempPathW reads), so that the library and every program the tests
// start write into it, and removes it when the program passes. A program
// that failed keeps it, for whoever looks into the failure, and prints its
// path.
#ifndef NSC_SIM_TESTING_TEST_TEMPORARY_FOLDER_H_
#define NSC_SIM_TESTING_TEST_TEMPORARY_FOLDER_H_

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace nsc::sim {

// The start of the names of the folders.
inline constexpr char kTestFolderPrefix[] = "nsc-test-";

// Points the environment's temporary folder at `folder`.
#ifdef _WIN32
inline void pointTemporaryFolderAt(const std::filesystem::path& folder) {
  _wputenv_s(L"TMP", folder.c_str());
  _wputenv_s(L"TEMP", folder.c_str());
}
#else
inline void pointTemporaryFolderAt(const std::filesystem::path& folder) {
  setenv("TMPDIR", folder.c_str(), 1);
}
#endif

class TestTemporaryFolder {
 public:
  // Makes the folder kTestFolderPrefix, the program's name, "-", a random
  // number, inside the system's temporary folder, and points the
  // environment there. Without a system folder, or when no folder can be
  // made, the environment is left as it is (and says so).
  explicit TestTemporaryFolder(const char* programPath) {
    std::error_code error;
    const std::filesystem::path system =
        std::filesystem::temp_directory_path(error);
    if (!error) {
      const std::string program =
          std::filesystem::path(programPath ? programPath : "test")
              .stem()
              .string();
      std::random_device random;
      for (int attempt = 0; attempt < 16 && folder_.empty(); ++attempt) {
        const std::filesystem::path candidate =
            system /
            (kTestFolderPrefix + program + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, error)) {
          folder_ = candidate;
        }
      }
    }
    if (folder_.empty()) {
      std::fprintf(stderr, "no temporary folder of the tests' own: %s\n",
                   error.message().c_str());
      return;
    }
    pointTemporaryFolderAt(folder_);
  }

  TestTemporaryFolder(const TestTemporaryFolder&) = delete;
  TestTemporaryFolder& operator=(const TestTemporaryFolder&) = delete;

  // Removes the folder when `code` (the program's exit code) is 0, else
  // keeps it and prints where it is; returns `code`.
  int done(int code) const {
    if (folder_.empty()) return code;
    if (code != 0) {
      std::fprintf(stderr, "the tests' files are kept in %s\n",
                   folderText().c_str());
      return code;
    }
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    if (error) {
      std::fprintf(stderr, "could not remove the tests' folder %s: %s\n",
                   folderText().c_str(), error.message().c_str());
    }
    return code;
  }

 private:
  // The folder's path as UTF-8 text, for messages.
  std::string folderText() const {
    const std::u8string text = folder_.u8string();
    return std::string(text.begin(), text.end());
  }

  std::filesystem::path folder_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_TESTING_TEST_TEMPORARY_FOLDER_H_
