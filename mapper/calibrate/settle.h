// The settle delay of a scan: how long after a pattern's marker the
// recording really shows that pattern. Camera, encoder and controller all
// lag, and the lights take a moment to settle, so the scan run samples the
// three flood frames at a row of small offsets after their markers (the
// probes) and this module turns the probes' channel means into one delay
// that lies inside a pattern's dwell.
//
// The probes are measured over the pixels the floods light (a prop lights
// a few percent of the picture), against thresholds that follow the
// floods' own change and the noise. For each flood the plateau is the
// first steady probe that shows neither the flood's first probe nor an
// earlier flood (a camera may show the light later than one dwell), and
// the arrival the probe after the last one that showed an earlier state.
// The pattern is fully lit from the plateau until the next pattern's light
// arrives; the middle of that window gives the delay ("calibrated"), even
// when it lies beyond the next marker. When the window is too narrow the
// median arrival time may rescue it ("arrival-rescue"); otherwise the
// middle of the dwell is used ("mid-dwell-fallback"); when no flood shows
// a plateau the scan uses kSettleStaticDelaySec ("static-fallback").
//
// Times are in seconds. Probe means are flood-major: flood f, probe k holds
// its mean red, green and blue at index (f * K + k) * 3; a probe whose frame
// could not be extracted holds -1 in all three, and a probe is valid when
// its red mean is 0 or more.
//
// The functions keep no state and may run on any thread.
#ifndef NSC_CALIBRATE_SETTLE_H_
#define NSC_CALIBRATE_SETTLE_H_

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
// Longer side at which probe frames are extracted (below the decoder's
// frames, so that the camera is asked for them apart), and of the pooled
// grid that is kept of each (see decode_settle_max_pool).
inline constexpr int kSettleProbeMaxDimension = 960;
inline constexpr int kSettleProbeGridDimension = 128;
// Most probe offsets per flood. Patterns dwell a fraction of a second, so
// this only bounds the work when the markers lie absurdly far apart.
inline constexpr std::int32_t kSettleMaxProbes = 300;
// Probes reach at least this far after a flood's marker, so that cameras
// that show the light up to about a second late are still measured.
inline constexpr double kSettleProbeMinReachSec = 1.1;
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

// The lit area of the probe frames: a pixel belongs to it when its
// brightness (the sum of its three channels) changes across the probes by
// at least kSettleLitShare of the largest change of any pixel and by at
// least kSettleLitMinChange (well above the sensor noise).
inline constexpr double kSettleLitShare = 0.3;
inline constexpr double kSettleLitMinChange = 48.0;
// Thresholds measured over the lit area: the arrival threshold is
// kSettleArrivalShare and the plateau threshold kSettlePlateauShare of the
// largest change a flood shows, yet at least kSettleArrivalNoiseFactor and
// kSettlePlateauNoiseFactor times the typical change between neighbouring
// probes (the noise) and never below kSettleThresholdFloor.
inline constexpr double kSettleArrivalShare = 0.3;
inline constexpr double kSettlePlateauShare = 0.08;
inline constexpr double kSettleArrivalNoiseFactor = 6.0;
inline constexpr double kSettlePlateauNoiseFactor = 3.0;
inline constexpr double kSettleThresholdFloor = 1.0;
// A flood's plateau is brighter than the darkest of its probes by at least
// this share of the range between its darkest and its brightest probe.
inline constexpr double kSettleLitLevelShare = 0.5;

// The colour check of a delay. Each flood lights one colour slot of every
// pixel, so wherever a pixel shows in the probes its three floods show as
// three different camera colours, and only while each flood is on: one
// pattern later the third flood's cell shows a bit frame (dark or one of
// the flood colours again), one pattern earlier the first shows the dim
// baseline. A lit cell of the pooled probe grid shows a colour at a probe
// when the strongest channel's excess over the cell's darkest probe
// reaches kSettleColourMinExcess and is kSettleColourLead times the next
// channel's. (Channels are not scaled to the cell's brightest probe: a
// small spot on a shaking picture lands on a cell with its peak or its
// flank from one frame to the next.) The agreement at a probe offset is the
// share of judged cells that show the three floods in three different
// colours; a cell is judged at an offset when every flood has a valid probe
// there, and at least kSettleColourMinCells cells must be. Offsets whose
// agreement reaches kSettleColourAgreement of the best one agree; a best
// agreement below kSettleColourMinAgreement means the floods never showed
// together.
inline constexpr double kSettleColourMinExcess = 12.0;
inline constexpr double kSettleColourLead = 1.2;
inline constexpr double kSettleColourAgreement = 0.5;
inline constexpr double kSettleColourMinAgreement = 0.4;
inline constexpr std::int32_t kSettleColourMinCells = 8;

