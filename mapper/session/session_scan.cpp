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

#include "calibrate/calibration.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "reconstruct/grid_snap.h"
#include "patterns/plan.h"
#include "calibrate/settle.h"
#include "session/session_impl.h"
#include "base/text.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "reconstruct/scan_record.h"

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
  const auto probes = static_cast<std::int32_t>(offsets.size());

  // The probe frames are kept until the lit area is known: a prop lights a
  // few percent of the picture, so the means are taken over the pixels that
  // the floods light, not over the whole frame.
  std::vector<nscwin::BgraFrame> frames(static_cast<std::size_t>(3 * probes));
  std::int32_t width = 0;
  std::int32_t height = 0;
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
    const std::int32_t f = probe / probes;
    const std::int32_t k = probe % probes;
    const auto marker = static_cast<std::size_t>(plan_flood_frame(plan, f));
    ++done;
    session.reportProgress(std::string(kMsgSettleProbePrefix) +
                           std::to_string(done) + "/" +
                           std::to_string(3 * probes));
    if (marker >= markers.size()) continue;
    nscwin::BgraFrame& frame = frames[static_cast<std::size_t>(probe)];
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
    if (width == 0) {
      width = frame.width;
      height = frame.height;
    }
  }
  // Frames without packed rows or of another size than the first one count
  // as failed probes.
  std::vector<const std::uint8_t*> sameSize;
  for (nscwin::BgraFrame& frame : frames) {
    if (frame.width != width || frame.height != height) {
      frame = nscwin::BgraFrame();
    } else if (!frame.pixels.empty()) {
      sameSize.push_back(frame.pixels.data());
    }
  }
  std::vector<std::uint8_t> mask;
  const std::int32_t litPixels = decode_settle_lit_mask(
      sameSize.data(), static_cast<std::int32_t>(sameSize.size()), width,
      height, &mask);
  std::vector<double> means(static_cast<std::size_t>(3 * probes) * 3, -1.0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const nscwin::BgraFrame& frame = frames[i];
    if (frame.pixels.empty()) continue;
    decode_settle_masked_means(
        frame.pixels.data(), frame.pixels.size(), frame.width, frame.height,
        litPixels > 0 ? mask.data() : nullptr, &means[i * 3]);
  }

  std::int32_t arrival[3] = {-1, -1, -1};
  std::int32_t plateau[3] = {-1, -1, -1};
  SettleEstimate estimate;
  estimate.arrivalProbeIdx = arrival;
  estimate.plateauProbeIdx = plateau;
  // Over the lit area the thresholds follow the floods' own change and the
  // noise; over the whole frame the fixed ones apply.
  const SettleThresholds thresholds =
      litPixels > 0 ? decode_settle_thresholds(means.data(), 3, probes)
                    : SettleThresholds{};
  const double result = decode_estimate_settle_with(
      means.data(), 3, probes, offsets.data(), gap, thresholds, &estimate);
  SettleOutcome outcome;
  outcome.delay = result >= 0.0 ? result : kSettleStaticDelaySec;
  SettleCalibration& r = outcome.record;
  r.estimatedOffsetSec = outcome.delay;

  // The estimate follows brightness, which a shaking picture or a stalled
  // camera can fool into a plateau one pattern late; the floods' colours
  // tell. Without a lit area there are no cells to judge.
  if (litPixels > 0) {
    std::vector<const std::uint8_t*> flood(frames.size(), nullptr);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i].pixels.empty()) flood[i] = frames[i].pixels.data();
    }
    r.colourAgreement = decode_settle_colour_agreement(
        flood.data(), probes, width, height, mask.data());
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
  r.litPixelCount = litPixels;
  r.probePixelCount = width * height;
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
        means.begin() + static_cast<std::ptrdiff_t>(f) * probes * 3;
    r.probeMeans.emplace_back(row, row + probes * 3);
  }
  return outcome;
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

std::string ScanSession::runScan(const std::string& modelName,
                                 std::string* error) {
  try {
    return impl_->runScan(modelName, error);
  } catch (const std::exception&) {
    // Outside the decoder only allocations throw. The lights go dark and
    // the recording ends, as after a run that failed on its own.
    impl_->abandonScan();
    return fail<std::string>(error, kMsgScanNoMemory);
  }
}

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

