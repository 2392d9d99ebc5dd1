// Sessions of two programs on one controller. Each program is an
// nsc_session_peer (sim/testing/session_peer_main.cpp) holding one session
// on a rig controller of this test: the second program's connect is
// refused and changes nothing, whichever closes first the controller ends
// as it began, and a program killed while it holds the controller set up
// leaves its backup for the next program's connect to name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/paths.h"
#include "session/session.h"
#include "sim/rig/rig_controller.h"
#include "sim/testing/subprocess.h"

namespace nsc {
namespace {

using sim::RigController;
using sim::RigControllerState;

// Bound of every wait on a program: far beyond what a loaded machine or
// Wine needs; reached only when something is broken.
constexpr double kWaitSeconds = 60.0;

// One program holding a session, and what it reported.
class Peer {
 public:
  // Starts it on `host` in `mode` ("connect" or "prepare") and reads its
  // report up to "ready".
  void start(const std::string& host, const char* mode) {
    std::string error;
    ASSERT_TRUE(child_.start(NSC_SESSION_PEER, {host, mode}, {}, &error))
        << error;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(kWaitSeconds);
    std::string line;
    while (report_.empty() || report_.back() != "ready") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "no report from the program";
      const platform::ChildRead read = child_.readLine(&line, 1.0);
      if (read == platform::ChildRead::kData) report_.push_back(line);
      ASSERT_TRUE(read == platform::ChildRead::kData ||
                  read == platform::ChildRead::kTimeout)
          << "the program ended before its report";
    }
  }

  // The text after `prefix` of the report's line that starts with it.
  std::optional<std::string> reported(std::string_view prefix) const {
    for (const std::string& line : report_) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
  }
  bool connected() const { return reported("connected").has_value(); }

  // Asks the program to close its session; the line it reported then.
  std::string close() {
    if (!child_.writeInput("close\n")) return "not running";
    std::string line;
    if (child_.readLine(&line, kWaitSeconds) != platform::ChildRead::kData) {
      return "no answer";
    }
    int status = -1;
    EXPECT_TRUE(child_.wait(kWaitSeconds, &status));
    EXPECT_EQ(status, 0);
    return line;
  }

  // Ends the program at once, as a crash would.
  void kill() {
    child_.kill();
    EXPECT_TRUE(child_.wait(kWaitSeconds, nullptr));
  }

 private:
  platform::ChildProcess child_;
  std::vector<std::string> report_;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

std::filesystem::path backupName(const std::string& host, int n) {
  const std::string number = n == 1 ? "" : "-" + std::to_string(n);
  return platform::temporaryFolder() /
         ("nodescout-controller-" + host + number + ".json");
}

// Removes every backup of `host`: under Wine every rig is 127.0.0.1, and a
// backup another test left there would be named at this test's connects.
void removeBackupsOf(const std::string& host) {
  std::error_code ignored;
  for (int n = 1; n <= 16; ++n)
    std::filesystem::remove(backupName(host, n), ignored);
}

// The backups of `host` that are there.
std::vector<std::filesystem::path> backupsOf(const std::string& host) {
  std::vector<std::filesystem::path> found;
  for (int n = 1; n <= 16; ++n) {
    if (std::filesystem::exists(backupName(host, n))) {
      found.push_back(backupName(host, n));
    }
  }
  return found;
}

// Two ports, and a universe-input file that the controller also has as its
// universe inputs.
RigControllerState rigState() {
  RigControllerState state = sim::defaultRigState();
  state.pixelStrings = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 50, .startChannel = 1},
       {.portNumber = 1, .pixelCount = 20, .startChannel = 151}});
  state.universeFile = sim::buildRigUniverseFile(1);
  state.universeInputs = *state.universeFile;
  return state;
}

void expectSameController(const RigControllerState& want,
                          const RigControllerState& got) {
  EXPECT_EQ(got.pixelStrings, want.pixelStrings);
  EXPECT_EQ(got.bbbStrings, want.bbbStrings);
  EXPECT_EQ(got.universeFile, want.universeFile);
  EXPECT_EQ(got.universeInputs, want.universeInputs);
}

class SessionAcrossProgramsTest : public testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<RigController>(before_);
    ASSERT_TRUE(rig_->start()) << "no loopback address could be bound";
    removeBackupsOf(host());
  }
  void TearDown() override { removeBackupsOf(host()); }
  const std::string& host() const { return rig_->host(); }

  const RigControllerState before_ = rigState();
  std::unique_ptr<RigController> rig_;
};

struct SecondProgramCase {
  const char* name;
  const char* firstMode;  // how far the first program got
  bool firstClosesFirst;
};

void PrintTo(const SecondProgramCase& c, std::ostream* out) { *out << c.name; }

class SecondProgramTest
    : public SessionAcrossProgramsTest,
      public testing::WithParamInterface<SecondProgramCase> {};