// The colour check's outcome (the scan data's settle "colourCheck").
inline constexpr char kSettleColourConfirmed[] = "confirmed";  // delay holds
inline constexpr char kSettleColourMoved[] = "moved";          // moved to agree
inline constexpr char kSettleColourUnjudged[] = "unjudged";    // too few cells
inline constexpr char kSettleColourFailed[] = "failed";        // never together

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
  double arrivalThreshold = kSettleArrivalThreshold;  // the thresholds used
  double plateauThreshold = kSettlePlateauThreshold;
  // The median time the light was first seen (the latency); -1: none.
  double medianArrivalSec = -1.0;
  // The pattern's lit window after its marker as measured: fully lit from
  // litFromSec, the next pattern possibly showing from litUntilSec on
  // (latency + gap - kSettleMarginSec); -1: none.
  double litFromSec = -1.0;
  double litUntilSec = -1.0;
};

// The thresholds the estimator compares the probe means against.
struct SettleThresholds {
  double arrival = kSettleArrivalThreshold;
  double plateau = kSettlePlateauThreshold;
};

// The median interval between consecutive marker times: of the count - 1
// intervals sorted ascending, the element at index (count - 1) / 2 (the
// upper middle one for an even number). kSettleDefaultGapSec when there is
// no interval (count below 2 or null times).
double decode_settle_median_gap(const double* markerSeconds,
                                std::int32_t count);

// The probe offsets for a median gap: 0 (the marker itself, where the
// picture still shows the state before the flood, against which its light
// is told), then each previous offset plus kSettleProbeStepSec, while the
// offset is not greater than the larger of gap + kSettleProbeRangeSec and
// kSettleProbeMinReachSec (plus kSettleProbeSlackSec); at most
// kSettleMaxProbes of them. A 0.2 s gap gives 34 offsets, up to 1.1 s.
std::vector<double> decode_settle_probe_offsets(double medianGapSec);

// The order in which to extract the probes of floodCount floods whose
// markers lie at floodMarkerSeconds, each probed at every one of
// `offsets`: the flood-major probe indices (f * offsets.size() + k) sorted
// by their time in the recording, ties in flood-major order. The floods
// follow each other closer than the probes reach, so probing flood by
// flood would read much of the recording several times; in time order a
// recording is read once from start to end, and probes that fall on one
// frame come one after the other. Empty for a null array or no floods.
std::vector<std::int32_t> decode_settle_probe_order(
    const double* floodMarkerSeconds, std::int32_t floodCount,
    const std::vector<double>& offsets);

// Reduces a frame of four-byte pixels (blue, green, red, unused; `stride`
// bytes a row) to a packed grid whose longer side is at most `maxDimension`:
// each grid pixel takes, per channel, the brightest value of its square of
// frame pixels (side ceil(longer side / maxDimension)), so that the small
// light spots of a sparse prop survive the reduction, and a picture that
// shakes by a pixel moves them within their square rather than out of it.
// The fourth byte is 255. False, with `out` empty, for missing pixels, a
// side below 1, a stride below 4 * width or maxDimension below 1.
bool decode_settle_max_pool(const std::uint8_t* bgra, std::size_t byteCount,
                            std::int32_t width, std::int32_t height,
                            std::int32_t stride, std::int32_t maxDimension,
                            std::vector<std::uint8_t>* out,
                            std::int32_t* outWidth, std::int32_t* outHeight);

