// The scan run: one camera view from the first pattern to a model file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "calibrate/calibration.h"
#include "calibrate/scan_decode.h"
#include "calibrate/settle.h"
#include "decode/ambient.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"
#include "platform/paths.h"
#include "reconstruct/grid_snap.h"
#include "reconstruct/model_file.h"
#include "reconstruct/scan_record.h"
#include "session/session_impl.h"

namespace nsc {
namespace {

constexpr char kMsgUnderran[] = "scan lost pattern marks (camera underran)";
constexpr char kMsgNoFrames[] = "could not extract any scan frames";
constexpr char kMsgDecodeFailed[] = "decode failed (no baseline/flood)";
constexpr char kMsgDecodeNoMemory[] = "decode failed (out of memory)";
constexpr char kMsgDecodeNoThread[] =
    "decode failed (could not start a worker thread)";
constexpr char kMsgScanNoMemory[] = "scan failed (out of memory)";
constexpr char kMsgGridFailed[] = "grid snap failed";
constexpr char kMsgSettleFailed[] =
    "settle timing failed: the recording never shows the three floods at "
    "one delay";
constexpr char kMsgStalledPrefix[] = "the camera's recording stalled: ";
constexpr char kMsgStalledSuffix[] =
    " pattern frames came while it stalled or have no picture near their "
    "time";
constexpr char kScanDataNotSavedPrefix[] = "Scan data not saved: ";
constexpr char kMsgNoScanFolder[] = "could not create the folder ";
constexpr char kMsgRecording[] = "Recording scan patterns\xE2\x80\xA6";
constexpr char kMsgExtracting[] = "Extracting scan frames\xE2\x80\xA6 ";
constexpr char kMsgDecoding[] = "Decoding pixel positions\xE2\x80\xA6";
constexpr char kMsgBuilding[] = "Building model\xE2\x80\xA6";

constexpr char kRecordingInScanFolder[] = "scan.mp4";
constexpr char kRecordingInTemp[] = "nsc_scan.mp4";
constexpr double kRecordingStartWaitSec = 5.0;
constexpr int kPatternDwellMs = 200;
constexpr int kAfterLastPatternMs = 600;
// The recording goes on after the last pattern for at least the probes'
// reach (plus two camera frames), so that a camera that shows the light
// late still shows the last pattern at its marker plus the delay.
constexpr int kAfterLastPatternTailMs =
    std::max(kAfterLastPatternMs,
             static_cast<int>(kSettleProbeMinReachSec * 1000.0 + 0.5) + 70 -
                 kPatternDwellMs);
constexpr int kLabelBufferSize = 40;
constexpr int kDecodeMaxDimension = 1024;
constexpr std::int32_t kTimelineSchemaVersion = 2;
// A pattern's frame must lie within half a dwell of its marker plus the
// delay, else it may show the pattern before or after (a camera that
// stalled, or a recording with a gap); at least this far is accepted.
constexpr double kMinFrameTimeToleranceSec = 0.05;
// A scan with more than this share of its frames off time or marked while
// the camera stalled (markers put back at their send time), or with the
// baseline or a flood off time, fails instead of decoding what is left: a
// camera that stalls that often also hands out frames whose pictures lag,
// and the motion fitted through them drifts where the camera did not.
constexpr double kMaxOffTimeShare = 0.125;

// A camera stamps a marker with the time of the latest frame it has
// delivered, so while it stalls every marker gets that frame's time, up to
// the whole stall too early, and the frame taken for the pattern then shows
// an earlier one. The scan run knows when it sent each pattern: a marker
// whose time is off the median relation of marker and send times by more
// than half a dwell is put back at its send time on the camera's clock.
// Returns the indices of the markers moved.
std::vector<std::int32_t> restampStaleMarkers(
    const std::vector<double>& sentSeconds,
    std::vector<nscwin::CaptureMarker>* markers) {
  const std::size_t count = std::min(sentSeconds.size(), markers->size());
  std::vector<std::int32_t> moved;
  if (count < 2) return moved;
  std::vector<double> offsets;
  for (std::size_t i = 0; i < count; ++i) {
    offsets.push_back((*markers)[i].seconds - sentSeconds[i]);
  }
  std::vector<double> sorted = offsets;
  std::nth_element(sorted.begin(), sorted.begin() + count / 2, sorted.end());
  const double median = sorted[count / 2];
  constexpr double kTolerance = kPatternDwellMs / 2000.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!(std::fabs(offsets[i] - median) <= kTolerance)) {
      (*markers)[i].seconds = sentSeconds[i] + median;
      moved.push_back(static_cast<std::int32_t>(i));
    }
  }
  return moved;
}

// How much larger the total code margin of a decode through the motion
// model must be than that of a still picture for the motion to be kept.
constexpr double kMotionMarginGain = 1.01;

// Frames extracted for the decoder, released when the run ends.
class ScanFrames {
 public:
  ScanFrames() = default;
  ScanFrames(const ScanFrames&) = delete;
  ScanFrames& operator=(const ScanFrames&) = delete;
  ~ScanFrames() { release(); }