TEST_P(SecondProgramTest, IsRefusedAndChangesNothing) {
  const SecondProgramCase& c = GetParam();
  const bool prepared = std::string_view(c.firstMode) == "prepare";
  Peer first;
  ASSERT_NO_FATAL_FAILURE(first.start(host(), c.firstMode));
  ASSERT_TRUE(first.connected())
      << first.reported("connect failed: ").value_or("");
  std::string backup;
  if (prepared) {
    backup = first.reported("prepared: ").value_or("");
    ASSERT_NE(backup, "") << first.reported("prepare failed: ").value_or("");
  }
  const std::string backupText =
      prepared ? readFile(platform::pathFromUtf8(backup)) : "";
  const RigControllerState held = rig_->state();
  rig_->clearRequests();

  Peer second;
  ASSERT_NO_FATAL_FAILURE(second.start(host(), "connect"));
  EXPECT_EQ(second.reported("connect failed: "), kMsgControllerInUse);
  EXPECT_FALSE(second.connected());
  EXPECT_EQ(second.reported("notice: "), std::nullopt);
  // Not one request, and no backup of its own or over the first's.
  EXPECT_EQ(rig_->requestCount(), 0u);
  expectSameController(held, rig_->state());
  EXPECT_EQ(backupsOf(host()).size(), prepared ? 1u : 0u);
  if (prepared) EXPECT_EQ(readFile(platform::pathFromUtf8(backup)), backupText);

  if (c.firstClosesFirst) {
    EXPECT_EQ(first.close(), "closed");
    expectSameController(before_, rig_->state());
    rig_->clearRequests();
    EXPECT_EQ(second.close(), "closed");
  } else {
    EXPECT_EQ(second.close(), "closed");
    EXPECT_EQ(rig_->requestCount(), 0u);
    expectSameController(held, rig_->state());
    if (prepared) {
      EXPECT_EQ(readFile(platform::pathFromUtf8(backup)), backupText);
    }
    EXPECT_EQ(first.close(), "closed");
    rig_->clearRequests();
  }
  EXPECT_EQ(rig_->requestCount(), 0u);
  expectSameController(before_, rig_->state());
  EXPECT_EQ(backupsOf(host()), std::vector<std::filesystem::path>{});

  // Both gone: the next program has the controller, with nothing to tell.
  Peer next;
  ASSERT_NO_FATAL_FAILURE(next.start(host(), "connect"));
  EXPECT_TRUE(next.connected())
      << next.reported("connect failed: ").value_or("");
  EXPECT_EQ(next.reported("notice: "), std::nullopt);
  EXPECT_EQ(next.close(), "closed");
  expectSameController(before_, rig_->state());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondProgramTest,
    testing::Values(
        SecondProgramCase{"PreparedFirstClosesFirst", "prepare", true},
        SecondProgramCase{"PreparedSecondClosesFirst", "prepare", false},
        SecondProgramCase{"ConnectedFirstClosesFirst", "connect", true},
        SecondProgramCase{"ConnectedSecondClosesFirst", "connect", false}),
    [](const testing::TestParamInfo<SecondProgramCase>& i) {
      return std::string(i.param.name);
    });

// The system lets go of a killed program's claim: the next program's
// connect is not refused, and names the backup that the killed one left,
// which stays as it was.
TEST_F(SessionAcrossProgramsTest, AKilledProgramLeavesItsBackupNamed) {
  Peer killed;
  ASSERT_NO_FATAL_FAILURE(killed.start(host(), "prepare"));
  const std::string backup = killed.reported("prepared: ").value_or("");
  ASSERT_NE(backup, "") << killed.reported("prepare failed: ").value_or("");
  killed.kill();
  const RigControllerState left = rig_->state();
  ASSERT_NE(left.pixelStrings, before_.pixelStrings);
  const std::string backupText = readFile(platform::pathFromUtf8(backup));
  std::string original;
  appendJsonString(original, *before_.pixelStrings);
  EXPECT_NE(backupText.find(original), std::string::npos) << backupText;

  Peer next;
  ASSERT_NO_FATAL_FAILURE(next.start(host(), "connect"));
  EXPECT_TRUE(next.connected())
      << next.reported("connect failed: ").value_or("");
  EXPECT_EQ(next.reported("notice: "),
            "An earlier scan did not put this controller back; the "
            "configuration it saved is kept in " +
                backup + ".");
  EXPECT_EQ(next.close(), "closed");
  // As the next program found it, and the original still kept.
  expectSameController(left, rig_->state());
  EXPECT_EQ(readFile(platform::pathFromUtf8(backup)), backupText);
}

#ifndef _WIN32
// A connect that cannot take the lock (here a link where the lock file
// belongs, which the lock never follows) cannot keep other programs off:
// it fails with the file and the system's reason, and sends nothing.
TEST_F(SessionAcrossProgramsTest, ALockFileThatCannotBeLockedFailsConnect) {
  const std::filesystem::path lockFile =
      platform::temporaryFolder() /
      ("nodescout-controller-" + host() + ".lock");
  std::error_code ec;
  std::filesystem::remove(lockFile, ec);
  std::filesystem::create_symlink(platform::temporaryFolder() / "nsc-nowhere",
                                  lockFile, ec);
  ASSERT_FALSE(ec) << ec.message();
  Peer refused;
  ASSERT_NO_FATAL_FAILURE(refused.start(host(), "prepare"));
  EXPECT_EQ(
      refused.reported("connect failed: "),
      "could not claim this controller: " + platform::pathToUtf8(lockFile) +
          ": could not open it: Too many levels of symbolic links");
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.close(), "closed");
  std::filesystem::remove(lockFile, ec);
  EXPECT_EQ(rig_->requestCount(), 0u);
  expectSameController(before_, rig_->state());
  EXPECT_EQ(backupsOf(host()), std::vector<std::filesystem::path>{});
}
#endif

}  // namespace
}  // namespace nsc
