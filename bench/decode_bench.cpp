// Speed of the frame decoder on one realistic scan: 500 pixels of a matrix
// prop, seen by a slowly drifting camera in 1024 x 576 frames, rotated
// scheme, two passes. The scan is rendered once, before anything is timed.
//
//   Decode/OneThread, Decode/AllCores  the whole decode_scan_frames, with
//       parallelFor held to one thread or given every core (wall time; the
//       CPU column is the whole process's: the two extra motion hypotheses
//       run on threads of their own either way)
//   PlainPass  one read of every byte of every plane of every frame: the
//       floor under any decode of these frames
//   Breakdown/...  the blocks the pipeline runs, fed and repeated the way it
//       runs them, on one thread
//
// After the runs the program prints the median wall time of every benchmark
// with its ratio to the plain pass and to the one-thread decode, and what
// the blocks add up to when composed as the pipeline composes them. Run it
// with `tools/run bench --benchmark_repetitions=5`; the summary goes with the
// console output (other --benchmark_format values are not used).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "decode/decode.h"
#include "decode/decode_kernels.h"
#include "decode/decode_motion.h"
#include "decode/decode_repair.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"
#include "sim/testing/test_threads.h"

namespace nsc {
namespace {

constexpr int kPixels = 500;
constexpr int kWidth = 1024;
constexpr int kHeight = 576;

// The prop: a 23 x 22 matrix, 0.1 m pitch, 3 m away; at 700 px focal
// length it spans about 510 x 490 px, 23 px between neighbours.
sim::Scenario benchScenario() {
  sim::Scenario s = sim::defaultScenario();
  s.name = "decode bench";
  s.controller.ports[0].pixelCount = kPixels;
  s.pixels = sim::matrixLayout(kPixels);
  s.camera.width = kWidth;
  s.camera.height = kHeight;
  s.camera.fx = 700;
  s.camera.fy = 700;
  s.camera.cx = kWidth / 2.0;
  s.camera.cy = kHeight / 2.0;
  s.camera.noise = 2.0;
  s.camera.spotSigmaPx = 1.5;
  // A hand-held camera: a few pixels of drift over the scan, a little shake.
  s.views[0].driftPxPerSec = {0.4, -0.25};
  s.views[0].shakePx = 0.2;
  return s;
}

MotionSettings motionSettingsOf(const DecodeOptions& o) {
  MotionSettings m;
  m.baselineFrame = o.baselineFrame;
  std::copy_n(o.floodFrame, 3, m.floodFrame);
  m.referenceWidth = o.referenceWidth;
  m.referenceHeight = o.referenceHeight;
  m.downsample = o.downsample;
  m.registrationSearch = o.registrationSearch;
  m.disableMotion = o.disableMotion;
  m.outlierJump = o.outlierJump;
  m.motionGridCols = o.motionGridCols;
  m.motionGridRows = o.motionGridRows;
  m.frameAttitudes = o.frameAttitudes;
  m.attitudeScaleX = o.attitudeScaleX;
  m.attitudeScaleY = o.attitudeScaleY;
  m.globalMotionBelow = o.globalMotionBelow;
  m.driftPrior = o.driftPrior;
  return m;
}

// The scan and the intermediate results of the pipeline's steps, each
// computed once so that every block is timed on the input it gets in a
// decode.
struct BenchScan {
  sim::RenderedScan scan;
  DecodeOptions options;
  MotionEstimate motion;
  std::vector<double> meanField;  // per frame the cell mean: one pair
  std::vector<std::int32_t> passFrames[2];
  std::int32_t channelOrder[3] = {0, 1, 2};
  std::int32_t colourOfChannel[3] = {0, 1, 2};
  std::int32_t colourConfidence = 0;
  std::vector<std::uint8_t> images[3];
  std::vector<Peak> peaks[3];  // the channel's own, then the extra ones
  std::int32_t ownPeaks[3] = {};
  std::vector<RepairPoint> candidates;  // ascending id
  std::vector<std::int32_t> candidateChannels;

