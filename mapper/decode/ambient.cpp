#include "decode/ambient.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nsc {
namespace {

// Residual band, in units, within which a tile fits the change whatever
// the tiles' own spread (a noiseless picture has none).
constexpr double kMinBand = 1.5;
// Multiple of the tiles' robust spread (1.4826 times the median absolute
// residual, the standard deviation of a normal spread) a tile may lie off
// the fit and still count.
constexpr double kBandSpreads = 3.0;
constexpr double kMadToSigma = 1.4826;
// A tile counts as steady while its spread is at most kSpreadLimitFactor
// times that of the tile at share kSteadyShare of the tiles ordered by
// spread, plus kMinSpreadLimit (a noiseless background spreads not at
// all).
constexpr double kSteadyShare = 0.1;
constexpr double kSpreadLimitFactor = 2.0;
constexpr double kMinSpreadLimit = 1.0;
// Pairs of tiles whose reference medians lie closer than this share of the
// spread give no slope: their difference is mostly noise.
constexpr double kPairShare = 0.25;

// One picture's three channels, red, green, blue: channel c of position
// (x, y) at channel[c][y * row + x * step].
struct Picture {
  const std::uint8_t* channel[3] = {nullptr, nullptr, nullptr};
  std::size_t step = 1;
  std::size_t row = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  std::size_t index(std::int32_t x, std::int32_t y) const {
    return static_cast<std::size_t>(y) * row +
           static_cast<std::size_t>(x) * step;
  }
};

bool usable(const FramePlanes* frame) {
  return frame != nullptr && frame->width >= 1 && frame->height >= 1 &&
         frame->r != nullptr && frame->g != nullptr && frame->b != nullptr;
}

Picture ofPlanes(const FramePlanes& frame) {
  Picture p;
  p.channel[0] = frame.r;
  p.channel[1] = frame.g;
  p.channel[2] = frame.b;
  p.row = static_cast<std::size_t>(frame.width);
  p.width = frame.width;
  p.height = frame.height;
  return p;
}

Picture ofBgra(const std::uint8_t* bgra, std::int32_t width,
               std::int32_t height, std::int32_t stride) {
  Picture p;
  p.channel[0] = bgra + 2;
  p.channel[1] = bgra + 1;
  p.channel[2] = bgra;
  p.step = 4;
  p.row = static_cast<std::size_t>(stride);
  p.width = width;
  p.height = height;
  return p;
}

// The median of `values` (not empty), the mean of the two middle ones for
// an even count; reorders them.
template <typename T>
double median(std::vector<T>* values) {
  const std::size_t n = values->size();
  const auto middle = values->begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values->begin(), middle, values->end());
  const double upper = *middle;
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values->begin(), middle);
  return (lower + upper) / 2;
}

// The value at share p (0..1) of the sorted values (not empty), nearest
// rank; reorders them.
double quantile(std::vector<double>* values, double p) {
  const auto k = static_cast<std::ptrdiff_t>(
      std::lround(p * static_cast<double>(values->size() - 1)));
  std::nth_element(values->begin(), values->begin() + k, values->end());
  return (*values)[static_cast<std::size_t>(k)];
}

// One position read in one channel: the reference's value and frame minus
// reference.
struct Sample {
  std::uint8_t reference;
  std::int16_t change;
};