std::string ScanSession::Impl::runScan(const std::string& name,
                                       std::string* error) {
  if (!prepared) return fail<std::string>(error, kMsgNotPrepared);
  capture->lockCameraControls(std::nullopt);
  calibrate();

  // Scan data goes to a folder of its own when the host asked for it; a
  // folder that cannot be made costs the data, not the scan.
  std::string scanDir;
  scanDataWarning.clear();
  if (!debugRoot.empty()) {
    std::string why;
    scanDir = makeScanDumpDir(debugRoot, &why);
    if (!scanDir.empty()) {
      lastScanDir = scanDir;
    } else {
      scanDataWarning = kScanDataNotSavedPrefix + why;
    }
  }
  const std::filesystem::path recordingPath =
      scanDir.empty()
          ? platform::temporaryFolder() / kRecordingInTemp
          : platform::pathFromUtf8(scanDir) / kRecordingInScanFolder;

  reportProgress(kMsgRecording);
  std::string sourceError;
  if (!capture->startRecording(platform::pathToWide(recordingPath),
                               &sourceError)) {
    return fail<std::string>(error, sourceError);
  }
  capture->waitForRecordingStart(kRecordingStartWaitSec);

  const ScanPlan* scanPlan = plan.get();
  const auto frameLength = static_cast<std::size_t>(std::max(channelCount, 0));
  const auto scanStart = std::chrono::steady_clock::now();
  std::vector<double> sentSeconds;
  for (std::int32_t i = 0; i < frameCount; ++i) {
    std::vector<std::uint8_t> frame(frameLength, 0);
    plan_render_frame(scanPlan, i, frame.data(), channelCount);
    setCurrentFrame(frame);
    ddp_send(ddp.get(), frame.data(), channelCount, 0);
    sentSeconds.push_back(std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - scanStart)
                              .count());
    char label[kLabelBufferSize] = {};
    plan_frame_label(scanPlan, i, label, kLabelBufferSize);
    capture->addMarker(label);
    sleepMs(kPatternDwellMs);
  }
  sleepMs(kAfterLastPatternTailMs);
  setCurrentFrame(std::vector<std::uint8_t>(frameLength, 0));
  ddp_blackout(ddp.get(), channelCount);

  capture->stopRecording();
  std::vector<nscwin::CaptureMarker> markers = capture->takeMarkers();
  // A stream that ended left no picture for the patterns after its end.
  std::string ended;
  if (capture->streamEnded(&ended)) return fail<std::string>(error, ended);
  if (markers.size() < static_cast<std::size_t>(std::max(frameCount, 0))) {
    return fail<std::string>(error, kMsgUnderran);
  }
  const std::vector<std::int32_t> restamped =
      restampStaleMarkers(sentSeconds, &markers);
  capture->stop();
  // The pixels showed the patterns only while the controller took them: one
  // that stopped answering meanwhile left them dark or frozen, and codes
  // read from such a recording would be pixels the camera never saw. Any
  // answer, a refusal too, shows that it still runs.
  CtrlStatus controller = kCtrlOk;
  std::free(
      ctrl_probe(host.c_str(), user.c_str(), password.c_str(), &controller));
  if (controller == kCtrlNoResponse) {
    return fail<std::string>(error, kMsgControllerStopped);
  }

  const SettleOutcome settle = probeSettle(*capture, markers, scanPlan, *this);
  if (settle.failed) return fail<std::string>(error, kMsgSettleFailed);

  // One frame per marker, taken once the pattern has settled.
  ScanFrames extracted;
  extracted.frames.resize(markers.size());
  std::vector<double> frameTimes(markers.size());
  std::int32_t width = 0;
  std::int32_t height = 0;
  const double timeTolerance =
      std::max(kMinFrameTimeToleranceSec, settle.record.medianGapSec / 2);
  std::vector<std::int32_t> offTime;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    reportProgress(kMsgExtracting + std::to_string(i + 1) + "/" +
                   std::to_string(markers.size()));
    frameTimes[i] = markers[i].seconds;
    nscwin::BgraFrame frame;
    const double target = markers[i].seconds + settle.delay;
    if (!capture->extractFrameAt(target, kDecodeMaxDimension, &frame,
                                 nullptr) ||
        frame.pixels.empty() || frame.width < 1 || frame.height < 1) {
      continue;
    }
    if (!(std::fabs(frame.timestamp - target) <= timeTolerance)) {
      offTime.push_back(static_cast<std::int32_t>(i));
      continue;
    }
    if (width == 0) {
      width = frame.width;
      height = frame.height;
    }
    // Every frame the decoder reads has the scan's size and packed rows.
    if (frame.width != width || frame.height != height ||
        frame.stride != 4 * width ||
        frame.pixels.size() < static_cast<std::size_t>(frame.stride) * height) {
      continue;
    }
    FramePlanes planes;
    if (planes_from_bgra(frame.pixels.data(), width, height, &planes)) {
      extracted.frames[i] = planes;
    }
  }
  const auto offTimeAt = [&](std::int32_t f) {
    return std::binary_search(offTime.begin(), offTime.end(), f);
  };
  std::vector<std::int32_t> late;
  std::set_union(offTime.begin(), offTime.end(), restamped.begin(),
                 restamped.end(), std::back_inserter(late));
  if (static_cast<double>(late.size()) >
          kMaxOffTimeShare * static_cast<double>(markers.size()) ||
      offTimeAt(0) || offTimeAt(plan_flood_frame(scanPlan, 0)) ||
      offTimeAt(plan_flood_frame(scanPlan, 1)) ||
      offTimeAt(plan_flood_frame(scanPlan, 2))) {
    return fail<std::string>(
        error, kMsgStalledPrefix + std::to_string(late.size()) + " of " +
                   std::to_string(markers.size()) + kMsgStalledSuffix);
  }
  // The first frame with a size sets the scan's, yet it may itself lack
  // packed rows and every other frame may differ from it: the run needs at
  // least one frame's planes, which every missing frame then borrows.
  if (std::none_of(extracted.frames.begin(), extracted.frames.end(),
                   [](const std::optional<FramePlanes>& frame) {
                     return frame.has_value();
                   })) {
    return fail<std::string>(error, kMsgNoFrames);
  }

  DecodeOptions options{};
  decode_default_options(&options);
  if (calibration.valid) {
    calib_raise_thresholds(&calibration.noise, kThresholdNoiseFactor, &options);
  }
  options.baselineFrame = 0;
  for (std::int32_t i = 0; i < 3; ++i) {
    options.floodFrame[i] = plan_flood_frame(scanPlan, i);
  }
  options.width = width;
  options.height = height;
  options.referenceWidth = width;
  options.referenceHeight = height;
  options.threads = decodeThreads;
  options.sourceScale = reductionScale(
      *capture, markers.front().seconds + settle.delay, width, height);
  options.ledCount = pixelCount;
  const auto planesAt = [&](std::int32_t f) -> const FramePlanes* {
    return f >= 0 && static_cast<std::size_t>(f) < extracted.frames.size() &&
                   extracted.frames[f]
               ? &*extracted.frames[f]
               : nullptr;
  };
  if (const FramePlanes* dark = planesAt(options.baselineFrame)) {
    if (!floodsLightAnything(
            *dark,
            {planesAt(options.floodFrame[0]), planesAt(options.floodFrame[1]),
             planesAt(options.floodFrame[2])},
            options)) {
      return fail<std::string>(error, kMsgNoPatternSeen);
    }
  }
  const std::int32_t bits = plan_bit_count(scanPlan);
  const std::int32_t passes = plan_pass_count(scanPlan);
  std::vector<std::int32_t> shifts(static_cast<std::size_t>(passes));
  if (plan_colour_shifts(plan_scheme_name(scanPlan), shifts.data(), passes) ==
      passes) {
    options.passColourShift = shifts.data();
  }
  std::vector<std::int32_t> positive(static_cast<std::size_t>(bits * passes));
  std::vector<std::int32_t> negative(positive.size());
  std::vector<std::int32_t> parity(static_cast<std::size_t>(passes));
  std::vector<std::int32_t> parityInverse(parity.size());
  plan_decode_tables(scanPlan, positive.data(), negative.data(), parity.data(),
                     parityInverse.data());

  // A pattern whose frame could not be extracted is left out of the
  // decode: its entries in the frame tables become absent, and its slot
  // borrows the planes of the nearest frame before it (or after it), which
  // only the motion estimate's downsampling reads.
  const auto frameTotal = static_cast<std::int32_t>(markers.size());
  auto missing = [&](std::int32_t f) {
    return f >= 0 && f < frameTotal && !extracted.frames[f];
  };
  for (std::vector<std::int32_t>* table :
       {&positive, &negative, &parity, &parityInverse}) {
    for (std::int32_t& f : *table) {
      if (missing(f)) f = -1;
    }
  }
  if (missing(options.baselineFrame)) options.baselineFrame = -1;
  for (std::int32_t& f : options.floodFrame) {
    if (missing(f)) f = -1;
  }
  std::vector<FramePlanes> planes(markers.size());
  std::optional<FramePlanes> borrowed;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (extracted.frames[i]) borrowed = extracted.frames[i];
    if (borrowed) planes[i] = *borrowed;
  }
  for (std::size_t i = markers.size(); i-- > 0;) {
    if (extracted.frames[i]) borrowed = extracted.frames[i];
    if (!extracted.frames[i] && planes[i].r == nullptr) planes[i] = *borrowed;
  }

  PatternSchedule schedule;
  schedule.bitCount = bits;
  schedule.passCount = passes;
  schedule.positive = positive.data();
  schedule.negative = negative.data();
  schedule.parity = parity.data();
  schedule.parityInverse = parityInverse.data();

  reportProgress(kMsgDecoding);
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
  struct DecodeRun {
    std::vector<DecodedLed> leds;
    std::vector<double> translations;
    std::vector<std::int32_t> outliers;
    DecodeStats stats{};
    std::int32_t count = -1;
    std::int64_t margin = 0;
  };
  const auto decodeRun = [&](bool still, DecodeRun* run) {
    run->leds.resize(static_cast<std::size_t>(std::max(pixelCount, 0)));
    run->translations.assign(2 * markers.size(), 0.0);
    run->outliers.assign(markers.size(), 0);
    run->stats.frameTranslations = run->translations.data();
    run->stats.outlierFrames = run->outliers.data();
    DecodeOptions runOptions = options;
    if (still) runOptions.disableMotion = 1;
    run->count = decode_scan_frames(planes.data(), frameTotal,
                                    frameTimes.data(), schedule, runOptions,
                                    run->leds.data(), pixelCount, &run->stats);
    run->leds.resize(static_cast<std::size_t>(std::max(run->count, 0)));
    for (const DecodedLed& led : run->leds) {
      if (led.estimated == 0) run->margin += std::max(led.confidence, 0);
    }
  };
  DecodeRun moving;
  DecodeRun still;
  // The decoder reports memory and threads it cannot get by throwing; the
  // run, on the scan worker's thread, must not let that end the process.
  try {
    decodeRun(false, &moving);
    if (options.disableMotion == 0) decodeRun(true, &still);
  } catch (const std::bad_alloc&) {
    return fail<std::string>(error, kMsgDecodeNoMemory);
  } catch (const std::system_error&) {
    return fail<std::string>(error, kMsgDecodeNoThread);
  }
  DecodeRun& chosen =
      still.count >= 0 &&
              (moving.count < 0 ||
               static_cast<double>(moving.margin) <=
                   static_cast<double>(still.margin) * kMotionMarginGain)
          ? still
          : moving;
  const std::int32_t count = chosen.count;
  std::vector<DecodedLed>& decoded = chosen.leds;
  const std::vector<double>& translations = chosen.translations;
  const std::vector<std::int32_t>& outliers = chosen.outliers;
  const DecodeStats& stats = chosen.stats;
  planes.clear();
  extracted.release();  // the planes are not needed any more
  if (count < 0) return fail<std::string>(error, kMsgDecodeFailed);
  // Estimated pixels are placed from measured ones: without any, nothing
  // of the result rests on what the camera saw.
  if (std::none_of(decoded.begin(), decoded.end(),
                   [](const DecodedLed& led) { return led.estimated == 0; })) {
    return fail<std::string>(error, kMsgNoPixelMeasured);
  }

  points2d.clear();
  positions.clear();
  CapturedView view;
  view.imageWidth = static_cast<float>(width);
  view.imageHeight = static_cast<float>(height);
  std::uint32_t measured = 0;
  for (const DecodedLed& led : decoded) {
    points2d.push_back({led.id, led.normX, led.normY, led.estimated != 0});
    positions.push_back({led.id, led.normX, led.normY});
    view.observations.push_back({led.id, static_cast<float>(led.x),
                                 static_cast<float>(led.y),
                                 led.estimated != 0});
    if (led.estimated == 0) ++measured;
  }
  std::sort(
      points2d.begin(), points2d.end(),
      [](const PreviewPoint& a, const PreviewPoint& b) { return a.id < b.id; });
  views.push_back(std::move(view));

  reportProgress(kMsgBuilding);
  std::vector<GridSnapNode> nodes;
  nodes.reserve(decoded.size());
  for (const DecodedLed& led : decoded) {
    nodes.push_back({static_cast<std::uint32_t>(led.id), led.normX, led.normY,
                     led.x, led.y, static_cast<std::uint32_t>(led.estimated)});
  }
  GridOwner snapped(grid_snap(nodes.data(), nodes.size(), -1, -1));
  if (!snapped) return fail<std::string>(error, kMsgGridFailed);
  grid = std::move(snapped);
  modelName = name;
  summary.gridCols = grid->cols;
  summary.gridRows = grid->rows;
  summary.detectedCount = measured;
  summary.totalCount = static_cast<std::uint32_t>(std::max(pixelCount, 0));
  summary.valid = true;

  std::string exportError;
  const std::string modelPath = exportModel(kModelCustom, &exportError);
  if (modelPath.empty()) return fail<std::string>(error, exportError);

  if (!scanDir.empty()) {
    const std::string now = localIsoTimestamp();
    std::vector<TimelineEntry> timeline;
    timeline.reserve(markers.size());
    for (const nscwin::CaptureMarker& marker : markers) {
      timeline.push_back({marker.label, marker.seconds, now});
    }
    std::string why;
    if (!writeScanTimeline(scanDir, timeline, kTimelineSchemaVersion, &why)) {
      scanDataWarning = kScanDataNotSavedPrefix + why;
    }

    ScanRecord record;
    record.patternProtocol = plan_scheme_name(scanPlan);
    record.wallTime = now;
    record.videoFile = kRecordingInScanFolder;
    record.frameCount = frameTotal;
    record.imageWidth = width;
    record.imageHeight = height;
    record.totalLeds = pixelCount;
    record.decodedValid = count;
    record.signalPeakCount = stats.signalPeakCount;
    record.signalHistogram.assign(std::begin(stats.signalHistogram),
                                  std::end(stats.signalHistogram));
    record.leds = decoded;
    std::vector<bool> present(
        static_cast<std::size_t>(std::max(pixelCount, 0)) + 1);
    for (const DecodedLed& led : decoded) {
      if (led.id >= 1 && led.id <= pixelCount) present[led.id] = true;
    }
    for (std::int32_t id = 1; id <= pixelCount; ++id) {
      if (!present[id]) record.missingIds.push_back(id);
    }
    record.spacingEstimate = spacingEstimate(decoded);
    std::pair<std::int32_t, std::int32_t> previous{0, 0};
    for (std::size_t f = 0; f < markers.size(); ++f) {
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
        outliers.begin(),
        outliers.begin() +
            std::clamp<std::int32_t>(stats.outlierCount, 0, frameTotal));
    record.calibration = settle.record;
    record.offTimeFrames = offTime;
    record.restampedMarkers = restamped;
    if (!writeScanMetadata(scanDir, record, &why) && scanDataWarning.empty()) {
      scanDataWarning = kScanDataNotSavedPrefix + why;
    }
  }
  return modelPath;
}

}  // namespace nsc
