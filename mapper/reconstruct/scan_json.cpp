/*
 * Builds the compact JSON texts of a scan-data folder by plain string composition. Value helpers
 * turn one value into finished JSON text (escaped quoted strings, integers, flags, doubles),
 * joined wraps already formatted parts in brackets or braces, and record builders nest these into
 * LED, calibration, metadata and timeline objects. Each level splices the fragments of the level
 * below in verbatim, so every fragment must already be valid JSON. Only the three functions
 * outside the anonymous namespace are exported, and no state survives between calls.
 */
#include "reconstruct/scan_json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"

namespace nsc {
namespace {

// The number of elements of an array given as pointer and count.
std::int32_t elementCount(const void* values, std::int32_t count) {
  // A null pointer or a count of 0 or less gives 0, so every loop bounded by this runs no times
  // and its array is written as [].
  return values != nullptr && count > 0 ? count : 0;
}

// Walks the bytes up to the NUL, keeping each printable one and replacing quote, backslash and
// control bytes with JSON escapes; a null text gives the empty body. Quotes are not added here.
std::string scanJsonEscape(const char* text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string body;
  if (text == nullptr) return body;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    switch (byte) {
      case '\b':
        body += "\\b";
        break;
      case '\t':
        body += "\\t";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\f':
        body += "\\f";
        break;
      case '\r':
        body += "\\r";
        break;
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          body += "\\u00";
          body += kHexDigits[byte >> 4];
          body += kHexDigits[byte & 0xf];
        } else {
          // Bytes from 0x7f up pass unchanged, so multi-byte UTF-8 sequences stay whole.
          body += static_cast<char>(byte);
        }
    }
  }
  return body;
}

std::string scanJsonQuote(const char* text) {
  return '"' + scanJsonEscape(text) + '"';
}

std::string scanJsonMember(std::string_view key, std::string_view value) {
  // The key is copied into a std::string because a string_view need not end in a NUL and
  // scanJsonQuote reads up to one. The value is appended as is, so it must already be JSON text.
  std::string member = scanJsonQuote(std::string(key).c_str());
  member += ':';
  member += value;
  return member;
}

// Puts commas only between parts, so no parts give just the two brackets, e.g. "[]" or "{}".
std::string joined(char open, const std::vector<std::string>& parts,
                   char close) {
  std::string text(1, open);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ',';
    text += parts[i];
  }
  text += close;
  return text;
}

std::string scanJsonArray(const std::vector<std::string>& items) {
  return joined('[', items, ']');
}

std::string scanJsonObject(const std::vector<std::string>& members) {
  return joined('{', members, '}');
}

std::string scanJsonInteger(std::int64_t value) {
  // 24 bytes hold the longest int64, -9223372036854775808, which has 20 characters. to_chars
  // writes no NUL, so the text ends at result.ptr.
  char buffer[24];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  assert(result.ec == std::errc());
  return std::string(buffer, result.ptr);
}

std::string scanJsonFlag(std::int32_t value) {
  return value != 0 ? "true" : "false";
}

std::string scanJsonDouble(double value) {
  // JSON has no form for these; null keeps the document readable.
  if (!std::isfinite(value)) return "null";
  // 2^63 is exactly representable. The half-open range [-2^63, 2^63) is what int64 can hold, so
  // the cast below cannot overflow. 3.0 and -0.0 become "3" and "0", while 1e19 falls outside and
  // takes the general path as 1e+19.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= -kTwoTo63 && value < kTwoTo63 && std::trunc(value) == value) {
    return scanJsonInteger(static_cast<std::int64_t>(value));
  }
  // With a precision, to_chars writes what "%.9g" writes in the "C" locale.
  char buffer[32];
  // to_chars ignores the process locale, so the fraction separator is always a full stop. 32 bytes
  // fit nine significant digits with sign, point and exponent.
  const std::to_chars_result result = std::to_chars(
      buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  assert(result.ec == std::errc());
  return std::string(buffer, result.ptr);
}