// One tile's medians in one channel: of the reference, of frame minus
// reference, and of the distance of frame minus reference from its median
// (the tile's spread); its samples are [begin, end) of its channel's.
struct Tile {
  double reference = 0;
  double change = 0;
  double spread = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One channel's samples and the tiles with enough readable positions.
struct ChannelTiles {
  std::vector<Sample> samples;
  std::vector<Tile> tiles;
};

std::array<ChannelTiles, 3> readTiles(const Picture& reference,
                                      const Picture& frame) {
  const std::int32_t longer = std::max(frame.width, frame.height);
  const std::int32_t side =
      (longer + kAmbientTilesAcross - 1) / kAmbientTilesAcross;
  const std::int32_t step = std::max(1, side / kAmbientSamplesAcross);
  std::array<ChannelTiles, 3> channels;
  std::vector<int> references;
  std::vector<int> changes;
  std::vector<double> distances;
  for (std::int32_t top = 0; top < frame.height; top += side) {
    const std::int32_t bottom = std::min(frame.height, top + side);
    for (std::int32_t left = 0; left < frame.width; left += side) {
      const std::int32_t right = std::min(frame.width, left + side);
      for (int c = 0; c < 3; ++c) {
        ChannelTiles& channel = channels[static_cast<std::size_t>(c)];
        const std::size_t begin = channel.samples.size();
        std::int32_t grid = 0;
        for (std::int32_t y = top + step / 2; y < bottom; y += step) {
          for (std::int32_t x = left + step / 2; x < right; x += step) {
            ++grid;
            const int r = reference.channel[c][reference.index(x, y)];
            const int f = frame.channel[c][frame.index(x, y)];
            // A clipped value tells nothing of the light it stands for.
            if (r == 0 || r == 255 || f == 0 || f == 255) continue;
            channel.samples.push_back({static_cast<std::uint8_t>(r),
                                       static_cast<std::int16_t>(f - r)});
          }
        }
        const std::size_t end = channel.samples.size();
        if (end == begin || 2 * static_cast<std::int64_t>(end - begin) < grid) {
          channel.samples.resize(begin);
          continue;
        }
        references.clear();
        changes.clear();
        for (std::size_t k = begin; k < end; ++k) {
          references.push_back(channel.samples[k].reference);
          changes.push_back(channel.samples[k].change);
        }
        const double change = median(&changes);
        distances.clear();
        for (const int d : changes) distances.push_back(std::fabs(d - change));
        channel.tiles.push_back(
            {median(&references), change, median(&distances), begin, end});
      }
    }
  }
  return channels;
}

// The tiles whose spread is near the steadiest ones': where a prop lights
// much of a tile, the light's spots and gaps spread its differences far
// beyond the noise, and such a tile's median tells the light, not the
// ambient. A dense prop may light most tiles, but few spread as little as
// the background between and around it.
std::vector<Tile> steadyTiles(const std::vector<Tile>& tiles) {
  std::vector<double> spreads;
  for (const Tile& t : tiles) spreads.push_back(t.spread);
  const double limit =
      kSpreadLimitFactor * quantile(&spreads, kSteadyShare) + kMinSpreadLimit;
  std::vector<Tile> steady;
  for (const Tile& t : tiles) {
    if (t.spread <= limit) steady.push_back(t);
  }
  return steady;
}

// The tiles within the band around offset + slope * reference: a band of
// kBandSpreads robust spreads of the residuals, at least kMinBand.
std::vector<Tile> fitting(const std::vector<Tile>& tiles, double offset,
                          double slope) {
  std::vector<double> residuals;
  residuals.reserve(tiles.size());
  for (const Tile& t : tiles) {
    residuals.push_back(std::fabs(t.change - offset - slope * t.reference));
  }
  std::vector<double> sorted = residuals;
  const double band =
      std::max(kMinBand, kBandSpreads * kMadToSigma * median(&sorted));
  std::vector<Tile> kept;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (residuals[i] <= band) kept.push_back(tiles[i]);
  }
  return kept;
}

// The slope of the tiles' changes over their reference medians: the median
// of the pairwise slopes, which holds while fewer than about three tiles in
// ten are lit, with the median offset under it. Pairs closer than
// kPairShare of `spread` give none; without any pair, no slope.
void robustLine(const std::vector<Tile>& tiles, double spread, double* offset,
                double* slope) {
  std::vector<double> slopes;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    for (std::size_t j = i + 1; j < tiles.size(); ++j) {
      const double dr = tiles[j].reference - tiles[i].reference;
      if (std::fabs(dr) < kPairShare * spread) continue;
      slopes.push_back((tiles[j].change - tiles[i].change) / dr);
    }
  }
  if (slopes.empty()) return;
  *slope = median(&slopes);
  std::vector<double> offsets;
  for (const Tile& t : tiles)
    offsets.push_back(t.change - *slope * t.reference);
  *offset = median(&offsets);
}

