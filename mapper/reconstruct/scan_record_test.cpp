/*
 * Checks the scan-record writers: makeScanDumpDir building per-second scan folders under a root,
 * writeTextFile storing bytes and reporting failures, and writeScanTimeline and writeScanMetadata
 * producing exact JSON text. Each test gets a fresh folder from ScanFolderTest, and every path
 * passes to and from the code as UTF-8 text through platform::pathToUtf8 and pathFromUtf8. Error
 * strings are preset to kUntouched so a test can see that a successful call leaves them alone.
 * Several calls also pass nullptr for the error to show that it is optional. Tests that depend on
 * the clock retry until two reads fall in the same second.
 */
#include "reconstruct/scan_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace nsc {
namespace {

namespace fs = std::filesystem;

// Preloaded into error strings; a successful call must leave it in place, which shows the error is
// written only on failure.
const char kUntouched[] = "untouched";

// Reads the whole file in binary mode, so CR LF pairs and NUL bytes come back as written; a file
// that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A folder of its own in the temporary folder for every test, removed with
// everything in it afterwards. Paths go to the code under test as UTF-8.
class ScanFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by every test in the process; together with the process id it gives each test its own
    // folder name, even when several test processes run at once.
    static std::atomic<int> counter{0};
    folder_ =
        platform::temporaryFolder() /
        ("nsc_scan_record_" + std::to_string(platform::currentProcessId()) +
         "_" + std::to_string(counter++));
    // Clears anything left from an earlier run with the same name, because create_directories
    // returns false when the folder already exists and the assertion would fail.
    fs::remove_all(folder_);
    ASSERT_TRUE(fs::create_directories(folder_));
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The UTF-8 text of `relative` (UTF-8 too) inside the test's folder.
  std::string inFolder(std::string_view relative) const {
    // inFolder("") names the test's folder itself, which is how the timeline and metadata tests
    // pass a target directory.
    return platform::pathToUtf8(folder_ / platform::pathFromUtf8(relative));
  }
  // Turns UTF-8 text returned by the code back into a path for the filesystem checks.
  fs::path path(std::string_view utf8) const {
    return platform::pathFromUtf8(utf8);
  }

  fs::path folder_;
};

using ScanDumpDirTest = ScanFolderTest;
using ScanRecordFileTest = ScanFolderTest;

TEST_F(ScanDumpDirTest, CreatesTheRootAndEveryMissingParent) {
  // Several levels are missing, and the last one has non-ASCII UTF-8 bytes, so both parent
  // creation and the UTF-8 round trip are exercised.
  const std::string root = inFolder("raw/data \xc3\xa9t\xc3\xa9");
  std::string error = kUntouched;
  const std::string dir = makeScanDumpDir(root, &error);
  ASSERT_FALSE(dir.empty()) << error;
  EXPECT_EQ(error, kUntouched);
  EXPECT_TRUE(fs::is_directory(path(dir)));
  const fs::path scanFolder = path(dir);
  EXPECT_EQ(scanFolder.parent_path().filename(), "LumatraceDebug");
  // fs::equivalent compares the folders themselves, so a difference in spelling between the
  // returned text and root does not matter.
  EXPECT_TRUE(
      fs::equivalent(scanFolder.parent_path().parent_path(), path(root)));
  const std::string id = scanFolder.filename().string();
  // The expected length is 22: "scan_" (5) plus the date (10) plus "_" (1) plus HHMMSS (6).
  EXPECT_EQ(id.size(), 22u) << id;
  EXPECT_EQ(id.rfind("scan_", 0), 0u) << id;
}

// The folder name has a resolution of one second, so two scans within the same second get the same
// path and write into the same folder.
TEST_F(ScanDumpDirTest, ScansOfOneSecondShareTheirFolder) {
  const std::string root = inFolder("raw");
  // Two scans fall into different seconds only when the clock ticks between
  // them; a few attempts find a pair within one second.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string error;
    const std::string first = makeScanDumpDir(root, &error);
    const std::string second = makeScanDumpDir(root, &error);
    ASSERT_FALSE(first.empty()) << error;
    ASSERT_FALSE(second.empty()) << error;
    // The two calls straddled a second boundary, so this pair cannot show sharing.
    if (first != second) continue;

    // The later scan's documents replace the earlier ones.
    ScanRecord earlier;
    // The earlier text is made longer so that, without truncation, its tail would remain behind
    // the later document and "much longer" or a trailing non-brace would show up.
    earlier.patternProtocol = "a much longer protocol name than the later";
    ScanRecord later;
    ASSERT_TRUE(writeScanMetadata(first, earlier, &error)) << error;
    ASSERT_TRUE(writeScanMetadata(second, later, &error)) << error;
    const std::string document = readFile(path(second) / "metadata.json");
    EXPECT_EQ(document.find("much longer"), std::string::npos) << document;
    EXPECT_EQ(document.back(), '}');
    return;
  }
  // This is reached only if all 20 attempts crossed a second boundary.
  FAIL() << "no two scans fell into one second";
}

