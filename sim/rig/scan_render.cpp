/*
 * Renders a whole scan offline. renderScan makes a scan plan from the selected ports, copies the
 * plan's frame tables and pass colour shifts into a RenderedScan, and records the scaled ground
 * truth of each planned pixel. It then renders every plan frame through the scenario's camera,
 * optionally through 4:2:0 colour and a nearest-neighbour reduction, into planes the RenderedScan
 * owns. The schedule points into the scan's own table vectors, so moves must keep those buffers,
 * and decodeOptions turns the stored size, count and scale into decoder options.
 */
#include "sim/rig/scan_render.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "capture/h264_decoder.h"
#include "capture/recording_extractor.h"
#include "decode/ambient.h"

namespace nsc::sim {

// Members start default-initialised, so the release inside move assignment finds no frames and
// frees nothing.
RenderedScan::RenderedScan(RenderedScan&& other) noexcept {
  *this = std::move(other);
}

RenderedScan& RenderedScan::operator=(RenderedScan&& other) noexcept {
  // Without this guard a self-move would free its own planes and then take the freed planes back.
  if (this == &other) return *this;
  // Frees the planes this object already holds; otherwise they would be lost when the vector is
  // overwritten.
  release();
  pixelCount = other.pixelCount;
  width = other.width;
  height = other.height;
  // Moving the vectors keeps their buffers, so the schedule pointers copied below still point at
  // the moved tables.
  frames = std::move(other.frames);
  times = std::move(other.times);
  positive = std::move(other.positive);
  negative = std::move(other.negative);
  parity = std::move(other.parity);
  parityInverse = std::move(other.parityInverse);
  passColourShift = std::move(other.passColourShift);
  schedule = other.schedule;
  truth = std::move(other.truth);
  sourceScale = other.sourceScale;
  // A moved-from vector is only valid, not surely empty; clearing it stops the other object's
  // destructor from freeing planes now owned here.
  other.frames.clear();
  // The other object keeps no pointers into tables it no longer holds.
  other.schedule = PatternSchedule{};
  return *this;
}

RenderedScan::~RenderedScan() { release(); }

// Used by both the destructor and move assignment; each plane is freed once and the vector is
// emptied.
void RenderedScan::release() {
  for (FramePlanes& planes : frames) planes_free(&planes);
  frames.clear();
}

DecodeOptions RenderedScan::decodeOptions() const {
  DecodeOptions options{};
  decode_default_options(&options);
  options.baselineFrame = 0;
  // Asked without a plan, so the flood frame indices do not depend on this scan's plan.
  for (int i = 0; i < 3; ++i)
    options.floodFrame[i] = plan_flood_frame(nullptr, i);
  options.width = width;
  options.height = height;
  // The reference size is the frame size even when reduced; the sensor's scale travels separately
  // in sourceScale.
  options.referenceWidth = width;
  options.referenceHeight = height;
  options.ledCount = pixelCount;
  options.sourceScale = sourceScale;
  // An empty shift table hands the decoder null rather than a pointer into an empty vector.
  options.passColourShift =
      passColourShift.empty() ? nullptr : passColourShift.data();
  return options;
}

namespace {

// A port whose number is absent from select is not selected; repeated numbers change nothing.
bool isSelected(const Scenario& scenario, const LedPort& port) {
  return std::find(scenario.select.begin(), scenario.select.end(),
                   port.portNumber) != scenario.select.end();
}

// The output configuration the controller holds while a scan runs: the
// session rewrites every scanned port to plain channel order ("RGB", or
// "RGBW" for four channels) with its brightness limited to 1..40. The camera
// thus sees each port's physical colour order in the pattern colours, which
// the decoder has to learn.
std::vector<LedPort> scanConfiguration(const Scenario& scenario) {
  // A copy, so the scenario is unchanged and unselected ports keep their own order and brightness.
  std::vector<LedPort> ports = scenario.controller.ports;
  for (LedPort& port : ports) {
    if (!isSelected(scenario, port)) continue;
    port.colorOrder = channelsPerPixel(port.colorOrder) == 4 ? "RGBW" : "RGB";
    // For example, brightness 100 becomes 40 and 0 becomes 1.
    port.brightness = std::clamp(port.brightness, 1, 40);
  }
  return ports;
}

// The picture as an H.264 camera keeps its colour: BT.601 limited-range
// luma for every pixel, the two colour differences averaged over each 2 × 2
// block (centred on it, as the recording writer's converter makes them),
// then back to blue, green, red by the system's own reader.
void keepColourAtHalfResolution(nscwin::BgraFrame* frame) {
  const int width = frame->width;
  const int height = frame->height;
  // Rounded up so an odd last row or column gets its own chroma sample: width 65 gives 33.
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  std::vector<double> cbSum(static_cast<std::size_t>(chromaWidth) *
                            chromaHeight);
  std::vector<double> crSum(cbSum.size());
  // Counts the pixels in each block: 4 inside, 2 or 1 along an odd edge, so each average divides
  // by the real count.
  std::vector<int> samples(cbSum.size());
  auto toByte = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row =
        frame->pixels.data() + static_cast<std::size_t>(y) * frame->stride;
    for (int x = 0; x < width; ++x) {
      const double b = row[4 * x];
      const double g = row[4 * x + 1];
      const double r = row[4 * x + 2];
      const double bright = 0.299 * r + 0.587 * g + 0.114 * b;
      luma[static_cast<std::size_t>(y) * width + x] =
          toByte(16 + 219 * bright / 255);
      const std::size_t c =
          static_cast<std::size_t>(y / 2) * chromaWidth + x / 2;
      // Scales the colour differences to ±112: pure blue (b = 255) has brightness 29.07, giving
      // 224 × 225.93 / 451.86 = 112.
      cbSum[c] += 224 * (b - bright) / (1.772 * 255);
      crSum[c] += 224 * (r - bright) / (1.402 * 255);
      ++samples[c];
    }
  }
  std::vector<std::uint8_t> cb(cbSum.size());
  std::vector<std::uint8_t> cr(cbSum.size());
  for (std::size_t c = 0; c < cb.size(); ++c) {
    // The 128 offset centres the averaged differences, so a grey block gives 128.
    cb[c] = toByte(128 + cbSum[c] / samples[c]);
    cr[c] = toByte(128 + crSum[c] / samples[c]);
  }
  nscwin::Yuv420View view;
  view.width = width;
  view.height = height;
  view.luma = luma.data();
  view.lumaPitch = width;
  view.u = cb.data();
  view.v = cr.data();
  view.chromaPitch = chromaWidth;
  view.chromaStep = 1;
  // Writes the converted colour back into the same frame, replacing its pixels.
  nscwin::nv12ToBgra(view, 0, frame);
}

}  // namespace