std::string scanJsonDoubleArray(const double* values, std::int32_t count) {
  std::vector<std::string> items;
  for (std::int32_t i = 0; i < elementCount(values, count); ++i) {
    items.push_back(scanJsonDouble(values[i]));
  }
  return scanJsonArray(items);
}

std::string scanJsonIntArray(const std::int32_t* values, std::int32_t count) {
  std::vector<std::string> items;
  for (std::int32_t i = 0; i < elementCount(values, count); ++i) {
    items.push_back(scanJsonInteger(values[i]));
  }
  return scanJsonArray(items);
}

// The count is in pairs, and element i reads values[2i] and values[2i+1]: count 3 reads six ints
// and writes [[a,b],[c,d],[e,f]]. The offset is computed in ptrdiff_t, not in 32 bits.
std::string scanJsonIntPairArray(const std::int32_t* values,
                                 std::int32_t count) {
  std::vector<std::string> items;
  for (std::int32_t i = 0; i < elementCount(values, count); ++i) {
    items.push_back(
        scanJsonIntArray(values + 2 * static_cast<std::ptrdiff_t>(i), 2));
  }
  return scanJsonArray(items);
}

// Writes the fields in a fixed order with metric inserted before estimated. Signal 100 and
// confidence 7 give 507. Signal 500000000 gives 2500000000, which wraps to -1794967296.
std::string scanJsonLed(const ScanJsonLed& led) {
  // The ranking figure of other tools; wraps like the 32-bit arithmetic
  // they compute it in.
  const std::int32_t metric =
      static_cast<std::int32_t>(5u * static_cast<std::uint32_t>(led.signal) +
                                static_cast<std::uint32_t>(led.confidence));
  return scanJsonObject({
      scanJsonMember("id", scanJsonInteger(led.id)),
      scanJsonMember("x", scanJsonDouble(led.x)),
      scanJsonMember("y", scanJsonDouble(led.y)),
      scanJsonMember("normX", scanJsonDouble(led.normX)),
      scanJsonMember("normY", scanJsonDouble(led.normY)),
      scanJsonMember("channel", scanJsonInteger(led.channel)),
      scanJsonMember("signal", scanJsonInteger(led.signal)),
      scanJsonMember("confidence", scanJsonInteger(led.confidence)),
      scanJsonMember("metric", scanJsonInteger(metric)),
      scanJsonMember("estimated", scanJsonFlag(led.estimated)),
  });
}