TEST_F(ScanDumpDirTest, RootThatIsAPlainFileFails) {
  const std::string root = inFolder("raw");
  // A null error pointer is accepted for the setup write.
  ASSERT_TRUE(writeTextFile(root, "not a folder", nullptr));
  std::string error = kUntouched;
  EXPECT_EQ(makeScanDumpDir(root, &error), "");
  const std::string prefix = "create_directories failed: ";
  // The message is the prefix followed by the system's description, which the size check requires
  // to be non-empty.
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(error.size(), prefix.size()) << "no system description";
  // The failed call must leave the plain file and its content alone.
  EXPECT_EQ(readFile(path(root)), "not a folder");
  // With a null error pointer the failure is still reported by the empty result.
  EXPECT_EQ(makeScanDumpDir(root, nullptr), "");
}

TEST_F(ScanDumpDirTest, IdAndTimestampNameTheSameLocalSecond) {
  const std::string root = inFolder("raw");
  // When the stamps on either side of a scan folder agree, the folder's id
  // names that second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string before = localIsoTimestamp();
    const std::string dir = makeScanDumpDir(root, nullptr);
    const std::string after = localIsoTimestamp();
    ASSERT_FALSE(dir.empty());
    // The timestamp is 19 characters in the form YYYY-MM-DDTHH:MM:SS, local time, with no zone.
    ASSERT_EQ(before.size(), 19u) << before;
    const std::string pattern = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == 'd') {
        EXPECT_TRUE(before[i] >= '0' && before[i] <= '9') << before;
      } else {
        EXPECT_EQ(before[i], pattern[i]) << before;
      }
    }
    // A tick between the two reads leaves the folder's second ambiguous, so the test retries.
    if (before != after) continue;
    // For example, "2026-03-07T21:45:02" must give "scan_2026-03-07_214502": substr(0,10) is the
    // date, and (11,2), (14,2) and (17,2) are the hours, minutes and seconds.
    EXPECT_EQ(path(dir).filename().string(),
              "scan_" + before.substr(0, 10) + "_" + before.substr(11, 2) +
                  before.substr(14, 2) + before.substr(17, 2));
    return;
  }
  FAIL() << "the clock never held still for one second";
}

TEST_F(ScanRecordFileTest, StoresTheBytesUnchangedAndTruncates) {
  const std::string file = inFolder("doc.json");
  // The count 24 covers the literal's 23 characters plus its terminating NUL, so the string holds
  // two NUL bytes and a 0xff byte. The counted constructor keeps all of them.
  const std::string bytes("line\r\nnext\nnul \0 byte \xff", 24);
  std::string error = kUntouched;
  ASSERT_TRUE(writeTextFile(file, bytes, &error));
  EXPECT_EQ(error, kUntouched);
  // The file must hold exactly these bytes, with no newline translation and no stop at a NUL.
  EXPECT_EQ(readFile(path(file)), bytes);
  // A shorter text after a longer one shows that the file is truncated and not overwritten in
  // place.
  ASSERT_TRUE(writeTextFile(file, "{}", &error));
  EXPECT_EQ(readFile(path(file)), "{}");
  // An empty text still leaves an existing file of size zero.
  ASSERT_TRUE(writeTextFile(file, "", &error));
  EXPECT_TRUE(fs::exists(path(file)));
  EXPECT_EQ(fs::file_size(path(file)), 0u);
}

