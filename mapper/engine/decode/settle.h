// The settle delay of a scan: how long after a pattern's marker the
// recording really shows that pattern. Camera, encoder and controller all
// lag, and the lights take a moment to settle, so the scan run samples the
// three flood frames at a row of small offsets after their markers (the
// probes) and this module turns the probes' channel means into one delay
// that lies inside a pattern's dwell.
//
// For each flood the arrival is the first probe that differs clearly from
// the flood's first usable probe, and the plateau the first later probe
// that barely differs from the one before it. The median plateau time gives
// the delay when it lies inside the dwell ("calibrated"); otherwise the
// median arrival time may rescue it ("arrival-rescue"); otherwise the middle
// of the dwell is used ("mid-dwell-fallback"); when no flood shows an
// arrival the scan uses kSettleStaticDelaySec ("static-fallback").
//
// Times are in seconds. Probe means are flood-major: flood f, probe k holds
// its mean red, green and blue at index (f * K + k) * 3; a probe whose frame
// could not be extracted holds -1 in all three, and a probe is valid when
// its red mean is 0 or more.
//
// The functions keep no state and may run on any thread.
#ifndef NSC_ENGINE_DECODE_SETTLE_H_
#define NSC_ENGINE_DECODE_SETTLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nsc {

// Distance between two probes: one camera frame at 30 frames a second.
inline constexpr double kSettleProbeStepSec = 1.0 / 30.0;
// Probes reach this far beyond the median gap (plus kSettleProbeSlackSec, so
// that rounding keeps the last step).
inline constexpr double kSettleProbeRangeSec = 0.45;
inline constexpr double kSettleProbeSlackSec = 0.000001;
// Longer side of a probe frame; only its three means are kept.
inline constexpr int kSettleProbeMaxDimension = 128;
// Most probe offsets per flood. Patterns dwell a fraction of a second, so
// this only bounds the work when the markers lie absurdly far apart.
inline constexpr std::int32_t kSettleMaxProbes = 300;
// Sum of the three absolute mean differences against the flood's first
// valid probe above which the light has arrived.
inline constexpr double kSettleArrivalThreshold = 20.0;
// The same sum against the previous valid probe below which it has settled.
inline constexpr double kSettlePlateauThreshold = 8.0;
inline constexpr double kSettleMinDelaySec = 0.12;  // smallest delay
// The delay keeps this far from the next pattern's marker.
inline constexpr double kSettleMarginSec = 0.04;
// Share of the gap added to the settle time.
inline constexpr double kSettleGapShare = 0.4;
// The delay used when the estimator gives none.
inline constexpr double kSettleStaticDelaySec = 0.3;
// The median gap when there is no interval between markers.
inline constexpr double kSettleDefaultGapSec = 0.2;

// How the delay was found (the scan data's settle status).
inline constexpr char kSettleStatusStatic[] = "static-fallback";
inline constexpr char kSettleStatusMidDwell[] = "mid-dwell-fallback";
inline constexpr char kSettleStatusArrivalRescue[] = "arrival-rescue";
inline constexpr char kSettleStatusCalibrated[] = "calibrated";

// Progress texts of the probing: the first once before the probes, the
// second followed by the running probe number, "/" and the probe total
// before each probe.
inline constexpr char kMsgSettleProbing[] =
    "Calibrating settle timing\xE2\x80\xA6";
inline constexpr char kMsgSettleProbePrefix[] =
    "Calibrating settle timing\xE2\x80\xA6 ";

// The estimator's report. The caller owns it and the two index arrays,
// each of which may be null or hold one entry per flood.
struct SettleEstimate {
  double medianGapSec = 0.0;                // the median gap given
  double medianSettleSec = -1.0;            // the median plateau time; -1: none
  double effectiveOffsetSec = -1.0;         // the delay returned; -1: none
  std::int32_t usedMidDwellFallback = 0;    // 1: the middle of the dwell
  std::int32_t floodsWithArrival = 0;       // floods that showed an arrival
  std::int32_t* arrivalProbeIdx = nullptr;  // per flood; -1: none
  std::int32_t* plateauProbeIdx = nullptr;  // per flood; -1: none
  std::int32_t usedArrivalRescue = 0;       // 1: the arrival rescue
};

// The median interval between consecutive marker times: of the count - 1
// intervals sorted ascending, the element at index (count - 1) / 2 (the
// upper middle one for an even number). kSettleDefaultGapSec when there is
// no interval (count below 2 or null times).
double decode_settle_median_gap(const double* markerSeconds,
                                std::int32_t count);

// The probe offsets for a median gap: kSettleProbeStepSec, then each
// previous offset plus kSettleProbeStepSec, while the offset is not greater
// than gap + kSettleProbeRangeSec + kSettleProbeSlackSec; at most
// kSettleMaxProbes of them. A 0.2 s gap gives 19 offsets, up to 19/30 s.
std::vector<double> decode_settle_probe_offsets(double medianGapSec);

// Writes into rgb[0..2] the mean red, green and blue of a packed frame of
// four-byte pixels (blue, green, red, unused) and returns 1: a probe's
// means. Writes -1 into all three (an invalid probe) and returns 0 when bgra
// is null, a side is below 1 or byteCount is less than 4 * width * height.
// A null rgb returns 0.
int decode_settle_frame_means(const std::uint8_t* bgra, std::size_t byteCount,
                              std::int32_t width, std::int32_t height,
                              double* rgb);

// Turns the probe means of floodCount floods with probeCount (K) probes
// each, taken at probeOffsets (K values after each flood's marker), into
// the settle delay for markers medianGapSec apart. Returns the delay, or
// -1.0 when there is none: floodCount below 1, K below 4, a null array, or
// no flood with both a valid first probe and an arrival. `report` (may be
// null) is reset first and receives the figures behind the result.
double decode_estimate_settle(const double* probeMeans, std::int32_t floodCount,
                              std::int32_t probeCount,
                              const double* probeOffsets, double medianGapSec,
                              SettleEstimate* report);

// The status label of an estimate: kSettleStatusStatic when it gave no
// delay (effectiveOffsetSec below 0), kSettleStatusArrivalRescue or
// kSettleStatusMidDwell when that fallback gave it, kSettleStatusCalibrated
// otherwise. A static text.
const char* decode_settle_status(const SettleEstimate& estimate);

}  // namespace nsc

#endif  // NSC_ENGINE_DECODE_SETTLE_H_