std::string scanJsonCalibration(const ScanJsonCalibration& calibration) {
  const std::int32_t floodCount =
      elementCount(calibration.floods, calibration.floodCount);
  const std::int32_t meanCount = elementCount(calibration.probeMeansFloodMajor,
                                              calibration.probeMeanCount);
  // Each row takes the integer share of the means: 3 floods and 10 means give rows of 3, so values
  // 0-2, 3-5 and 6-8 are written and the tenth is dropped. Fewer means than floods give empty
  // rows.
  const std::int32_t rowLength = floodCount > 0 ? meanCount / floodCount : 0;
  std::vector<std::string> rows;
  std::vector<std::string> floods;
  // One pass fills both arrays, so the rows and the floods always have floodCount entries in the
  // same order. If floods is null, both are empty even when means exist.
  for (std::int32_t r = 0; r < floodCount; ++r) {
    rows.push_back(scanJsonDoubleArray(
        calibration.probeMeansFloodMajor + r * rowLength, rowLength));
    const ScanJsonFlood& flood = calibration.floods[r];
    // A null label is written as "".
    floods.push_back(scanJsonObject({
        scanJsonMember("label", scanJsonQuote(flood.label)),
        scanJsonMember("arrivalProbeIdx",
                       scanJsonInteger(flood.arrivalProbeIdx)),
        scanJsonMember("plateauProbeIdx",
                       scanJsonInteger(flood.plateauProbeIdx)),
    }));
  }
  // The member order here is the order of the output text.
  return scanJsonObject({
      scanJsonMember("status", scanJsonQuote(calibration.status)),
      scanJsonMember("effectiveOffsetSec",
                     scanJsonDouble(calibration.effectiveOffsetSec)),
      scanJsonMember("medianGapSec", scanJsonDouble(calibration.medianGapSec)),
      scanJsonMember("medianSettleSec",
                     scanJsonDouble(calibration.medianSettleSec)),
      scanJsonMember("usedMidDwellFallback",
                     scanJsonFlag(calibration.usedMidDwellFallback)),
      scanJsonMember("usedArrivalRescue",
                     scanJsonFlag(calibration.usedArrivalRescue)),
      scanJsonMember("usedStaticFallback",
                     scanJsonFlag(calibration.usedStaticFallback)),
      scanJsonMember("probeOffsetsSec",
                     scanJsonDoubleArray(calibration.probeOffsetsSec,
                                         calibration.probeOffsetCount)),
      scanJsonMember("probeMeansFloodMajor", scanJsonArray(rows)),
      scanJsonMember("floods", scanJsonArray(floods)),
      scanJsonMember("litPixelCount",
                     scanJsonInteger(calibration.litPixelCount)),
      scanJsonMember("probePixelCount",
                     scanJsonInteger(calibration.probePixelCount)),
      scanJsonMember("arrivalThreshold",
                     scanJsonDouble(calibration.arrivalThreshold)),
      scanJsonMember("plateauThreshold",
                     scanJsonDouble(calibration.plateauThreshold)),
      scanJsonMember("latencySec", scanJsonDouble(calibration.latencySec)),
      scanJsonMember("litFromSec", scanJsonDouble(calibration.litFromSec)),
      scanJsonMember("litUntilSec", scanJsonDouble(calibration.litUntilSec)),
      scanJsonMember("colourCheck", scanJsonQuote(calibration.colourCheck)),
      scanJsonMember("estimatedOffsetSec",
                     scanJsonDouble(calibration.estimatedOffsetSec)),
      scanJsonMember("colourAgreement",
                     scanJsonDoubleArray(calibration.colourAgreement,
                                         calibration.colourAgreementCount)),
  });
}

std::string metadataText(const ScanJsonMetadata& m) {
  // The members are appended in the order the header lists, so the later optional members must be
  // pushed in sequence and must not be put into this initializer.
  std::vector<std::string> members = {
      scanJsonMember("scan_schema_version", scanJsonInteger(m.schemaVersion)),
      scanJsonMember("pattern_protocol", scanJsonQuote(m.patternProtocol)),
      scanJsonMember("output_mode", scanJsonQuote(m.outputMode)),
      scanJsonMember(
          "capabilities",
          scanJsonObject({
              scanJsonMember("scan_mov", scanJsonFlag(m.capScanMov)),
              scanJsonMember("intrinsics", scanJsonFlag(m.capIntrinsics)),
              scanJsonMember("arkit_poses", scanJsonFlag(m.capArkitPoses)),
              scanJsonMember("lidar_depth", scanJsonFlag(m.capLidarDepth)),
          })),
      scanJsonMember("scan_id", scanJsonQuote(m.scanId)),
      scanJsonMember("view_id", scanJsonInteger(m.viewId)),
      scanJsonMember("frameCount", scanJsonInteger(m.frameCount)),
      scanJsonMember("wall_time", scanJsonQuote(m.wallTime)),
      scanJsonMember("imageWidth", scanJsonInteger(m.imageWidth)),
      scanJsonMember("imageHeight", scanJsonInteger(m.imageHeight)),
      scanJsonMember("totalLEDs", scanJsonInteger(m.totalLeds)),
      scanJsonMember("decodedValid", scanJsonInteger(m.decodedValid)),
      scanJsonMember("missingIDs",
                     scanJsonIntArray(m.missingIds, m.missingIdCount)),
  };
  // When hasSpacing is 0, the member is left out entirely, and spacingEstimate is not read.
  if (m.hasSpacing != 0) {
    members.push_back(
        scanJsonMember("spacingEstimate", scanJsonDouble(m.spacingEstimate)));
  }
  members.push_back(
      scanJsonMember("signalPeakCount", scanJsonInteger(m.signalPeakCount)));
  members.push_back(scanJsonMember(
      "signalHistogram",
      scanJsonIntArray(m.signalHistogram, m.signalHistogramCount)));
  members.push_back(scanJsonMember(
      "frameTranslations",
      scanJsonIntPairArray(m.frameTranslations, m.frameTranslationCount)));
  members.push_back(scanJsonMember(
      "rawFrameDeltas",
      scanJsonIntPairArray(m.rawFrameDeltas, m.rawFrameDeltaCount)));
  members.push_back(scanJsonMember(
      "outlierFrames", scanJsonIntArray(m.outlierFrames, m.outlierFrameCount)));
  members.push_back(scanJsonMember(
      "offTimeFrames", scanJsonIntArray(m.offTimeFrames, m.offTimeFrameCount)));
  members.push_back(scanJsonMember(
      "restampedMarkers",
      scanJsonIntArray(m.restampedMarkers, m.restampedMarkerCount)));
  members.push_back(
      scanJsonMember("elapsedSeconds", scanJsonDouble(m.elapsedSeconds)));
  std::vector<std::string> leds;
  // Each LED object is built by scanJsonLed, so each carries its own metric.
  for (std::int32_t i = 0; i < elementCount(m.leds, m.ledCount); ++i) {
    leds.push_back(scanJsonLed(m.leds[i]));
  }
  members.push_back(scanJsonMember("decodedLEDs", scanJsonArray(leds)));
  // A null calibration omits the member. Otherwise the whole nested object sits between
  // decodedLEDs and videoFile.
  if (m.calibration != nullptr) {
    members.push_back(
        scanJsonMember("calibration", scanJsonCalibration(*m.calibration)));
  }
  members.push_back(scanJsonMember("videoFile", scanJsonQuote(m.videoFile)));
  members.push_back(scanJsonMember(
      "camera",
      scanJsonObject({scanJsonMember("name", scanJsonQuote(m.cameraName))})));
  return scanJsonObject(members);
}

