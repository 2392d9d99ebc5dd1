/*
 * Tests the scan JSON builders (the timeline document, the metadata document and the scan id) by
 * calling them directly and comparing their text with expected strings. Each builder returns a
 * heap block, which `take` copies into a string and then frees. The timeline tests check how
 * numbers and texts are written, the entry order, and what happens on empty or negative input. The
 * metadata tests build one `SampleScan` and check the whole document and its fixed key order, then
 * check single rules: dropped spacing, empty arrays, probe-mean rows, wrapping of the metric, and
 * output that is the same under any process locale.
 */
#include "reconstruct/scan_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"

namespace nsc {
namespace {

// The text of a builder's block, released; "<null>" for a null block.
std::string take(char* block) {
  // The block is released with std::free once it has been copied, and also when the copy throws; a
  // null block becomes the marker text, so a comparison fails visibly instead of dereferencing
  // null.
  const std::unique_ptr<char, decltype(&std::free)> owned(block, &std::free);
  return owned != nullptr ? std::string(owned.get()) : "<null>";
}

std::string timelineOf(const ScanJsonTimelineEntry& entry) {
  // One entry with schema version 2, which matches the version that oneMarkTimeline writes into
  // its expected text.
  return take(scan_json_timeline(&entry, 1, 2));
}

// The timeline document of one entry labelled "m" at "w".
std::string oneMarkTimeline(std::string_view seconds) {
  // The keys come in the order label, wallTime, videoTimeSeconds, and the number is spliced in
  // raw, unquoted.
  return R"({"scan_schema_version":2,"patterns":[{"label":"m","wallTime":"w",)"
         R"("videoTimeSeconds":)" +
         std::string(seconds) + "}]}";
}

// True when a space, tab, line feed or carriage return stands outside the
// strings of `json`.
bool hasWhiteSpaceOutsideStrings(std::string_view json) {
  // Scans the text once, tracking whether the cursor is inside a string; only whitespace outside
  // every string counts.
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        // Skips the byte after a backslash, so an escaped quote such as the one in a\"b does not
        // end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

TEST(ScanJsonValues, DoublesTakeTheIntegerOrNineDigitForm) {
  // 2^63 is exactly representable and is the first value just past the int64 range; its negative,
  // -2^63, is still inside it.
  const double kTwoTo63 = 9223372036854775808.0;
  // The table expects this rule: integral values inside the int64 range are written whole, and
  // -0.0 is written as "0". Other values get nine significant digits with trailing zeros dropped,
  // which gives 1/3 → 0.333333333 and 23.4567890 → 23.456789. They switch to exponent form once
  // the exponent is below -4 or at least 9, so 0.00001 → 1e-05 and 1234567890.5 → 1.23456789e+09.
  const struct {
    double value;
    const char* written;
  } kCases[] = {
      {2.0, "2"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "0"},
      {12.0, "12"},
      {1.0 / 3.0, "0.333333333"},
      {2.0 / 3.0, "0.666666667"},
      {-2.0 / 3.0, "-0.666666667"},
      {0.30000000000000004, "0.3"},
      {100.123456789, "100.123457"},
      {23.456789012, "23.456789"},  // the rounding's trailing zero dropped
      {0.0001, "0.0001"},
      {0.000123456789012, "0.000123456789"},
      {0.00001, "1e-05"},
      {1e-300, "1e-300"},
      {123456789.5, "123456790"},  // exponent 8: still fixed
      {1234567890.5, "1.23456789e+09"},
      // Integers in the 64-bit range are written whole; beyond it, not.
      {-kTwoTo63, "-9223372036854775808"},
      {kTwoTo63, "9.22337204e+18"},
      {1e19, "1e+19"},
      {-1e300, "-1e+300"},
      // JSON has no form for these.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Each value goes through a one-entry timeline; the expected text is streamed on failure to show
  // which case broke.
  for (const auto& c : kCases) {
    const ScanJsonTimelineEntry entry = {"m", c.value, "w"};
    EXPECT_EQ(timelineOf(entry), oneMarkTimeline(c.written)) << c.written;
  }
}

TEST(ScanJsonValues, TextsEscapeQuotesBackslashesAndControlBytes) {
  const struct {
    const char* text;
    const char* body;
  } kCases[] = {
      {"R-full", "R-full"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01", "\\u0001"},
      {"\x1f|\x0b", "\\u001f|\\u000b"},
      {"\x7f", "\x7f"},
      {"bit 3\xe2\x80\xb2 / 2", "bit 3\xe2\x80\xb2 / 2"},  // UTF-8 unchanged
      {"a/b", "a/b"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : kCases) {
    const ScanJsonTimelineEntry entry = {c.text, 1.5, "w"};
    EXPECT_EQ(timelineOf(entry),
              R"({"scan_schema_version":2,"patterns":[{"label":")" +
                  std::string(c.body) +
                  R"(","wallTime":"w","videoTimeSeconds":1.5}]})")
        << c.body;
  }
}

// Entries appear in input order, and 12.0 is written as 12 by the integer rule.
TEST(ScanJsonTimeline, EntriesInInputOrderOrAnEmptyList) {
  const ScanJsonTimelineEntry entries[] = {
      {"baseline", 0.5, "2026-03-07T21:45:02"},
      {"R-full", 12.0, "2026-03-07T21:45:02"},
  };
  EXPECT_EQ(take(scan_json_timeline(entries, 2, 2)),
            R"({"scan_schema_version":2,"patterns":[)"
            R"({"label":"baseline","wallTime":"2026-03-07T21:45:02",)"
            R"("videoTimeSeconds":0.5},)"
            R"({"label":"R-full","wallTime":"2026-03-07T21:45:02",)"
            R"("videoTimeSeconds":12}]})");
  const char kEmpty[] = R"({"scan_schema_version":2,"patterns":[]})";
  EXPECT_EQ(take(scan_json_timeline(entries, 0, 2)), kEmpty);
  // A negative count is treated like zero.
  EXPECT_EQ(take(scan_json_timeline(entries, -4, 2)), kEmpty);
  // A null array yields the empty list even with a positive count, so the count is never trusted
  // without an array.
  EXPECT_EQ(take(scan_json_timeline(nullptr, 0, 2)), kEmpty);
  EXPECT_EQ(take(scan_json_timeline(nullptr, 3, 2)), kEmpty);
  // The schema version is written as given, negative values included.
  EXPECT_EQ(take(scan_json_timeline(nullptr, 0, -7)),
            R"({"scan_schema_version":-7,"patterns":[]})");
}

// A scan as the system writes it: two LEDs (one estimated), one missing,
// a frame that moved by (-3, 2) and a calibration of three floods.
struct SampleScan {
  // normX and normY are floats, and the document shows them widened to double, so 0.1f appears as
  // 0.100000001 and 412.5f/1024 as 0.402832031.
  ScanJsonLed leds[2] = {
      {7, 412.5, 233.25, 412.5f / 1024, 233.25f / 1024, 2, 180, 37, 0},
      {9, 100.0, 80.0, 0.1f, 0.078125f, 0, 200, 55, 1},
  };
  std::int32_t histogram[8] = {1000, 20, 0, 0, 0, 3, 1, 2};
  std::int32_t missing[1] = {8};
  // Four ints form two (x, y) pairs; the count fields below count pairs, so the document shows
  // [[0,0],[-3,2]].
  std::int32_t translations[4] = {0, 0, -3, 2};
  std::int32_t deltas[4] = {0, 0, -3, 2};
  std::int32_t outliers[1] = {1};
  std::int32_t offTime[1] = {17};
  std::int32_t restamped[1] = {3};
  double offsets[4] = {0.04, 0.08, 0.12, 0.16};
  ScanJsonFlood floods[3] = {
      {"R-full", 0, 2}, {"G-full", 1, -1}, {"B-full", -1, -1}};
  // Twelve means over three floods split into three rows of four, flood-major.
  double means[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5, 11, 12};
  double agreement[4] = {-1, 0.125, 0.875, 0.5};
  ScanJsonCalibration calibration;
  ScanJsonMetadata metadata;

