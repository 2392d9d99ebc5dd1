// The text documents of a scan-data folder: the scan id that names the
// folder, "metadata.json" and "timeline.json".
//
// Both documents are compact JSON (no white space outside strings, no final
// line feed) with a fixed member order, written for other tools; nothing in
// this system reads them back. The builders take plain records, keep no
// state and may run on any thread. Each returns a new NUL-terminated text
// that the caller releases with free(), or null when no memory is left.
//
// Conventions of the records: a text is a NUL-terminated UTF-8 string (a
// null pointer reads as the empty text); an array is a pointer with an
// element count (a null pointer or a count of 0 or less reads as empty).
// The builders only read the records and keep no pointer into them.
//
// Number forms: integers in plain decimal; doubles that hold a 64-bit
// integer exactly as that integer (2.0 as 2, -0.0 as 0), any other finite
// value in the C library's "%.9g" form (1/3 as 0.333333333, 0.00001 as
// 1e-05, 1e19 as 1e+19) and a NaN or infinity as null. A full stop
// separates the fraction whatever the process locale.
#ifndef NSC_RECONSTRUCT_SCAN_JSON_H_
#define NSC_RECONSTRUCT_SCAN_JSON_H_

#include <cstdint>

namespace nsc {

// One decoded pixel, as in DecodedLed.
struct ScanJsonLed {
  std::int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  // Written widened to double, so their single-precision rounding shows
  // (0.1f as 0.100000001).
  float normX = 0.0f;
  float normY = 0.0f;
  std::int32_t channel = 0;
  std::int32_t signal = 0;
  std::int32_t confidence = 0;
  std::int32_t estimated = 0;  // flag: non-zero is true
};

// One full-colour flood frame of the settle calibration.
struct ScanJsonFlood {
  const char* label = nullptr;
  std::int32_t arrivalProbeIdx = 0;
  std::int32_t plateauProbeIdx = 0;
};

// The settle-timing block, as in SettleCalibration.
struct ScanJsonCalibration {
  const char* status = nullptr;
  double effectiveOffsetSec = 0.0;
  double medianGapSec = 0.0;
  double medianSettleSec = 0.0;
  std::int32_t usedMidDwellFallback = 0;  // flags: non-zero is true
  std::int32_t usedArrivalRescue = 0;
  std::int32_t usedStaticFallback = 0;
  const double* probeOffsetsSec = nullptr;
  std::int32_t probeOffsetCount = 0;
  const ScanJsonFlood* floods = nullptr;
  std::int32_t floodCount = 0;
  // One row per flood, the rows one after another; written as floodCount
  // rows of probeMeanCount / floodCount values each (values left over by
  // the division are not written; no floods give no rows).
  const double* probeMeansFloodMajor = nullptr;
  std::int32_t probeMeanCount = 0;
  std::int32_t litPixelCount = 0;  // probe pixels the floods lit
  std::int32_t probePixelCount = 0;
  double arrivalThreshold = 0.0;
  double plateauThreshold = 0.0;
  double latencySec = -1.0;  // measured latency; -1: none
  double litFromSec = -1.0;  // the lit window after a marker; -1: none
  double litUntilSec = -1.0;
  // The colour check of the delay: its outcome, the estimator's delay
  // before it, and per probe offset the share of cells that agreed (-1:
  // not judged).
  const char* colourCheck = nullptr;
  double estimatedOffsetSec = -1.0;
  const double* colourAgreement = nullptr;
  std::int32_t colourAgreementCount = 0;
};

// The input of the metadata document. The comment after a field names its
// JSON key where it differs from the field's name.
struct ScanJsonMetadata {
  std::int32_t schemaVersion = 0;         // scan_schema_version
  const char* patternProtocol = nullptr;  // pattern_protocol
  const char* outputMode = nullptr;       // output_mode
  const char* scanId = nullptr;           // scan_id
  std::int32_t viewId = 0;                // view_id
  const char* wallTime = nullptr;         // wall_time
  const char* videoFile = nullptr;
  std::int32_t frameCount = 0;
  // Flags of the capabilities object: scan_mov, intrinsics, arkit_poses,
  // lidar_depth.
  std::int32_t capScanMov = 0;
  std::int32_t capIntrinsics = 0;
  std::int32_t capArkitPoses = 0;
  std::int32_t capLidarDepth = 0;
  std::int32_t imageWidth = 0;
  std::int32_t imageHeight = 0;
  std::int32_t totalLeds = 0;  // totalLEDs
  std::int32_t decodedValid = 0;
  double elapsedSeconds = 0.0;
  // Non-zero when spacingEstimate holds a value; otherwise the document
  // has no spacingEstimate member.
  std::int32_t hasSpacing = 0;
  double spacingEstimate = 0.0;
  std::int32_t signalPeakCount = 0;
  const std::int32_t* signalHistogram = nullptr;
  std::int32_t signalHistogramCount = 0;
  const std::int32_t* missingIds = nullptr;  // missingIDs
  std::int32_t missingIdCount = 0;
  // Two values per frame (x, y); the count is in pairs.
  const std::int32_t* frameTranslations = nullptr;
  std::int32_t frameTranslationCount = 0;
  // Two values per frame (dx, dy); the count is in pairs.
  const std::int32_t* rawFrameDeltas = nullptr;
  std::int32_t rawFrameDeltaCount = 0;
  const std::int32_t* outlierFrames = nullptr;
  std::int32_t outlierFrameCount = 0;
  // Frames left out of the decode because the recording had no picture
  // near their time.
  const std::int32_t* offTimeFrames = nullptr;
  std::int32_t offTimeFrameCount = 0;
  // Markers put back at their send time.
  const std::int32_t* restampedMarkers = nullptr;
  std::int32_t restampedMarkerCount = 0;
  const ScanJsonLed* leds = nullptr;  // decodedLEDs
  std::int32_t ledCount = 0;
  // Null: the document has no calibration member.
  const ScanJsonCalibration* calibration = nullptr;
  const char* cameraName = nullptr;  // the name member of camera
};

// One pattern mark of the scan recording.
struct ScanJsonTimelineEntry {
  const char* label = nullptr;
  double videoTimeSeconds = 0.0;
  const char* wallTime = nullptr;
};

// The scan id of the current local time (the reentrant conversion), as
// "scan_YYYY-MM-DD_hhmmss", e.g. scan_2026-03-07_214502: 22 ASCII
// characters.
char* scan_json_scan_id();

// The metadata document of `metadata` (not null): one object with the
// members scan_schema_version, pattern_protocol, output_mode, capabilities,
// scan_id, view_id, frameCount, wall_time, imageWidth, imageHeight,
// totalLEDs, decodedValid, missingIDs, spacingEstimate, signalPeakCount,
// signalHistogram, frameTranslations, rawFrameDeltas, outlierFrames,
// offTimeFrames, restampedMarkers, elapsedSeconds, decodedLEDs, calibration,
// videoFile and camera, in this order. Every LED object also carries metric = 5
// x signal + confidence (wrapping in 32 bits).
char* scan_json_metadata(const ScanJsonMetadata* metadata);

// The timeline document of `count` entries (0 or less: none), in input
// order: {"scan_schema_version":N,"patterns":[{"label":…,"wallTime":…,
// "videoTimeSeconds":…},…]}.
char* scan_json_timeline(const ScanJsonTimelineEntry* entries,
                         std::int32_t count, std::int32_t schemaVersion);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_SCAN_JSON_H_