// The schema version is passed in, not read from any record. Entries are written in input order,
// and a null pointer or a count of 0 or less gives "patterns":[].
std::string timelineText(const ScanJsonTimelineEntry* entries,
                         std::int32_t count, std::int32_t schemaVersion) {
  std::vector<std::string> patterns;
  for (std::int32_t i = 0; i < elementCount(entries, count); ++i) {
    const ScanJsonTimelineEntry& entry = entries[i];
    patterns.push_back(scanJsonObject({
        scanJsonMember("label", scanJsonQuote(entry.label)),
        scanJsonMember("wallTime", scanJsonQuote(entry.wallTime)),
        scanJsonMember("videoTimeSeconds",
                       scanJsonDouble(entry.videoTimeSeconds)),
    }));
  }
  return scanJsonObject({
      scanJsonMember("scan_schema_version", scanJsonInteger(schemaVersion)),
      scanJsonMember("patterns", scanJsonArray(patterns)),
  });
}

}  // namespace

char* scan_json_scan_id() {
  // Each field is cast to int so it matches the %d conversions in the format. The zero-padded
  // widths give fixed-length ids for two-digit months, days and times.
  const platform::LocalTime now = platform::currentLocalTime();
  char id[64];
  std::snprintf(id, sizeof id, "scan_%04d-%02d-%02d_%02d%02d%02d",
                static_cast<int>(now.year), static_cast<int>(now.month),
                static_cast<int>(now.day), static_cast<int>(now.hour),
                static_cast<int>(now.minute), static_cast<int>(now.second));
  return toMallocString(id);
}

char* scan_json_metadata(const ScanJsonMetadata* metadata) {
  // The assert only checks in builds without NDEBUG. Any std::bad_alloc raised while composing or
  // copying the text becomes a null result.
  assert(metadata != nullptr);
  try {
    return toMallocString(metadataText(*metadata));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Unlike the metadata builder, this one accepts null entries, which elementCount treats as an
// empty list.
char* scan_json_timeline(const ScanJsonTimelineEntry* entries,
                         std::int32_t count, std::int32_t schemaVersion) {
  try {
    return toMallocString(timelineText(entries, count, schemaVersion));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace nsc
