/*
 * Estimates how long after each flood marker a recording shows that flood's light steadily,
 * working from probe frames taken at fixed offsets after each marker. Probe offsets come from the
 * median gap between markers, and frames are reduced by max pooling. Each frame becomes an RGB
 * mean, optionally restricted to a lit mask, and a red of -1 marks a frame that could not be
 * measured. Those means are stored flood-major with three doubles per probe; they feed
 * decode_settle_thresholds and then decode_estimate_settle_with, which finds each flood's arrival
 * and plateau and turns their medians into a delay. The three floods' colour agreement per probe
 * can then confirm or move that delay, and decode_settle_status names how the delay was reached.
 */
#include "calibrate/settle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "decode/ambient.h"

namespace nsc {
namespace {

// The probe's three means; valid when red is 0 or more (not a number is
// not).
struct Probe {
  // Points into the caller's means array, three doubles per probe, so that array must outlive the
  // Probe. decode_settle_masked_means writes a red of -1 when it cannot measure a frame, which
  // makes the probe invalid.
  const double* rgb;
  bool valid() const { return rgb[0] >= 0; }
};

// The L1 distance between two probes' mean colours. Every arrival and plateau threshold in this
// file is compared with this sum, not with a single channel.
double change(const Probe& a, const Probe& b) {
  return std::fabs(a.rgb[0] - b.rgb[0]) + std::fabs(a.rgb[1] - b.rgb[1]) +
         std::fabs(a.rgb[2] - b.rgb[2]);
}

// The median as the scan data defines it: the element at count / 2 of the
// sorted values, the upper middle one for an even count. Needs values.
template <typename T>
T upperMedian(std::vector<T> values) {
  // The vector is taken by value, so the caller's order is untouched. For example, {3, 1, 2, 4}
  // sorts to 1, 2, 3, 4, and index 2 gives 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sum of the three means, used only to rank one flood's probes from dark to lit.
double brightness(const Probe& p) { return p.rgb[0] + p.rgb[1] + p.rgb[2]; }

// One flood's result: its arrival and plateau probe and the valid probe
// before each (-1: none).
struct FloodTiming {
  // Indices of probes within one flood. decode_estimate_settle_with turns them into seconds
  // through probeOffsets.
  std::int32_t arrival = -1;
  std::int32_t plateau = -1;
  std::int32_t beforeArrival = -1;
  std::int32_t beforePlateau = -1;
  // The last probe that still shows the plateau's light before the next
  // pattern's arrives; -1 when it lasts to the last probe.
  std::int32_t lastLit = -1;
};

// Finds one flood's arrival and plateau among its K probes. `earlier` holds
// the plateau probes of the floods before it: their light may still show
// in this flood's early probes when the latency is longer than the gap, so
// a plateau must differ from each of them. False when the flood has no
// valid probe or no plateau.
bool findArrivalAndPlateau(const double* means, std::int32_t probeCount,
                           const std::vector<Probe>& earlier,
                           const SettleThresholds& t, FloodTiming* out) {
  // Probe k of this flood starts at means + 3k.
  const auto probe = [means](std::int32_t k) {
    return Probe{means + std::size_t{3} * static_cast<std::size_t>(k)};
  };
  // The first valid probe is the flood's reference state; a flood whose probes are all invalid has
  // no timing.
  std::int32_t base = 0;
  while (base < probeCount && !probe(base).valid()) ++base;
  if (base == probeCount) return false;
  double darkest = brightness(probe(base));
  double brightest = darkest;
  // Darkest and brightest cover only valid probes, so an unmeasured probe's -1 never widens the
  // range that `lit` is a share of.
  for (std::int32_t k = base; k < probeCount; ++k) {
    if (!probe(k).valid()) continue;
    darkest = std::min(darkest, brightness(probe(k)));
    brightest = std::max(brightest, brightness(probe(k)));
  }
  // A flood lights every pixel, so its plateau is among the brightest
  // states of its probes, never a dim baseline.
  const double lit = kSettleLitLevelShare * (brightest - darkest);
  // An earlier state: the flood's first probe or an earlier flood's light.
  const auto showsEarlier = [&](const Probe& p) {
    // A probe close to the flood's first probe, or close to any earlier flood's plateau, counts as
    // not yet showing this flood's light.
    if (change(p, probe(base)) <= t.arrival) return true;
    return std::any_of(earlier.begin(), earlier.end(), [&](const Probe& e) {
      return change(p, e) <= t.arrival;
    });
  };

  // The recording may repeat a camera frame, so two equal probes can show
  // one picture in the middle of a change: the next valid probe (if any)
  // must barely differ as well.
  const auto steadyAfter = [&](std::int32_t k) {
    // Invalid probes are skipped; the last valid probe has nothing after it and counts as steady.
    for (std::int32_t n = k + 1; n < probeCount; ++n) {
      if (probe(n).valid()) {
        return change(probe(n), probe(k)) < t.plateau;
      }
    }
    return true;
  };
  std::int32_t previous = -1;
  std::int32_t plateau = -1;
  // Because the loop stops on success, `previous` is always the last valid probe before k. Example
  // with grey probes summing to 30, 31, 200, 204, 205 and both thresholds at 10: k=3 is accepted,
  // since 200 and 204 differ by 4, 205 follows within 1, neither is near 30, and 174 over the
  // darkest exceeds the lit share of the 175 range.
  for (std::int32_t k = base; k < probeCount && plateau < 0; ++k) {
    if (!probe(k).valid()) continue;
    if (previous >= 0 && !showsEarlier(probe(previous)) &&
        change(probe(k), probe(previous)) < t.plateau && steadyAfter(k) &&
        brightness(probe(k)) - darkest > lit && !showsEarlier(probe(k))) {
      plateau = k;
    } else {
      previous = k;
    }
  }
  if (plateau < 0) return false;

  // The arrival follows the last probe before the plateau that still showed
  // an earlier state.
  std::int32_t lastEarlier = -1;
  // In the example, probe 1 (31) is the last that still looks like the start, so the arrival is
  // probe 2.
  for (std::int32_t k = base; k < plateau; ++k) {
    if (probe(k).valid() && showsEarlier(probe(k))) lastEarlier = k;
  }
  // Invalid probes between the last earlier state and the plateau are skipped, so the arrival
  // index always names a measured probe.
  std::int32_t arrival = lastEarlier < 0 ? base : lastEarlier + 1;
  while (arrival < plateau && !probe(arrival).valid()) ++arrival;
  out->arrival = arrival;
  out->plateau = plateau;
  out->beforeArrival = lastEarlier;
  // The last probe before the plateau that already showed the flood, never earlier than the
  // arrival.
  out->beforePlateau = std::max(previous, arrival);
  out->lastLit = -1;
  // Walks past the plateau until a probe moves by the plateau threshold or more. The last probe
  // that still matched becomes lastLit.
  std::int32_t steady = plateau;
  for (std::int32_t k = plateau + 1; k < probeCount; ++k) {
    if (!probe(k).valid()) continue;
    if (change(probe(k), probe(plateau)) >= t.plateau) {
      out->lastLit = steady;
      break;
    }
    steady = k;
  }
  return true;
}

}  // namespace

double decode_settle_median_gap(const double* markerSeconds,
                                std::int32_t count) {
  // With no markers or a single marker there is no gap, so the default is used. For markers at 0,
  // 0.5, 1.1 and 1.5 s the gaps sort to 0.4, 0.5, 0.6, and the result is 0.5.
  if (markerSeconds == nullptr || count < 2) return kSettleDefaultGapSec;
  std::vector<double> gaps;
  gaps.reserve(static_cast<std::size_t>(count) - 1);
  for (std::int32_t i = 1; i < count; ++i) {
    gaps.push_back(markerSeconds[i] - markerSeconds[i - 1]);
  }
  return upperMedian(std::move(gaps));
}

std::vector<double> decode_settle_probe_offsets(double medianGapSec) {
  // The probes reach a range past the median gap, at least the minimum reach, plus slack.
  const double last =
      std::max(medianGapSec + kSettleProbeRangeSec, kSettleProbeMinReachSec) +
      kSettleProbeSlackSec;
  std::vector<double> offsets;
  // Counted, not summed, so that the offsets stay exact multiples.
  for (std::int32_t k = 0; k < kSettleMaxProbes; ++k) {
    const double offset = k * kSettleProbeStepSec;
    // The negated test also stops on a NaN reach, which would make `offset > last` false forever.
    if (!(offset <= last)) break;
    offsets.push_back(offset);
  }
  return offsets;
}

std::vector<std::int32_t> decode_settle_probe_order(
    const double* floodMarkerSeconds, std::int32_t floodCount,
    const std::vector<double>& offsets) {
  std::vector<std::int32_t> order;
  if (floodMarkerSeconds == nullptr || floodCount < 1) return order;
  const auto probes = static_cast<std::int32_t>(offsets.size());
  // Index i encodes flood i / probes and probe i % probes.
  for (std::int32_t i = 0; i < floodCount * probes; ++i) order.push_back(i);
  const auto time = [&](std::int32_t i) {
    return floodMarkerSeconds[i / probes] +
           offsets[static_cast<std::size_t>(i % probes)];
  };
  // Sorting by absolute time, marker plus offset, interleaves floods whose probes overlap. The
  // stable sort keeps the lower flood first on equal times.
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::int32_t a, std::int32_t b) { return time(a) < time(b); });
  return order;
}

