#include "decode/decode_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace nsc {
namespace {

// Any position on the id line, whole or subpixel.
struct Site {
  std::int64_t id = 0;
  double x = 0.0;
  double y = 0.0;
};

double distance(double ax, double ay, double bx, double by) {
  const double dx = ax - bx;
  const double dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

double distance(const Site& a, const Site& b) {
  return distance(a.x, a.y, b.x, b.y);
}

// Element count / 2 of the sorted values (the upper median); values must
// hold no NaN and at least one element.
double upperMedian(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sites with an id in 1..n, sorted by id; of several sites with one id
// the earliest in input order stays.
std::vector<Site> presentSites(std::vector<Site> sites, std::int32_t n) {
  std::erase_if(sites, [n](const Site& s) { return s.id < 1 || s.id > n; });
  std::stable_sort(sites.begin(), sites.end(),
                   [](const Site& a, const Site& b) { return a.id < b.id; });
  sites.erase(
      std::unique(sites.begin(), sites.end(),
                  [](const Site& a, const Site& b) { return a.id == b.id; }),
      sites.end());
  return sites;
}

std::vector<Site> sitesOf(const RepairPoint* points, std::int32_t count) {
  std::vector<Site> sites;
  for (std::int32_t i = 0; i < count; ++i) {
    sites.push_back({points[i].id, static_cast<double>(points[i].x),
                     static_cast<double>(points[i].y)});
  }
  return sites;
}

// Index in sites (sorted, unique ids) of the first site with an id >= id.
std::size_t firstAtOrAbove(const std::vector<Site>& sites, std::int64_t id) {
  return static_cast<std::size_t>(
      std::lower_bound(
          sites.begin(), sites.end(), id,
          [](const Site& s, std::int64_t value) { return s.id < value; }) -
      sites.begin());
}

// The nearest sites below and above an id, each only when within
// kRepairNeighbourReach ids of it.
struct Neighbours {
  const Site* below = nullptr;
  const Site* above = nullptr;
};

// Neighbours of id k among sites (sorted, unique ids); k's own site is
// not its neighbour.
Neighbours nearNeighbours(const std::vector<Site>& sites, std::int64_t k) {
  Neighbours found;
  std::size_t at = firstAtOrAbove(sites, k);
  if (at > 0 && k - sites[at - 1].id <= kRepairNeighbourReach) {
    found.below = &sites[at - 1];
  }
  if (at < sites.size() && sites[at].id == k) ++at;
  if (at < sites.size() && sites[at].id - k <= kRepairNeighbourReach) {
    found.above = &sites[at];
  }
  return found;
}

// Upper median of every site's distance to the nearest site of another id;
// sites without such a neighbour add nothing. Returns false when none has
// one. Distances to a site with a coordinate that is not finite are never
// finite, so such sites are left out and no NaN reaches a sort. The sites
// are swept in x order, which stops each search once the x distance alone
// is no shorter than the best found.
bool medianNeighbourDistance(std::vector<Site> sites, double* median) {
  constexpr double kNoNeighbour = std::numeric_limits<double>::infinity();
  std::erase_if(sites, [](const Site& s) {
    return !std::isfinite(s.x) || !std::isfinite(s.y);
  });
  std::sort(sites.begin(), sites.end(),
            [](const Site& a, const Site& b) { return a.x < b.x; });
  std::vector<double> nearest;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const Site& a = sites[i];
    double best = kNoNeighbour;
    for (std::size_t j = i; j-- > 0 && a.x - sites[j].x < best;) {
      if (sites[j].id != a.id) best = std::min(best, distance(a, sites[j]));
    }
    for (std::size_t j = i + 1; j < sites.size() && sites[j].x - a.x < best;
         ++j) {
      if (sites[j].id != a.id) best = std::min(best, distance(a, sites[j]));
    }
    if (best < kNoNeighbour) nearest.push_back(best);
  }
  if (nearest.empty()) return false;
  *median = upperMedian(nearest);
  return true;
}

// Position of id k on the line through the sites i and j (i.id != j.id).
Site alongLine(const Site& i, const Site& j, std::int64_t k) {
  const double steps = static_cast<double>(k - i.id);
  const double span = static_cast<double>(j.id - i.id);
  return {k, i.x + (j.x - i.x) * steps / span,
          i.y + (j.y - i.y) * steps / span};
}

// Clamps v to 0..limit - 1 (to 0 for a limit below 1); not a number gives 0.
double clampToFrame(double v, std::int32_t limit) {
  if (std::isnan(v)) return 0.0;
  const double high = std::max(static_cast<double>(limit) - 1.0, 0.0);
  return std::clamp(v, 0.0, high);
}

// The camera channel of position L shifted by a pass colour shift (any
// sign).
std::int32_t shiftedChannel(const std::int32_t channelOrder[3],
                            std::int32_t shift, std::int32_t position) {
  const std::int32_t s = (shift % 3 + 3) % 3;
  return channelOrder[(s + position) % 3];
}

// The Gray code of id k (within the code's bits).
std::uint32_t grayOf(std::int64_t k) {
  const std::uint32_t id = static_cast<std::uint32_t>(k);
  return id ^ (id >> 1);
}

// The firm bits of a reading: contrast at least minBitContrast and not
// weak (decode_bit_is_weak).
std::uint32_t firmBits(const std::int32_t* bitSums, std::int32_t bits,
                       std::int32_t minBitContrast) {
  const std::uint32_t weak = decode_weak_bits(bitSums, bits);
  std::uint32_t firm = 0;
  for (std::int32_t b = 0; b < bits; ++b) {
    const std::int64_t pos = bitSums[2 * b];
    const std::int64_t neg = bitSums[2 * b + 1];
    const std::int64_t contrast = pos > neg ? pos - neg : neg - pos;
    if (contrast >= minBitContrast && ((weak >> b) & 1u) == 0) {
      firm |= 1u << b;
    }
  }
  return firm;
}

// The mask of a code's first `bits` bits.
std::uint32_t codeBits(std::int32_t bits) {
  return bits >= 32 ? ~0u : (1u << std::max(bits, 0)) - 1u;
}

// The bits a reading's bitSums read as 1 (positive sum larger).
std::uint32_t litBits(const std::int32_t* bitSums, std::int32_t bits) {
  std::uint32_t lit = 0;
  for (std::int32_t b = 0; b < bits; ++b) {
    if (bitSums[2 * b] > bitSums[2 * b + 1]) lit |= 1u << b;
  }
  return lit;
}

// Whether every firm bit of the reading equals the same bit of the Gray
// code of k.
bool firmBitsMatch(const std::int32_t* bitSums, std::int32_t bits,
                   std::int64_t k, std::int32_t minBitContrast) {
  return ((litBits(bitSums, bits) ^ grayOf(k)) &
          firmBits(bitSums, bits, minBitContrast)) == 0;
}

// Whether a reading (margin, bitSums, its firm bits) in the channels of
// colour slot `slot` is another slot's pixel leaking into them: at the same
// spot the channels of another slot read a margin of kRepairEchoShare times
// its own or more, and the same value in every firm bit. readSlot(s,
// &margin, &status, sums) reads the spot in the channels of slot s.
template <typename ReadSlot>
bool echoesAnotherSlot(const ReadSlot& readSlot, std::int32_t slot,
                       std::int32_t margin, const std::int32_t* bitSums,
                       std::int32_t bits, std::uint32_t firm) {
  const std::uint32_t lit = litBits(bitSums, bits);
  for (std::int32_t other = 0; other < 3; ++other) {
    if (other == slot) continue;
    std::int32_t otherMargin = 0;
    std::int32_t otherStatus = kParityNone;
    std::int32_t otherSums[2 * kDecodeMaxBits] = {};
    readSlot(other, &otherMargin, &otherStatus, otherSums);
    if (static_cast<std::int64_t>(otherMargin) <
        kRepairEchoShare * static_cast<std::int64_t>(margin)) {
      continue;
    }
    if (((litBits(otherSums, bits) ^ lit) & firm) == 0) return true;
  }
  return false;
}

// Where the wiring turns (the last pixel of a matrix row wired row by row
// and the first of the next), the two neighbours lie a whole row apart and
// their midpoint far from either; such a pixel still continues the line of
// the two present ids on its own side. True when the site at index `at` of
// `present` lies within kTurnTolerance * median of the straight line through
// the two nearest present ids below it, or above it, extended to its id
// (both within kRepairNeighbourReach ids of it).
constexpr double kTurnTolerance = 0.5;

bool continuesLine(const std::vector<Site>& present, std::size_t at,
                   double median) {
  const Site& site = present[at];
  const auto continues = [&](const Site& near, const Site& far) {
    if (std::abs(site.id - far.id) > kRepairNeighbourReach) return false;
    const double t = static_cast<double>(site.id - near.id) /
                     static_cast<double>(near.id - far.id);
    const double px = near.x + (near.x - far.x) * t;
    const double py = near.y + (near.y - far.y) * t;
    return distance(site.x, site.y, px, py) <= kTurnTolerance * median;
  };
  return (at >= 2 && continues(present[at - 1], present[at - 2])) ||
         (at + 2 < present.size() &&
          continues(present[at + 1], present[at + 2]));
}

// A reading with its place among the present ones.
struct Judged {
  Site site;
  std::int32_t channel = 0;
  bool doubtful = false;
  std::int64_t score = 0;
  // Distance from where its neighbours put it, in local steps times the
  // larger id distance to them; kRepairMisplacedSteps without a neighbour.
  double misfit = kRepairMisplacedSteps;
  bool misplaced = false;
  // A firm reading in its run of consecutive ids says where along the
  // string it lies (see markMisplaced).
  bool vouched = false;
  std::uint32_t weakBits = 0;
  std::int32_t margin = 0;
};

// The readings with an id in 1..n and a finite position, sorted by id; of
// several readings with one id the earliest in input order stays.
std::vector<Judged> presentReadings(const SpotReading* readings,
                                    std::int32_t count, std::int32_t n) {
  std::vector<Judged> present;
  for (std::int32_t i = 0; i < count; ++i) {
    const SpotReading& r = readings[i];
    if (r.id < 1 || r.id > n || !std::isfinite(r.x) || !std::isfinite(r.y)) {
      continue;
    }
    Judged judged;
    judged.site = {r.id, r.x, r.y};
    judged.channel = r.channel;
    judged.doubtful = r.doubtful != 0;
    judged.score = r.score;
    judged.weakBits = r.weakBits;
    judged.margin = r.margin;
    present.push_back(judged);
  }
  std::stable_sort(
      present.begin(), present.end(),
      [](const Judged& a, const Judged& b) { return a.site.id < b.site.id; });
  present.erase(std::unique(present.begin(), present.end(),
                            [](const Judged& a, const Judged& b) {
                              return a.site.id == b.site.id;
                            }),
                present.end());
  return present;
}

// Marks every reading of `present` (sorted, unique ids) that lies where its
// neighbours say it cannot (see kRepairMisplacedSteps), and every one that
// its run vouches for: a run of consecutive ids, each within
// kRepairMisplacedSteps overall steps of the next, that holds a firm
// reading. Returns the overall median step, 0 when no two ids next to each
// other are present.
double markMisplaced(std::vector<Judged>* present) {
  std::vector<Site> sites;
  sites.reserve(present->size());
  for (const Judged& j : *present) sites.push_back(j.site);
  // Steps between ids next to each other, at the index of the lower one.
  std::vector<double> step(sites.size(), -1.0);
  std::vector<double> all;
  for (std::size_t i = 0; i + 1 < sites.size(); ++i) {
    if (sites[i + 1].id - sites[i].id != 1) continue;
    step[i] = distance(sites[i], sites[i + 1]);
    all.push_back(step[i]);
  }
  if (all.empty()) return 0.0;
  const double overall = upperMedian(all);
  for (std::size_t first = 0; first < sites.size();) {
    std::size_t end = first + 1;
    while (end < sites.size() && step[end - 1] >= 0.0 &&
           step[end - 1] <= kRepairMisplacedSteps * overall) {
      ++end;
    }
    const bool firm =
        std::any_of(present->begin() + first, present->begin() + end,
                    [](const Judged& j) { return !j.doubtful; });
    for (std::size_t i = first; i < end; ++i) (*present)[i].vouched = firm;
    first = end;
  }
  for (std::size_t at = 0; at < sites.size(); ++at) {
    const Site& site = sites[at];
    const Neighbours near = nearNeighbours(sites, site.id);
    if (near.below == nullptr && near.above == nullptr) continue;
    std::vector<double> local;
    const std::size_t first =
        firstAtOrAbove(sites, site.id - kRepairNeighbourReach);
    for (std::size_t i = first;
         i + 1 < sites.size() &&
         sites[i + 1].id <= site.id + kRepairNeighbourReach;
         ++i) {
      if (step[i] >= 0.0 && i != at && i + 1 != at) local.push_back(step[i]);
    }
    double s = local.empty() ? overall : upperMedian(local);
    Site predicted;
    std::int64_t reach = 0;
    if (near.below != nullptr && near.above != nullptr) {
      const Site& a = *near.below;
      const Site& b = *near.above;
      predicted = alongLine(a, b, site.id);
      s = std::max(s, distance(a, b) / static_cast<double>(b.id - a.id));
      reach = std::max(site.id - a.id, b.id - site.id);
    } else {
      const Site& one = near.below != nullptr ? *near.below : *near.above;
      predicted = one;
      reach = std::abs(site.id - one.id);
    }
    Judged& judged = (*present)[at];
    judged.misfit = distance(site, predicted) /
                    std::max(s * static_cast<double>(reach), 1e-9);
    judged.misplaced = judged.misfit > kRepairMisplacedSteps;
  }
  return overall;
}

// Whether doubtful reading a, for which no run of consecutive ids with a
// firm reading vouches, lies within kRepairBesideSteps overall steps `step`
// of a firm reading b of its channel (see kRepairBesideSteps).
bool besideAnother(const Judged& a, const Judged& b, double step) {
  return a.doubtful && !a.vouched && a.channel == b.channel &&
         a.site.id != b.site.id && !b.doubtful &&
         distance(a.site, b.site) <= kRepairBesideSteps * step;
}

// Whether reading a, of another channel than b at b's spot, is b's light
// leaking into a's channel: b's margin is kRepairEchoShare times a's or
// more, and a reads another code than b only in bits a reads weakly.
bool echoOf(const Judged& a, const Judged& b) {
  return a.margin > 0 &&
         std::int64_t{b.margin} >= kRepairEchoShare * std::int64_t{a.margin} &&
         ((grayOf(a.site.id) ^ grayOf(b.site.id)) & ~a.weakBits) == 0;
}

// Whether two readings of one spot can both be the pixels there: every
// bit weak in either reading is a bit their codes differ in.
bool bothShow(const Judged& a, const Judged& b) {
  const std::uint32_t differ = grayOf(a.site.id) ^ grayOf(b.site.id);
  return differ != 0 && ((a.weakBits | b.weakBits) & ~differ) == 0;
}

std::int32_t writeIds(const std::vector<Judged>& present,
                      const std::vector<bool>& keep, std::int32_t* out,
                      std::int32_t capacity) {
  std::int32_t written = 0;
  for (std::size_t i = 0; i < present.size() && written < capacity; ++i) {
    if (keep[i]) out[written++] = static_cast<std::int32_t>(present[i].site.id);
  }
  return written;
}

}  // namespace

std::int32_t decode_leave_out_misplaced(const SpotReading* readings,
                                        std::int32_t count, std::int32_t n,
                                        std::int32_t* out,
                                        std::int32_t capacity) {
  std::vector<Judged> present = presentReadings(readings, count, n);
  const double step = markMisplaced(&present);
  std::vector<bool> keep(present.size());
  for (std::size_t i = 0; i < present.size(); ++i) {
    const Judged& a = present[i];
    keep[i] = !(a.doubtful && a.misplaced);
    // Nearly every reading has a firm neighbour; only the others need the
    // search of every reading beside them.
    if (keep[i] && a.doubtful && !a.vouched) {
      keep[i] = std::none_of(
          present.begin(), present.end(),
          [&](const Judged& b) { return besideAnother(a, b, step); });
    }
  }
  return writeIds(present, keep, out, capacity);
}

std::int32_t decode_separate_shared_spots(const SpotReading* readings,
                                          std::int32_t count, std::int32_t n,
                                          double radius, std::int32_t tiesStay,
                                          std::int32_t* out,
                                          std::int32_t capacity) {
  std::vector<Judged> present = presentReadings(readings, count, n);
  markMisplaced(&present);
  const auto rank = [](const Judged& j) {
    return std::make_tuple(!j.misplaced, !j.doubtful);
  };
  // Swept in x order: a pair farther apart in x than the radius is no pair.
  std::vector<std::size_t> order(present.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return present[a].site.x < present[b].site.x;
  });
  std::vector<bool> keep(present.size(), true);
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    const Judged& a = present[order[oi]];
    for (std::size_t oj = oi + 1;
         oj < order.size() && present[order[oj]].site.x - a.site.x <= radius;
         ++oj) {
      const Judged& b = present[order[oj]];
      if (distance(a.site, b.site) > radius) continue;
      if (a.channel != b.channel) {
        if (echoOf(a, b)) keep[order[oi]] = false;
        if (echoOf(b, a)) keep[order[oj]] = false;
        continue;
      }
      if (bothShow(a, b)) continue;
      if (tiesStay != 0 && rank(a) == rank(b)) continue;
      if (rank(a) <= rank(b)) keep[order[oi]] = false;
      if (rank(b) <= rank(a)) keep[order[oj]] = false;
    }
  }
  return writeIds(present, keep, out, capacity);
}