// Brings each of frameCount pooled probe frames (packed four-byte pixels,
// blue, green, red, unused, of width x height; a null frame is skipped) to
// the ambient of the first one given (ambient_match_bgra): a room whose
// light flickers, or a camera whose exposure drifts, changes the whole
// picture from probe to probe, which the lit area and the probes' means
// would otherwise take for the floods' light. Returns the number of frames
// matched to the first.
std::int32_t decode_settle_match_ambient(std::uint8_t* const* frames,
                                         std::int32_t frameCount,
                                         std::int32_t width,
                                         std::int32_t height);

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
// the settle delay for markers medianGapSec apart, with the fixed
// thresholds kSettleArrivalThreshold and kSettlePlateauThreshold. Returns
// the delay, or -1.0 when there is none: floodCount below 1, K below 4, a
// null array, or no flood with both a valid first probe and a plateau.
// `report` (may be null) is reset first and receives the figures behind
// the result.
//
// Floods are shown one after the other, so with a latency longer than the
// gap a flood's early probes show the floods before it. Each flood's
// plateau is therefore the first steady probe (barely differing from the
// valid probes before and after it, for a recording may repeat a frame in
// the middle of a change) that differs from the
// flood's first probe, from every earlier flood's plateau and from the
// darkest probe of the flood (kSettleLitLevelShare); its arrival is the
// probe after the last one that still showed an earlier state. The light
// of a pattern is then steady from the probe before the plateau until the
// last probe before the next pattern's light shows (measured where the
// probes show it, else one gap after the arrival, less kSettleMarginSec);
// the delay is the middle of that window, whether it ends before or after
// the next marker ("calibrated").
// When the window is too narrow to see, the middle between the arrival and
// the window's end is used ("arrival-rescue"), and without even that the
// middle of the dwell ("mid-dwell-fallback").
double decode_estimate_settle(const double* probeMeans, std::int32_t floodCount,
                              std::int32_t probeCount,
                              const double* probeOffsets, double medianGapSec,
                              SettleEstimate* report);

// decode_estimate_settle with the given thresholds.
double decode_estimate_settle_with(
    const double* probeMeans, std::int32_t floodCount, std::int32_t probeCount,
    const double* probeOffsets, double medianGapSec,
    const SettleThresholds& thresholds, SettleEstimate* report);

// Thresholds for probe means taken over the lit area: from the largest
// change any flood shows against its first valid probe and from the noise
// (the median change between neighbouring valid probes), as the
// kSettle*Share and kSettle*NoiseFactor constants say. The fixed
// thresholds when the inputs are unusable (as decode_estimate_settle).
SettleThresholds decode_settle_thresholds(const double* probeMeans,
                                          std::int32_t floodCount,
                                          std::int32_t probeCount);

// The lit area of frameCount probe frames of one size (packed four-byte
// pixels, blue, green, red, unused; a null frame is skipped): into `mask`
// (width * height entries) 1 where a pixel's brightness changes across the
// frames as kSettleLitShare and kSettleLitMinChange say, else 0. Returns
// the number of lit pixels; 0 (and an all-zero mask) when fewer than two
// frames are given or nothing changes enough.
std::int32_t decode_settle_lit_mask(const std::uint8_t* const* frames,
                                    std::int32_t frameCount, std::int32_t width,
                                    std::int32_t height,
                                    std::vector<std::uint8_t>* mask);

// decode_settle_frame_means over the pixels whose mask entry is not 0
// (mask: width * height entries); over every pixel when mask is null.
// Returns 0 and writes -1 when no pixel is counted.
int decode_settle_masked_means(const std::uint8_t* bgra, std::size_t byteCount,
                               std::int32_t width, std::int32_t height,
                               const std::uint8_t* mask, double* rgb);

// The colour check over the pooled probe frames of three floods with
// probeCount (K) probes each, flood-major (frames[f * K + k]; null for a
// probe that failed), all of width * height packed four-byte pixels (blue,
// green, red, unused), over the cells whose mask entry is not 0. Returns,
// per probe offset, the share of judged cells that show the three floods
// in three different colours (-1 where fewer than kSettleColourMinCells
// cells could be judged); empty for unusable input.
std::vector<double> decode_settle_colour_agreement(
    const std::uint8_t* const* frames, std::int32_t probeCount,
    std::int32_t width, std::int32_t height, const std::uint8_t* mask);

// The delay after the colour check of `delay` against the agreement per
// probe offset (as decode_settle_colour_agreement gives it, at the
// ascending probeOffsets): unchanged, with kSettleColourConfirmed, when the
// probe nearest to it agrees; else the middle of the longest run of
// agreeing probes (the earliest of equally long ones), with
// kSettleColourMoved; unchanged with kSettleColourUnjudged when no probe
// could be judged; -1 with kSettleColourFailed when the best agreement is
// below kSettleColourMinAgreement. `status` receives a static text and may be
// null.
double decode_settle_colour_delay(const std::vector<double>& agreement,
                                  const double* probeOffsets, double delay,
                                  const char** status);

// The status label of an estimate: kSettleStatusStatic when it gave no
// delay (effectiveOffsetSec below 0), kSettleStatusArrivalRescue or
// kSettleStatusMidDwell when that fallback gave it, kSettleStatusCalibrated
// otherwise. A static text.
const char* decode_settle_status(const SettleEstimate& estimate);

}  // namespace nsc

#endif  // NSC_CALIBRATE_SETTLE_H_