bool decode_settle_max_pool(const std::uint8_t* bgra, std::size_t byteCount,
                            std::int32_t width, std::int32_t height,
                            std::int32_t stride, std::int32_t maxDimension,
                            std::vector<std::uint8_t>* out,
                            std::int32_t* outWidth, std::int32_t* outHeight) {
  if (out == nullptr || outWidth == nullptr || outHeight == nullptr) {
    return false;
  }
  out->clear();
  *outWidth = *outHeight = 0;
  // Rows need a stride of at least 4 * width bytes. The buffer must cover every full row except
  // the last, which needs only 4 * width bytes.
  if (bgra == nullptr || width < 1 || height < 1 || maxDimension < 1 ||
      static_cast<std::int64_t>(stride) <
          4 * static_cast<std::int64_t>(width) ||
      byteCount < static_cast<std::size_t>(stride) *
                          static_cast<std::size_t>(height - 1) +
                      4 * static_cast<std::size_t>(width)) {
    return false;
  }
  // The pooling side is the smallest whole factor that brings the longer edge within maxDimension.
  // For 1920 x 1080 at 1024 it is 2, giving 960 x 540; for a 1000 x 500 frame it is 1, which
  // copies the frame.
  const std::int32_t side =
      (std::max(width, height) + maxDimension - 1) / maxDimension;
  const std::int32_t w = (width + side - 1) / side;
  const std::int32_t h = (height + side - 1) / side;
  // Zero-filled so each running maximum starts at zero. Partial cells at the right and bottom
  // edges pool only the source pixels they cover.
  out->assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
    std::uint8_t* cells =
        out->data() + static_cast<std::size_t>(y / side) * w * 4;
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* cell = cells + static_cast<std::size_t>(x / side) * 4;
      // Each colour channel keeps the brightest value in its block, so a spot about one pixel wide
      // survives the reduction. Input alpha is ignored, and output alpha is set to 255.
      for (int c = 0; c < 3; ++c) cell[c] = std::max(cell[c], row[4 * x + c]);
      cell[3] = 255;
    }
  }
  *outWidth = w;
  *outHeight = h;
  return true;
}

