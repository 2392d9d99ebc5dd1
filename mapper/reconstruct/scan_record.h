// The scan-data folder that every scan leaves under the host's raw-data
// folder R, and the record written into it:
//
//   R/LumatraceDebug/<scan id>/scan.mp4        the recording (capture source)
//   R/LumatraceDebug/<scan id>/timeline.json   the pattern marks
//   R/LumatraceDebug/<scan id>/metadata.json   the scan and its decoding
//
// Paths are UTF-8 text. Every operation runs on the calling thread and
// shares no state. `error`, where given, receives the failure message and is
// left untouched on success; it may be null. When memory runs out a
// document is stored empty, and an operation that cannot even form its
// message fails without one.
#ifndef NSC_RECONSTRUCT_SCAN_RECORD_H_
#define NSC_RECONSTRUCT_SCAN_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/decode.h"

namespace nsc {

// One full-colour flood frame of the settle calibration.
struct FloodProbe {
  std::string label;  // the flood's mark label: "R-full", "G-full", "B-full"
  // Index into probeOffsetsSec of the first probe that showed the light
  // arriving; -1 when none did.
  std::int32_t arrivalProbeIdx = -1;
  // Index of the first probe of the settled plateau; -1 when none.
  std::int32_t plateauProbeIdx = -1;
};

// How the delay between a mark and its extracted frame was chosen.
struct SettleCalibration {
  double effectiveOffsetSec = 0.0;  // the delay used, in seconds
  double medianGapSec = 0.0;        // median interval between marks
  double medianSettleSec = 0.0;     // of the flood frames; -1 when none
  bool usedMidDwellFallback = false;
  bool usedArrivalRescue = false;
  bool usedStaticFallback = false;      // the fixed fallback delay was used
  std::vector<FloodProbe> floods;       // in flood order
  std::vector<double> probeOffsetsSec;  // probe delays, ascending
  // One row per flood (the order of `floods`), every row of one length:
  // red, green and blue mean per probe.
  std::vector<std::vector<double>> probeMeans;
  // "calibrated", "arrival-rescue", "mid-dwell-fallback" or
  // "static-fallback".
  std::string status;
  // The probe pixels the floods lit, over which the means were taken (0:
  // none stood out, the means are over all probePixelCount pixels).
  std::int32_t litPixelCount = 0;
  std::int32_t probePixelCount = 0;
  double arrivalThreshold = 0.0;  // the thresholds the means were held to
  double plateauThreshold = 0.0;
  // The measured latency (median arrival) and the lit window after each
  // marker that the delay was chosen from, in seconds; -1 when none.
  double latencySec = -1.0;
  double litFromSec = -1.0;
  double litUntilSec = -1.0;
  // The colour check of the delay ("confirmed", "moved", "unjudged" or
  // "failed"), the estimator's delay before it, and per probe offset the
  // share of lit cells that showed the three floods in three colours (-1:
  // not judged).
  std::string colourCheck;
  double estimatedOffsetSec = -1.0;
  std::vector<double> colourAgreement;
};

// What one scan leaves in metadata.json. A new record holds the defaults
// below; the scan run fills the rest.
struct ScanRecord {
  std::int32_t schemaVersion = 2;  // version of the scan-data documents
  std::string patternProtocol;     // the plan's protocol name
  std::string outputMode = "2d";
  std::string scanId;
  std::string wallTime;         // local time of the dump (localIsoTimestamp)
  std::string videoFile;        // the recording's name in the scan folder
  std::int32_t frameCount = 0;  // pattern marks of the recording
  std::int32_t imageWidth = 0;  // size of the extracted frames in pixels
  std::int32_t imageHeight = 0;
  std::int32_t totalLeds = 0;     // pixels of the scan (N)
  std::int32_t decodedValid = 0;  // decoder records, estimated included
  std::int32_t signalPeakCount = 0;
  std::vector<std::int32_t> signalHistogram;  // the decoder's 8 bins
  std::vector<std::int32_t> missingIds;       // ids 1..N not decoded, ascending
  double elapsedSeconds = 0.0;
  bool capScanMov = true;
  bool capIntrinsics = false;
  bool capArkitPoses = false;
  bool capLidarDepth = false;
  std::optional<SettleCalibration> calibration;
  std::vector<DecodedLed> leds;  // every decoder record, in its order
  // Typical distance between neighbouring measured pixels, frame pixels.
  std::optional<double> spacingEstimate;
  // Per frame: the decoder's translation rounded to whole pixels (x, y).
  std::vector<std::pair<std::int32_t, std::int32_t>> frameTranslations;
  // Per frame: its rounded translation minus that of the frame before.
  std::vector<std::pair<std::int32_t, std::int32_t>> rawFrameDeltas;
  std::vector<std::int32_t> outlierFrames;  // ascending frame indices
  // Frames left out because the recording had no picture near their time
  // (ascending).
  std::vector<std::int32_t> offTimeFrames;
  // Markers the camera stamped with a stale time (while it stalled), put
  // back at their pattern's send time (ascending).
  std::vector<std::int32_t> restampedMarkers;
  std::string cameraName;
};

// One pattern mark of the scan recording.
struct TimelineEntry {
  std::string label;              // the mark's label
  double videoTimeSeconds = 0.0;  // the mark's time in the recording
  std::string wallTime;           // local time of the dump
};

// Creates root/LumatraceDebug/<scan id> with every missing parent, the id
// taken from the current local time; a folder that exists already counts
// as created, so two scans within one second share it. Returns the
// folder's path, or an empty path with "create_directories failed: " and
// the system's description of the error in `error`. `trouble` (may be
// null) then receives what the user is told: the folder that could not be
// made and the system's description, as UTF-8.
struct ScanDirTrouble {
  std::string folder;
  std::string reason;
};
std::string makeScanDumpDir(std::string_view root, std::string* error,
                            ScanDirTrouble* trouble = nullptr);

// The current local time as "YYYY-MM-DDThh:mm:ss" (no zone, no fraction),
// e.g. 2026-03-07T21:45:02.
std::string localIsoTimestamp();

// Writes the timeline document of `entries` (in their order) to
// dir/timeline.json. Returns true when the whole file was written; false
// with the message of writeTextFile.
bool writeScanTimeline(std::string_view dir,
                       const std::vector<TimelineEntry>& entries,
                       std::int32_t schemaVersion, std::string* error);

// Writes the metadata document of `record` to dir/metadata.json: every
// member, the array members also when their lists are empty;
// spacingEstimate and calibration only when the record holds them.
// Returns true when the whole file was written; false with the message of
// writeTextFile.
bool writeScanMetadata(std::string_view dir, const ScanRecord& record,
                       std::string* error);

// Stores the bytes of `text` unchanged in the file `path`, created or
// truncated. Returns true when all of them reached the file. False with
// "could not open for write: " + path when the file cannot be opened, or
// "write failed: " + path when writing (or closing) fails; the file then
// keeps whatever was written before.
bool writeTextFile(std::string_view path, std::string_view text,
                   std::string* error);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_SCAN_RECORD_H_