  std::size_t planeBytes() const {
    return static_cast<std::size_t>(scan.width) * scan.height;
  }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decode_bench: %s\n", what.c_str());
  std::exit(1);
}

// Max-difference images of `frames` in the three channels under a field.
void channelImages(const BenchScan& b, const std::vector<std::int32_t>& frames,
                   const double* field, std::int32_t cols, std::int32_t rows,
                   std::vector<std::uint8_t> (&out)[3]) {
  for (std::int32_t c = 0; c < 3; ++c) {
    out[c].resize(b.planeBytes());
    decode_max_difference(
        b.scan.frames.data(), b.scan.frames[b.options.baselineFrame], field,
        cols, rows, frames.data(), static_cast<std::int32_t>(frames.size()), c,
        b.scan.width, b.scan.height, out[c].data());
  }
}

std::vector<Peak> findPeaks(const BenchScan& b,
                            const std::vector<std::uint8_t>& image,
                            std::int32_t c) {
  std::vector<Peak> peaks(
      std::min<std::size_t>(b.options.maxPeaks, b.planeBytes()));
  const std::int32_t n = decode_find_peaks(
      image.data(), b.scan.width, b.scan.height, b.options.peakRadius,
      static_cast<std::uint8_t>(b.options.peakThreshold[c]), b.options.maxPeaks,
      peaks.data(), static_cast<std::int32_t>(peaks.size()));
  peaks.resize(static_cast<std::size_t>(n));
  return peaks;
}

// The camera channel pass p of camera channel c's pixels shows in.
std::int32_t passChannel(const BenchScan& b, std::int32_t p, std::int32_t c) {
  return b.channelOrder[(b.scan.passColourShift[p] + b.colourOfChannel[c]) % 3];
}

// Extra peaks of pass 1 (the rotated pass), appended to the channel in
// which the same pixels show in pass 0.
void passPeaks(const BenchScan& b, std::vector<Peak> (&extra)[3]) {
  std::vector<std::uint8_t> image(b.planeBytes());
  const std::int32_t s = b.scan.passColourShift[1];
  for (std::int32_t c = 0; c < 3; ++c) {
    const std::int32_t t =
        b.channelOrder[((b.colourOfChannel[c] - s) % 3 + 3) % 3];
    if (t == c) continue;
    const std::vector<std::int32_t>& frames = b.passFrames[1];
    decode_max_difference(
        b.scan.frames.data(), b.scan.frames[b.options.baselineFrame],
        b.motion.field.data(), b.motion.cols, b.motion.rows, frames.data(),
        static_cast<std::int32_t>(frames.size()), c, b.scan.width,
        b.scan.height, image.data());
    const std::vector<Peak> found = findPeaks(b, image, c);
    extra[t].insert(extra[t].end(), found.begin(), found.end());
  }
}

// Reads the code at every peak and keeps per id the best accepted reading,
// as the candidate decoding does. Returns the candidates by id (index id).
std::vector<LedCandidate> readPeaks(const BenchScan& b) {
  const DecodeOptions& o = b.options;
  const std::int32_t n = o.ledCount;
  std::vector<LedCandidate> best(static_cast<std::size_t>(n) + 1);
  const std::int32_t passes = b.scan.schedule.passCount;
  std::vector<std::int32_t> channels(static_cast<std::size_t>(passes));
  std::int32_t bitSums[2 * kDecodeMaxBits];
  for (std::int32_t c = 0; c < 3; ++c) {
    for (std::int32_t p = 0; p < passes; ++p)
      channels[p] = passChannel(b, p, c);
    const std::int32_t marginLimit =
        c == 2 && o.minMarginBlue > 0 ? o.minMarginBlue : o.minMargin;
    const std::int32_t contrastLimit = c == 2 && o.minBitContrastBlue > 0
                                           ? o.minBitContrastBlue
                                           : o.minBitContrast;
    for (const Peak& peak : b.peaks[c]) {
      std::int32_t margin = 0;
      std::int32_t parity = kParityNone;
      const std::int32_t id = decode_led_code(
          b.scan.frames.data(), b.scan.schedule, b.motion.field.data(),
          b.motion.cols, b.motion.rows, b.scan.width, b.scan.height, peak.x,
          peak.y, c, o.sampleRadius, channels.data(), &margin, &parity,
          bitSums);
      if (id < 1 || id > n || b.channelOrder[(id - 1) % 3] != c) continue;
      if (margin < marginLimit) continue;
      if (parity == kParityNone) {
        std::int64_t weakest = INT64_MAX;
        for (std::int32_t bit = 0; bit < b.scan.schedule.bitCount; ++bit) {
          weakest = std::min<std::int64_t>(
              weakest, std::llabs(std::int64_t{bitSums[2 * bit]} -
                                  bitSums[2 * bit + 1]));
        }
        if (weakest < contrastLimit) continue;
      }
      const std::int32_t brightness =
          b.images[c][static_cast<std::size_t>(peak.y) * b.scan.width + peak.x];
      LedCandidate& slot = best[id];
      if (slot.id == 0 ||
          5 * brightness + margin > 5 * slot.brightness + slot.margin) {
        slot = {id, peak.x, peak.y, c, brightness, margin};
      }
    }
  }
  return best;
}

// The repairs on the candidate set: outlier rejection, recovery of the
// missed ids, the subpixel step between them and the filling. Returns the
// number of ids measured or filled.
std::int32_t repair(const BenchScan& b) {
  const DecodeOptions& o = b.options;
  const std::int32_t n = o.ledCount;
  const auto count = static_cast<std::int32_t>(b.candidates.size());
  std::vector<std::int32_t> kept(static_cast<std::size_t>(count));
  kept.resize(static_cast<std::size_t>(decode_reject_outliers(
      b.candidates.data(), count, n, kept.data(), count)));

  std::vector<RepairPoint> remaining;
  std::vector<std::int32_t> channels;
  for (std::size_t i = 0, k = 0; i < b.candidates.size(); ++i) {
    if (k < kept.size() && kept[k] == b.candidates[i].id) {
      remaining.push_back(b.candidates[i]);
      channels.push_back(b.candidateChannels[i]);
      ++k;
    }
  }
  std::vector<RecoveryReading> recovered(static_cast<std::size_t>(n));
  recovered.resize(static_cast<std::size_t>(decode_recover_missing(
      remaining.data(), static_cast<std::int32_t>(remaining.size()), n,
      b.channelOrder, b.scan.frames.data(), b.scan.schedule,
      b.motion.field.data(), b.motion.cols, b.motion.rows,
      b.scan.passColourShift.data(), b.scan.width, b.scan.height,
      o.sampleRadius, o.minMargin, o.minBitContrast, recovered.data(), n)));

  std::vector<MeasuredPoint> measured;
  auto measure = [&](std::int32_t id, std::int32_t x, std::int32_t y,
                     std::int32_t c) {
    const SubpixelPoint s = decode_subpixel_centroid(
        b.images[c].data(), b.scan.width, b.scan.height, x, y);
    measured.push_back({id, s.x, s.y});
  };
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    measure(remaining[i].id, remaining[i].x, remaining[i].y, channels[i]);
  }
  for (const RecoveryReading& r : recovered) measure(r.id, r.x, r.y, r.channel);