  void release() {
    for (std::optional<FramePlanes>& planes : frames) {
      if (planes) planes_free(&*planes);
    }
    frames.clear();
  }

  // One entry per marker; empty where no frame of the scan's size came back.
  std::vector<std::optional<FramePlanes>> frames;
};

// The scale s by which the extraction reduced the camera's pictures to the
// decoder's size (longer side kDecodeMaxDimension), taking output pixel x
// from picture pixel trunc(x / s); the decoder measures positions where
// each output pixel's light was seen. The picture's size comes from one
// extraction at full size at `seconds`; 0 when the frames were not reduced
// or that extraction fails (positions then stay on the output grid).
double reductionScale(nscwin::ICaptureSource& capture, double seconds,
                      std::int32_t width, std::int32_t height) {
  nscwin::BgraFrame full;
  if (!capture.extractFrameAt(seconds, 0, &full, nullptr) ||
      full.width <= width || full.height < height) {
    return 0.0;
  }
  return static_cast<double>(kDecodeMaxDimension) /
         std::max(full.width, full.height);
}

// The settle delay and its record for the scan data; `failed` when the
// probes showed the floods clearly, yet at no delay all three at once.
struct SettleOutcome {
  double delay = kSettleStaticDelaySec;
  bool failed = false;
  SettleCalibration record;
};