  SampleScan() {
    calibration.status = "arrival-rescue";
    calibration.effectiveOffsetSec = 0.3;
    calibration.medianGapSec = 0.2;
    // The -1 here is written as -1; no rule hides negative values.
    calibration.medianSettleSec = -1.0;
    calibration.usedArrivalRescue = 1;
    calibration.probeOffsetsSec = offsets;
    calibration.probeOffsetCount = 4;
    calibration.floods = floods;
    calibration.floodCount = 3;
    calibration.probeMeansFloodMajor = means;
    calibration.probeMeanCount = 12;
    calibration.litPixelCount = 34;
    calibration.probePixelCount = 9216;
    calibration.arrivalThreshold = 25.5;
    calibration.plateauThreshold = 6.75;
    calibration.latencySec = 0.5;
    calibration.litFromSec = 0.6;
    calibration.litUntilSec = 0.725;
    calibration.colourCheck = "moved";
    calibration.estimatedOffsetSec = 0.42;
    calibration.colourAgreement = agreement;
    calibration.colourAgreementCount = 4;

    metadata.schemaVersion = 2;
    metadata.patternProtocol = "gray-rgb-mux-p1-cd1";
    metadata.outputMode = "2d";
    // An empty scan id is still written, as "".
    metadata.scanId = "";
    metadata.wallTime = "2026-03-07T21:45:02";
    metadata.videoFile = "scan.mp4";
    metadata.frameCount = 46;
    // Only scan_mov is set, so the other three capabilities appear as false from their defaults.
    metadata.capScanMov = 1;
    metadata.imageWidth = 1024;
    metadata.imageHeight = 768;
    metadata.totalLeds = 9;
    metadata.decodedValid = 2;
    metadata.hasSpacing = 1;
    // This is written as 23.456789, because the nine-digit rounding leaves a trailing zero that is
    // then dropped.
    metadata.spacingEstimate = 23.456789012;
    metadata.signalPeakCount = 5;
    metadata.signalHistogram = histogram;
    metadata.signalHistogramCount = 8;
    metadata.missingIds = missing;
    metadata.missingIdCount = 1;
    metadata.frameTranslations = translations;
    metadata.frameTranslationCount = 2;
    metadata.rawFrameDeltas = deltas;
    metadata.rawFrameDeltaCount = 2;
    metadata.outlierFrames = outliers;
    metadata.outlierFrameCount = 1;
    metadata.offTimeFrames = offTime;
    metadata.offTimeFrameCount = 1;
    metadata.restampedMarkers = restamped;
    metadata.restampedMarkerCount = 1;
    metadata.leds = leds;
    metadata.ledCount = 2;
    metadata.calibration = &calibration;
    metadata.cameraName = "";
  }
};

// view_id and elapsedSeconds come from defaults. Each LED's metric is derived: it matches signal ×
// 5 + confidence, for example 180 × 5 + 37 = 937 and 200 × 5 + 55 = 1055.
const char kSampleDocument[] =
    R"({"scan_schema_version":2,"pattern_protocol":"gray-rgb-mux-p1-cd1",)"
    R"("output_mode":"2d","capabilities":{"scan_mov":true,)"
    R"("intrinsics":false,"arkit_poses":false,"lidar_depth":false},)"
    R"("scan_id":"","view_id":0,"frameCount":46,)"
    R"("wall_time":"2026-03-07T21:45:02","imageWidth":1024,)"
    R"("imageHeight":768,"totalLEDs":9,"decodedValid":2,"missingIDs":[8],)"
    R"("spacingEstimate":23.456789,"signalPeakCount":5,)"
    R"("signalHistogram":[1000,20,0,0,0,3,1,2],)"
    R"("frameTranslations":[[0,0],[-3,2]],"rawFrameDeltas":[[0,0],[-3,2]],)"
    R"("outlierFrames":[1],"offTimeFrames":[17],"restampedMarkers":[3],)"
    R"("elapsedSeconds":0,)"
    R"("decodedLEDs":[)"
    R"({"id":7,"x":412.5,"y":233.25,"normX":0.402832031,)"
    R"("normY":0.227783203,"channel":2,"signal":180,"confidence":37,)"
    R"("metric":937,"estimated":false},)"
    R"({"id":9,"x":100,"y":80,"normX":0.100000001,"normY":0.078125,)"
    R"("channel":0,"signal":200,"confidence":55,"metric":1055,)"
    R"("estimated":true}],)"
    R"("calibration":{"status":"arrival-rescue","effectiveOffsetSec":0.3,)"
    R"("medianGapSec":0.2,"medianSettleSec":-1,)"
    R"("usedMidDwellFallback":false,"usedArrivalRescue":true,)"
    R"("usedStaticFallback":false,"probeOffsetsSec":[0.04,0.08,0.12,0.16],)"
    R"("probeMeansFloodMajor":[[1,2,3,4],[5,6,7,8],[9,10.5,11,12]],)"
    R"("floods":[{"label":"R-full","arrivalProbeIdx":0,"plateauProbeIdx":2},)"
    R"({"label":"G-full","arrivalProbeIdx":1,"plateauProbeIdx":-1},)"
    R"({"label":"B-full","arrivalProbeIdx":-1,"plateauProbeIdx":-1}],)"
    R"("litPixelCount":34,"probePixelCount":9216,"arrivalThreshold":25.5,)"
    R"("plateauThreshold":6.75,"latencySec":0.5,"litFromSec":0.6,)"
    R"("litUntilSec":0.725,"colourCheck":"moved","estimatedOffsetSec":0.42,)"
    R"("colourAgreement":[-1,0.125,0.875,0.5]},)"
    R"("videoFile":"scan.mp4","camera":{"name":""}})";

// The exact text fixes both the key order and the number forms; any change to the builder's order
// breaks this comparison.
TEST(ScanJsonMetadata, WholeDocumentInItsFixedOrder) {
  const SampleScan scan;
  const std::string document = take(scan_json_metadata(&scan.metadata));
  EXPECT_EQ(document, kSampleDocument);
  // The document is compact, with no whitespace between tokens.
  EXPECT_FALSE(hasWhiteSpaceOutsideStrings(document));

  // Other tools read it as JSON; so does our reader.
  JsonValue value;
  ASSERT_TRUE(parseJson(document, value));
  ASSERT_EQ(value.kind, kObject);
  // 26 is the count of top-level keys in kSampleDocument with spacingEstimate and calibration both
  // present.
  EXPECT_EQ(value.object.size(), 26u);
  const JsonValue* leds = jsonFind(value, "decodedLEDs");
  ASSERT_NE(leds, nullptr);
  ASSERT_EQ(leds->array.size(), 2u);
  // The default 0 cannot be mistaken for the expected 1055, so a missing key fails the check.
  EXPECT_EQ(jsonInt(leds->array[1], "metric", 0), 1055);
  const JsonValue* calibration = jsonFind(value, "calibration");
  ASSERT_NE(calibration, nullptr);
  EXPECT_EQ(jsonString(*calibration, "status", ""), "arrival-rescue");
}

// With hasSpacing at 0 the key is dropped entirely, and missingIDs runs straight into
// signalPeakCount with no stray comma.
TEST(ScanJsonMetadata, SpacingLeftOutWithoutAnEstimate) {
  SampleScan scan;
  scan.metadata.hasSpacing = 0;
  const std::string document = take(scan_json_metadata(&scan.metadata));
  EXPECT_EQ(document.find("spacingEstimate"), std::string::npos);
  EXPECT_NE(document.find(R"("missingIDs":[8],"signalPeakCount":5,)"),
            std::string::npos);
}

// A default metadata record has null arrays and zero counts; every array key still appears as [],
// while calibration is left out because its pointer is null.
TEST(ScanJsonMetadata, EmptyRecordKeepsEveryArrayKey) {
  const ScanJsonMetadata empty;
  EXPECT_EQ(take(scan_json_metadata(&empty)),
            R"({"scan_schema_version":0,"pattern_protocol":"",)"
            R"("output_mode":"","capabilities":{"scan_mov":false,)"
            R"("intrinsics":false,"arkit_poses":false,"lidar_depth":false},)"
            R"("scan_id":"","view_id":0,"frameCount":0,"wall_time":"",)"
            R"("imageWidth":0,"imageHeight":0,"totalLEDs":0,)"
            R"("decodedValid":0,"missingIDs":[],"signalPeakCount":0,)"
            R"("signalHistogram":[],"frameTranslations":[],)"
            R"("rawFrameDeltas":[],"outlierFrames":[],"offTimeFrames":[],)"
            R"("restampedMarkers":[],)"
            R"("elapsedSeconds":0,"decodedLEDs":[],"videoFile":"",)"
            R"("camera":{"name":""}})");

  // A calibration without lists still writes them, as empty arrays.
  const ScanJsonCalibration calibration;
  // A default calibration writes -1 for latencySec, litFromSec, litUntilSec and
  // estimatedOffsetSec, but 0 for the other numbers.
  ScanJsonMetadata withCalibration;
  withCalibration.calibration = &calibration;
  const std::string document = take(scan_json_metadata(&withCalibration));
  EXPECT_NE(document.find(R"("decodedLEDs":[],"calibration":{"status":"",)"
                          R"("effectiveOffsetSec":0,"medianGapSec":0,)"
                          R"("medianSettleSec":0,)"
                          R"("usedMidDwellFallback":false,)"
                          R"("usedArrivalRescue":false,)"
                          R"("usedStaticFallback":false,)"
                          R"("probeOffsetsSec":[],"probeMeansFloodMajor":[],)"
                          R"("floods":[],"litPixelCount":0,)"
                          R"("probePixelCount":0,"arrivalThreshold":0,)"
                          R"("plateauThreshold":0,"latencySec":-1,)"
                          R"("litFromSec":-1,"litUntilSec":-1,)"
                          R"("colourCheck":"","estimatedOffsetSec":-1,)"
                          R"("colourAgreement":[]},"videoFile")"),
            std::string::npos)
      << document;
}

// The means are split into floodCount rows of meanCount / floodCount values each, using integer
// division. With 3 floods and 7 means, rows of 2 hold 1 through 6 and the 7 is dropped. With 2
// means, rows of 0 give three empty rows. With no floods there are no rows at all, whatever the
// mean count.
TEST(ScanJsonMetadata, ProbeMeansSplitIntoOneRowPerFlood) {
  const struct {
    std::int32_t floodCount;
    std::int32_t meanCount;
    const char* rows;
  } kCases[] = {
      {3, 12, "[[1,2,3,4],[5,6,7,8],[9,10,11,12]]"},
      {3, 9, "[[1,2,3],[4,5,6],[7,8,9]]"},
      {1, 4, "[[1,2,3,4]]"},
      // Values the division leaves over are not written.
      {3, 7, "[[1,2],[3,4],[5,6]]"},
      {3, 2, "[[],[],[]]"},
      {3, 0, "[[],[],[]]"},
      // No floods, no rows.
      {0, 12, "[]"},
  };
  const double means[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const ScanJsonFlood floods[3] = {
      {"R-full", 0, 0}, {"G-full", 0, 0}, {"B-full", 0, 0}};
  for (const auto& c : kCases) {
    ScanJsonCalibration calibration;
    calibration.floods = floods;
    calibration.floodCount = c.floodCount;
    calibration.probeMeansFloodMajor = means;
    calibration.probeMeanCount = c.meanCount;
    ScanJsonMetadata metadata;
    metadata.calibration = &calibration;
    const std::string document = take(scan_json_metadata(&metadata));
    EXPECT_NE(document.find(R"("probeMeansFloodMajor":)" + std::string(c.rows) +
                            R"(,"floods":)"),
              std::string::npos)
        << c.floodCount << " floods, " << c.meanCount << " means: " << document;
  }
}

// The expected metrics match signal × 5 + confidence wrapped to 32 bits. For example 500000000 × 5
// = 2500000000, and 2500000000 - 2^32 = -1794967296. Likewise INT32_MIN × 5 wraps back to
// INT32_MIN, and adding 1 gives -2147483647.
TEST(ScanJsonMetadata, MetricWrapsInThirtyTwoBits) {
  const struct {
    std::int32_t signal;
    std::int32_t confidence;
    const char* metric;
  } kCases[] = {
      {200, 55, "1055"},
      {0, 0, "0"},
      {0, -12, "-12"},
      {500000000, 0, "-1794967296"},
      {std::numeric_limits<std::int32_t>::min(), 1, "-2147483647"},
  };
  for (const auto& c : kCases) {
    ScanJsonLed led;
    led.signal = c.signal;
    led.confidence = c.confidence;
    ScanJsonMetadata metadata;
    metadata.leds = &led;
    metadata.ledCount = 1;
    const std::string document = take(scan_json_metadata(&metadata));
    EXPECT_NE(document.find(R"(,"metric":)" + std::string(c.metric) +
                            R"(,"estimated":false})"),
              std::string::npos)
        << document;
  }
}

// The process locale set to one that separates fractions with a comma: a
// named one (which the C library follows too) when the system has one,
// else the classic locale with a comma numpunct for the C++ streams.
class CommaLocale {
 public:
  // std::locale::global returns the previous global locale, which is kept in previous_ and put
  // back by the destructor. name_ is declared before previous_, so it is already constructed when
  // commaLocale writes to it; reordering the two members would write into an unbuilt string.
  CommaLocale() : previous_(std::locale::global(commaLocale(&name_))) {}
  ~CommaLocale() { std::locale::global(previous_); }
  const std::string& name() const { return name_; }

 private:
  // Uses a comma decimal point and '.' thousands separators in groups of three, so a stream that
  // honoured this facet would print 1234567.25 as 1.234.567,25.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };

  // Tries each name in turn; std::locale throws runtime_error for a name the system lacks. A named
  // global locale also sets the C library locale, while the unnamed fallback affects only C++
  // streams.
  static std::locale commaLocale(std::string* name) {
    for (const char* candidate :
         {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
          "nl_NL.UTF-8", "German_Germany.1252", "de-DE"}) {
      try {
        std::locale named(candidate);
        *name = candidate;
        return named;
      } catch (const std::runtime_error&) {
      }
    }
    *name = "classic with a comma numpunct";
    // The locale takes ownership of the new facet and deletes it with the last locale that uses
    // it.
    return std::locale(std::locale::classic(), new CommaPunct);
  }

  std::string name_;
  std::locale previous_;
};

TEST(ScanJsonMetadata, FullStopWhateverTheLocale) {
  const SampleScan scan;
  // Declared after `scan`, so it is destroyed first and the previous locale comes back before the
  // scan data goes away.
  const CommaLocale comma;
  EXPECT_EQ(take(scan_json_metadata(&scan.metadata)), kSampleDocument)
      << comma.name();
  const ScanJsonTimelineEntry entry = {"m", 1234567.25, "w"};
  // A value with seven integer digits is exactly where either a comma decimal point or a grouping
  // separator would show.
  EXPECT_EQ(timelineOf(entry), oneMarkTimeline("1234567.25")) << comma.name();
}

// The id's shape is checked on every attempt; the exact value is checked only when the clock reads
// the same second on both sides of the call.
TEST(ScanJsonScanId, NamesTheCurrentLocalSecond) {
  // Read the clock on both sides of the id until both reads fall into one
  // second, so that the id must show that second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const platform::LocalTime before = platform::currentLocalTime();
    const std::string id = take(scan_json_scan_id());
    const platform::LocalTime after = platform::currentLocalTime();
    // 22 is "scan_" (5), the date (10), "_" (1) and hhmmss (6).
    ASSERT_EQ(id.size(), 22u) << id;
    const std::string pattern = "scan_dddd-dd-dd_dddddd";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == 'd') {
        EXPECT_TRUE(id[i] >= '0' && id[i] <= '9') << id;
      } else {
        EXPECT_EQ(id[i], pattern[i]) << id;
      }
    }
    const auto fields = [](const platform::LocalTime& t) {
      return std::vector<std::int32_t>{t.year, t.month,  t.day,
                                       t.hour, t.minute, t.second};
    };
    // A second boundary between the reads leaves the expected id ambiguous, so that attempt is
    // retried.
    if (fields(before) != fields(after)) continue;
    char expected[64];
    // The same zero-padded layout as the id; the 64-byte buffer is far larger than the 22
    // characters plus terminator.
    std::snprintf(expected, sizeof expected, "scan_%04d-%02d-%02d_%02d%02d%02d",
                  before.year, before.month, before.day, before.hour,
                  before.minute, before.second);
    EXPECT_EQ(id, expected);
    return;
  }
  FAIL() << "the clock never held still for one second";
}

}  // namespace
}  // namespace nsc