std::int32_t decode_reject_outliers(const RepairPoint* points,
                                    std::int32_t count, std::int32_t n,
                                    std::int32_t* out, std::int32_t capacity) {
  const std::vector<Site> present = presentSites(sitesOf(points, count), n);
  std::vector<std::int64_t> kept;
  bool judge = n >= 1 && count >= 4 && present.size() >= 2;
  double median = 0.0;
  if (judge) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < present.size(); ++i) {
      steps.push_back(distance(present[i - 1], present[i]));
    }
    median = upperMedian(steps);
    judge = median >= 1.0;
  }
  for (std::size_t at = 0; at < present.size(); ++at) {
    const Site& site = present[at];
    bool keep = true;
    if (judge) {
      const Neighbours near = nearNeighbours(present, site.id);
      double px = site.x;
      double py = site.y;
      if (near.below != nullptr && near.above != nullptr) {
        px = (near.below->x + near.above->x) / 2.0;
        py = (near.below->y + near.above->y) / 2.0;
      } else if (near.below != nullptr || near.above != nullptr) {
        const Site* one = near.below != nullptr ? near.below : near.above;
        px = one->x;
        py = one->y;
      }
      keep = distance(site.x, site.y, px, py) <= 4.0 * median ||
             continuesLine(present, at, median);
    }
    if (keep) kept.push_back(site.id);
  }
  const std::size_t room = static_cast<std::size_t>(std::max(capacity, 0));
  const std::size_t written = std::min(kept.size(), room);
  for (std::size_t i = 0; i < written; ++i) {
    out[i] = static_cast<std::int32_t>(kept[i]);
  }
  return static_cast<std::int32_t>(written);
}