// The pooled probe frames of the three floods: probe f * probes + k shows
// flood f at offsets[k] after its marker. A failed probe, and one without
// packed rows or of another size than the first one read, is left empty.
struct ProbeFrames {
  std::vector<nscwin::BgraFrame> frames;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

ProbeFrames extractProbes(nscwin::ICaptureSource& capture,
                          const std::vector<nscwin::CaptureMarker>& markers,
                          const ScanPlan* plan,
                          const std::vector<double>& offsets,
                          const ScanSession::Impl& session) {
  const auto probes = static_cast<std::int32_t>(offsets.size());
  // The probe frames are kept until the lit area is known: a prop lights a
  // few percent of the picture, so the means are taken over the pixels that
  // the floods light, not over the whole frame.
  ProbeFrames result;
  result.frames.resize(static_cast<std::size_t>(3 * probes));
  int done = 0;
  // In time order, so that the recording is read once (a flood whose
  // marker is missing comes last and is skipped).
  double floodTimes[3];
  for (std::int32_t f = 0; f < 3; ++f) {
    const auto marker = static_cast<std::size_t>(plan_flood_frame(plan, f));
    floodTimes[f] = marker < markers.size()
                        ? markers[marker].seconds
                        : std::numeric_limits<double>::max();
  }
  for (const std::int32_t probe :
       decode_settle_probe_order(floodTimes, 3, offsets)) {
    // A scan asked to stop reads no more frames.
    if (session.scanStopAsked()) break;
    const std::int32_t f = probe / probes;
    const std::int32_t k = probe % probes;
    const auto marker = static_cast<std::size_t>(plan_flood_frame(plan, f));
    ++done;
    session.reportProgress(std::string(kMsgSettleProbePrefix) +
                           std::to_string(done) + "/" +
                           std::to_string(3 * probes));
    if (marker >= markers.size()) continue;
    nscwin::BgraFrame& frame = result.frames[static_cast<std::size_t>(probe)];
    nscwin::BgraFrame extracted;
    // Only a pooled grid of each probe is kept: the spots of a sparse prop
    // stay in it, and the probes take little memory.
    if (!capture.extractFrameAt(markers[marker].seconds + offsets[k],
                                kSettleProbeMaxDimension, &extracted,
                                nullptr) ||
        extracted.stride != 4 * extracted.width ||
        !decode_settle_max_pool(
            extracted.pixels.data(), extracted.pixels.size(), extracted.width,
            extracted.height, extracted.stride, kSettleProbeGridDimension,
            &frame.pixels, &frame.width, &frame.height)) {
      frame = nscwin::BgraFrame();
      continue;
    }
    frame.stride = 4 * frame.width;
    frame.timestamp = extracted.timestamp;
    if (result.width == 0) {
      result.width = frame.width;
      result.height = frame.height;
    }
  }
  std::vector<std::uint8_t*> pooled;
  for (nscwin::BgraFrame& frame : result.frames) {
    if (frame.width != result.width || frame.height != result.height) {
      frame = nscwin::BgraFrame();
    } else {
      pooled.push_back(frame.pixels.data());
    }
  }
  decode_settle_match_ambient(pooled.data(),
                              static_cast<std::int32_t>(pooled.size()),
                              result.width, result.height);
  return result;
}

// The lit area of the probes, and each probe's three channel means over
// it (over the whole frame without one); -1 for a failed probe.
struct ProbeMeans {
  std::vector<std::uint8_t> mask;
  std::int32_t litPixels = 0;
  std::vector<double> means;
};

ProbeMeans measureProbes(const ProbeFrames& probes) {
  std::vector<const std::uint8_t*> sameSize;
  for (const nscwin::BgraFrame& frame : probes.frames) {
    if (!frame.pixels.empty()) sameSize.push_back(frame.pixels.data());
  }
  ProbeMeans result;
  result.litPixels = decode_settle_lit_mask(
      sameSize.data(), static_cast<std::int32_t>(sameSize.size()), probes.width,
      probes.height, &result.mask);
  result.means.assign(probes.frames.size() * 3, -1.0);
  for (std::size_t i = 0; i < probes.frames.size(); ++i) {
    const nscwin::BgraFrame& frame = probes.frames[i];
    if (frame.pixels.empty()) continue;
    decode_settle_masked_means(
        frame.pixels.data(), frame.pixels.size(), frame.width, frame.height,
        result.litPixels > 0 ? result.mask.data() : nullptr,
        &result.means[i * 3]);
  }
  return result;
}

// The settle delay the probes' means show, checked against the floods'
// colours, with its record.
SettleOutcome settleFromProbes(
    const ProbeFrames& probes, const ProbeMeans& lit,
    const std::vector<double>& offsets, double gap,
    const std::vector<nscwin::CaptureMarker>& markers, const ScanPlan* plan) {
  const auto count = static_cast<std::int32_t>(offsets.size());
  std::int32_t arrival[3] = {-1, -1, -1};
  std::int32_t plateau[3] = {-1, -1, -1};
  SettleEstimate estimate;
  estimate.arrivalProbeIdx = arrival;
  estimate.plateauProbeIdx = plateau;
  // Over the lit area the thresholds follow the floods' own change and the
  // noise; over the whole frame the fixed ones apply.
  const SettleThresholds thresholds =
      lit.litPixels > 0 ? decode_settle_thresholds(lit.means.data(), 3, count)
                        : SettleThresholds{};
  const double result = decode_estimate_settle_with(
      lit.means.data(), 3, count, offsets.data(), gap, thresholds, &estimate);
  SettleOutcome outcome;
  outcome.delay = result >= 0.0 ? result : kSettleStaticDelaySec;
  SettleCalibration& r = outcome.record;
  r.estimatedOffsetSec = outcome.delay;

  // The estimate follows brightness, which a shaking picture or a stalled
  // camera can fool into a plateau one pattern late; the floods' colours
  // tell. Without a lit area there are no cells to judge.
  if (lit.litPixels > 0) {
    std::vector<const std::uint8_t*> flood(probes.frames.size(), nullptr);
    for (std::size_t i = 0; i < probes.frames.size(); ++i) {
      if (!probes.frames[i].pixels.empty()) {
        flood[i] = probes.frames[i].pixels.data();
      }
    }
    r.colourAgreement = decode_settle_colour_agreement(
        flood.data(), count, probes.width, probes.height, lit.mask.data());
  }
  const char* colourCheck = kSettleColourUnjudged;
  const double checked = decode_settle_colour_delay(
      r.colourAgreement, offsets.data(), outcome.delay, &colourCheck);
  r.colourCheck = colourCheck;
  if (checked >= 0.0) {
    outcome.delay = checked;
  } else {
    outcome.failed = true;
  }
  r.effectiveOffsetSec = outcome.delay;
  r.medianGapSec = estimate.medianGapSec;
  r.medianSettleSec = estimate.medianSettleSec;
  r.usedMidDwellFallback = estimate.usedMidDwellFallback != 0;
  r.usedArrivalRescue = estimate.usedArrivalRescue != 0;
  r.usedStaticFallback = result < 0.0;
  r.status =
      result < 0.0 ? kSettleStatusStatic : decode_settle_status(estimate);
  r.probeOffsetsSec = offsets;
  r.litPixelCount = lit.litPixels;
  r.probePixelCount = probes.width * probes.height;
  r.arrivalThreshold = estimate.arrivalThreshold;
  r.plateauThreshold = estimate.plateauThreshold;
  r.latencySec = estimate.medianArrivalSec;
  r.litFromSec = estimate.litFromSec;
  r.litUntilSec = estimate.litUntilSec;
  for (std::int32_t f = 0; f < 3; ++f) {
    const std::size_t marker =
        static_cast<std::size_t>(plan_flood_frame(plan, f));
    r.floods.push_back({marker < markers.size() ? markers[marker].label : "",
                        arrival[f], plateau[f]});
    const auto row =
        lit.means.begin() + static_cast<std::ptrdiff_t>(f) * count * 3;
    r.probeMeans.emplace_back(row, row + count * 3);
  }
  return outcome;
}

// Probes the three floods at steps after their markers and estimates how
// long the lights and the camera take to settle.
SettleOutcome probeSettle(nscwin::ICaptureSource& capture,
                          const std::vector<nscwin::CaptureMarker>& markers,
                          const ScanPlan* plan,
                          const ScanSession::Impl& session) {
  session.reportProgress(kMsgSettleProbing);
  std::vector<double> times;
  times.reserve(markers.size());
  for (const nscwin::CaptureMarker& marker : markers) {
    times.push_back(marker.seconds);
  }
  const double gap = decode_settle_median_gap(
      times.data(), static_cast<std::int32_t>(times.size()));
  const std::vector<double> offsets = decode_settle_probe_offsets(gap);
  const ProbeFrames probes =
      extractProbes(capture, markers, plan, offsets, session);
  const ProbeMeans lit = measureProbes(probes);
  return settleFromProbes(probes, lit, offsets, gap, markers, plan);
}

// Typical distance between neighbouring measured pixels: the median of each
// one's distance to its nearest other one.
std::optional<double> spacingEstimate(const std::vector<DecodedLed>& leds) {
  std::vector<const DecodedLed*> measured;
  for (const DecodedLed& led : leds) {
    if (led.estimated == 0) measured.push_back(&led);
  }
  if (measured.size() < 2) return std::nullopt;
  std::vector<double> nearest;
  for (const DecodedLed* a : measured) {
    double best = 1e18;
    for (const DecodedLed* b : measured) {
      if (a == b) continue;
      best = std::min(best, std::hypot(a->x - b->x, a->y - b->y));
    }
    if (best < 1e17) nearest.push_back(best);
  }
  if (nearest.empty()) return std::nullopt;
  std::sort(nearest.begin(), nearest.end());
  return nearest[nearest.size() / 2];
}

// True when some flood frame is brighter than the dark frame somewhere, in
// some camera channel, by at least the smallest max-difference value that
// the decoder takes for a peak. Without that the decoder can find no pixel:
// the recording shows no pattern at all. Null floods are skipped.
bool floodsLightAnything(const FramePlanes& dark,
                         const std::array<const FramePlanes*, 3>& floods,
                         const DecodeOptions& options) {
  const std::size_t pixels = static_cast<std::size_t>(dark.width) *
                             static_cast<std::size_t>(dark.height);
  const std::uint8_t* darkPlanes[3] = {dark.r, dark.g, dark.b};
  for (const FramePlanes* flood : floods) {
    if (flood == nullptr) continue;
    const std::uint8_t* floodPlanes[3] = {flood->r, flood->g, flood->b};
    for (int c = 0; c < 3; ++c) {
      const int threshold = options.peakThreshold[c] & 0xFF;
      const std::uint8_t* lit = floodPlanes[c];
      const std::uint8_t* base = darkPlanes[c];
      for (std::size_t i = 0; i < pixels; ++i) {
        if (lit[i] - base[i] >= threshold) return true;
      }
    }
  }
  return false;
}

std::int32_t roundedPixels(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::lround(std::clamp(v, -kLimit, kLimit)));
}

}  // namespace

