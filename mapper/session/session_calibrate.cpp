// Calibration of a session: a short recording of its own, the scanned
// pixels dark, then lit at nine levels, then dark again. Its dark frames
// give the camera's noise and its lit frames the light of the dimmest lit
// spots at each level: they choose the plan's level and set the decoder's
// thresholds for every scan of the session. Nothing here fails a scan:
// whatever goes wrong ends in a progress text at most.
//
// A camera shows each change late (a network camera up to a second), so
// the recording first tells how late: the fall from the brightest level to
// the closing dark frame, the strongest change of the run, marks the
// delay, and every dark and level frame is read at its marker plus that
// delay.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calibrate/calibration.h"
#include "calibrate/scan_decode.h"
#include "capture/capture_source.h"
#include "decode/ambient.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "link/ddp.h"
#include "patterns/plan.h"
#include "platform/paths.h"
#include "session/session_impl.h"

namespace nsc {
namespace {

constexpr char kRecordingName[] = "nsc_calibrate.mp4";
// Seconds to wait for the recording's first frame; the answer is ignored,
// since a late start only costs dark frames, which the run checks.
constexpr double kRecordingStartWaitSec = 5.0;

constexpr std::array<std::uint8_t, 9> kLevels = {16,  32,  48,  64, 96,
                                                 128, 160, 200, 255};
constexpr int kDarkDwellMs = 700;
constexpr int kLevelDwellMs = 350;

constexpr char kMarkDark[] = "cal-dark";
constexpr char kMarkLevel[] = "cal-level";
constexpr char kMarkEnd[] = "cal-end";
// "cal-dark", one per level, "cal-end".
constexpr std::size_t kMarkersNeeded = kLevels.size() + 2;

// Dark frames are taken this long before the first level's marker, one
// camera frame apart, but never in the frame right after the dark marker,
// which may still show the light that went before.
constexpr int kMaxDarkFrames = 5;
constexpr double kFrameSec = 1.0 / 30.0;
// Extraction this long before a marker shows the end of the dwell before it.
constexpr double kBeforeMarkerSec = 0.04;
constexpr int kExtractMaxDimension = 1024;

// The delay is looked for over frames one camera frame apart, from this
// long before the closing dark marker (inside the brightest level's dwell)
// to kCalibMaxDelaySec after it.
constexpr double kDelaySearchLeadSec = 0.15;
static_assert(-kDelaySearchLeadSec +
                          (kCalibDelaySearchFrames - 1) * kFrameSec >=
                      kCalibMaxDelaySec &&
                  -kDelaySearchLeadSec +
                          (kCalibDelaySearchFrames - 2) * kFrameSec <
                      kCalibMaxDelaySec,
              "the search's last frame is the first at or beyond the bound");
// The picture all frames of the search are compared with: the closing
// dark frame this long after the farthest of them, dark at every delay the
// search can find.
constexpr double kDarkReferenceBeyondSec = 0.1;
// The recording goes on after the closing dark frame's dwell until the
// reference, plus two camera frames for the last frames to arrive.
constexpr int kRecordingTailMs = std::max(
    0,
    static_cast<int>(
        (kCalibMaxDelaySec + kDarkReferenceBeyondSec + 2 * kFrameSec) * 1000.0 +
        0.5) -
        kLevelDwellMs);
// The delay found lies at the middle of the fall between two frames, and
// each marker carries the time of the camera's latest frame, up to a frame
// before its change went out: the change a delay stands for may begin up
// to about two frames and half a rise earlier, so frames read at a delay
// keep this much more before the next change.
constexpr double kDelayMarginSec = 0.08;

constexpr char kMsgMeasuringNoise[] = "Measuring camera noise\xE2\x80\xA6";
constexpr char kMsgLevelPrefix[] = "Calibrating brightness\xE2\x80\xA6 ";
constexpr char kMsgUnderran[] = "Calibration skipped (camera underran)";
constexpr char kMsgNoDarkFrames[] =
    "Calibration skipped (no usable dark frames)";
constexpr char kMsgNoLevel[] =
    "Auto brightness: no level cleared the noise floor; using default";
constexpr char kMsgChosenPrefix[] = "Auto brightness: ";
constexpr char kMsgNoDelay[] =
    "Auto brightness: the camera's delay could not be measured; using default";

// Owns the colour planes of extracted frames.
class PlaneList {
 public:
  PlaneList() = default;
  PlaneList(const PlaneList&) = delete;
  PlaneList& operator=(const PlaneList&) = delete;
  ~PlaneList() {
    for (FramePlanes& planes : frames_) planes_free(&planes);
  }

