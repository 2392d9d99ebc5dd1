// Speed of the frame extraction of one standard scan: the settle probes
// (three flood frames, each probed at every offset decode_settle_probe_
// offsets gives, at 960 px, in the order decode_settle_probe_order gives)
// and one frame per pattern (at 1024 px), as the scan run asks for them,
// from a recording made by the real writer.
//
// The recording: 1280 x 720 at 30 frames a second, 40 patterns 200 ms
// apart and a 600 ms tail (8.6 s), a dark noisy background with 300 spots
// lit pattern by pattern. It is encoded once, before anything is timed, in
// the temporary folder, and removed afterwards.
//
//   Extract/seek     every extraction seeks and reads forward from the key
//                    frame before its time (the plain search)
//   Extract/readOn   extractions read on from the previous answer where a
//                    seek would land on the same key frame
//
// Each iteration opens the recording and runs the whole sequence; the
// counters give the time in seconds and in percent of the recording's
// length, the samples decoded, and a checksum of every frame handed out
// (equal for both). Run it with --benchmark_repetitions=5 and read the
// medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calibrate/settle.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "platform/paths.h"

namespace nsc {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPatterns = 40;
constexpr double kGap = 0.2;
constexpr double kTail = 0.6;
constexpr std::int64_t kPeriod = 333333;
constexpr double kSettleDelay = 0.283;
constexpr int kFloodFrames[3] = {1, 2, 3};
constexpr int kScanMaxDimension = 1024;

double recordingSeconds() { return kPatterns * kGap + kTail; }

// A file removed when the program ends.
struct TemporaryFile {
  std::wstring path;
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(platform::pathFromWide(path), ignored);
  }
};

// The recording, made on first use.
const std::wstring& recording() {
  static const TemporaryFile file{[] {
    std::random_device random;
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("nsc-extract-bench-" + std::to_string(random()) + ".mp4");
    const std::wstring wide = platform::pathToWide(file);
    std::string error;
    auto writer = nscwin::RecordingWriter::createEncoding(
        wide, {kWidth, kHeight, 30, 1}, &error);
    if (!writer) {
      std::fprintf(stderr, "cannot record: %s\n", error.c_str());
      std::exit(1);
    }
    std::mt19937 noise(1);
    std::vector<std::pair<int, int>> spots;
    for (int i = 0; i < 300; ++i) {
      spots.push_back({20 + static_cast<int>(noise() % (kWidth - 40)),
                       20 + static_cast<int>(noise() % (kHeight - 40))});
    }
    const int frames = static_cast<int>(recordingSeconds() * 30);
    for (int n = 0; n < frames; ++n) {
      nscwin::BgraFrame frame;
      frame.width = kWidth;
      frame.height = kHeight;
      frame.stride = kWidth * 4;
      frame.pixels.resize(static_cast<std::size_t>(frame.stride) * kHeight);
      for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
        frame.pixels[i] = static_cast<std::uint8_t>(12 + noise() % 7);
      }
      const int pattern = static_cast<int>(n / 30.0 / kGap);
      for (std::size_t s = 0; s < spots.size(); ++s) {
        if (((s * 2654435761u) >> (pattern % 16)) % 2 == 0) continue;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            std::uint8_t* p =
                &frame.pixels[(static_cast<std::size_t>(spots[s].second + dy) *
                                   kWidth +
                               spots[s].first + dx) *
                              4];
            p[pattern % 3] = 200;
          }
        }
      }
      writer->writeFrame(std::move(frame), n * kPeriod, kPeriod, nullptr);
    }
    if (!writer->finalize(&error)) {
      std::fprintf(stderr, "cannot finalise: %s\n", error.c_str());
      std::exit(1);
    }
    return wide;
  }()};
  return file.path;
}

void BM_Extract(benchmark::State& state) {
  const bool readOn = state.range(0) != 0;
  const std::wstring& file = recording();
  std::vector<double> markers;
  for (int i = 0; i < kPatterns; ++i) markers.push_back(i * kGap + 0.01);
  const std::vector<double> offsets =
      decode_settle_probe_offsets(decode_settle_median_gap(
          markers.data(), static_cast<std::int32_t>(markers.size())));
  std::int64_t samples = 0;
  std::uint64_t checksum = 0;
  int failures = 0;
  for (auto _ : state) {
    nscwin::RecordingFrameExtractor extractor;
    extractor.setReadOn(readOn);
    if (!extractor.open(file, nullptr)) {
      state.SkipWithError("cannot open the recording");
      return;
    }
    checksum = 0;
    failures = 0;
    auto take = [&](double seconds, int maxDimension) {
      nscwin::BgraFrame frame;
      if (!extractor.extractAt(seconds, maxDimension, &frame, nullptr)) {
        ++failures;
        return;
      }
      checksum = checksum * 31 +
                 static_cast<std::uint64_t>(frame.timestamp * kTicksPerSecond);
      for (std::size_t i = 0; i < frame.pixels.size(); i += 4099) {
        checksum = checksum * 31 + frame.pixels[i];
      }
    };
    const double floods[3] = {markers[kFloodFrames[0]],
                              markers[kFloodFrames[1]],
                              markers[kFloodFrames[2]]};
    for (const std::int32_t probe :
         decode_settle_probe_order(floods, 3, offsets)) {
      take(floods[probe / offsets.size()] + offsets[probe % offsets.size()],
           kSettleProbeMaxDimension);
    }
    for (double marker : markers)
      take(marker + kSettleDelay, kScanMaxDimension);
    samples = extractor.samplesRead();
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["extractions"] =
      static_cast<double>(3 * offsets.size() + markers.size());
  state.counters["failed"] = failures;
  state.counters["checksum"] = static_cast<double>(checksum % 1000000007u);
  state.counters["recording_s"] = recordingSeconds();
}
BENCHMARK(BM_Extract)
    ->Name("Extract")
    ->ArgName("readOn")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace nsc

BENCHMARK_MAIN();