  std::vector<FilledPoint> filled(static_cast<std::size_t>(n));
  const std::int32_t filledCount = decode_fill_missing(
      measured.data(), static_cast<std::int32_t>(measured.size()), n,
      b.scan.width, b.scan.height, filled.data(), n);
  return static_cast<std::int32_t>(measured.size()) + filledCount;
}

BenchScan prepare() {
  BenchScan b;
  std::string error;
  sim::ScanRenderOptions render;
  render.passes = 2;
  render.rotated = true;
  if (!sim::renderScan(benchScenario(), render, &b.scan, &error)) fail(error);
  b.options = b.scan.decodeOptions();
  const std::int32_t frameCount = b.scan.frameCount();

  if (!decode_estimate_motion(b.scan.frames.data(), frameCount,
                              b.scan.times.data(), b.scan.schedule,
                              motionSettingsOf(b.options), &b.motion)) {
    fail("motion estimation failed");
  }
  const std::size_t cells = static_cast<std::size_t>(b.motion.cols) *
                            static_cast<std::size_t>(b.motion.rows);
  b.meanField.assign(2 * static_cast<std::size_t>(frameCount), 0.0);
  for (std::int32_t f = 0; f < frameCount; ++f) {
    for (std::size_t k = 0; k < cells; ++k) {
      for (int axis = 0; axis < 2; ++axis) {
        b.meanField[2 * f + axis] +=
            b.motion.field[2 * (f * cells + k) + axis] / cells;
      }
    }
  }
  for (std::int32_t p = 0; p < 2; ++p) {
    b.passFrames[p] = decode_schedule_pass_frames(b.scan.schedule, p);
  }

  channelImages(b, b.passFrames[0], b.motion.field.data(), b.motion.cols,
                b.motion.rows, b.images);
  std::vector<std::int32_t> positions;
  for (std::int32_t c = 0; c < 3; ++c) {
    b.peaks[c] = findPeaks(b, b.images[c], c);
    b.ownPeaks[c] = static_cast<std::int32_t>(b.peaks[c].size());
    for (const Peak& p : b.peaks[c]) {
      positions.push_back(p.x);
      positions.push_back(p.y);
    }
  }
  decode_colour_order(
      b.scan.frames.data(), b.motion.field.data(), b.motion.cols, b.motion.rows,
      positions.data(), static_cast<std::int32_t>(positions.size() / 2),
      b.options.floodFrame, b.scan.width, b.scan.height, b.options.sampleRadius,
      b.channelOrder, &b.colourConfidence);
  for (std::int32_t L = 0; L < 3; ++L) b.colourOfChannel[b.channelOrder[L]] = L;

  std::vector<Peak> extra[3];
  passPeaks(b, extra);
  for (std::int32_t c = 0; c < 3; ++c) {
    b.peaks[c].insert(b.peaks[c].end(), extra[c].begin(), extra[c].end());
  }
  for (const LedCandidate& c : readPeaks(b)) {
    if (c.id == 0) continue;
    b.candidates.push_back({c.id, c.x, c.y});
    b.candidateChannels.push_back(c.channel);
  }
  std::printf(
      "scan: %d pixels, %d frames of %d x %d, motion grid %d x %d, colour "
      "confidence %d, peaks %d + %d extra, %zu candidates\n",
      b.scan.pixelCount, frameCount, b.scan.width, b.scan.height, b.motion.cols,
      b.motion.rows, b.colourConfidence,
      b.ownPeaks[0] + b.ownPeaks[1] + b.ownPeaks[2],
      static_cast<int>(b.peaks[0].size() + b.peaks[1].size() +
                       b.peaks[2].size()) -
          (b.ownPeaks[0] + b.ownPeaks[1] + b.ownPeaks[2]),
      b.candidates.size());
  return b;
}

const BenchScan& benchScan() {
  static const BenchScan b = prepare();
  return b;
}

// ---------------------------------------------------------------------------
// The whole decode.

void runDecode(benchmark::State& state, std::int32_t threads) {
  const BenchScan& b = benchScan();
  sim::TestThreads source;
  source.setHardwareThreads(threads);
  DecodeOptions options = b.options;
  options.threads = &source;
  std::vector<DecodedLed> out(static_cast<std::size_t>(b.scan.pixelCount));
  std::int32_t count = 0;
  for (auto _ : state) {
    DecodeStats stats{};
    count = decode_scan_frames(b.scan.frames.data(), b.scan.frameCount(),
                               b.scan.times.data(), b.scan.schedule, options,
                               out.data(), b.scan.pixelCount, &stats);
    benchmark::DoNotOptimize(out.data());
  }
  // How good the timed decode is: a fast decode that finds nothing says
  // little.
  std::int32_t measured = 0;
  std::int32_t close = 0;
  for (std::int32_t i = 0; i < std::max(count, 0); ++i) {
    const DecodedLed& led = out[i];
    if (led.estimated != 0) continue;
    ++measured;
    const sim::ImagePoint& truth = b.scan.truth[led.id - 1];
    if (std::hypot(led.x - truth.u, led.y - truth.v) <= 2.0) ++close;
  }
  state.counters["frames"] = b.scan.frameCount();
  state.counters["records"] = count;
  state.counters["measured"] = measured;
  state.counters["within2px"] = close;
}

void BM_DecodeOneThread(benchmark::State& state) { runDecode(state, 1); }
void BM_DecodeAllCores(benchmark::State& state) { runDecode(state, 0); }

// ---------------------------------------------------------------------------
// The floor: every byte of every plane read once. The max is kept in 64
// byte-wide lanes so that it compiles to whole-vector operations.

void BM_PlainPass(benchmark::State& state) {
  const BenchScan& b = benchScan();
  constexpr std::size_t kLanes = 64;
  const std::size_t bytes = b.planeBytes();
  const std::size_t whole = bytes / kLanes * kLanes;
  for (auto _ : state) {
    std::uint8_t lanes[kLanes] = {};
    std::uint8_t rest = 0;
    for (const FramePlanes& f : b.scan.frames) {
      for (const std::uint8_t* plane : {f.r, f.g, f.b}) {
        for (std::size_t i = 0; i < whole; i += kLanes) {
          for (std::size_t k = 0; k < kLanes; ++k) {
            lanes[k] = std::max(lanes[k], plane[i + k]);
          }
        }
        for (std::size_t i = whole; i < bytes; ++i) {
          rest = std::max(rest, plane[i]);
        }
      }
    }
    benchmark::DoNotOptimize(lanes);
    benchmark::DoNotOptimize(rest);
  }
  const std::int64_t perPass =
      static_cast<std::int64_t>(bytes) * 3 * b.scan.frameCount();
  state.SetBytesProcessed(state.iterations() * perPass);
  state.counters["frames"] = b.scan.frameCount();
}

// ---------------------------------------------------------------------------
// Breakdown.

void BM_Motion(benchmark::State& state) {
  const BenchScan& b = benchScan();
  const MotionSettings settings = motionSettingsOf(b.options);
  for (auto _ : state) {
    MotionEstimate motion;
    decode_estimate_motion(b.scan.frames.data(), b.scan.frameCount(),
                           b.scan.times.data(), b.scan.schedule, settings,
                           &motion);
    benchmark::DoNotOptimize(motion.field.data());
  }
  state.counters["frames"] = b.scan.frameCount();
}

// The three pass-0 images under the decode motion's grid (H0).
void BM_ChannelImages(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::vector<std::uint8_t> images[3];
  for (auto _ : state) {
    channelImages(b, b.passFrames[0], b.motion.field.data(), b.motion.cols,
                  b.motion.rows, images);
    benchmark::DoNotOptimize(images[2].data());
  }
  state.counters["frames"] = static_cast<double>(b.passFrames[0].size());
}

// The same under one shift per frame, as the mean-motion and the
// no-motion hypotheses run it.
void BM_ChannelImagesOneShift(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::vector<std::uint8_t> images[3];
  for (auto _ : state) {
    channelImages(b, b.passFrames[0], b.meanField.data(), 1, 1, images);
    benchmark::DoNotOptimize(images[2].data());
  }
  state.counters["frames"] = static_cast<double>(b.passFrames[0].size());
}

void BM_Peaks(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::int32_t c = 0; c < 3; ++c) {
      found += static_cast<std::int64_t>(findPeaks(b, b.images[c], c).size());
    }
  }
  state.counters["peaks"] = static_cast<double>(found);
}