std::int32_t decode_settle_match_ambient(std::uint8_t* const* frames,
                                         std::int32_t frameCount,
                                         std::int32_t width,
                                         std::int32_t height) {
  // The first non-null frame is the reference, and the others are matched to it. A frameCount
  // below 2 matches nothing and returns 0.
  if (frames == nullptr || width < 1 || height < 1) return 0;
  const std::uint8_t* reference = nullptr;
  std::int32_t matched = 0;
  for (std::int32_t i = 0; i < frameCount; ++i) {
    if (frames[i] == nullptr) continue;
    if (reference == nullptr) {
      reference = frames[i];
      continue;
    }
    // Frames are taken as tightly packed (stride 4 * width). The result is the sum of what
    // ambient_match_bgra returns for each frame.
    matched += ambient_match_bgra(reference, frames[i], width, height,
                                  4 * width, nullptr);
  }
  return matched;
}

int decode_settle_frame_means(const std::uint8_t* bgra, std::size_t byteCount,
                              std::int32_t width, std::int32_t height,
                              double* rgb) {
  return decode_settle_masked_means(bgra, byteCount, width, height, nullptr,
                                    rgb);
}

double decode_estimate_settle(const double* probeMeans, std::int32_t floodCount,
                              std::int32_t probeCount,
                              const double* probeOffsets, double medianGapSec,
                              SettleEstimate* report) {
  // The same estimate with the fixed default thresholds instead of ones measured from the probes.
  return decode_estimate_settle_with(probeMeans, floodCount, probeCount,
                                     probeOffsets, medianGapSec,
                                     SettleThresholds{}, report);
}