// Least squares slope of the tiles' changes over their reference medians;
// `fallback` when they do not spread.
double fittedSlope(const std::vector<Tile>& tiles, double fallback) {
  double meanR = 0;
  double meanD = 0;
  for (const Tile& t : tiles) {
    meanR += t.reference;
    meanD += t.change;
  }
  meanR /= static_cast<double>(tiles.size());
  meanD /= static_cast<double>(tiles.size());
  double sxx = 0;
  double sxy = 0;
  for (const Tile& t : tiles) {
    sxx += (t.reference - meanR) * (t.reference - meanR);
    sxy += (t.reference - meanR) * (t.change - meanD);
  }
  return sxx > 0 ? sxy / sxx : fallback;
}

// The offset under `slope` from the samples of the tiles that fit: their
// mean within a band of kBandSpreads times the tiles' noise around the
// offset so far, twice. The tiles' medians are whole or half units, and a
// tile only partly lit leans towards its light; the samples, light left
// out, lean towards nothing.
double refinedOffset(const ChannelTiles& channel,
                     const std::vector<Tile>& tiles, double offset,
                     double slope) {
  std::vector<double> spreads;
  for (const Tile& t : tiles) spreads.push_back(t.spread);
  const double band =
      std::max(kMinBand, kBandSpreads * kMadToSigma * median(&spreads));
  for (int round = 0; round < 2; ++round) {
    double sum = 0;
    std::int64_t count = 0;
    for (const Tile& t : tiles) {
      for (std::size_t k = t.begin; k < t.end; ++k) {
        const Sample& sample = channel.samples[k];
        const double d = sample.change - slope * sample.reference;
        if (std::fabs(d - offset) > band) continue;
        sum += d;
        ++count;
      }
    }
    if (count == 0) break;
    offset = sum / static_cast<double>(count);
  }
  return offset;
}

// Fits one channel's change into `out` (channel c).
void fitChannel(const ChannelTiles& channel, int c, AmbientChange* out) {
  const auto enough = [](const std::vector<Tile>& tiles) {
    return static_cast<std::int32_t>(tiles.size()) >= kAmbientMinTiles;
  };
  if (!enough(channel.tiles)) return;
  const std::vector<Tile> steady = steadyTiles(channel.tiles);
  if (!enough(steady)) return;
  std::vector<double> references;
  std::vector<double> changes;
  for (const Tile& t : steady) {
    references.push_back(t.reference);
    changes.push_back(t.change);
  }
  const double spread = quantile(&references, 0.9) - quantile(&references, 0.1);
  const bool sloped = spread >= kAmbientSlopeSpread;
  double slope = 0;
  double offset = median(&changes);
  if (sloped) robustLine(steady, spread, &offset, &slope);
  const std::vector<Tile> kept = fitting(steady, offset, slope);
  if (!enough(kept)) return;
  if (sloped) slope = fittedSlope(kept, slope);
  double low = kept.front().reference;
  double high = low;
  double meanR = 0;
  double meanD = 0;
  for (const Tile& t : kept) {
    low = std::min(low, t.reference);
    high = std::max(high, t.reference);
    meanR += t.reference;
    meanD += t.change;
  }
  offset = (meanD - slope * meanR) / static_cast<double>(kept.size());
  out->slope[c] = slope;
  out->offset[c] = refinedOffset(channel, kept, offset, slope);
  out->low[c] = low;
  out->high[c] = high;
  out->tiles[c] = static_cast<std::int32_t>(kept.size());
}

AmbientChange estimate(const Picture& reference, const Picture& frame) {
  AmbientChange change;
  const std::array<ChannelTiles, 3> channels = readTiles(reference, frame);
  for (int c = 0; c < 3; ++c) {
    fitChannel(channels[static_cast<std::size_t>(c)], c, &change);
  }
  return change;
}