void BM_ColourOrder(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::vector<std::int32_t> positions;
  for (std::int32_t c = 0; c < 3; ++c) {
    for (std::int32_t i = 0; i < b.ownPeaks[c]; ++i) {
      positions.push_back(b.peaks[c][i].x);
      positions.push_back(b.peaks[c][i].y);
    }
  }
  for (auto _ : state) {
    std::int32_t order[3];
    std::int32_t confidence = 0;
    decode_colour_order(b.scan.frames.data(), b.motion.field.data(),
                        b.motion.cols, b.motion.rows, positions.data(),
                        static_cast<std::int32_t>(positions.size() / 2),
                        b.options.floodFrame, b.scan.width, b.scan.height,
                        b.options.sampleRadius, order, &confidence);
    benchmark::DoNotOptimize(order);
  }
}

// The extra peaks of the rotated pass: its images and their peaks.
void BM_PassPeaks(benchmark::State& state) {
  const BenchScan& b = benchScan();
  for (auto _ : state) {
    std::vector<Peak> extra[3];
    passPeaks(b, extra);
    benchmark::DoNotOptimize(extra[0].data());
  }
}

void BM_CodeReading(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::size_t readings = 0;
  for (std::int32_t c = 0; c < 3; ++c) readings += b.peaks[c].size();
  for (auto _ : state) {
    std::vector<LedCandidate> best = readPeaks(b);
    benchmark::DoNotOptimize(best.data());
  }
  state.counters["readings"] = static_cast<double>(readings);
  state.counters["candidates"] = static_cast<double>(b.candidates.size());
}