double decode_estimate_settle_with(
    const double* probeMeans, std::int32_t floodCount, std::int32_t probeCount,
    const double* probeOffsets, double medianGapSec,
    const SettleThresholds& thresholds, SettleEstimate* report) {
  // The report is reset even when the inputs are rejected, so -1 fields mean no estimate. The
  // index arrays, when given, need floodCount entries.
  if (report != nullptr) {
    report->medianGapSec = medianGapSec;
    report->medianSettleSec = -1.0;
    report->effectiveOffsetSec = -1.0;
    report->usedMidDwellFallback = 0;
    report->usedArrivalRescue = 0;
    report->floodsWithArrival = 0;
    report->arrivalThreshold = thresholds.arrival;
    report->plateauThreshold = thresholds.plateau;
    report->medianArrivalSec = -1.0;
    report->litFromSec = -1.0;
    report->litUntilSec = -1.0;
    for (std::int32_t f = 0; f < floodCount; ++f) {
      if (report->arrivalProbeIdx != nullptr) report->arrivalProbeIdx[f] = -1;
      if (report->plateauProbeIdx != nullptr) report->plateauProbeIdx[f] = -1;
    }
  }
  // Fewer than four probes cannot show a start, a change and a steady pair.
  if (floodCount < 1 || probeCount < 4 || probeMeans == nullptr ||
      probeOffsets == nullptr) {
    return -1.0;
  }

  const double gap = medianGapSec;
  std::vector<double> settleTimes;
  std::vector<double> arrivalTimes;
  std::vector<double> litFrom;
  std::vector<double> litUntil;
  std::vector<Probe> earlier;
  for (std::int32_t f = 0; f < floodCount; ++f) {
    // Flood f's means start at 3 * f * probeCount doubles.
    const double* means = probeMeans + std::size_t{3} *
                                           static_cast<std::size_t>(f) *
                                           static_cast<std::size_t>(probeCount);
    FloodTiming timing;
    // A flood with no plateau adds nothing and keeps -1 in the report's index arrays.
    if (!findArrivalAndPlateau(means, probeCount, earlier, thresholds,
                               &timing)) {
      continue;
    }
    // This flood's plateau becomes an earlier state for later floods. Its light lingering into
    // their first probes is then not taken for their own plateau.
    earlier.push_back(Probe{
        means + std::size_t{3} * static_cast<std::size_t>(timing.plateau)});
    // Offsets, not indices, go into the lists. Each list's median is taken on its own, so the
    // medians may come from different floods.
    settleTimes.push_back(probeOffsets[timing.plateau]);
    arrivalTimes.push_back(probeOffsets[timing.arrival]);
    litFrom.push_back(probeOffsets[timing.beforePlateau]);
    // Measured where the next pattern's light showed within the probes;
    // otherwise the light arrived after the last probe that still showed
    // the earlier state, and the next pattern may show one gap after that.
    if (timing.lastLit >= 0) {
      litUntil.push_back(probeOffsets[timing.lastLit]);
    } else {
      // With no probe showing the earlier state, the light is assumed to have arrived one probe
      // step before the arrival, but never before 0.
      const double arrivedAfter =
          timing.beforeArrival >= 0
              ? probeOffsets[timing.beforeArrival]
              : std::max(0.0,
                         probeOffsets[timing.arrival] - kSettleProbeStepSec);
      litUntil.push_back(arrivedAfter + gap - kSettleMarginSec);
    }
    if (report != nullptr) {
      if (report->arrivalProbeIdx != nullptr) {
        report->arrivalProbeIdx[f] = timing.arrival;
      }
      if (report->plateauProbeIdx != nullptr) {
        report->plateauProbeIdx[f] = timing.plateau;
      }
    }
  }
  // No flood gave a plateau, so there is no delay.
  if (settleTimes.empty()) return -1.0;

  const double settle = upperMedian(settleTimes);
  const double arrival = upperMedian(arrivalTimes);
  const double from = upperMedian(litFrom);
  const double until = upperMedian(litUntil);
  double delay = 0.0;
  bool rescue = false;
  bool midDwell = false;
  if (from < until) {
    // The normal case takes the middle of the window where the plateau light shows, but no earlier
    // than the minimum delay unless the window closes first. With a window from 0.10 to 0.30 s and
    // a minimum delay under 0.20, the delay is 0.20.
    delay = std::max((from + until) / 2, std::min(kSettleMinDelaySec, until));
  } else if (arrival > 0 && arrival < until) {
    // An empty window is rescued by measuring from the arrival instead of the steady start.
    delay = (arrival + until) / 2;
    rescue = true;
  } else {
    // Without a usable arrival, the delay comes from the gap alone: half the gap, or the gap less
    // the margin if that is smaller, with both floored at the minimum delay.
    delay = std::min(std::max(kSettleMinDelaySec, gap - kSettleMarginSec),
                     std::max(kSettleMinDelaySec, gap / 2));
    midDwell = true;
  }
  if (report != nullptr) {
    report->medianSettleSec = settle;
    // This counts floods whose plateau was found, which are exactly those that also got an
    // arrival.
    report->floodsWithArrival = static_cast<std::int32_t>(settleTimes.size());
    report->effectiveOffsetSec = delay;
    report->usedArrivalRescue = rescue ? 1 : 0;
    report->usedMidDwellFallback = midDwell ? 1 : 0;
    report->medianArrivalSec = arrival;
    report->litFromSec = from;
    report->litUntilSec = until;
  }
  return delay;
}