  void add(const FramePlanes& planes) { frames_.push_back(planes); }
  std::int32_t size() const {
    return static_cast<std::int32_t>(frames_.size());
  }
  const FramePlanes* data() const { return frames_.data(); }

 private:
  std::vector<FramePlanes> frames_;
};

// The recording's frame at `seconds`, split into planes; false when it
// cannot be extracted or split. A frame whose bytes do not cover its packed
// size is refused rather than read beyond its end.
bool extractPlanes(nscwin::ICaptureSource& capture, double seconds,
                   FramePlanes* out) {
  nscwin::BgraFrame frame;
  if (!capture.extractFrameAt(seconds, kExtractMaxDimension, &frame, nullptr)) {
    return false;
  }
  if (frame.pixels.empty() || frame.width < 1 || frame.height < 1) {
    return false;
  }
  const std::size_t packed = std::size_t{4} *
                             static_cast<std::size_t>(frame.width) *
                             static_cast<std::size_t>(frame.height);
  if (std::int64_t{frame.stride} != 4 * std::int64_t{frame.width} ||
      frame.pixels.size() < packed) {
    return false;
  }
  return planes_from_bgra(frame.pixels.data(), frame.width, frame.height,
                          out) == 1;
}

// The lit value of `frame` against `dark`: the largest over the channels
// of the `litPositions`-th largest difference; nullopt when the two cannot
// be compared.
std::optional<double> litValue(const FramePlanes& dark,
                               const FramePlanes& frame,
                               std::int64_t litPositions) {
  LevelStats stats;
  if (calib_level_stats_lit(&dark, &frame, nullptr, kCalibDefaultNoiseFactor,
                            litPositions, &stats) != 1) {
    return std::nullopt;
  }
  return std::max({stats.lit[0], stats.lit[1], stats.lit[2]});
}

// The light of the search's frames: the lit values of the frames that
// could be read, at their offsets from the closing dark marker, ascending.
struct FallSeries {
  std::vector<double> offsets;
  std::vector<double> values;
  // The largest lit value between any of them and the reference, either
  // way round (a camera later than the search shows a level in the
  // reference); 0 with none.
  double strongestChange = 0.0;
};

// Reads the search's frames against the dark reference, each in the
// reference's ambient.
FallSeries readFall(nscwin::ICaptureSource& capture, double endSeconds,
                    std::int64_t litPositions) {
  FallSeries series;
  FramePlanes reference;
  if (!extractPlanes(capture,
                     endSeconds + kCalibMaxDelaySec + kDarkReferenceBeyondSec,
                     &reference)) {
    return series;
  }
  for (int j = 0; j < kCalibDelaySearchFrames; ++j) {
    const double offset = -kDelaySearchLeadSec + j * kFrameSec;
    FramePlanes frame;
    if (!extractPlanes(capture, endSeconds + offset, &frame)) continue;
    ambient_match(&reference, &frame, nullptr);
    const std::optional<double> value =
        litValue(reference, frame, litPositions);
    const std::optional<double> reverse =
        litValue(frame, reference, litPositions);
    planes_free(&frame);
    if (!value || !reverse) continue;
    series.offsets.push_back(offset);
    series.values.push_back(*value);
    series.strongestChange =
        std::max({series.strongestChange, *value, *reverse});
  }
  planes_free(&reference);
  return series;
}

// The delay at which the series falls from the brightest level to the
// dark frame for good: the middle between the last frame above half-way
// from its darkest to its brightest value and the first at or below it,
// after the brightest. The fall must be clear (the brightest at least
// kCalibThresholdWithoutNoise above the darkest and at least twice it),
// every later frame must stay at or below half-way, and the delay must lie
// within kCalibMaxDelaySec; nullopt otherwise.
std::optional<double> delayAtFall(const FallSeries& series) {
  const std::vector<double>& v = series.values;
  if (v.size() < 2) return std::nullopt;
  const std::size_t top = static_cast<std::size_t>(
      std::max_element(v.begin(), v.end()) - v.begin());
  const double low = *std::min_element(v.begin(), v.end());
  const double high = v[top];
  if (high - low < std::max(kCalibThresholdWithoutNoise, low)) {
    return std::nullopt;
  }
  const double half = (high + low) / 2.0;
  std::size_t fall = top + 1;
  while (fall < v.size() && v[fall] > half) ++fall;
  if (fall >= v.size()) return std::nullopt;
  for (std::size_t j = fall + 1; j < v.size(); ++j) {
    if (v[j] > half) return std::nullopt;
  }
  const double delay = (series.offsets[fall - 1] + series.offsets[fall]) / 2.0;
  if (delay > kCalibMaxDelaySec) return std::nullopt;
  return delay;
}

// Shows the calibration's sequence (dark, the nine levels, dark) into a
// recording at `path` and returns its markers; nullopt when the recording
// could not start or the scan was asked to stop meanwhile.
std::optional<std::vector<nscwin::CaptureMarker>> recordLevels(
    ScanSession::Impl& session, const std::filesystem::path& path) {
  session.reportProgress(kMsgMeasuringNoise);
  if (!session.capture->startRecording(platform::pathToWide(path), nullptr)) {
    return std::nullopt;
  }
  session.capture->waitForRecordingStart(kRecordingStartWaitSec);

  const std::int32_t channels = session.channelCount;
  const std::vector<std::uint8_t> dark(static_cast<std::size_t>(channels), 0);
  session.showMarked(dark, kMarkDark, kDarkDwellMs);
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    // A scan asked to stop ends here, its recording of no use.
    if (session.scanStopAsked()) {
      session.capture->stopRecording();
      session.capture->takeMarkers();
      return std::nullopt;
    }
    session.reportProgress(kMsgLevelPrefix + std::to_string(i + 1) + "/" +
                           std::to_string(kLevels.size()));
    std::vector<std::uint8_t> lit(static_cast<std::size_t>(channels), 0);
    plan_render_level(session.plan.get(), kLevels[i], lit.data(), channels);
    session.showMarked(lit, kMarkLevel, kLevelDwellMs);
  }
  session.showMarked(dark, kMarkEnd, kLevelDwellMs);
  // A late camera shows the last levels and the closing dark frame only
  // now.
  sleepMs(kRecordingTailMs);

