/*
 * Checks the status_text builders against exact expected texts in table-driven gtest cases. Each
 * test builds an array of inputs and expected strings, then compares them in a loop, most with
 * SCOPED_TRACE so that a failure names its case. Expected non-ASCII characters are written as
 * escaped UTF-8 bytes, so the comparisons check the bytes the builders produce, not how the source
 * file is encoded.
 */
#include "wizard/status_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "session/session.h"

namespace nsc::wizard {
namespace {

// Gives a summary marked valid; the one case that needs an invalid summary clears the flag
// afterwards.
ScanSummary summary(std::uint32_t cols, std::uint32_t rows,
                    std::uint32_t detected, std::uint32_t total) {
  ScanSummary s;
  s.gridCols = cols;
  s.gridRows = rows;
  s.detectedCount = detected;
  s.totalCount = total;
  s.valid = true;
  return s;
}

TEST(WizardStatus, ScanCompleteNamesTheGridAndCountsAndHintsAt3dFromTwoViews) {
  struct Case {
    const char* name;
    ScanSummary summary;
    std::size_t views;
    std::string text;
  };
  // Keeps real counts, so the expected text shows they are left out because of the flag and not
  // because they are zero.
  ScanSummary invalid = summary(12, 10, 118, 120);
  invalid.valid = false;
  // The largest uint32 value shows that the counts are printed in full, without wrapping or a
  // sign; with 0 views that case also gets no 3D hint.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  // Each expected text is split right after the escaped sign because a hex escape runs on through
  // any following hex digits: without the split, the digits of 10 would become part of the escape.
  const Case cases[] = {
      {"first view", summary(12, 10, 118, 120), 1,
       "Scan complete: 12\xC3\x97"
       "10 grid, 118 of 120 LEDs detected. "
       "Accept to save, or Discard."},
      {"second view", summary(12, 10, 120, 120), 2,
       "Scan complete: 12\xC3\x97"
       "10 grid, 120 of 120 LEDs detected. "
       "Accept to save, or Discard. (or enable Show 3D)"},
      {"no valid summary", invalid, 1,
       "Scan complete. Accept to save, or Discard."},
      {"no valid summary, three views", invalid, 3,
       "Scan complete. Accept to save, or Discard. (or enable Show 3D)"},
      {"nothing found", summary(0, 0, 0, 50), 1,
       "Scan complete: 0\xC3\x97"
       "0 grid, 0 of 50 LEDs detected. "
       "Accept to save, or Discard."},
      {"largest counts", summary(big, 1, big, big), 0,
       "Scan complete: 4294967295\xC3\x97"
       "1 grid, 4294967295 of 4294967295 "
       "LEDs detected. Accept to save, or Discard."},
  };
  for (const Case& c : cases) {
    // Labels any failure in this iteration with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanCompleteStatus(c.summary, c.views), c.text);
  }
}

TEST(WizardStatus, ErrorsAndPathsFollowTheirPrefixUnchanged) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A file name with non-ASCII UTF-8 bytes, which must pass through the builders byte for byte.
  const std::string umlaut = "B\xC3\xA4ume";
  // Empty errors keep the prefix with its trailing space. ledTotalText(4294967294) is above the
  // 32-bit signed range and shows that the int64 parameter carries it intact, while -5 keeps its
  // minus.
  const Case cases[] = {
      {connectFailedStatus("could not connect to Orvel"),
       "Connect failed: could not connect to Orvel"},
      {connectFailedStatus(""), "Connect failed: "},
      {setupFailedStatus("no ports selected"),
       "Setup failed: no ports selected"},
      {scanFailedStatus("grid snap failed"),
       "Scan failed: grid snap failed\nClose the window to cancel."},
      {scanFailedStatus(""), "Scan failed: \nClose the window to cancel."},
      {scanAndRestartFailedStatus("refused", "camera gone"),
       "Scan failed: refused; Setup failed: camera gone\nClose the window to "
       "cancel."},
      {solved3dStatus("42 points, 40 triangulated from 3 views"),
       "3D: 42 points, 40 triangulated from 3 views \xE2\x80\x94 drag to "
       "rotate, wheel to zoom."},
      {solveFailedStatus("need at least 2 viewpoints"),
       "3D solve: need at least 2 viewpoints"},
      {modelNotProducedStatus("no grid to write"),
       "Could not produce model: no grid to write"},
      {modelSavedStatus("C:\\Users\\me\\" + umlaut + ".gbmodel"),
       "Saved model to C:\\Users\\me\\" + umlaut + ".gbmodel"},
      {modelNotSavedStatus("Access is denied."),
       "Could not save model: Access is denied."},
      {scanDataSavedStatus("D:\\scans\\20261216-083000"),
       "Saved scan data to D:\\scans\\20261216-083000"},
      {scanDataNotSavedStatus("The disk is full."),
       "Could not save scan data: The disk is full."},
      {viewsLabelText(1), "Views: 1"},
      {viewsLabelText(12), "Views: 12"},
      {ledTotalText(0), "Total LEDs to scan: 0"},
      {ledTotalText(170), "Total LEDs to scan: 170"},
      {ledTotalText(-5), "Total LEDs to scan: -5"},
      {ledTotalText(4294967294), "Total LEDs to scan: 4294967294"},
      {cameraStoppedStatus("the camera closed the connection"),
       "The camera stopped: the camera closed the connection. Start Scan "
       "restarts it."},
      {cameraStoppedStatus(""),
       "The camera stopped: no picture came for 3 seconds. Start Scan "
       "restarts it."},
      // A connect's notice above the ports prompt, a scan's warning below
      // its result; an empty one leaves no line break behind.
      {joinedLines("An earlier scan did not put this controller back.",
                   kStatusSelectPorts),
       "An earlier scan did not put this controller back.\nSelect the ports "
       "to scan, then Continue."},
      {joinedLines("", kStatusSelectPorts), kStatusSelectPorts},
      {joinedLines("Scan complete. Accept to save, or Discard.", ""),
       "Scan complete. Accept to save, or Discard."},
      {joinedLines("", ""), ""},
  };
  // Every builder has already run while the array was built, so this loop only compares.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The backup an earlier scan left is named on a line of its own, which the
// status line shows unbroken; other notices and none are joined as they
// are.
TEST(WizardStatus, ConnectedStatusPutsTheBackupOnALineOfItsOwn) {
  struct Case {
    std::string notice;
    std::string expected;
    std::string wholeLine;
  };
  // The fixed words of the backup notice; the test's last check requires them plus one space to
  // equal kNoticeBackupLeftPrefix.
  const std::string words =
      "An earlier scan did not put this controller back; the configuration "
      "it saved is kept in";
  const std::string windowsPath =
      "C:\\users\\root\\AppData\\Local\\Temp\\nodescout-controller-"
      "127.0.0.1.json";
  // A path with a space inside a folder name shows that the whole remainder after the prefix is
  // taken as the path, spaces included.
  const std::string spacedPath =
      "C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\nodescout-controller-"
      "10.0.0.7.json";
  const std::string prompt = kStatusSelectPorts;
  // The expected wholeLine is empty for every notice that is not the prefix followed by at least
  // one more character.
  const Case cases[] = {
      {words + " " + windowsPath + ".",
       words + "\n" + windowsPath + ".\n" + prompt, windowsPath + "."},
      // Its spaces are the path's: the line stays whole.
      {words + " " + spacedPath + ".",
       words + "\n" + spacedPath + ".\n" + prompt, spacedPath + "."},
      {words + " /tmp/nodescout-controller-rig.local.json.",
       words + "\n/tmp/nodescout-controller-rig.local.json.\n" + prompt,
       "/tmp/nodescout-controller-rig.local.json."},
      {"", prompt, ""},
      {"Some other notice.", "Some other notice.\n" + prompt, ""},
      // The words alone name no file.
      {words + " ", words + " \n" + prompt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    // Preloaded so the test proves that connectedStatus clears it for notices without a path.
    std::string wholeLine = "left over";
    EXPECT_EQ(connectedStatus(c.notice, &wholeLine), c.expected);
    EXPECT_EQ(wholeLine, c.wholeLine);
    // A null wholeLine must give the same status as a real one.
    EXPECT_EQ(connectedStatus(c.notice, nullptr), c.expected);
  }
  // The session's notice starts with the words the status breaks after.
  EXPECT_EQ(std::string(kNoticeBackupLeftPrefix), words + " ");
}

TEST(WizardStatus, FixedTextsCarryTheirDashesAndEllipsesAsUtf8) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The texts with dashes and ellipses are checked against escaped UTF-8 bytes; the others pin
  // their exact wording.
  const Case cases[] = {
      {kStatusConnecting, "Connecting\xE2\x80\xA6"},
      {kStatusUpdatingController,
       "Updating controller configuration\xE2\x80\xA6"},
      {kStatusScanning,
       "Scanning \xE2\x80\x94 keep the camera still\xE2\x80\xA6"},
      {kStatusRestartingCamera, "Restarting camera\xE2\x80\xA6"},
      {kStatusEnterHost, "Enter the Orvel controller host/IP."},
      {kStatusNoPortSelected,
       "Select at least one port with a pixel count above 0."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(WizardStatus, ScanModelNameFallsBackOnlyForAnEmptyName) {
  EXPECT_EQ(scanModelName(""), "MappedModel");
  // A blank name is not empty, so it is kept as given rather than replaced.
  EXPECT_EQ(scanModelName(" "), " ");
  EXPECT_EQ(scanModelName("Tree"), "Tree");
}

TEST(WizardStatus, FileAndFolderNamesAreTheLastPathComponent) {
  struct Case {
    std::string path;
    std::string file;    // fileNamePart
    std::string folder;  // scanFolderName
  };
  // Covers mixed and single separators, a bare name, and trailing separators, where fileNamePart
  // returns empty while scanFolderName still finds the folder; empty input and a lone separator
  // give empty for both.
  const Case cases[] = {
      {"C:\\Temp\\Tree.gbmodel", "Tree.gbmodel", "Tree.gbmodel"},
      {"/tmp/a/Tree.gbmodel", "Tree.gbmodel", "Tree.gbmodel"},
      {"C:\\a/b\\c.gbmodel", "c.gbmodel", "c.gbmodel"},
      {"C:\\a\\b/c", "c", "c"},
      {"Tree.gbmodel", "Tree.gbmodel", "Tree.gbmodel"},
      {"C:\\Temp\\B\xC3\xA4ume.gbmodel", "B\xC3\xA4ume.gbmodel",
       "B\xC3\xA4ume.gbmodel"},
      // A folder given with its separator still names itself.
      {"D:\\dbg\\LumatraceDebug\\scan-0001\\", "", "scan-0001"},
      {"/dbg/LumatraceDebug/scan-0001//", "", "scan-0001"},
      {"", "", ""},
      {"\\", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileNamePart(c.path), c.file);
    EXPECT_EQ(scanFolderName(c.path), c.folder);
  }
}

}  // namespace
}  // namespace nsc::wizard