SettleThresholds decode_settle_thresholds(const double* probeMeans,
                                          std::int32_t floodCount,
                                          std::int32_t probeCount) {
  SettleThresholds fixed;
  // Too little data keeps the fixed defaults.
  if (probeMeans == nullptr || floodCount < 1 || probeCount < 4) return fixed;
  double span = 0.0;
  std::vector<double> steps;
  for (std::int32_t f = 0; f < floodCount; ++f) {
    const double* means = probeMeans + std::size_t{3} *
                                           static_cast<std::size_t>(f) *
                                           static_cast<std::size_t>(probeCount);
    const Probe* base = nullptr;
    const Probe* previous = nullptr;
    // All probes are pushed before any pointer is taken, so base and previous never point into a
    // reallocated vector. Both are reset for each flood, so no step spans two floods.
    std::vector<Probe> probes;
    for (std::int32_t k = 0; k < probeCount; ++k) {
      probes.push_back(
          Probe{means + std::size_t{3} * static_cast<std::size_t>(k)});
    }
    for (const Probe& p : probes) {
      if (!p.valid()) continue;
      if (base == nullptr) base = &p;
      // The span is the furthest any probe gets from its own flood's first valid probe, taken over
      // all floods.
      span = std::max(span, change(p, *base));
      if (previous != nullptr) steps.push_back(change(p, *previous));
      previous = &p;
    }
  }
  if (steps.empty() || !(span > 0)) return fixed;
  // Most consecutive steps fall within a steady state, so their upper median tracks frame-to-frame
  // noise rather than the changes between patterns.
  const double noise = upperMedian(steps);
  SettleThresholds t;
  // Each threshold is the largest of a floor, a share of the span, and a multiple of the noise.
  // Thresholds therefore scale with both the contrast and the noise of the recording.
  t.arrival = std::max({kSettleThresholdFloor, kSettleArrivalShare * span,
                        kSettleArrivalNoiseFactor * noise});
  t.plateau = std::max({kSettleThresholdFloor, kSettlePlateauShare * span,
                        kSettlePlateauNoiseFactor * noise});
  return t;
}