// firstOfPort advances by the lit pixels of every port, selected or not, so an index points into
// Scenario::pixels. In the test scenario, port 0 (4 pixels, 1 null) gives {none, 0, 1, 2} and port
// 1 then starts at 3.
std::vector<std::size_t> plannedPixels(const Scenario& scenario) {
  std::vector<std::size_t> planned;
  std::size_t firstOfPort = 0;
  for (const LedPort& port : scenario.controller.ports) {
    // A port with fewer pixels than null nodes contributes no lit pixels instead of a negative
    // count.
    const int lit = std::max(port.pixelCount - port.nullNodes, 0);
    if (isSelected(scenario, port)) {
      for (int k = 0; k < std::max(port.pixelCount, 0); ++k) {
        // A port's null nodes are its first pixels.
        planned.push_back(k < port.nullNodes
                              ? kNoScenarioPixel
                              : firstOfPort + (k - port.nullNodes));
      }
    }
    firstOfPort += static_cast<std::size_t>(lit);
  }
  return planned;
}

bool renderScan(const Scenario& scenario, const ScanRenderOptions& options,
                RenderedScan* out, std::string* error) {
  // error may be null; the reason is then dropped.
  auto fail = [error](const char* what) {
    if (error) *error = what;
    return false;
  };
  if (options.view < 0 ||
      options.view >= static_cast<int>(scenario.views.size())) {
    return fail("no such view");
  }
  // The planned pixels: every pixel of the selected ports, null pixels
  // included, as the session lays them out.
  std::vector<ScanSegment> segments;
  for (const LedPort& port : scenario.controller.ports) {
    // A selected port with no pixels adds no segment, just as plannedPixels adds no pixel for it.
    if (!isSelected(scenario, port) || port.pixelCount < 1) continue;
    ScanSegment segment;
    segment.startChannel = static_cast<std::uint32_t>(port.startChannel);
    segment.pixelCount = static_cast<std::uint32_t>(port.pixelCount);
    segment.channelsPerPixel =
        static_cast<std::uint32_t>(channelsPerPixel(port.colorOrder));
    segments.push_back(segment);
  }
  const std::vector<std::size_t> worldIndex = plannedPixels(scenario);
  // Also reached when select names only unknown ports.
  if (worldIndex.empty()) return fail("no pixel is selected");
  const auto pixelCount = static_cast<std::int32_t>(worldIndex.size());
  // The deleter frees the plan on every return, early failures included.
  std::unique_ptr<ScanPlan, void (*)(ScanPlan*)> plan(
      plan_create(segments.data(), static_cast<std::int32_t>(segments.size()),
                  pixelCount, options.passes,
                  options.rotated ? kPlanSchemeRotated : 0),
      plan_free);
  if (!plan) return fail("the scan plan could not be made");
  plan_set_level(plan.get(), options.level);

  RenderedScan scan;
  scan.pixelCount = pixelCount;
  scan.width = scenario.camera.width;
  scan.height = scenario.camera.height;
  const int longer = std::max(scan.width, scan.height);
  double scale = 1;  // from the sensor to the frames
  // Only a larger picture is reduced: a 1600 × 120 camera with a limit of 1024 gets scale 0.64.
  // Otherwise sourceScale stays 0.
  if (options.maxDimension > 0 && longer > options.maxDimension) {
    scale = static_cast<double>(options.maxDimension) / longer;
    scan.sourceScale = scale;
  }
  const std::int32_t bits = plan_bit_count(plan.get());
  const std::int32_t passes = plan_pass_count(plan.get());
  scan.positive.resize(static_cast<std::size_t>(bits * passes));
  scan.negative.resize(scan.positive.size());
  scan.parity.resize(static_cast<std::size_t>(passes));
  scan.parityInverse.resize(scan.parity.size());
  plan_decode_tables(plan.get(), scan.positive.data(), scan.negative.data(),
                     scan.parity.data(), scan.parityInverse.data());
  scan.passColourShift.resize(static_cast<std::size_t>(passes));
  plan_colour_shifts(plan_scheme_name(plan.get()), scan.passColourShift.data(),
                     passes);
  // The table vectors are not resized after this point, so these pointers stay valid for the
  // scan's lifetime.
  scan.schedule.bitCount = bits;
  scan.schedule.passCount = passes;
  scan.schedule.positive = scan.positive.data();
  scan.schedule.negative = scan.negative.data();
  scan.schedule.parity = scan.parity.data();
  scan.schedule.parityInverse = scan.parityInverse.data();

  const std::vector<ImagePoint> world =
      groundTruth(scenario, options.view, 0, 0.0);
  for (std::size_t index : worldIndex) {
    // A null pixel's kNoScenarioPixel is beyond any world size, so its truth is a default point.
    ImagePoint point = index < world.size() ? world[index] : ImagePoint{};
    point.u *= scale;
    point.v *= scale;
    scan.truth.push_back(point);
  }

  const std::int32_t frameCount = plan_frame_count(plan.get());
  std::vector<std::uint8_t> channels(
      static_cast<std::size_t>(plan_buffer_length(plan.get())));
  std::vector<float> levels(channels.size());
  const std::vector<LedPort> configuration = scanConfiguration(scenario);
  const bool autoExposure = scenario.camera.autoExposureSec > 0;
  ChannelHistory shown(static_cast<std::size_t>(frameCount) + 1);
  nscwin::BgraFrame picture;
  nscwin::BgraFrame reduced;
  scan.frames.reserve(static_cast<std::size_t>(frameCount));
  for (std::int32_t f = 0; f < frameCount; ++f) {
    plan_render_frame(plan.get(), f, channels.data(),
                      static_cast<std::int32_t>(channels.size()));
    std::copy(channels.begin(), channels.end(), levels.begin());
    const double seconds = f * options.frameSeconds;
    double gain = 1;
    // Without automatic exposure the history is never fed and the gain stays 1.
    if (autoExposure) {
      // The frame's own buffer enters the history before the gain is computed for its time.
      shown.push(seconds, channels);
      gain = autoExposureGain(scenario, options.view, configuration, shown,
                              seconds);
    }
    renderFrame(scenario, options.view, configuration, levels, f, seconds,
                &picture, gain);
    // Applied before the reduction, on the full sensor picture.
    if (options.chroma420) keepColourAtHalfResolution(&picture);
    const nscwin::BgraFrame* frame = &picture;
    // sourceScale is above 0 exactly when a reduction was chosen above.
    if (scan.sourceScale > 0) {
      nscwin::downscaleNearest(picture, options.maxDimension, &reduced);
      frame = &reduced;
    }
    FramePlanes planes;
    // On failure the local scan is destroyed and frees the planes made so far; out is left
    // untouched.
    if (!planes_from_bgra(frame->pixels.data(), frame->width, frame->height,
                          &planes)) {
      return fail("out of memory");
    }
    // The stored size follows the frames actually kept, reduced or not.
    scan.width = frame->width;
    scan.height = frame->height;
    scan.frames.push_back(planes);
    scan.times.push_back(seconds);
  }
  // Ambient matching follows maxDimension alone, so it also runs when the picture was already
  // small enough and was not reduced.
  if (options.maxDimension > 0) {
    // The scan run decodes every frame in the baseline's ambient.
    std::vector<FramePlanes*> frames;
    for (FramePlanes& planes : scan.frames) frames.push_back(&planes);
    ambient_match_to_first(frames.data(),
                           static_cast<std::int32_t>(frames.size()));
  }
  *out = std::move(scan);
  return true;
}

}  // namespace nsc::sim