void BM_Repairs(benchmark::State& state) {
  const BenchScan& b = benchScan();
  std::int32_t placed = 0;
  for (auto _ : state) {
    placed = repair(b);
    benchmark::DoNotOptimize(placed);
  }
  state.counters["placed"] = placed;
}

BENCHMARK(BM_DecodeOneThread)
    ->Name("Decode/OneThread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeAllCores)
    ->Name("Decode/AllCores")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_PlainPass)->Name("PlainPass")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion)->Name("Breakdown/Motion")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelImages)
    ->Name("Breakdown/ChannelImages")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelImagesOneShift)
    ->Name("Breakdown/ChannelImagesOneShift")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peaks)->Name("Breakdown/Peaks")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourOrder)
    ->Name("Breakdown/ColourOrder")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassPeaks)
    ->Name("Breakdown/PassPeaks")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeReading)
    ->Name("Breakdown/CodeReading")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repairs)->Name("Breakdown/Repairs")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The summary: medians over all runs of a benchmark (its repetitions).

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred ||
          run.iterations < 1) {
        continue;
      }
      seconds_[run.run_name.function_name].push_back(
          run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> median;
    for (auto& [name, times] : seconds_) {
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      median[name] =
          n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    auto of = [&](const char* name) {
      const auto it = median.find(name);
      return it == median.end() ? 0.0 : it->second;
    };
    const double plain = of("PlainPass");
    const double decode = of("Decode/OneThread");
    std::printf("\n%-33s %10s %10s %10s\n", "median of the runs", "wall ms",
                "x plain", "% decode");
    for (const auto& [name, s] : median) {
      std::printf("%-33s %10.2f", name.c_str(), s * 1e3);
      if (plain > 0) std::printf(" %10.1f", s / plain);
      if (decode > 0) std::printf(" %10.1f", 100 * s / decode);
      std::printf("\n");
    }
    const double allCores = of("Decode/AllCores");
    if (plain > 0 && decode > 0 && allCores > 0) {
      std::printf(
          "decode / plain pass: %.1f on one thread, %.1f on all cores "
          "(speed-up %.2f)\n",
          decode / plain, allCores / plain, decode / allCores);
    }
    // Pass-0 images under the grid (H0) and under one shift (the two other
    // hypotheses), their peaks, the rotated pass's images and peaks, code
    // reading under the three hypotheses, colour order, repairs; only when
    // every block ran.
    const struct {
      const char* name;
      int times;
    } parts[] = {{"Breakdown/Motion", 1},
                 {"Breakdown/ChannelImages", 1},
                 {"Breakdown/ChannelImagesOneShift", 2},
                 {"Breakdown/Peaks", 3},
                 {"Breakdown/PassPeaks", 1},
                 {"Breakdown/CodeReading", 3},
                 {"Breakdown/ColourOrder", 1},
                 {"Breakdown/Repairs", 1}};
    double composed = 0;
    for (const auto& part : parts) {
      if (of(part.name) <= 0) return;
      composed += part.times * of(part.name);
    }
    std::printf("blocks composed as a one-thread decode: %.2f ms",
                composed * 1e3);
    if (decode > 0) {
      std::printf(" (%.0f %% of the measured decode)", 100 * composed / decode);
    }
    std::printf("\n");
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace
}  // namespace nsc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nsc::benchScan();  // render before anything is timed
  nsc::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