std::int32_t decode_recover_missing(
    const RepairPoint* points, std::int32_t count, std::int32_t n,
    const std::int32_t channelOrder[3], const FramePlanes* frames,
    const PatternSchedule& schedule, const double* motion, std::int32_t cols,
    std::int32_t rows, const std::int32_t* passColourShifts, std::int32_t width,
    std::int32_t height, std::int32_t sampleRadius, std::int32_t minMargin,
    std::int32_t minBitContrast, RecoveryReading* out, std::int32_t capacity) {
  if (n < 1) return 0;
  const std::int32_t acceptedMargin = std::max(minMargin / 4, 100);
  const std::vector<Site> present = presentSites(sitesOf(points, count), n);
  constexpr std::int32_t kMaxShiftedPasses = 8;
  const bool perPass = passColourShifts != nullptr && schedule.passCount >= 1 &&
                       schedule.passCount <= kMaxShiftedPasses;
  const std::int32_t bits = std::clamp(schedule.bitCount, 0, kDecodeMaxBits);

  std::int32_t written = 0;
  // Only ids within reach of a present id can have a neighbour, so the
  // ranges around the present ids, ascending, hold every id worth reading.
  std::int64_t next = 1;
  for (const Site& anchor : present) {
    const std::int64_t last =
        std::min<std::int64_t>(anchor.id + kRepairNeighbourReach, n);
    for (std::int64_t k = std::max(next, anchor.id - kRepairNeighbourReach);
         k <= last; ++k) {
      if (written >= capacity) return written;
      const std::size_t at = firstAtOrAbove(present, k);
      if (at < present.size() && present[at].id == k) continue;
      const Neighbours near = nearNeighbours(present, k);
      if (near.below == nullptr && near.above == nullptr) continue;
      double px = 0.0;
      double py = 0.0;
      if (near.below != nullptr && near.above != nullptr) {
        const Site& a = *near.below;
        const Site& b = *near.above;
        const double t =
            static_cast<double>(k - a.id) / static_cast<double>(b.id - a.id);
        px = std::round(a.x + (b.x - a.x) * t);
        py = std::round(a.y + (b.y - a.y) * t);
      } else {
        // On one side only, the line through the two nearest ids there
        // points to k; the nearest one's own place is another pixel's spot.
        const Site* one = near.below != nullptr ? near.below : near.above;
        const std::size_t i = static_cast<std::size_t>(one - present.data());
        const Site* second =
            near.below != nullptr
                ? (i > 0 ? &present[i - 1] : nullptr)
                : (i + 1 < present.size() ? &present[i + 1] : nullptr);
        if (second == nullptr ||
            std::abs(k - second->id) > kRepairNeighbourReach) {
          continue;
        }
        const Site p = alongLine(*second, *one, k);
        px = std::round(p.x);
        py = std::round(p.y);
      }
      // Whole pixels, finite (from whole-pixel points), so within the frame
      // the casts below are exact.
      if (px < 0.0 || px >= width || py < 0.0 || py >= height) continue;
      const std::int32_t x = static_cast<std::int32_t>(px);
      const std::int32_t y = static_cast<std::int32_t>(py);

      const std::int32_t position = static_cast<std::int32_t>((k - 1) % 3);
      const std::int32_t c = channelOrder[position];
      // Reads the code at (x, y) in the channels of colour slot `slot`.
      const auto readSlot = [&](std::int32_t slot, std::int32_t* margin,
                                std::int32_t* status, std::int32_t* sums) {
        std::int32_t passChannels[kMaxShiftedPasses] = {};
        if (perPass) {
          for (std::int32_t p = 0; p < schedule.passCount; ++p) {
            passChannels[p] =
                shiftedChannel(channelOrder, passColourShifts[p], slot);
          }
        }
        return decode_led_code(frames, schedule, motion, cols, rows, width,
                               height, x, y, channelOrder[slot], sampleRadius,
                               perPass ? passChannels : nullptr, margin, status,
                               sums);
      };
      std::int32_t margin = 0;
      std::int32_t status = kParityNone;
      std::int32_t bitSums[2 * kDecodeMaxBits] = {};
      const std::int32_t id = readSlot(position, &margin, &status, bitSums);
      if (margin < acceptedMargin) continue;
      const bool checkedAndRight =
          (status == kParityAgreed || status == kParityDisagreed) && id == k;
      if (!checkedAndRight &&
          !firmBitsMatch(bitSums, bits, k, minBitContrast)) {
        continue;
      }
      const std::uint32_t firm = firmBits(bitSums, bits, minBitContrast);
      if (!checkedAndRight &&
          echoesAnotherSlot(readSlot, position, margin, bitSums, bits, firm)) {
        continue;
      }
      out[written++] = {static_cast<std::int32_t>(k), x, y, c, margin,
                        codeBits(bits) & ~firm};
    }
    next = std::max(next, last + 1);
  }
  return written;
}