TEST_F(ScanRecordFileTest, FailuresNameThePathAsUtf8) {
  // The parent folder does not exist, so opening fails. The name mixes non-ASCII UTF-8 bytes so
  // the message can be checked for UTF-8.
  const std::string missing =
      inFolder("n\xc3\xa4mn\xc3\xb6 \xe2\x9c\x93/doc.json");
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {missing, "could not open for write: " + missing},
      {inFolder("sub"), "could not open for write: " + inFolder("sub")},
  };
  // Made before the loop so that the second case opens a directory instead of a missing path.
  ASSERT_TRUE(fs::create_directory(path(inFolder("sub"))));
  for (const auto& c : kCases) {
    std::string error = kUntouched;
    EXPECT_FALSE(writeTextFile(c.path, "{}", &error));
    // The file, then the system's reason in its own words.
    EXPECT_TRUE(error.starts_with(c.message + ": ")) << error;
    // The + 2 accounts for ": ", so the system's reason must be non-empty.
    EXPECT_GT(error.size(), c.message.size() + 2) << error;
  }
  EXPECT_FALSE(writeTextFile(missing, "{}", nullptr));
}

TEST_F(ScanRecordFileTest, WriteFailureOnAFullDevice) {
  const std::string device = "/dev/full";
  // Where /dev/full exists, every write to it fails for lack of space; elsewhere the test is
  // skipped.
  if (!fs::exists(path(device))) GTEST_SKIP() << "no " << device;
  std::string error = kUntouched;
  EXPECT_FALSE(writeTextFile(device, std::string(100000, 'x'), &error));
  // Write failures carry no system reason, unlike open failures.
  EXPECT_EQ(error, "write failed: " + device);
  // Even a text that fits the stream's buffer fails when it is flushed.
  error = kUntouched;
  // Two bytes fit the stream's buffer, so the error surfaces only at flush or close. The writer
  // must therefore check that step too.
  EXPECT_FALSE(writeTextFile(device, "{}", &error));
  EXPECT_EQ(error, "write failed: " + device);
}

TEST_F(ScanRecordFileTest, TimelineOfTheMarksInOrder) {
  // The second label holds non-ASCII bytes, which must appear in the JSON unescaped.
  const std::vector<TimelineEntry> entries = {
      {"baseline", 0.5, "2026-03-07T21:45:02"},
      {"bit 0\xe2\x80\xb2 / 2", 1.0 / 3.0, "2026-03-07T21:45:02"},
      {"B-full", 12.0, "2026-03-07T21:45:03"},
  };
  const std::string dir = inFolder("");
  std::string error = kUntouched;
  // The 2 is written as scan_schema_version, the first member.
  ASSERT_TRUE(writeScanTimeline(dir, entries, 2, &error)) << error;
  EXPECT_EQ(error, kUntouched);
  // Members appear in the order label, wallTime, videoTimeSeconds. 1.0/3.0 prints with nine
  // significant digits as 0.333333333, and 12.0 prints as 12, with no fraction.
  EXPECT_EQ(readFile(folder_ / "timeline.json"),
            R"({"scan_schema_version":2,"patterns":[)"
            R"({"label":"baseline","wallTime":"2026-03-07T21:45:02",)"
            R"("videoTimeSeconds":0.5},)"
            R"({"label":"bit 0)"
            "\xe2\x80\xb2"
            R"( / 2","wallTime":"2026-03-07T21:45:02",)"
            R"("videoTimeSeconds":0.333333333},)"
            R"({"label":"B-full","wallTime":"2026-03-07T21:45:03",)"
            R"("videoTimeSeconds":12}]})");

  // An empty list still writes the schema version and an empty patterns array.
  ASSERT_TRUE(writeScanTimeline(dir, {}, 2, &error)) << error;
  EXPECT_EQ(readFile(folder_ / "timeline.json"),
            R"({"scan_schema_version":2,"patterns":[]})");
}

TEST_F(ScanRecordFileTest, DocumentsIntoAMissingFolderFail) {
  // This folder is never created.
  const std::string dir = inFolder("gone \xc3\xbc");
  const struct {
    const char* name;
    // Captureless lambdas convert to this function pointer, so both writers share one loop.
    bool (*write)(const std::string& dir, std::string* error);
  } kCases[] = {
      {"timeline.json",
       [](const std::string& dir, std::string* error) {
         return writeScanTimeline(dir, {}, 2, error);
       }},
      {"metadata.json",
       [](const std::string& dir, std::string* error) {
         return writeScanMetadata(dir, ScanRecord(), error);
       }},
  };
  for (const auto& c : kCases) {
    std::string error = kUntouched;
    EXPECT_FALSE(c.write(dir, &error));
    // The message names the full document path inside dir, not just the folder.
    EXPECT_TRUE(error.starts_with("could not open for write: " +
                                  platform::pathToUtf8(path(dir) / c.name) +
                                  ": "))
        << error;
    EXPECT_NE(error.find("gone \xc3\xbc"), std::string::npos) << error;
  }
}