  session.capture->stopRecording();
  return session.capture->takeMarkers();
}

// Up to kMaxDarkFrames dark frames, one camera frame apart, backwards from
// just before the first level's marker plus `shift`, none in the frame
// right after the dark marker plus the delay. The room's light may change
// the whole picture from frame to frame (mains flicker caught by a short
// exposure, an automatic exposure), which is neither the camera's noise
// nor the pixels' light: every frame after the first is brought to the
// first one's ambient.
void readDarkFrames(nscwin::ICaptureSource& capture,
                    const std::vector<nscwin::CaptureMarker>& markers,
                    const std::optional<double>& delay, double shift,
                    PlaneList* darkFrames) {
  const double darkStart =
      markers[0].seconds + (delay ? *delay : 0.0) + kFrameSec;
  for (int k = 0; k < kMaxDarkFrames; ++k) {
    const double t =
        markers[1].seconds + shift - kBeforeMarkerSec - k * kFrameSec;
    if (t <= darkStart) break;
    FramePlanes planes;
    if (!extractPlanes(capture, t, &planes)) continue;
    if (darkFrames->size() > 0) {
      ambient_match(darkFrames->data(), &planes, nullptr);
    }
    darkFrames->add(planes);
  }
}

// Each level read at the end of its own dwell as the camera shows it
// (just before the next marker plus `shift`), against the dark frame
// nearest to the first level's marker, in that frame's ambient: its lit
// positions and its lit spots, at most `litPositions` of them a channel.
std::vector<LevelStats> measureLevels(
    nscwin::ICaptureSource& capture,
    const std::vector<nscwin::CaptureMarker>& markers, double shift,
    const PlaneList& darkFrames, const NoiseStats& noise,
    std::int64_t litPositions) {
  std::vector<LevelStats> measured;
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    FramePlanes lit;
    if (!extractPlanes(
            capture, markers[i + 2].seconds + shift - kBeforeMarkerSec, &lit)) {
      continue;
    }
    ambient_match(darkFrames.data(), &lit, nullptr);
    LevelStats stats;
    stats.level = kLevels[i];
    if (calib_level_stats_lit(darkFrames.data(), &lit, &noise,
                              kCalibDefaultNoiseFactor, litPositions,
                              &stats) == 1 &&
        calib_spot_stats(darkFrames.data(), &lit, &noise, litPositions,
                         &stats) == 1) {
      measured.push_back(stats);
    }
    planes_free(&lit);
  }
  return measured;
}