SubpixelPoint decode_catmull_rom(SubpixelPoint p0, SubpixelPoint p1,
                                 SubpixelPoint p2, SubpixelPoint p3, double u) {
  constexpr double kMinChord = 0.0001;
  const double t0 = 0.0;
  const double t1 = t0 + std::max(distance(p0.x, p0.y, p1.x, p1.y), kMinChord);
  const double t2 = t1 + std::max(distance(p1.x, p1.y, p2.x, p2.y), kMinChord);
  const double t3 = t2 + std::max(distance(p2.x, p2.y, p3.x, p3.y), kMinChord);
  const double t = t1 + (t2 - t1) * u;
  // ((high - t) first + (t - low) second) / (high - low), or first when the
  // knots coincide.
  auto blend = [t](double low, double high, SubpixelPoint first,
                   SubpixelPoint second) {
    const double span = high - low;
    if (std::fabs(span) < 1e-9) return first;
    return SubpixelPoint{((high - t) * first.x + (t - low) * second.x) / span,
                         ((high - t) * first.y + (t - low) * second.y) / span};
  };
  const SubpixelPoint a1 = blend(t0, t1, p0, p1);
  const SubpixelPoint a2 = blend(t1, t2, p1, p2);
  const SubpixelPoint a3 = blend(t2, t3, p2, p3);
  const SubpixelPoint b1 = blend(t0, t2, a1, a2);
  const SubpixelPoint b2 = blend(t1, t3, a2, a3);
  return blend(t1, t2, b1, b2);
}