std::int32_t decode_settle_lit_mask(const std::uint8_t* const* frames,
                                    std::int32_t frameCount, std::int32_t width,
                                    std::int32_t height,
                                    std::vector<std::uint8_t>* mask) {
  if (mask == nullptr) return 0;
  const std::size_t pixels =
      width > 0 && height > 0
          ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
          : 0;
  // The mask is always resized to width * height zeros, so callers get an all-zero mask on every
  // failure.
  mask->assign(pixels, 0);
  if (frames == nullptr || frameCount < 2 || pixels == 0) return 0;
  // Sums of B + G + R range from 0 to 765; low starts at the top and high at the bottom. Frames
  // are read as tightly packed.
  std::vector<int> low(pixels, 3 * 255);
  std::vector<int> high(pixels, 0);
  std::int32_t used = 0;
  for (std::int32_t i = 0; i < frameCount; ++i) {
    const std::uint8_t* frame = frames[i];
    if (frame == nullptr) continue;
    ++used;
    for (std::size_t k = 0; k < pixels; ++k) {
      const std::uint8_t* pixel = frame + 4 * k;
      const int sum = pixel[0] + pixel[1] + pixel[2];
      low[k] = std::min(low[k], sum);
      high[k] = std::max(high[k], sum);
    }
  }
  // A range needs at least two non-null frames.
  if (used < 2) return 0;
  int largest = 0;
  for (std::size_t k = 0; k < pixels; ++k) {
    largest = std::max(largest, high[k] - low[k]);
  }
  // The threshold is relative to the most-changing pixel, with an absolute floor so that a nearly
  // static recording marks nothing from noise.
  const double threshold =
      std::max(kSettleLitMinChange, kSettleLitShare * largest);
  std::int32_t count = 0;
  for (std::size_t k = 0; k < pixels; ++k) {
    if (high[k] - low[k] >= threshold) {
      (*mask)[k] = 1;
      ++count;
    }
  }
  return count;
}

int decode_settle_masked_means(const std::uint8_t* bgra, std::size_t byteCount,
                               std::int32_t width, std::int32_t height,
                               const std::uint8_t* mask, double* rgb) {
  if (rgb == nullptr) return 0;
  // Set to -1 first, so every failed call leaves a probe that Probe::valid rejects.
  rgb[0] = rgb[1] = rgb[2] = -1.0;
  if (bgra == nullptr || width < 1 || height < 1) return 0;
  const std::size_t pixels =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The buffer must hold width * height tightly packed BGRA pixels.
  if (byteCount / 4 < pixels) return 0;
  // 64-bit sums cannot overflow at 255 per pixel for any realistic frame.
  std::uint64_t sums[3] = {0, 0, 0};
  std::size_t counted = 0;
  for (std::size_t k = 0; k < pixels; ++k) {
    if (mask != nullptr && mask[k] == 0) continue;
    const std::uint8_t* pixel = bgra + 4 * k;
    // BGRA order is reversed into red, green, blue.
    sums[0] += pixel[2];
    sums[1] += pixel[1];
    sums[2] += pixel[0];
    ++counted;
  }
  if (counted == 0) return 0;
  for (int c = 0; c < 3; ++c) {
    rgb[c] = static_cast<double>(sums[c]) / static_cast<double>(counted);
  }
  return 1;
}