// The light of the dimmest lit spots at `level`: those of the brightest
// measured level at or below it, which the level shows at least as
// bright; zeros when none was measured there.
void keepLitSpots(const std::vector<LevelStats>& measured, std::uint32_t level,
                  CalibrationResult* calibration) {
  const LevelStats* below = nullptr;
  for (const LevelStats& stats : measured) {
    if (stats.level <= level && (!below || stats.level > below->level)) {
      below = &stats;
    }
  }
  for (int c = 0; c < 3; ++c) {
    calibration->litSpots[c] = below ? below->dimSpot[c] : 0.0;
  }
}

// With auto brightness, picks the plan's level among the measured ones for
// their dimmest lit spots (the calibration's noise is known), or keeps the
// plan's own and says why; then keeps the dimmest spots of the level the
// scans show, whoever chose it.
void chooseLevel(ScanSession::Impl& session,
                 const std::vector<LevelStats>& measured,
                 const FallSeries& fall, bool delayFound) {
  CalibrationResult& calibration = session.calibration;
  if (!session.autoBrightness) {
    keepLitSpots(measured, plan_level(session.plan.get()), &calibration);
    return;
  }
  DecodeOptions decoder{};
  decode_default_options(&decoder);
  const std::int32_t chosen = calib_pick_lit_level(
      measured.data(), static_cast<std::int32_t>(measured.size()),
      &calibration.noise, &decoder, nullptr);
  if (chosen < 0) {
    calibration.usedDefaultLevel = true;
    calibration.chosenLevel = plan_level(session.plan.get());
    keepLitSpots(measured, calibration.chosenLevel, &calibration);
    // Without a delay no level was read. When the light of the search's
    // frames stays below every noise floor, no level could have cleared
    // it at any delay.
    const std::int32_t lowestFloor =
        std::min({calib_noise_floor(&calibration.noise, 0),
                  calib_noise_floor(&calibration.noise, 1),
                  calib_noise_floor(&calibration.noise, 2)});
    const bool lightSeen = fall.strongestChange >= lowestFloor;
    session.reportProgress(!delayFound && lightSeen ? kMsgNoDelay
                                                    : kMsgNoLevel);
    return;
  }
  const std::uint8_t level = measured[static_cast<std::size_t>(chosen)].level;
  calibration.chosenLevel = level;
  keepLitSpots(measured, level, &calibration);
  plan_set_level(session.plan.get(), level);
  session.reportProgress(kMsgChosenPrefix + std::to_string(level));
}

}  // namespace

void ScanSession::Impl::calibrate() {
  if (calibration.valid || scanStopAsked()) return;
  calibration.chosenLevel = 0;
  calibration.usedDefaultLevel = false;
  if (!plan || !ddp || channelCount < 1) return;

  const std::filesystem::path path =
      platform::temporaryFolder() / kRecordingName;
  const std::optional<std::vector<nscwin::CaptureMarker>> recorded =
      recordLevels(*this, path);
  // Asked to stop once the levels were shown: the frames are not read.
  if (recorded && scanStopAsked()) removeFileQuietly(path);
  if (!recorded || scanStopAsked()) return;
  const std::vector<nscwin::CaptureMarker>& markers = *recorded;
  if (markers.size() < kMarkersNeeded) {
    reportProgress(kMsgUnderran);
    removeFileQuietly(path);
    return;
  }

  // A level lights every third pixel in each colour (plan_render_level), and
  // each lit pixel at least the position at its spot's centre: a channel is
  // measured on as many positions as pixels light up in it, however small a
  // share of the picture the prop covers.
  const std::int64_t litPositions =
      std::max<std::int64_t>(1, (std::int64_t{pixelCount} + 2) / 3);

  const FallSeries fall =
      readFall(*capture, markers[kLevels.size() + 1].seconds, litPositions);
  const std::optional<double> delay = delayAtFall(fall);
  // Without a delay the dark frames are read at their markers: the lights
  // never showed clearly, so any frame is as dark as they were.
  const double shift = delay ? *delay - kDelayMarginSec : 0.0;

  PlaneList darkFrames;
  readDarkFrames(*capture, markers, delay, shift, &darkFrames);
  NoiseStats noise;
  const bool noiseKnown =
      darkFrames.size() >= 2 &&
      calib_noise_stats(darkFrames.data(), darkFrames.size(), &noise) == 1;
  const std::vector<LevelStats> measured =
      noiseKnown && delay ? measureLevels(*capture, markers, shift, darkFrames,
                                          noise, litPositions)
                          : std::vector<LevelStats>();
  removeFileQuietly(path);

  if (!noiseKnown) {
    reportProgress(kMsgNoDarkFrames);
    return;
  }
  calibration.valid = true;
  calibration.noise = noise;
  chooseLevel(*this, measured, fall, delay.has_value());
}

}  // namespace nsc