// A record as the scan run fills it.
ScanRecord sampleRecord() {
  ScanRecord record;
  record.patternProtocol = "gray-rgb-mux-p1-cd1";
  record.wallTime = "2026-03-07T21:45:02";
  record.videoFile = "scan.mp4";
  record.frameCount = 46;
  record.imageWidth = 1920;
  record.imageHeight = 1080;
  record.totalLeds = 4;
  record.decodedValid = 3;
  record.signalPeakCount = 3;
  record.signalHistogram = {6220000, 0, 0, 1, 0, 0, 2, 0};
  record.missingIds = {4};
  // The expected JSON maps each tuple to id, x, y, normX, normY, channel, signal and confidence.
  // Its last value set true in "estimated" only where it is nonzero. Both norms divide by 1920, so
  // normY is 540.5/1920 = 0.281510413. The expected metrics match confidence plus five times
  // signal, for example 900 + 5×250 = 2150.
  record.leds = {
      {1, 960.25, 540.5, 960.25f / 1920, 540.5f / 1920, 1, 250, 900, 0},
      {2, 1000.0, 540.0, 1000.0f / 1920, 540.0f / 1920, 0, 0, 610, 0},
      {3, 1039.75, 540.0, 1039.75f / 1920, 540.0f / 1920, 0, 0, 0, 5},
  };
  record.spacingEstimate = 39.75;
  record.frameTranslations = {{1, 0}, {1, -1}, {-2, 3}};
  record.rawFrameDeltas = {{1, 0}, {0, -1}, {-3, 4}};
  record.outlierFrames = {2};
  SettleCalibration settle;
  settle.effectiveOffsetSec = 0.3;
  // This prints with nine significant digits as 0.233333333.
  settle.medianGapSec = 0.2333333333;
  settle.medianSettleSec = -1.0;
  settle.usedStaticFallback = true;
  // Each entry is written as label, arrivalProbeIdx and plateauProbeIdx.
  settle.floods = {{"R-full", -1, -1}, {"G-full", 0, -1}, {"B-full", -1, 1}};
  settle.probeOffsetsSec = {0.05, 0.1};
  // One row per flood, written under probeMeansFloodMajor.
  settle.probeMeans = {{10, 20, 30, 11, 21, 31},
                       {12, 22, 32, 13, 23, 33},
                       {14.5, 24, 34, 15, 25, 35}};
  settle.status = "static-fallback";
  settle.litPixelCount = 12;
  settle.probePixelCount = 9216;
  settle.arrivalThreshold = 20;
  settle.plateauThreshold = 8;
  record.calibration = settle;
  return record;
}

TEST_F(ScanRecordFileTest, MetadataOfAFilledRecord) {
  std::string error = kUntouched;
  ASSERT_TRUE(writeScanMetadata(inFolder(""), sampleRecord(), &error)) << error;
  EXPECT_EQ(error, kUntouched);
  const std::string document = readFile(folder_ / "metadata.json");
  EXPECT_EQ(
      document,
      R"({"scan_schema_version":2,"pattern_protocol":"gray-rgb-mux-p1-cd1",)"
      R"("output_mode":"2d","capabilities":{"scan_mov":true,)"
      R"("intrinsics":false,"arkit_poses":false,"lidar_depth":false},)"
      R"("scan_id":"","view_id":0,"frameCount":46,)"
      R"("wall_time":"2026-03-07T21:45:02","imageWidth":1920,)"
      R"("imageHeight":1080,"totalLEDs":4,"decodedValid":3,)"
      R"("missingIDs":[4],"spacingEstimate":39.75,"signalPeakCount":3,)"
      R"("signalHistogram":[6220000,0,0,1,0,0,2,0],)"
      R"("frameTranslations":[[1,0],[1,-1],[-2,3]],)"
      R"("rawFrameDeltas":[[1,0],[0,-1],[-3,4]],"outlierFrames":[2],)"
      R"("offTimeFrames":[],"restampedMarkers":[],"elapsedSeconds":0,)"
      R"("decodedLEDs":[)"
      R"({"id":1,"x":960.25,"y":540.5,"normX":0.500130236,)"
      R"("normY":0.281510413,"channel":1,"signal":250,"confidence":900,)"
      R"("metric":2150,"estimated":false},)"
      R"({"id":2,"x":1000,"y":540,"normX":0.520833313,"normY":0.28125,)"
      R"("channel":0,"signal":0,"confidence":610,"metric":610,)"
      R"("estimated":false},)"
      R"({"id":3,"x":1039.75,"y":540,"normX":0.54153645,)"
      R"("normY":0.28125,"channel":0,"signal":0,"confidence":0,)"
      R"("metric":0,"estimated":true}],)"
      R"("calibration":{"status":"static-fallback",)"
      R"("effectiveOffsetSec":0.3,"medianGapSec":0.233333333,)"
      R"("medianSettleSec":-1,"usedMidDwellFallback":false,)"
      R"("usedArrivalRescue":false,"usedStaticFallback":true,)"
      R"("probeOffsetsSec":[0.05,0.1],"probeMeansFloodMajor":[)"
      R"([10,20,30,11,21,31],[12,22,32,13,23,33],[14.5,24,34,15,25,35]],)"
      R"("floods":[{"label":"R-full","arrivalProbeIdx":-1,)"
      R"("plateauProbeIdx":-1},)"
      R"({"label":"G-full","arrivalProbeIdx":0,"plateauProbeIdx":-1},)"
      R"({"label":"B-full","arrivalProbeIdx":-1,"plateauProbeIdx":1}],)"
      R"("litPixelCount":12,"probePixelCount":9216,"arrivalThreshold":20,)"
      R"("plateauThreshold":8,"latencySec":-1,"litFromSec":-1,)"
      R"("litUntilSec":-1,"colourCheck":"","estimatedOffsetSec":-1,)"
      R"("colourAgreement":[]},)"
      R"("videoFile":"scan.mp4","camera":{"name":""}})");
  JsonValue value;
  ASSERT_TRUE(parseJson(document, value));
  // The expected text has 26 top-level members, from scan_schema_version through camera, and
  // parsing must find all of them.
  EXPECT_EQ(value.object.size(), 26u);
}