// Adds `add` to each of `count` values, limited to 0..255, but for 255.
void addEverywhere(std::uint8_t* values, std::int32_t count, int add) {
  for (std::int32_t k = 0; k < count; ++k) {
    const int value = values[k];
    const int moved = std::clamp(value + add, 0, 255);
    values[k] = static_cast<std::uint8_t>(value == 255 ? 255 : moved);
  }
}

// Takes the change off `frame` (the channels of `frame` written through
// the same layout as `reference` reads them).
void remove(const Picture& reference, const AmbientChange& change,
            const std::array<std::uint8_t*, 3>& frame) {
  for (int c = 0; c < 3; ++c) {
    if (change.tiles[c] < 1) continue;
    // What to add at each reference value.
    std::array<int, 256> add{};
    bool any = false;
    for (int v = 0; v < 256; ++v) {
      const double at =
          std::clamp(static_cast<double>(v), change.low[c], change.high[c]);
      add[static_cast<std::size_t>(v)] = -static_cast<int>(
          std::lround(change.offset[c] + change.slope[c] * at));
      any = any || add[static_cast<std::size_t>(v)] != 0;
    }
    if (!any) continue;
    const bool uniform =
        std::all_of(add.begin(), add.end(), [&](int a) { return a == add[0]; });
    for (std::int32_t y = 0; y < reference.height; ++y) {
      const std::size_t start = static_cast<std::size_t>(y) * reference.row;
      const std::uint8_t* ref = reference.channel[c] + start;
      std::uint8_t* out = frame[static_cast<std::size_t>(c)] + start;
      if (uniform && reference.step == 1) {
        // An offset alone: a loop the compiler turns into vector code.
        addEverywhere(out, reference.width, add[0]);
        continue;
      }
      const std::size_t end =
          reference.step * static_cast<std::size_t>(reference.width);
      for (std::size_t k = 0; k < end; k += reference.step) {
        const int value = out[k];
        if (value == 255) continue;
        out[k] =
            static_cast<std::uint8_t>(std::clamp(value + add[ref[k]], 0, 255));
      }
    }
  }
}

}  // namespace

int ambient_estimate(const FramePlanes* reference, const FramePlanes* frame,
                     AmbientChange* out) {
  if (out == nullptr || !usable(reference) || !usable(frame) ||
      reference->width != frame->width || reference->height != frame->height) {
    return 0;
  }
  *out = estimate(ofPlanes(*reference), ofPlanes(*frame));
  return 1;
}

int ambient_match(const FramePlanes* reference, FramePlanes* frame,
                  AmbientChange* change) {
  AmbientChange measured;
  if (ambient_estimate(reference, frame, &measured) != 1) return 0;
  remove(ofPlanes(*reference), measured, {frame->r, frame->g, frame->b});
  if (change != nullptr) *change = measured;
  return 1;
}

std::int32_t ambient_match_to_first(FramePlanes* const* frames,
                                    std::int32_t count) {
  if (frames == nullptr) return 0;
  const FramePlanes* reference = nullptr;
  std::int32_t matched = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (frames[i] == nullptr) continue;
    if (reference == nullptr) {
      reference = frames[i];
    } else {
      matched += ambient_match(reference, frames[i], nullptr);
    }
  }
  return matched;
}

int ambient_match_bgra(const std::uint8_t* reference, std::uint8_t* frame,
                       std::int32_t width, std::int32_t height,
                       std::int32_t stride, AmbientChange* change) {
  if (reference == nullptr || frame == nullptr || width < 1 || height < 1 ||
      static_cast<std::int64_t>(stride) <
          4 * static_cast<std::int64_t>(width)) {
    return 0;
  }
  const Picture ref = ofBgra(reference, width, height, stride);
  const AmbientChange measured =
      estimate(ref, ofBgra(frame, width, height, stride));
  remove(ref, measured, {frame + 2, frame + 1, frame});
  if (change != nullptr) *change = measured;
  return 1;
}

}  // namespace nsc