std::string tooFewMeasuredError(std::int64_t measured, std::int64_t scanned) {
  if (measured <= 0) return kMsgNoPixelMeasured;
  if (measured * kMinMeasuredShare >= scanned) return {};
  std::string text = "the camera saw only " + std::to_string(measured) +
                     " of " + std::to_string(scanned) + " pixels: ";
  text += kMsgMeasureAdvice;
  text += ", and select only the ports whose pixels are in view";
  return text;
}

std::string ScanSession::runScan(const std::string& modelName,
                                 std::string* error) {
  // The stop asked for ends with the run it stopped.
  struct StopRequestEnd {
    std::atomic<bool>& requested;
    ~StopRequestEnd() { requested.store(false); }
  } stopRequestEnd{impl_->scanStopRequested};
  try {
    return impl_->runScan(modelName, error);
  } catch (const std::exception&) {
    // Outside the decoder only allocations throw. The lights go dark and
    // the recording ends, as after a run that failed on its own.
    impl_->abandonScan();
    return fail<std::string>(error, kMsgScanNoMemory);
  }
}

void ScanSession::requestScanStop() { impl_->scanStopRequested.store(true); }

bool ScanSession::lastScanMappedUnsaved() const { return impl_->mappedUnsaved; }

void ScanSession::Impl::abandonScan() noexcept {
  try {
    capture->stopRecording();
    setCurrentFrame(std::vector<std::uint8_t>(
        static_cast<std::size_t>(std::max(channelCount, 0)), 0));
    ddp_blackout(ddp.get(), channelCount);
  } catch (const std::exception&) {
    // Out of memory again: the refresh thread keeps sending what it has,
    // and teardown blanks the lights.
  }
}

