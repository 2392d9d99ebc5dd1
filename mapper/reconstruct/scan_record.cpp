/*
 * Writes a scan's folder and its two JSON documents. The C++ record and timeline entries are first
 * turned into the flat pointer-and-count structs that the scan_json builders take, and the
 * builders' heap text is turned into std::string. The flat copies borrow c_str() pointers and
 * vector data, both from the record and from local vectors, so everything they point at must live
 * until the builder returns. Out-of-memory is caught at each public function and turned into an
 * empty document or a false return, so no exception leaves this file. Both document writers end in
 * writeTextFile.
 */
#include "reconstruct/scan_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "reconstruct/scan_json.h"

namespace nsc {
namespace {

// The document builders' element count of a list.
template <typename T>
std::int32_t countOf(const std::vector<T>& list) {
  // Caps the count at INT32_MAX so that a huge list cannot wrap to a negative count.
  return static_cast<std::int32_t>(std::min<std::size_t>(
      list.size(), std::numeric_limits<std::int32_t>::max()));
}

// The builders' form of a list: null for an empty one.
template <typename T>
const T* arrayOf(const std::vector<T>& list) {
  // An empty vector's data() may be any pointer, so null is passed instead; the builders write an
  // empty array for it.
  return list.empty() ? nullptr : list.data();
}

// Lays the pairs out as x0, y0, x1, y1, …; callers still pass the pair count, not the number of
// values.
std::vector<std::int32_t> flattenPairs(
    const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs) {
  std::vector<std::int32_t> values;
  values.reserve(2 * pairs.size());
  for (const auto& [first, second] : pairs) {
    values.push_back(first);
    values.push_back(second);
  }
  return values;
}

std::string joinPath(std::string_view dir, const char* name) {
  // Joins through a filesystem path so that separators and encoding follow the platform; the
  // result is UTF-8 again.
  return platform::pathToUtf8(platform::pathFromUtf8(dir) / name);
}

// The timeline document; empty when memory runs out.
std::string timelineText(const std::vector<TimelineEntry>& entries,
                         std::int32_t schemaVersion) {
  try {
    // The flat entries borrow the label and wallTime buffers of `entries`, which outlive the
    // builder call.
    std::vector<ScanJsonTimelineEntry> plain;
    plain.reserve(entries.size());
    for (const TimelineEntry& entry : entries) {
      plain.push_back({entry.label.c_str(), entry.videoTimeSeconds,
                       entry.wallTime.c_str()});
    }
    return takeHeapText(
        scan_json_timeline(arrayOf(plain), countOf(plain), schemaVersion));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The metadata document of `record`, built from a flat copy whose texts and
// arrays point into the record and into lists that live until it is built.
std::string flatMetadataText(const ScanRecord& record) {
  // Copies each LED into the flat form, reducing `estimated` to 0 or 1.
  std::vector<ScanJsonLed> leds;
  leds.reserve(record.leds.size());
  for (const DecodedLed& led : record.leds) {
    leds.push_back({led.id, led.x, led.y, led.normX, led.normY, led.channel,
                    led.signal, led.confidence, led.estimated != 0 ? 1 : 0});
  }
  const std::vector<std::int32_t> translations =
      flattenPairs(record.frameTranslations);
  const std::vector<std::int32_t> deltas = flattenPairs(record.rawFrameDeltas);

  ScanJsonCalibration calibration;
  // Declared outside the if so that the arrays they expose stay alive until scan_json_metadata
  // runs at the end.
  std::vector<ScanJsonFlood> floods;
  std::vector<double> means;
  if (record.calibration.has_value()) {
    const SettleCalibration& settle = *record.calibration;
    for (const FloodProbe& flood : settle.floods) {
      floods.push_back(
          {flood.label.c_str(), flood.arrivalProbeIdx, flood.plateauProbeIdx});
    }
    // Concatenates the rows flood-major. The document splits them back into equal rows by the
    // flood count, so rows of unequal length would come out re-cut, for example 4 + 4 + 3 values
    // into three rows of 3.
    for (const std::vector<double>& row : settle.probeMeans) {
      means.insert(means.end(), row.begin(), row.end());
    }
    calibration.status = settle.status.c_str();
    calibration.effectiveOffsetSec = settle.effectiveOffsetSec;
    calibration.medianGapSec = settle.medianGapSec;
    calibration.medianSettleSec = settle.medianSettleSec;
    calibration.usedMidDwellFallback = settle.usedMidDwellFallback ? 1 : 0;
    calibration.usedArrivalRescue = settle.usedArrivalRescue ? 1 : 0;
    calibration.usedStaticFallback = settle.usedStaticFallback ? 1 : 0;
    calibration.probeOffsetsSec = arrayOf(settle.probeOffsetsSec);
    calibration.probeOffsetCount = countOf(settle.probeOffsetsSec);
    calibration.floods = arrayOf(floods);
    calibration.floodCount = countOf(floods);
    calibration.probeMeansFloodMajor = arrayOf(means);
    calibration.probeMeanCount = countOf(means);
    calibration.litPixelCount = settle.litPixelCount;
    calibration.probePixelCount = settle.probePixelCount;
    calibration.arrivalThreshold = settle.arrivalThreshold;
    calibration.plateauThreshold = settle.plateauThreshold;
    calibration.latencySec = settle.latencySec;
    calibration.litFromSec = settle.litFromSec;
    calibration.litUntilSec = settle.litUntilSec;
    calibration.colourCheck = settle.colourCheck.c_str();
    calibration.estimatedOffsetSec = settle.estimatedOffsetSec;
    calibration.colourAgreement = arrayOf(settle.colourAgreement);
    calibration.colourAgreementCount = countOf(settle.colourAgreement);
  }

  ScanJsonMetadata m;
  m.schemaVersion = record.schemaVersion;
  m.patternProtocol = record.patternProtocol.c_str();
  m.outputMode = record.outputMode.c_str();
  m.scanId = record.scanId.c_str();
  m.viewId = 0;
  m.wallTime = record.wallTime.c_str();
  m.videoFile = record.videoFile.c_str();
  m.frameCount = record.frameCount;
  m.capScanMov = record.capScanMov ? 1 : 0;
  m.capIntrinsics = record.capIntrinsics ? 1 : 0;
  m.capArkitPoses = record.capArkitPoses ? 1 : 0;
  m.capLidarDepth = record.capLidarDepth ? 1 : 0;
  m.imageWidth = record.imageWidth;
  m.imageHeight = record.imageHeight;
  m.totalLeds = record.totalLeds;
  m.decodedValid = record.decodedValid;
  m.elapsedSeconds = record.elapsedSeconds;
  // The flag tells the builder whether to write the key; the value itself is ignored when the flag
  // is 0.
  m.hasSpacing = record.spacingEstimate.has_value() ? 1 : 0;
  m.spacingEstimate = record.spacingEstimate.value_or(0.0);
  m.signalPeakCount = record.signalPeakCount;
  m.signalHistogram = arrayOf(record.signalHistogram);
  m.signalHistogramCount = countOf(record.signalHistogram);
  m.missingIds = arrayOf(record.missingIds);
  m.missingIdCount = countOf(record.missingIds);
  m.frameTranslations = arrayOf(translations);
  // The count of pairs, not of the flattened values: two pairs give four ints and a count of 2.
  m.frameTranslationCount = countOf(record.frameTranslations);
  m.rawFrameDeltas = arrayOf(deltas);
  m.rawFrameDeltaCount = countOf(record.rawFrameDeltas);
  m.outlierFrames = arrayOf(record.outlierFrames);
  m.outlierFrameCount = countOf(record.outlierFrames);
  m.offTimeFrames = arrayOf(record.offTimeFrames);
  m.offTimeFrameCount = countOf(record.offTimeFrames);
  m.restampedMarkers = arrayOf(record.restampedMarkers);
  m.restampedMarkerCount = countOf(record.restampedMarkers);
  m.leds = arrayOf(leds);
  m.ledCount = countOf(leds);
  // Points at the local `calibration`, which lives until the build below returns; without a record
  // calibration the key is left out.
  m.calibration = record.calibration.has_value() ? &calibration : nullptr;
  m.cameraName = record.cameraName.c_str();
  return takeHeapText(scan_json_metadata(&m));
}

// The metadata document; empty when memory runs out.
std::string metadataText(const ScanRecord& record) {
  try {
    return flatMetadataText(record);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

std::string makeScanDumpDir(std::string_view root, std::string* error,
                            ScanDirTrouble* trouble) {
  // Any bad_alloc, including one raised inside the path or filesystem calls, yields an empty path
  // without a message.
  try {
    // Without memory for the id the id is empty, and the scan's files go
    // straight into LumatraceDebug.
    const std::string scanId = takeHeapText(scan_json_scan_id());
    const std::filesystem::path folder =
        platform::pathFromUtf8(root) / "LumatraceDebug" / scanId;
    std::error_code code;
    // The error_code form reports failure instead of throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(folder, code);
    if (code) {
      setError(error, "create_directories failed: " + code.message());
      if (trouble != nullptr) {
        trouble->folder = platform::pathToUtf8(folder);
        trouble->reason = code.message();
      }
      return {};
    }
    return platform::pathToUtf8(folder);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string localIsoTimestamp() {
  const platform::LocalTime now = platform::currentLocalTime();
  char text[64];
  // The casts match the %d conversions; the 64-byte buffer leaves room even for out-of-range field
  // values.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d",
                static_cast<int>(now.year), static_cast<int>(now.month),
                static_cast<int>(now.day), static_cast<int>(now.hour),
                static_cast<int>(now.minute), static_cast<int>(now.second));
  return text;
}

bool writeScanTimeline(std::string_view dir,
                       const std::vector<TimelineEntry>& entries,
                       std::int32_t schemaVersion, std::string* error) {
  try {
    // When memory ran out, timelineText gives empty text, and that empty text is still written to
    // the file.
    return writeTextFile(joinPath(dir, "timeline.json"),
                         timelineText(entries, schemaVersion), error);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool writeScanMetadata(std::string_view dir, const ScanRecord& record,
                       std::string* error) {
  try {
    return writeTextFile(joinPath(dir, "metadata.json"), metadataText(record),
                         error);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool writeTextFile(std::string_view path, std::string_view text,
                   std::string* error) {
  try {
    const std::filesystem::path file = platform::pathFromUtf8(path);
    // errno is cleared first, so that a stale value from an earlier call is not reported as this
    // open's reason.
    errno = 0;
    // Binary mode keeps the bytes unchanged, with no newline translation; trunc drops any earlier
    // content.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      // The run time's reason for the failed open, where it kept one.
      const int code = errno;
      setError(error,
               "could not open for write: " + platform::pathToUtf8(file) +
                   (code != 0 ? ": " + std::generic_category().message(code)
                              : std::string()));
      return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, where a full disk shows.
    out.close();
    // The fail state covers both the write and the flush at close, so one check catches either.
    if (out.fail()) {
      setError(error, "write failed: " + platform::pathToUtf8(file));
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace nsc
