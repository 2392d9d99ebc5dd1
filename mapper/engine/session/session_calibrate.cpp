// Calibration of a session: a short recording of its own, the scanned
// pixels dark, then lit at nine levels, then dark again. Its dark frames
// give the camera's noise, which raises the decoder's thresholds for every
// scan of the session; its lit frames choose the plan's level. Nothing here
// fails a scan: whatever goes wrong ends in a progress text at most.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_source.h"
#include "engine/decode/calibration.h"
#include "engine/decode/decode.h"
#include "engine/decode/frame_planes.h"
#include "engine/decode/plan.h"
#include "engine/link/ddp.h"
#include "engine/session/session_impl.h"
#include "platform/paths.h"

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
// The scans raise the decoder's peak thresholds by this multiple of the
// noise; the chosen level must clear the thresholds so raised.

constexpr char kMsgMeasuringNoise[] = "Measuring camera noise\xE2\x80\xA6";
constexpr char kMsgLevelPrefix[] = "Calibrating brightness\xE2\x80\xA6 ";
constexpr char kMsgUnderran[] = "Calibration skipped (camera underran)";
constexpr char kMsgNoDarkFrames[] =
    "Calibration skipped (no usable dark frames)";
constexpr char kMsgNoLevel[] =
    "Auto brightness: no level cleared the noise floor; using default";
constexpr char kMsgChosenPrefix[] = "Auto brightness: ";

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

}  // namespace

void ScanSession::Impl::calibrate() {
  if (calibration.valid) return;
  calibration.chosenLevel = 0;
  calibration.usedDefaultLevel = false;
  if (!plan || !ddp || channelCount < 1) return;

  const std::filesystem::path path =
      platform::temporaryFolder() / kRecordingName;
  reportProgress(kMsgMeasuringNoise);
  if (!capture->startRecording(platform::pathToWide(path), nullptr)) return;
  capture->waitForRecordingStart(kRecordingStartWaitSec);

  const std::vector<std::uint8_t> dark(static_cast<std::size_t>(channelCount),
                                       0);
  const auto show = [this](const std::vector<std::uint8_t>& frame,
                           const char* marker, int dwellMs) {
    setCurrentFrame(frame);
    // The refresh thread would send it within one period; sending it now
    // lets the marker stand for the moment the frame went out.
    ddp_send(ddp.get(), frame.data(), channelCount, 0);
    capture->addMarker(marker);
    sleepMs(dwellMs);
  };

  show(dark, kMarkDark, kDarkDwellMs);
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    reportProgress(kMsgLevelPrefix + std::to_string(i + 1) + "/" +
                   std::to_string(kLevels.size()));
    std::vector<std::uint8_t> lit(static_cast<std::size_t>(channelCount), 0);
    plan_render_level(plan.get(), kLevels[i], lit.data(), channelCount);
    show(lit, kMarkLevel, kLevelDwellMs);
  }
  show(dark, kMarkEnd, kLevelDwellMs);

  capture->stopRecording();
  const std::vector<nscwin::CaptureMarker> markers = capture->takeMarkers();
  if (markers.size() < kMarkersNeeded) {
    reportProgress(kMsgUnderran);
    removeFileQuietly(path);
    return;
  }

  PlaneList darkFrames;
  const double darkStart = markers[0].seconds + kFrameSec;
  for (int k = 0; k < kMaxDarkFrames; ++k) {
    const double t = markers[1].seconds - kBeforeMarkerSec - k * kFrameSec;
    if (t <= darkStart) break;
    FramePlanes planes;
    if (extractPlanes(*capture, t, &planes)) darkFrames.add(planes);
  }

  NoiseStats noise;
  const bool noiseKnown =
      darkFrames.size() >= 2 &&
      calib_noise_stats(darkFrames.data(), darkFrames.size(), &noise) == 1;

  // A level lights every third pixel in each colour (plan_render_level), and
  // each lit pixel at least the position at its spot's centre: a channel is
  // measured on as many positions as pixels light up in it, however small a
  // share of the picture the prop covers.
  const std::int64_t litPositions =
      std::max<std::int64_t>(1, (std::int64_t{pixelCount} + 2) / 3);
  std::vector<LevelStats> measured;
  if (noiseKnown) {
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
      FramePlanes lit;
      if (!extractPlanes(*capture, markers[i + 2].seconds - kBeforeMarkerSec,
                         &lit)) {
        continue;
      }
      LevelStats stats;
      stats.level = kLevels[i];
      // Against the dark frame nearest to the first level's marker.
      if (calib_level_stats_lit(darkFrames.data(), &lit, &noise,
                                kCalibDefaultNoiseFactor, litPositions,
                                &stats) == 1) {
        measured.push_back(stats);
      }
      planes_free(&lit);
    }
  }
  removeFileQuietly(path);

  if (!noiseKnown) {
    reportProgress(kMsgNoDarkFrames);
    return;
  }
  calibration.valid = true;
  calibration.noise = noise;
  if (!autoBrightness) return;
  // The thresholds the session's scans will decode with.
  DecodeOptions decoder{};
  decode_default_options(&decoder);
  calib_raise_thresholds(&noise, kThresholdNoiseFactor, &decoder);
  const std::int32_t chosen = calib_pick_lit_level(
      measured.data(), static_cast<std::int32_t>(measured.size()), &decoder,
      nullptr);
  if (chosen < 0) {
    calibration.usedDefaultLevel = true;
    calibration.chosenLevel = plan_level(plan.get());
    reportProgress(kMsgNoLevel);
    return;
  }
  const std::uint8_t level = measured[static_cast<std::size_t>(chosen)].level;
  calibration.chosenLevel = level;
  plan_set_level(plan.get(), level);
  reportProgress(kMsgChosenPrefix + std::to_string(level));
}

}  // namespace nsc