double decode_median_spacing(const MeasuredPoint* points, std::int32_t count) {
  if (count < 4) return -1.0;
  std::vector<Site> sites;
  for (std::int32_t i = 0; i < count; ++i) {
    sites.push_back({points[i].id, points[i].x, points[i].y});
  }
  double median = -1.0;
  return medianNeighbourDistance(std::move(sites), &median) ? median : -1.0;
}

double decode_median_neighbour_distance(const LedCandidate* candidates,
                                        std::int32_t count) {
  std::vector<Site> sites;
  for (std::int32_t i = 0; i < count; ++i) {
    sites.push_back({candidates[i].id, static_cast<double>(candidates[i].x),
                     static_cast<double>(candidates[i].y)});
  }
  double median = 0.0;
  return medianNeighbourDistance(std::move(sites), &median) ? median : 0.0;
}

std::int32_t decode_fill_missing(const MeasuredPoint* points,
                                 std::int32_t count, std::int32_t n,
                                 std::int32_t width, std::int32_t height,
                                 FilledPoint* out, std::int32_t capacity) {
  if (n < 1) return 0;
  std::vector<Site> sites;
  for (std::int32_t i = 0; i < count; ++i) {
    sites.push_back({points[i].id, points[i].x, points[i].y});
  }
  const std::vector<Site> known = presentSites(sites, n);
  // Without a known id nothing can be filled; returning here also keeps the
  // walk below bounded by the capacity and the known ids.
  if (known.empty()) return 0;
  const double gapLimit =
      3.0 * std::max(decode_median_spacing(points, count), 0.0);
  const double scale = std::max(width, height);

  std::int32_t written = 0;
  std::size_t above = 0;  // index of the first known id above k
  for (std::int64_t k = 1; k <= n && written < capacity; ++k) {
    if (above < known.size() && known[above].id == k) {
      ++above;
      continue;
    }
    const Site* b0 = above >= 1 ? &known[above - 1] : nullptr;
    const Site* b1 = above >= 2 ? &known[above - 2] : nullptr;
    const Site* a0 = above < known.size() ? &known[above] : nullptr;
    const Site* a1 = above + 1 < known.size() ? &known[above + 1] : nullptr;

    Site p;
    if (b0 != nullptr && a0 != nullptr && gapLimit > 0.0 &&
        distance(*b0, *a0) > gapLimit) {
      // A row change of a matrix must not bend the curve.
      p = alongLine(*b0, *a0, k);
    } else if (b0 == nullptr) {
      p = a1 != nullptr ? alongLine(*a0, *a1, k) : *a0;
    } else if (a0 == nullptr) {
      p = b1 != nullptr ? alongLine(*b1, *b0, k) : *b0;
    } else if (b1 == nullptr || a1 == nullptr) {
      p = alongLine(*b0, *a0, k);
    } else {
      const double u = static_cast<double>(k - b0->id) /
                       static_cast<double>(a0->id - b0->id);
      const SubpixelPoint c = decode_catmull_rom(
          {b1->x, b1->y}, {b0->x, b0->y}, {a0->x, a0->y}, {a1->x, a1->y}, u);
      p = {k, c.x, c.y};
    }
    const double x = clampToFrame(p.x, width);
    const double y = clampToFrame(p.y, height);
    const bool hasPixels = scale >= 1.0;
    out[written++] = {static_cast<std::int32_t>(k), x, y,
                      hasPixels ? static_cast<float>(x / scale) : 0.0f,
                      hasPixels ? static_cast<float>(y / scale) : 0.0f};
  }
  return written;
}

}  // namespace nsc