TEST_F(ScanRecordFileTest, NewRecordWritesItsDefaultsAndEveryArrayKey) {
  ScanRecord record;
  // An engaged but default calibration is still written, with latencySec, litFromSec, litUntilSec
  // and estimatedOffsetSec at -1. spacingEstimate is absent from this document, though the filled
  // record writes it.
  record.calibration = SettleCalibration();
  std::string error;
  ASSERT_TRUE(writeScanMetadata(inFolder(""), record, &error)) << error;
  EXPECT_EQ(
      readFile(folder_ / "metadata.json"),
      R"({"scan_schema_version":2,"pattern_protocol":"","output_mode":"2d",)"
      R"("capabilities":{"scan_mov":true,"intrinsics":false,)"
      R"("arkit_poses":false,"lidar_depth":false},"scan_id":"","view_id":0,)"
      R"("frameCount":0,"wall_time":"","imageWidth":0,"imageHeight":0,)"
      R"("totalLEDs":0,"decodedValid":0,"missingIDs":[],)"
      R"("signalPeakCount":0,"signalHistogram":[],"frameTranslations":[],)"
      R"("rawFrameDeltas":[],"outlierFrames":[],"offTimeFrames":[],)"
      R"("restampedMarkers":[],)"
      R"("elapsedSeconds":0,"decodedLEDs":[],"calibration":{"status":"",)"
      R"("effectiveOffsetSec":0,"medianGapSec":0,"medianSettleSec":0,)"
      R"("usedMidDwellFallback":false,"usedArrivalRescue":false,)"
      R"("usedStaticFallback":false,"probeOffsetsSec":[],)"
      R"("probeMeansFloodMajor":[],"floods":[],"litPixelCount":0,)"
      R"("probePixelCount":0,"arrivalThreshold":0,"plateauThreshold":0,)"
      R"("latencySec":-1,"litFromSec":-1,"litUntilSec":-1,"colourCheck":"",)"
      R"("estimatedOffsetSec":-1,"colourAgreement":[]},"videoFile":"",)"
      R"("camera":{"name":""}})");

  // Without a calibration the document has no calibration member.
  record.calibration.reset();
  // After the reset the rewritten file has no calibration member, so decodedLEDs runs straight
  // into videoFile.
  ASSERT_TRUE(writeScanMetadata(inFolder(""), record, &error)) << error;
  const std::string document = readFile(folder_ / "metadata.json");
  EXPECT_EQ(document.find("calibration"), std::string::npos);
  EXPECT_NE(document.find(R"("decodedLEDs":[],"videoFile":"")"),
            std::string::npos)
      << document;
}

}  // namespace
}  // namespace nsc