namespace {

// One decode of the scan's frames and what it read.
struct DecodeRun {
  std::vector<DecodedLed> leds;
  std::vector<double> translations;
  std::vector<std::int32_t> outliers;
  DecodeStats stats{};
  std::int32_t count = -1;
  std::int64_t margin = 0;
};

// Decodes the frames through the motion model, or as a still picture when
// `still`. Throws what decode_scan_frames throws.
DecodeRun decodeOnce(const ScanDecodeInputs& inputs,
                     const std::vector<double>& frameTimes,
                     std::int32_t pixelCount, bool still) {
  const auto frameTotal = static_cast<std::int32_t>(inputs.planes.size());
  DecodeRun run;
  run.leds.resize(static_cast<std::size_t>(std::max(pixelCount, 0)));
  run.translations.assign(2 * inputs.planes.size(), 0.0);
  run.outliers.assign(inputs.planes.size(), 0);
  run.stats.frameTranslations = run.translations.data();
  run.stats.outlierFrames = run.outliers.data();
  DecodeOptions runOptions = inputs.options;
  if (still) runOptions.disableMotion = 1;
  run.count = decode_scan_frames(inputs.planes.data(), frameTotal,
                                 frameTimes.data(), inputs.schedule, runOptions,
                                 run.leds.data(), pixelCount, &run.stats);
  run.leds.resize(static_cast<std::size_t>(std::max(run.count, 0)));
  for (const DecodedLed& led : run.leds) {
    if (led.estimated == 0) run.margin += std::max(led.confidence, 0);
  }
  return run;
}

// The scan run's stages, in calling order, and what they hand on. A stage
// that fails returns false and leaves the scan's failure text in
// `failure`.
class ScanRun {
 public:
  explicit ScanRun(ScanSession::Impl& session)
      : s_(session), plan_(session.plan.get()) {}

  // Scan data goes to a folder of its own when the host asked for it; a
  // folder that cannot be made costs the data, not the scan.
  void makeScanDir();
  // Records the pattern sequence and takes the recording's markers.
  bool record();
  // Checks the recording and the controller, puts back markers stamped
  // while the camera stalled, and measures the settle delay.
  bool restampAndSettle();
  // One frame per marker, taken once the pattern has settled, each in the
  // baseline's ambient.
  void extract();
  // Brings every frame to the ambient of the baseline (frame 0, or the
  // first frame extracted without it): a room whose light flickers, or a camera
  // whose exposure drifts, changes the whole picture from pattern to pattern,
  // which the decoder would read as the pixels' light.
  void matchAmbient();
  // Fails a scan with too many frames off time or marked while the camera
  // stalled, or with none extracted.
  bool checkOffTime();
  // The decoder's inputs, and the check that the floods light anything.
  bool prepareDecode();
  // Decodes moving and still and keeps the better one.
  bool decode();
  // The session's points, positions and captured view of the decode.
  void storeResults();
  // The grid and the model file; the model's path, empty on failure.
  std::string snapAndExport(const std::string& name);
  // The scan-data folder's timeline and metadata.
  void writeScanData();
  // The lights dark: the current frame all zero, and one zero frame sent.
  void blackout();
  // True, with kMsgScanStopped as the failure, when the scan was asked to
  // stop.
  bool stopAsked();

  std::string failure;