std::vector<double> decode_settle_colour_agreement(
    const std::uint8_t* const* frames, std::int32_t probeCount,
    std::int32_t width, std::int32_t height, const std::uint8_t* mask) {
  // The frames are flood-major: frames[f * probeCount + k] is probe k of flood f, for exactly
  // three floods.
  constexpr std::int32_t kFloods = 3;
  if (frames == nullptr || probeCount < 1 || width < 1 || height < 1) {
    return {};
  }
  const std::size_t cells =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto probes = static_cast<std::size_t>(probeCount);
  std::vector<std::int32_t> judged(probes, 0);
  std::vector<std::int32_t> agreeing(probes, 0);
  for (std::size_t cell = 0; cell < cells; ++cell) {
    if (mask != nullptr && mask[cell] == 0) continue;
    // The cell's darkest value per channel (red, green, blue) over every
    // probe.
    int low[3] = {255, 255, 255};
    // The per-cell floor is taken over all three floods' probes, so excess measures each flood's
    // own colour above the unlit baseline.
    for (std::size_t i = 0; i < kFloods * probes; ++i) {
      if (frames[i] == nullptr) continue;
      const std::uint8_t* pixel = frames[i] + 4 * cell;
      for (int c = 0; c < 3; ++c) {
        const int v = pixel[2 - c];
        low[c] = std::min(low[c], v);
      }
    }
    // The colour a probe shows in this cell: 0, 1, 2 for red, green, blue;
    // -1 for none.
    const auto colourAt = [&](const std::uint8_t* frame) {
      const std::uint8_t* pixel = frame + 4 * cell;
      double excess[3];
      // The excess over the floor per channel, in the same reversed order: index 0 is red.
      for (int c = 0; c < 3; ++c) excess[c] = pixel[2 - c] - low[c];
      const int strongest =
          static_cast<int>(std::max_element(excess, excess + 3) - excess);
      const double next =
          std::max(excess[(strongest + 1) % 3], excess[(strongest + 2) % 3]);
      // A colour counts only when it clears a minimum excess and leads the runner-up channel by
      // the lead factor; otherwise the cell shows no colour.
      return excess[strongest] >= kSettleColourMinExcess &&
                     excess[strongest] >= kSettleColourLead * next
                 ? strongest
                 : -1;
    };
    for (std::size_t k = 0; k < probes; ++k) {
      int colours[kFloods];
      bool complete = true;
      for (std::int32_t f = 0; f < kFloods && complete; ++f) {
        const std::uint8_t* frame = frames[f * probes + k];
        complete = frame != nullptr;
        if (complete) colours[f] = colourAt(frame);
      }
      if (!complete) continue;
      ++judged[k];
      // Agreement means the three floods show three different colours at this probe, in any order,
      // not flood f in colour f.
      if (colours[0] >= 0 && colours[1] >= 0 && colours[2] >= 0 &&
          colours[0] != colours[1] && colours[1] != colours[2] &&
          colours[0] != colours[2]) {
        ++agreeing[k];
      }
    }
  }
  std::vector<double> agreement(probes, -1.0);
  for (std::size_t k = 0; k < probes; ++k) {
    // Probes with too few judged cells get -1, so sparse evidence cannot decide.
    if (judged[k] >= kSettleColourMinCells) {
      agreement[k] = static_cast<double>(agreeing[k]) / judged[k];
    }
  }
  return agreement;
}

double decode_settle_colour_delay(const std::vector<double>& agreement,
                                  const double* probeOffsets, double delay,
                                  const char** status) {
  const auto report = [status](const char* text) {
    if (status != nullptr) *status = text;
  };
  // Best is -1 when the agreement list is empty or no probe was judged.
  const double best =
      agreement.empty() ? -1.0
                        : *std::max_element(agreement.begin(), agreement.end());
  if (probeOffsets == nullptr || best < 0) {
    report(kSettleColourUnjudged);
    return delay;
  }
  // Judged but never agreeing enough: the delay is rejected with -1.
  if (best < kSettleColourMinAgreement) {
    report(kSettleColourFailed);
    return -1.0;
  }
  const auto agrees = [&](std::size_t k) {
    return agreement[k] >= kSettleColourAgreement * best;
  };
  // The probe whose offset is closest to the estimated delay. probeOffsets must have as many
  // entries as agreement.
  std::size_t nearest = 0;
  for (std::size_t k = 1; k < agreement.size(); ++k) {
    if (std::fabs(probeOffsets[k] - delay) <
        std::fabs(probeOffsets[nearest] - delay)) {
      nearest = k;
    }
  }
  if (agrees(nearest)) {
    report(kSettleColourConfirmed);
    return delay;
  }
  // Finds the longest run of consecutive agreeing probes; the strict comparison keeps the first of
  // equally long runs.
  std::size_t bestFirst = 0;
  std::size_t bestLength = 0;
  for (std::size_t k = 0; k < agreement.size();) {
    if (!agrees(k)) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < agreement.size() && agrees(end)) ++end;
    if (end - k > bestLength) {
      bestFirst = k;
      bestLength = end - k;
    }
    k = end;
  }
  report(kSettleColourMoved);
  // The midpoint of the run's first and last offsets. With offsets k * step, a run over probes 4
  // to 7 gives 5.5 * step.
  return (probeOffsets[bestFirst] + probeOffsets[bestFirst + bestLength - 1]) /
         2;
}

const char* decode_settle_status(const SettleEstimate& estimate) {
  // A negative or NaN offset, as a failed estimate reports, counts as static. Rescue is checked
  // before the mid-dwell fallback.
  if (!(estimate.effectiveOffsetSec >= 0)) return kSettleStatusStatic;
  if (estimate.usedArrivalRescue != 0) return kSettleStatusArrivalRescue;
  if (estimate.usedMidDwellFallback != 0) return kSettleStatusMidDwell;
  return kSettleStatusCalibrated;
}

}  // namespace nsc