 private:
  ScanSession::Impl& s_;
  const ScanPlan* plan_;
  std::string scanDir_;
  std::vector<double> sentSeconds_;
  std::vector<nscwin::CaptureMarker> markers_;
  std::vector<std::int32_t> restamped_;
  SettleOutcome settle_;
  ScanFrames extracted_;
  std::vector<double> frameTimes_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::int32_t> offTime_;
  ScanDecodeInputs inputs_;
  DecodeRun decoded_;
  std::uint32_t measured_ = 0;
};

void ScanRun::makeScanDir() {
  s_.scanDataWarning.clear();
  if (s_.debugRoot.empty()) return;
  ScanDirTrouble trouble;
  scanDir_ = makeScanDumpDir(s_.debugRoot, nullptr, &trouble);
  if (!scanDir_.empty()) {
    s_.lastScanDir = scanDir_;
  } else if (!trouble.folder.empty()) {
    s_.scanDataWarning = kScanDataNotSavedPrefix +
                         std::string(kMsgNoScanFolder) + trouble.folder + ": " +
                         trouble.reason;
  } else {
    s_.scanDataWarning = std::string(kScanDataNotSavedPrefix) + "out of memory";
  }
}

bool ScanRun::record() {
  const std::filesystem::path recordingPath =
      scanDir_.empty()
          ? platform::temporaryFolder() / kRecordingInTemp
          : platform::pathFromUtf8(scanDir_) / kRecordingInScanFolder;
  s_.reportProgress(kMsgRecording);
  std::string sourceError;
  if (!s_.capture->startRecording(platform::pathToWide(recordingPath),
                                  &sourceError)) {
    failure = sourceError;
    return false;
  }
  s_.capture->waitForRecordingStart(kRecordingStartWaitSec);

  const auto frameLength =
      static_cast<std::size_t>(std::max(s_.channelCount, 0));
  const auto scanStart = std::chrono::steady_clock::now();
  for (std::int32_t i = 0; i < s_.frameCount; ++i) {
    if (s_.scanStopAsked()) {
      s_.capture->stopRecording();
      s_.capture->takeMarkers();
      blackout();
      failure = kMsgScanStopped;
      return false;
    }
    std::vector<std::uint8_t> frame(frameLength, 0);
    plan_render_frame(plan_, i, frame.data(), s_.channelCount);
    char label[kLabelBufferSize] = {};
    plan_frame_label(plan_, i, label, kLabelBufferSize);
    const auto sent = s_.showMarked(frame, label, kPatternDwellMs);
    sentSeconds_.push_back(
        std::chrono::duration<double>(sent - scanStart).count());
  }
  sleepMs(kAfterLastPatternTailMs);
  blackout();

  s_.capture->stopRecording();
  markers_ = s_.capture->takeMarkers();
  return true;
}

void ScanRun::blackout() {
  s_.setCurrentFrame(std::vector<std::uint8_t>(
      static_cast<std::size_t>(std::max(s_.channelCount, 0)), 0));
  ddp_blackout(s_.ddp.get(), s_.channelCount);
}

bool ScanRun::stopAsked() {
  if (!s_.scanStopAsked()) return false;
  failure = kMsgScanStopped;
  return true;
}

bool ScanRun::restampAndSettle() {
  // A stream that ended left no picture for the patterns after its end.
  std::string ended;
  if (s_.capture->streamEnded(&ended)) {
    failure = ended;
    return false;
  }
  if (markers_.size() < static_cast<std::size_t>(std::max(s_.frameCount, 0))) {
    failure = kMsgUnderran;
    return false;
  }
  restamped_ = restampStaleMarkers(sentSeconds_, &markers_);
  s_.capture->stop();
  // The pixels showed the patterns only while the controller took them: one
  // that stopped answering meanwhile left them dark or frozen, and codes
  // read from such a recording would be pixels the camera never saw. Any
  // answer, a refusal too, shows that it still runs.
  CtrlStatus controller = kCtrlOk;
  std::free(ctrl_probe(s_.host.c_str(), s_.user.c_str(), s_.password.c_str(),
                       &controller));
  if (controller == kCtrlNoResponse) {
    failure = kMsgControllerStopped;
    return false;
  }

  if (stopAsked()) return false;
  settle_ = probeSettle(*s_.capture, markers_, plan_, s_);
  if (stopAsked()) return false;
  if (settle_.failed) {
    failure = kMsgSettleFailed;
    return false;
  }
  return true;
}

void ScanRun::extract() {
  extracted_.frames.resize(markers_.size());
  frameTimes_.resize(markers_.size());
  const double timeTolerance =
      std::max(kMinFrameTimeToleranceSec, settle_.record.medianGapSec / 2);
  for (std::size_t i = 0; i < markers_.size(); ++i) {
    if (s_.scanStopAsked()) return;  // the run fails after it
    s_.reportProgress(kMsgExtracting + std::to_string(i + 1) + "/" +
                      std::to_string(markers_.size()));
    frameTimes_[i] = markers_[i].seconds;
    nscwin::BgraFrame frame;
    const double target = markers_[i].seconds + settle_.delay;
    if (!s_.capture->extractFrameAt(target, kDecodeMaxDimension, &frame,
                                    nullptr) ||
        frame.pixels.empty() || frame.width < 1 || frame.height < 1) {
      continue;
    }
    if (!(std::fabs(frame.timestamp - target) <= timeTolerance)) {
      offTime_.push_back(static_cast<std::int32_t>(i));
      continue;
    }
    if (width_ == 0) {
      width_ = frame.width;
      height_ = frame.height;
    }
    // Every frame the decoder reads has the scan's size and packed rows.
    if (frame.width != width_ || frame.height != height_ ||
        frame.stride != 4 * width_ ||
        frame.pixels.size() <
            static_cast<std::size_t>(frame.stride) * height_) {
      continue;
    }
    FramePlanes planes;
    if (planes_from_bgra(frame.pixels.data(), width_, height_, &planes)) {
      extracted_.frames[i] = planes;
    }
  }
  matchAmbient();
}

void ScanRun::matchAmbient() {
  std::vector<FramePlanes*> frames;
  for (std::optional<FramePlanes>& frame : extracted_.frames) {
    if (frame) frames.push_back(&*frame);
  }
  ambient_match_to_first(frames.data(),
                         static_cast<std::int32_t>(frames.size()));
}

bool ScanRun::checkOffTime() {
  const auto offTimeAt = [&](std::int32_t f) {
    return std::binary_search(offTime_.begin(), offTime_.end(), f);
  };
  std::vector<std::int32_t> late;
  std::set_union(offTime_.begin(), offTime_.end(), restamped_.begin(),
                 restamped_.end(), std::back_inserter(late));
  if (static_cast<double>(late.size()) >
          kMaxOffTimeShare * static_cast<double>(markers_.size()) ||
      offTimeAt(0) || offTimeAt(plan_flood_frame(plan_, 0)) ||
      offTimeAt(plan_flood_frame(plan_, 1)) ||
      offTimeAt(plan_flood_frame(plan_, 2))) {
    failure = kMsgStalledPrefix + std::to_string(late.size()) + " of " +
              std::to_string(markers_.size()) + kMsgStalledSuffix;
    return false;
  }
  // The first frame with a size sets the scan's, yet it may itself lack
  // packed rows and every other frame may differ from it: the run needs at
  // least one frame's planes, which every missing frame then borrows.
  if (std::none_of(extracted_.frames.begin(), extracted_.frames.end(),
                   [](const std::optional<FramePlanes>& frame) {
                     return frame.has_value();
                   })) {
    failure = kMsgNoFrames;
    return false;
  }
  return true;
}

bool ScanRun::prepareDecode() {
  const double sourceScale = reductionScale(
      *s_.capture, markers_.front().seconds + settle_.delay, width_, height_);
  std::vector<const FramePlanes*> frames;
  frames.reserve(extracted_.frames.size());
  for (const std::optional<FramePlanes>& frame : extracted_.frames) {
    frames.push_back(frame ? &*frame : nullptr);
  }
  decode_scan_inputs(plan_, s_.calibration.valid ? &s_.calibration : nullptr,
                     frames, width_, height_, sourceScale, s_.pixelCount,
                     &inputs_);
  inputs_.options.threads = s_.decodeThreads;
  const DecodeOptions& options = inputs_.options;
  const auto planesAt = [&](std::int32_t f) -> const FramePlanes* {
    return f >= 0 && static_cast<std::size_t>(f) < frames.size() ? frames[f]
                                                                 : nullptr;
  };
  if (const FramePlanes* dark = planesAt(options.baselineFrame)) {
    if (!floodsLightAnything(
            *dark,
            {planesAt(options.floodFrame[0]), planesAt(options.floodFrame[1]),
             planesAt(options.floodFrame[2])},
            options)) {
      failure = kMsgNoPatternSeen;
      return false;
    }
  }
  return true;
}

bool ScanRun::decode() {
  s_.reportProgress(kMsgDecoding);
  // The motion model registers the pattern frames against each other; on a
  // prop that repeats itself (a matrix, an even string) or a picture that
  // shakes, a registration can land a whole spot away, and every bit read
  // through it comes from a neighbour. Such a decode still yields ids, but
  // their codes are read with much smaller margins than those of a decode
  // with the motion the camera really had. So the frames are decoded with
  // the motion model and with a still picture, and the decode whose
  // measured records hold the larger total code margin is kept. A motion
  // model must earn its place, though: on a still camera a registration
  // thrown by one late frame can fit a drift of a pixel or two, which
  // reads every code as well as the still picture does (the margins agree
  // to a few parts in ten thousand) but moves every position. Real motion
  // lifts the margins by whole percents, so the motion model is kept only
  // when its margin is more than kMotionMarginGain above the still one.
  DecodeRun moving;
  DecodeRun still;
  // The decoder reports memory and threads it cannot get by throwing; the
  // run, on the scan worker's thread, must not let that end the process.
  try {
    moving = decodeOnce(inputs_, frameTimes_, s_.pixelCount, false);
    if (inputs_.options.disableMotion == 0) {
      still = decodeOnce(inputs_, frameTimes_, s_.pixelCount, true);
    }
  } catch (const std::bad_alloc&) {
    failure = kMsgDecodeNoMemory;
    return false;
  } catch (const std::system_error&) {
    failure = kMsgDecodeNoThread;
    return false;
  }
  const bool keepStill =
      still.count >= 0 &&
      (moving.count < 0 ||
       static_cast<double>(moving.margin) <=
           static_cast<double>(still.margin) * kMotionMarginGain);
  decoded_ = std::move(keepStill ? still : moving);
  inputs_.planes.clear();
  extracted_.release();  // the planes are not needed any more
  if (decoded_.count < 0) {
    failure = kMsgDecodeFailed;
    return false;
  }
  // Estimated pixels are placed from measured ones: without any, nothing
  // of the result rests on what the camera saw, and with a few of many
  // most of the model would be guesses between them.
  measured_ = static_cast<std::uint32_t>(
      std::count_if(decoded_.leds.begin(), decoded_.leds.end(),
                    [](const DecodedLed& led) { return led.estimated == 0; }));
  failure = tooFewMeasuredError(measured_, s_.pixelCount);
  return failure.empty();
}

void ScanRun::storeResults() {
  s_.points2d.clear();
  s_.positions.clear();
  CapturedView view;
  view.imageWidth = static_cast<float>(width_);
  view.imageHeight = static_cast<float>(height_);
  for (const DecodedLed& led : decoded_.leds) {
    s_.points2d.push_back({led.id, led.normX, led.normY, led.estimated != 0});
    s_.positions.push_back({led.id, led.normX, led.normY});
    view.observations.push_back({led.id, static_cast<float>(led.x),
                                 static_cast<float>(led.y),
                                 led.estimated != 0});
  }
  std::sort(
      s_.points2d.begin(), s_.points2d.end(),
      [](const PreviewPoint& a, const PreviewPoint& b) { return a.id < b.id; });
  s_.views.push_back(std::move(view));
}

std::string ScanRun::snapAndExport(const std::string& name) {
  s_.reportProgress(kMsgBuilding);
  const std::vector<DecodedLed>& decoded = decoded_.leds;
  std::vector<GridSnapNode> nodes;
  nodes.reserve(decoded.size());
  for (const DecodedLed& led : decoded) {
    nodes.push_back({static_cast<std::uint32_t>(led.id), led.normX, led.normY,
                     led.x, led.y, static_cast<std::uint32_t>(led.estimated)});
  }
  GridOwner snapped(grid_snap(nodes.data(), nodes.size(), -1, -1));
  if (!snapped) {
    failure = kMsgGridFailed;
    return "";
  }
  s_.grid = std::move(snapped);
  s_.modelName = name;
  s_.summary.gridCols = s_.grid->cols;
  s_.summary.gridRows = s_.grid->rows;
  s_.summary.detectedCount = measured_;
  s_.summary.totalCount =
      static_cast<std::uint32_t>(std::max(s_.pixelCount, 0));
  s_.summary.valid = true;
  std::string exportError;
  const std::string modelPath = s_.exportModel(kModelCustom, &exportError);
  if (modelPath.empty()) failure = exportError;
  return modelPath;
}

void ScanRun::writeScanData() {
  if (scanDir_.empty()) return;
  const std::string now = localIsoTimestamp();
  std::vector<TimelineEntry> timeline;
  timeline.reserve(markers_.size());
  for (const nscwin::CaptureMarker& marker : markers_) {
    timeline.push_back({marker.label, marker.seconds, now});
  }
  std::string why;
  if (!writeScanTimeline(scanDir_, timeline, kTimelineSchemaVersion, &why)) {
    s_.scanDataWarning = kScanDataNotSavedPrefix + why;
  }

  const std::int32_t pixelCount = s_.pixelCount;
  const auto frameTotal = static_cast<std::int32_t>(markers_.size());
  const std::vector<DecodedLed>& decoded = decoded_.leds;
  const DecodeStats& stats = decoded_.stats;
  const std::vector<double>& translations = decoded_.translations;
  ScanRecord record;
  record.patternProtocol = plan_scheme_name(plan_);
  record.wallTime = now;
  record.videoFile = kRecordingInScanFolder;
  record.frameCount = frameTotal;
  record.imageWidth = width_;
  record.imageHeight = height_;
  record.totalLeds = pixelCount;
  record.decodedValid = decoded_.count;
  record.signalPeakCount = stats.signalPeakCount;
  record.signalHistogram.assign(std::begin(stats.signalHistogram),
                                std::end(stats.signalHistogram));
  record.leds = decoded;
  std::vector<bool> present(static_cast<std::size_t>(std::max(pixelCount, 0)) +
                            1);
  for (const DecodedLed& led : decoded) {
    if (led.id >= 1 && led.id <= pixelCount) present[led.id] = true;
  }
  for (std::int32_t id = 1; id <= pixelCount; ++id) {
    if (!present[id]) record.missingIds.push_back(id);
  }
  record.spacingEstimate = spacingEstimate(decoded);
  std::pair<std::int32_t, std::int32_t> previous{0, 0};
  for (std::size_t f = 0; f < markers_.size(); ++f) {
    const std::pair<std::int32_t, std::int32_t> rounded{
        roundedPixels(translations[2 * f]),
        roundedPixels(translations[2 * f + 1])};
    record.frameTranslations.push_back(rounded);
    record.rawFrameDeltas.push_back(
        {static_cast<std::int32_t>(std::int64_t{rounded.first} -
                                   previous.first),
         static_cast<std::int32_t>(std::int64_t{rounded.second} -
                                   previous.second)});
    previous = rounded;
  }
  record.outlierFrames.assign(
      decoded_.outliers.begin(),
      decoded_.outliers.begin() +
          std::clamp<std::int32_t>(stats.outlierCount, 0, frameTotal));
  record.calibration = settle_.record;
  record.offTimeFrames = offTime_;
  record.restampedMarkers = restamped_;
  if (!writeScanMetadata(scanDir_, record, &why) &&
      s_.scanDataWarning.empty()) {
    s_.scanDataWarning = kScanDataNotSavedPrefix + why;
  }
}

}  // namespace

std::string ScanSession::Impl::runScan(const std::string& name,
                                       std::string* error) {
  mappedUnsaved = false;
  if (!prepared) return fail<std::string>(error, kMsgNotPrepared);
  capture->lockCameraControls(std::nullopt);
  calibrate();

  ScanRun run(*this);
  if (run.stopAsked()) {
    run.blackout();
    return fail<std::string>(error, run.failure);
  }
  run.makeScanDir();
  if (!run.record() || !run.restampAndSettle()) {
    return fail<std::string>(error, run.failure);
  }
  run.extract();
  if (run.stopAsked() || !run.checkOffTime() || !run.prepareDecode() ||
      run.stopAsked() || !run.decode()) {
    return fail<std::string>(error, run.failure);
  }
  run.storeResults();
  const std::string modelPath = run.snapAndExport(name);
  if (modelPath.empty()) {
    // Mapped all the same: the grid and the summary are this run's.
    mappedUnsaved = grid != nullptr && modelName == name;
    return fail<std::string>(error, run.failure);
  }
  run.writeScanData();
  return modelPath;
}

}  // namespace nsc
