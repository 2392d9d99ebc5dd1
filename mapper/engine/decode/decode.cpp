/*
 * Turns a captured scan into a pixel position for each id. decode_scan_frames checks the frame
 * indices and estimates motion, then drives a Decode through its steps in a fixed order: pick the
 * frames to search, build per-channel max-difference images and peaks, learn which camera channel
 * each id class shows in, add peaks from colour-rotated passes, decode under several motion
 * hypotheses, drop outliers, recover missing ids, refine measured positions and estimate the rest.
 * Later steps read rotated_, channelOrder_, colourOfChannel_ and extra_, which earlier steps set,
 * so the order cannot change. The records are then merged by id, optionally trimmed, and copied to
 * out.
 */
#include "engine/decode/decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>

#include "engine/decode/decode_kernels.h"
#include "engine/decode/decode_motion.h"
#include "engine/decode/decode_repair.h"
#include "engine/decode/parallel.h"

namespace nsc {
namespace {

// A colour confidence below this lets a vote over trial decodes decide the
// colour order.
constexpr std::int32_t kColourConfidenceTrusted = 30;
// Once the colour vote has gathered this many trial readings, it stops collecting, which bounds
// the number of decode_led_code calls it makes.
constexpr std::size_t kColourVotesWanted = 512;

// The six channel orders, in the order the colour vote tries them.
constexpr std::array<std::array<std::int32_t, 3>, 6> kPermutations = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

// Gives a remainder in 0..2 even for negative v. C++ % keeps the sign, so -1 % 3 is -1; adding 3
// and reducing again gives 2.
std::int32_t mod3(std::int64_t v) {
  return static_cast<std::int32_t>((v % 3 + 3) % 3);
}

// Ranks competing readings of one id, with brightness weighted five times against margin. For
// example, brightness 100 with margin 500 scores 1000 and beats brightness 150 with margin 200,
// which scores 950.
std::int64_t score(const LedCandidate& candidate) {
  return 5 * std::int64_t{candidate.brightness} + candidate.margin;
}

// A motion field with its grid.
struct MotionView {
  const double* field = nullptr;
  // A 1 x 1 grid means one (x, y) displacement per frame; decodeHypotheses builds views like this
  // from per-frame means or zeros.
  std::int32_t cols = 1;
  std::int32_t rows = 1;
};

// The three channels' max-difference images and peak lists of one motion.
struct ChannelSearch {
  // Indexed by camera channel 0..2; each image holds width * height bytes filled by maxDifference,
  // and each peak list holds at most maxPeaks entries.
  std::array<std::vector<std::uint8_t>, 3> image;
  std::array<std::vector<Peak>, 3> peaks;
};

using CandidateMap = std::map<std::int32_t, LedCandidate>;

// Everything one decode reads, and what every step after the colour order
// shares; built on the calling thread and only read while threads run.
class Decode {
 public:
  // Negative dimensions count as zero in pixels_, so an invalid size gives empty images. The
  // options and schedule are kept by reference and must outlive the Decode.
  Decode(const FramePlanes* frames, std::int32_t frameCount,
         const PatternSchedule& schedule, const DecodeOptions& options)
      : frames_(frames),
        frameCount_(frameCount),
        schedule_(schedule),
        o_(options),
        pixels_(static_cast<std::size_t>(std::max(options.width, 0)) *
                static_cast<std::size_t>(std::max(options.height, 0))) {}

  // Steps of the pipeline, in calling order.
  void setMotion(MotionView motion) { motion_ = motion; }
  void chooseCandidateFrames();
  void searchChannels(ChannelSearch* search) const;
  void learnColourOrder(const ChannelSearch& search);
  void addPassPeaks(ChannelSearch* search);
  CandidateMap decodeHypotheses(const ChannelSearch& search) const;
  void rejectOutliers(CandidateMap* candidates) const;
  void recoverMissing(CandidateMap* candidates) const;
  std::vector<DecodedLed> measuredRecords(
      const CandidateMap& candidates) const;
  std::vector<DecodedLed> filledRecords(const std::vector<DecodedLed>& measured,
                                        std::int32_t maxLeds) const;

 private:
  // Only the low byte of the per-channel threshold is used, so 300, for example, becomes 44.
  std::uint8_t threshold(std::int32_t c) const {
    return static_cast<std::uint8_t>(o_.peakThreshold[c] & 0xFF);
  }
  void maxDifference(const std::vector<std::int32_t>& frameList,
                     MotionView motion, std::int32_t c,
                     std::vector<std::uint8_t>* image) const;
  std::vector<Peak> findPeaks(const std::vector<std::uint8_t>& image,
                              std::int32_t c) const;
  CandidateMap decodeCandidates(const ChannelSearch& search,
                                MotionView motion) const;
  CandidateMap findHypothesisCandidates(MotionView motion) const;
  // The camera channel each pass shows a pixel of channel c in.
  std::vector<std::int32_t> passChannelsOf(std::int32_t c) const;

  const FramePlanes* frames_;
  const std::int32_t frameCount_;
  const PatternSchedule& schedule_;
  const DecodeOptions& o_;
  const std::size_t pixels_;

  MotionView motion_;
  // Set by chooseCandidateFrames when any pass shifts colours by an amount that is not a multiple
  // of 3; such a pass shows a pixel in a different camera channel than pass 0 does.
  bool rotated_ = false;
  std::vector<std::int32_t> candidateFrames_;
  // channelOrder_[k] is the camera channel in which ids with (id - 1) mod 3 == k show in pass 0.
  // colourOfChannel_ is its inverse and is rebuilt at the end of learnColourOrder.
  std::array<std::int32_t, 3> channelOrder_ = {0, 1, 2};
  std::array<std::int32_t, 3> colourOfChannel_ = {0, 1, 2};
  // Peaks from passes after pass 0, filed under the channel the pixel has in pass 0. They are kept
  // so findHypothesisCandidates can add them to its own fresh searches.
  std::array<std::vector<Peak>, 3> extra_;
};

// Without rotation, the code and parity frames of every pass feed the search. With rotation, only
// pass 0's frames do, because the other passes light the same pixel in another channel.
void Decode::chooseCandidateFrames() {
  rotated_ = false;
  if (o_.passColourShift) {
    for (std::int32_t p = 0; p < schedule_.passCount; ++p) {
      if (o_.passColourShift[p] % 3 != 0) rotated_ = true;
    }
  }
  candidateFrames_ = rotated_ ? decode_schedule_pass_frames(schedule_, 0)
                              : decode_schedule_frames(schedule_);
}

void Decode::maxDifference(const std::vector<std::int32_t>& frameList,
                           MotionView motion, std::int32_t c,
                           std::vector<std::uint8_t>* image) const {
  image->resize(pixels_);
  // The baseline frame index has already been checked against frameCount by decode_scan_frames
  // before any Decode is built.
  decode_max_difference(frames_, frames_[o_.baselineFrame], motion.field,
                        motion.cols, motion.rows, frameList.data(),
                        static_cast<std::int32_t>(frameList.size()), c,
                        o_.width, o_.height, image->data());
}

std::vector<Peak> Decode::findPeaks(const std::vector<std::uint8_t>& image,
                                    std::int32_t c) const {
  // The search never writes more than maxPeaks, so a list of that size
  // holds what a list of the image's size would.
  const std::size_t capacity = std::min<std::size_t>(
      pixels_, static_cast<std::size_t>(std::max(o_.maxPeaks, 0)));
  // The list is sized before the search and trimmed to the count the search reports; a negative
  // count leaves an empty list.
  std::vector<Peak> peaks(capacity);
  if (capacity == 0) return peaks;
  const std::int32_t found = decode_find_peaks(
      image.data(), o_.width, o_.height, o_.peakRadius, threshold(c),
      o_.maxPeaks, peaks.data(), static_cast<std::int32_t>(capacity));
  peaks.resize(static_cast<std::size_t>(std::max(found, 0)));
  return peaks;
}

void Decode::searchChannels(ChannelSearch* search) const {
  // Each iteration writes only its own channel's image and peak list, so the three channels run
  // concurrently without locking.
  parallelFor(3, [&](std::int32_t c) {
    maxDifference(candidateFrames_, motion_, c, &search->image[c]);
    search->peaks[c] = findPeaks(search->image[c], c);
  });
}

void Decode::learnColourOrder(const ChannelSearch& search) {
  std::vector<std::int32_t> positions;
  // Peaks from all three channels are flattened into x, y pairs for decode_colour_order, which
  // overwrites channelOrder_ and reports a confidence.
  for (const std::vector<Peak>& peaks : search.peaks) {
    for (const Peak& peak : peaks) {
      positions.push_back(peak.x);
      positions.push_back(peak.y);
    }
  }
  std::int32_t confidence = 0;
  decode_colour_order(
      frames_, motion_.field, motion_.cols, motion_.rows, positions.data(),
      static_cast<std::int32_t>(positions.size() / 2), o_.floodFrame, o_.width,
      o_.height, o_.sampleRadius, channelOrder_.data(), &confidence);
  if (confidence < kColourConfidenceTrusted) {
    // Trial decodes in each channel: which channel a pixel shows in follows
    // from its id, so the readings vote for the order.
    struct Vote {
      std::int32_t id;
      std::int32_t channel;
    };
    std::vector<Vote> votes;
    for (std::int32_t c = 0; c < 3; ++c) {
      for (const Peak& peak : search.peaks[c]) {
        // Once enough votes are in, each remaining channel's loop stops at its first peak.
        if (votes.size() >= kColourVotesWanted) break;
        std::int32_t margin = 0;
        std::int32_t parity = kParityNone;
        const std::int32_t id = decode_led_code(
            frames_, schedule_, motion_.field, motion_.cols, motion_.rows,
            o_.width, o_.height, peak.x, peak.y, c, o_.sampleRadius, nullptr,
            &margin, &parity, nullptr);
        // Only a reading that has an id in range and a parity result casts a vote.
        if (id >= 1 && id <= o_.ledCount && parity != kParityNone) {
          votes.push_back({id, c});
        }
      }
    }
    // Counts the votes an order agrees with. For example, id 4 gives (4 - 1) mod 3 = 0, so it
    // agrees when order[0] equals the channel it was read in.
    auto tally = [&votes](const std::array<std::int32_t, 3>& order) {
      std::int32_t count = 0;
      for (const Vote& vote : votes) {
        if (order[mod3(std::int64_t{vote.id} - 1)] == vote.channel) ++count;
      }
      return count;
    };
    std::size_t best = 0;
    std::int32_t bestScore = -1;
    for (std::size_t i = 0; i < kPermutations.size(); ++i) {
      const std::int32_t s = tally(kPermutations[i]);
      // The strict comparison keeps the earliest permutation in kPermutations when two tie.
      if (s > bestScore) {
        best = i;
        bestScore = s;
      }
    }
    // The measured order is replaced only when some permutation gets strictly more votes, so a tie
    // keeps decode_colour_order's answer.
    if (tally(channelOrder_) < bestScore) channelOrder_ = kPermutations[best];
  }
  for (std::int32_t position = 0; position < 3; ++position) {
    colourOfChannel_[channelOrder_[position]] = position;
  }
}

// When passes rotate colours, a pixel's code also shows in other camera channels during passes 1
// onward. Peaks found there are credited to the channel the pixel has in pass 0.
void Decode::addPassPeaks(ChannelSearch* search) {
  if (!rotated_ || o_.extraPassCandidates == 0) return;
  struct PassChannelPair {
    std::int32_t pass;
    std::int32_t channel;
    std::int32_t target;
  };
  std::vector<PassChannelPair> pairs;
  std::vector<std::vector<std::int32_t>> passFrames(
      static_cast<std::size_t>(std::max(schedule_.passCount, 0)));
  for (std::int32_t p = 1; p < schedule_.passCount; ++p) {
    const std::int64_t shift = o_.passColourShift[p];
    if (shift % 3 == 0) continue;
    passFrames[p] = decode_schedule_pass_frames(schedule_, p);
    if (passFrames[p].empty()) continue;
    for (std::int32_t c = 0; c < 3; ++c) {
      // Maps camera channel c in pass p back to its pass-0 channel. For example, with order {0, 1,
      // 2}, shift 1 and c = 0, the colour position is mod3(0 - 1) = 2, so t = 2.
      const std::int32_t t = channelOrder_[mod3(colourOfChannel_[c] - shift)];
      // A pass that leaves channel c where it is adds no pair.
      if (t != c) pairs.push_back({p, c, t});
    }
  }
  std::vector<std::vector<Peak>> found(pairs.size());
  // Each worker writes only found[i]. The merge into extra_ then runs on this thread in pair
  // order, so the lists do not depend on scheduling.
  parallelFor(static_cast<std::int32_t>(pairs.size()), [&](std::int32_t i) {
    const PassChannelPair& pair = pairs[i];
    std::vector<std::uint8_t> image;
    maxDifference(passFrames[pair.pass], motion_, pair.channel, &image);
    found[i] = findPeaks(image, pair.channel);
  });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::vector<Peak>& list = extra_[pairs[i].target];
    list.insert(list.end(), found[i].begin(), found[i].end());
  }
  for (std::int32_t c = 0; c < 3; ++c) {
    search->peaks[c].insert(search->peaks[c].end(), extra_[c].begin(),
                            extra_[c].end());
  }
}

// This is the inverse of the mapping in addPassPeaks. For example, with order {0, 1, 2} and a
// shift of 1, channel 2 maps to mod3(1 + 2) = 0 in that pass. Without rotation, every pass uses c
// itself.
std::vector<std::int32_t> Decode::passChannelsOf(std::int32_t c) const {
  std::vector<std::int32_t> channels(
      static_cast<std::size_t>(std::max(schedule_.passCount, 0)), c);
  if (!rotated_) return channels;
  for (std::size_t p = 0; p < channels.size(); ++p) {
    channels[p] = channelOrder_[mod3(std::int64_t{o_.passColourShift[p]} +
                                     colourOfChannel_[c])];
  }
  return channels;
}

CandidateMap Decode::decodeCandidates(const ChannelSearch& search,
                                      MotionView motion) const {
  CandidateMap map;
  const std::int32_t passes = std::max(schedule_.passCount, 0);
  // bitSums holds a positive and a negative sum for each bit, so bits is clamped to the
  // kDecodeMaxBits pairs the array can hold.
  const std::int32_t bits = std::clamp(schedule_.bitCount, 0, kDecodeMaxBits);
  std::vector<std::int32_t> passChannels(static_cast<std::size_t>(passes));
  std::array<std::int32_t, 2 * kDecodeMaxBits> bitSums{};
  for (std::int32_t c = 0; c < 3; ++c) {
    if (rotated_) passChannels = passChannelsOf(c);
    const bool blue = c == 2;
    // The blue limits apply only when they are set above zero; otherwise blue uses the common
    // limits.
    const std::int32_t marginLimit =
        blue && o_.minMarginBlue > 0 ? o_.minMarginBlue : o_.minMargin;
    const std::int32_t contrastLimit = blue && o_.minBitContrastBlue > 0
                                           ? o_.minBitContrastBlue
                                           : o_.minBitContrast;
    for (const Peak& peak : search.peaks[c]) {
      std::int32_t margin = 0;
      std::int32_t parity = kParityNone;
      const std::int32_t id = decode_led_code(
          frames_, schedule_, motion.field, motion.cols, motion.rows, o_.width,
          o_.height, peak.x, peak.y, c, o_.sampleRadius,
          rotated_ ? passChannels.data() : nullptr, &margin, &parity,
          bitSums.data());
      if (id < 1 || id > o_.ledCount) continue;
      // A reading that is in the wrong channel for its id is dropped. For example, with order {0,
      // 1, 2}, id 5 gives (5 - 1) mod 3 = 1, so it must come from channel 1.
      if (channelOrder_[mod3(std::int64_t{id} - 1)] != c) continue;
      if (margin < marginLimit) continue;
      // Without a parity result, the code must show contrast in every bit: the smallest |positive
      // - negative| sum across all bits has to reach the contrast limit.
      if (parity == kParityNone) {
        std::int64_t weakest = std::numeric_limits<std::int64_t>::max();
        for (std::int32_t b = 0; b < bits; ++b) {
          weakest = std::min<std::int64_t>(
              weakest,
              std::llabs(std::int64_t{bitSums[2 * b]} - bitSums[2 * b + 1]));
        }
        if (weakest < contrastLimit) continue;
      }
      // Brightness is the value of this channel's max-difference image at the peak.
      const LedCandidate reading{
          id,
          peak.x,
          peak.y,
          c,
          search.image[c][static_cast<std::size_t>(peak.y) * o_.width + peak.x],
          margin};
      // The first reading of an id is stored; a later reading replaces it only if its score is
      // strictly higher.
      auto [entry, inserted] = map.try_emplace(id, reading);
      if (!inserted && score(reading) > score(entry->second)) {
        entry->second = reading;
      }
    }
  }
  return map;
}

// Repeats the channel search in sequence under another motion field, because both the images and
// the peaks depend on motion. It then adds the stored pass peaks. It runs on a worker thread and
// only reads shared state.
CandidateMap Decode::findHypothesisCandidates(MotionView motion) const {
  ChannelSearch search;
  for (std::int32_t c = 0; c < 3; ++c) {
    maxDifference(candidateFrames_, motion, c, &search.image[c]);
    search.peaks[c] = findPeaks(search.image[c], c);
    search.peaks[c].insert(search.peaks[c].end(), extra_[c].begin(),
                           extra_[c].end());
  }
  return decodeCandidates(search, motion);
}

CandidateMap Decode::decodeHypotheses(const ChannelSearch& search) const {
  if (o_.multiHypothesis == 0) return decodeCandidates(search, motion_);

  // H1 follows the camera as one rigid picture, H2 assumes it never moved.
  const std::size_t frameCount = static_cast<std::size_t>(frameCount_);
  std::vector<double> meanField;
  std::vector<double> zeroField;
  std::vector<MotionView> others;
  const std::int32_t cells = motion_.cols * motion_.rows;
  // The field holds cols * rows (x, y) pairs per frame. For example, on a 4 x 4 grid, frame 2 cell
  // 5 starts at 2 * (2 * 16 + 5) = 74. The mean hypothesis only differs from the main one when
  // there is more than one cell.
  if (cells > 1) {
    meanField.assign(2 * frameCount, 0.0);
    for (std::size_t f = 0; f < frameCount; ++f) {
      double sx = 0.0;
      double sy = 0.0;
      for (std::int32_t k = 0; k < cells; ++k) {
        sx += motion_.field[2 * (f * cells + k)];
        sy += motion_.field[2 * (f * cells + k) + 1];
      }
      meanField[2 * f] = sx / cells;
      meanField[2 * f + 1] = sy / cells;
    }
    others.push_back({meanField.data(), 1, 1});
  }
  // The hypothesis of a camera that never moved is added only when motion estimation is enabled.
  if (o_.disableMotion == 0) {
    zeroField.assign(2 * frameCount, 0.0);
    others.push_back({zeroField.data(), 1, 1});
  }

  std::vector<CandidateMap> maps(1 + others.size());
  {
    // The other hypotheses run on their own workers while this thread decodes the main one. Each
    // worker writes only its own slot of maps, and the joins before the block ends make maps
    // complete.
    std::vector<std::optional<ScopedWorker>> workers(others.size());
    for (std::size_t h = 0; h < others.size(); ++h) {
      workers[h].emplace([this, &maps, &others, h] {
        maps[h + 1] = findHypothesisCandidates(others[h]);
      });
    }
    maps[0] = decodeCandidates(search, motion_);
    for (std::optional<ScopedWorker>& worker : workers) worker->join();
  }

  // Per id, the candidates of every hypothesis, in hypothesis order.
  std::map<std::int32_t, std::vector<LedCandidate>> all;
  for (const CandidateMap& map : maps) {
    for (const auto& [id, candidate] : map) all[id].push_back(candidate);
  }
  CandidateMap merged;
  // For each id, the best-scoring reading wins first; on a tie the earliest hypothesis, the main
  // one, keeps it.
  for (const auto& [id, list] : all) {
    const LedCandidate* best = &list.front();
    for (const LedCandidate& candidate : list) {
      if (score(candidate) > score(*best)) best = &candidate;
    }
    merged.emplace(id, *best);
  }
  std::vector<LedCandidate> chosen;
  chosen.reserve(merged.size());
  for (const auto& entry : merged) chosen.push_back(entry.second);
  const double spacing = decode_median_neighbour_distance(
      chosen.data(), static_cast<std::int32_t>(chosen.size()));
  // When the spacing is below one pixel, the agreement vote is skipped and the score choice
  // stands.
  if (spacing >= 1.0) {
    // Hypotheses that agree on where a pixel is outvote one that does not.
    const double reach = 0.5 * spacing;
    // Each reading's support counts the readings within half the spacing, itself included. The
    // reading with most support wins, and ties go to the higher score. For example, with spacing
    // 20, readings at (100,100) and (104,103) are 5 apart, which is within 10, so each has support
    // 2, while one at (150,90) has support 1.
    for (const auto& [id, list] : all) {
      if (list.size() < 2) continue;
      std::size_t best = 0;
      std::int32_t bestSupport = -1;
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::int32_t support = 0;
        for (const LedCandidate& other : list) {
          if (std::hypot(static_cast<double>(other.x) - list[i].x,
                         static_cast<double>(other.y) - list[i].y) <= reach) {
            ++support;
          }
        }
        if (support > bestSupport ||
            (support == bestSupport && score(list[i]) > score(list[best]))) {
          best = i;
          bestSupport = support;
        }
      }
      merged[id] = list[best];
    }
  }
  return merged;
}

// Candidates come out of the map in ascending id order.
std::vector<RepairPoint> repairPoints(const CandidateMap& candidates) {
  std::vector<RepairPoint> points;
  points.reserve(candidates.size());
  for (const auto& [id, candidate] : candidates) {
    points.push_back({id, candidate.x, candidate.y});
  }
  return points;
}

void Decode::rejectOutliers(CandidateMap* candidates) const {
  const std::vector<RepairPoint> points = repairPoints(*candidates);
  std::vector<std::int32_t> kept(points.size());
  const std::int32_t count = decode_reject_outliers(
      points.data(), static_cast<std::int32_t>(points.size()), o_.ledCount,
      kept.data(), static_cast<std::int32_t>(kept.size()));
  kept.resize(static_cast<std::size_t>(std::max(count, 0)));
  // Keeps only the ids that decode_reject_outliers reported. std::binary_search requires that list
  // to ascend.
  for (auto it = candidates->begin(); it != candidates->end();) {
    it = std::binary_search(kept.begin(), kept.end(), it->first)
             ? std::next(it)
             : candidates->erase(it);
  }
}

void Decode::recoverMissing(CandidateMap* candidates) const {
  const std::vector<RepairPoint> points = repairPoints(*candidates);
  // Only ids within reach of a present id are read again, so this holds
  // every reading the recovery can return.
  const std::int64_t reachable = std::int64_t{2} * kRepairNeighbourReach *
                                 static_cast<std::int64_t>(points.size());
  // Capacity is 2 * kRepairNeighbourReach per present point, capped at ledCount. For example, 10
  // points give 20 * kRepairNeighbourReach slots, or ledCount if that is smaller.
  const auto capacity = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(reachable, 0, std::max(o_.ledCount, 0)));
  std::vector<RecoveryReading> readings(static_cast<std::size_t>(capacity));
  const std::int32_t count = decode_recover_missing(
      points.data(), static_cast<std::int32_t>(points.size()), o_.ledCount,
      channelOrder_.data(), frames_, schedule_, motion_.field, motion_.cols,
      motion_.rows, rotated_ ? o_.passColourShift : nullptr, o_.width,
      o_.height, o_.sampleRadius, o_.minMargin, o_.minBitContrast,
      readings.data(), capacity);
  for (std::int32_t i = 0; i < count; ++i) {
    const RecoveryReading& r = readings[i];
    // try_emplace never replaces an id that is already present; recovered readings get brightness
    // 0.
    candidates->try_emplace(
        r.id, LedCandidate{r.id, r.x, r.y, r.channel, 0, r.margin});
  }
}

std::vector<DecodedLed> Decode::measuredRecords(
    const CandidateMap& candidates) const {
  const double scale = std::max(o_.width, o_.height);
  std::vector<DecodedLed> records;
  records.reserve(candidates.size());
  for (const auto& [id, candidate] : candidates) {
    const std::vector<std::int32_t> passChannels =
        passChannelsOf(candidate.channel);
    const SubpixelPoint p = decode_code_centroid(
        frames_, schedule_, motion_.field, motion_.cols, motion_.rows,
        o_.width, o_.height, candidate.x, candidate.y, id, candidate.channel,
        rotated_ ? passChannels.data() : nullptr, o_.sourceScale);
    DecodedLed record;
    record.id = id;
    record.x = p.x;
    record.y = p.y;
    // Dividing by the larger frame side keeps both axes on one scale. For example, x = 960 in a
    // 1920 x 1080 frame gives 0.5.
    record.normX = static_cast<float>(p.x / scale);
    record.normY = static_cast<float>(p.y / scale);
    record.channel = candidate.channel;
    record.signal = candidate.brightness;
    record.confidence = candidate.margin;
    record.estimated = 0;
    records.push_back(record);
  }
  return records;
}

std::vector<DecodedLed> Decode::filledRecords(
    const std::vector<DecodedLed>& measured, std::int32_t maxLeds) const {
  std::vector<MeasuredPoint> points;
  points.reserve(measured.size());
  for (const DecodedLed& record : measured) {
    points.push_back({record.id, record.x, record.y});
  }
  // Filled ids come lowest first, and only the lowest maxLeds records of
  // the decode are returned, so no filled point beyond maxLeds of them can
  // be.
  const auto capacity = static_cast<std::int32_t>(
      std::clamp(maxLeds, 0, std::max(o_.ledCount, 0)));
  // Filled records set estimated to 1 and leave signal, confidence and channel at their defaults.
  std::vector<FilledPoint> filled(static_cast<std::size_t>(capacity));
  const std::int32_t count = decode_fill_missing(
      points.data(), static_cast<std::int32_t>(points.size()), o_.ledCount,
      o_.width, o_.height, filled.data(), capacity);
  std::vector<DecodedLed> records;
  records.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (std::int32_t i = 0; i < count; ++i) {
    DecodedLed record;
    record.id = filled[i].id;
    record.x = filled[i].x;
    record.y = filled[i].y;
    record.normX = filled[i].normX;
    record.normY = filled[i].normY;
    record.estimated = 1;
    records.push_back(record);
  }
  return records;
}

}  // namespace

MotionSettings decode_motion_settings(const DecodeOptions& o) {
  MotionSettings s;
  s.baselineFrame = o.baselineFrame;
  std::copy(std::begin(o.floodFrame), std::end(o.floodFrame), s.floodFrame);
  s.referenceWidth = o.referenceWidth;
  s.referenceHeight = o.referenceHeight;
  s.downsample = o.downsample;
  s.registrationSearch = o.registrationSearch;
  s.disableMotion = o.disableMotion;
  s.outlierJump = o.outlierJump;
  s.motionGridCols = o.motionGridCols;
  s.motionGridRows = o.motionGridRows;
  s.frameAttitudes = o.frameAttitudes;
  s.attitudeScaleX = o.attitudeScaleX;
  s.attitudeScaleY = o.attitudeScaleY;
  s.globalMotionBelow = o.globalMotionBelow;
  s.driftPrior = o.driftPrior;
  return s;
}

namespace {

// Each output array is optional and is written only when the caller supplies it; it must hold the
// estimate's full count. outlierCount is set only together with outlierFrames.
void writeMotionStats(const MotionEstimate& motion, DecodeStats* stats) {
  if (!stats) return;
  if (stats->frameTranslations) {
    std::copy(motion.frameTranslations.begin(), motion.frameTranslations.end(),
              stats->frameTranslations);
  }
  if (stats->outlierFrames) {
    std::copy(motion.outlierFrames.begin(), motion.outlierFrames.end(),
              stats->outlierFrames);
    stats->outlierCount =
        static_cast<std::int32_t>(motion.outlierFrames.size());
  }
  stats->maxMotionResidual = motion.maxMotionResidual;
}

void writeSignalStats(const ChannelSearch& search, DecodeStats* stats) {
  if (!stats) return;
  std::int64_t peaks = 0;
  std::array<std::int64_t, 256> values{};
  for (std::int32_t c = 0; c < 3; ++c) {
    peaks += static_cast<std::int64_t>(search.peaks[c].size());
    for (std::uint8_t v : search.image[c]) ++values[v];
  }
  stats->signalPeakCount = static_cast<std::int32_t>(peaks);
  std::fill(std::begin(stats->signalHistogram),
            std::end(stats->signalHistogram), 0);
  for (std::size_t v = 0; v < values.size(); ++v) {
    stats->signalHistogram[v >> 5] += static_cast<std::int32_t>(values[v]);
  }
}

}  // namespace

// Sets only the tuning fields. Size, frame indices, ledCount and the other inputs keep their
// values. Blue gets lower peak, margin and contrast limits than the other channels.
void decode_default_options(DecodeOptions* options) {
  if (!options) return;
  options->downsample = 4;
  options->registrationSearch = 12;
  options->disableMotion = 0;
  options->outlierJump = 50;
  options->peakRadius = 6;
  options->peakThreshold[0] = 80;
  options->peakThreshold[1] = 80;
  options->peakThreshold[2] = 40;
  options->maxPeaks = 1500;
  options->sampleRadius = 2;
  options->minMargin = 500;
  options->minBitContrast = 15;
  options->minMarginBlue = 250;
  options->minBitContrastBlue = 8;
  options->motionGridCols = 4;
  options->motionGridRows = 4;
  options->frameAttitudes = nullptr;
  options->attitudeScaleX = 0.0;
  options->attitudeScaleY = 0.0;
  options->passColourShift = nullptr;
  options->globalMotionBelow = 0.0;
  options->driftPrior = 30.0;
  options->multiHypothesis = 1;
  options->extraPassCandidates = 1;
  options->trimBeyondLastMeasured = 1;
}

// Positive and negative are read at bitCount * passCount entries, and the parity arrays at
// passCount entries. Negative entries mean no frame and are skipped. Code frames come before
// parity frames, and duplicates are kept.
std::vector<std::int32_t> decode_schedule_frames(
    const PatternSchedule& schedule) {
  std::vector<std::int32_t> frames;
  const std::int64_t codeFrames =
      std::int64_t{schedule.bitCount} * schedule.passCount;
  if (schedule.positive && schedule.negative) {
    for (std::int64_t i = 0; i < codeFrames; ++i) {
      if (schedule.positive[i] >= 0) frames.push_back(schedule.positive[i]);
      if (schedule.negative[i] >= 0) frames.push_back(schedule.negative[i]);
    }
  }
  if (schedule.parity && schedule.parityInverse) {
    for (std::int32_t p = 0; p < schedule.passCount; ++p) {
      if (schedule.parity[p] >= 0) frames.push_back(schedule.parity[p]);
      if (schedule.parityInverse[p] >= 0) {
        frames.push_back(schedule.parityInverse[p]);
      }
    }
  }
  return frames;
}

std::vector<std::int32_t> decode_schedule_pass_frames(
    const PatternSchedule& schedule, std::int32_t p) {
  std::vector<std::int32_t> frames;
  const std::int32_t passes = schedule.passCount;
  if (p < 0 || p >= passes) return frames;
  if (schedule.positive && schedule.negative) {
    for (std::int32_t b = 0; b < schedule.bitCount; ++b) {
      // Code frames are stored bit-major, so bit b of pass p is entry b * passCount + p. For
      // example, bit 2 of pass 1 with 3 passes is entry 7.
      const std::int64_t i = std::int64_t{b} * passes + p;
      if (schedule.positive[i] >= 0) frames.push_back(schedule.positive[i]);
      if (schedule.negative[i] >= 0) frames.push_back(schedule.negative[i]);
    }
  }
  if (schedule.parity && schedule.parityInverse) {
    if (schedule.parity[p] >= 0) frames.push_back(schedule.parity[p]);
    if (schedule.parityInverse[p] >= 0) {
      frames.push_back(schedule.parityInverse[p]);
    }
  }
  return frames;
}

std::int32_t decode_scan_frames(const FramePlanes* frames,
                                std::int32_t frameCount,
                                const double* frameTimes,
                                const PatternSchedule& schedule,
                                const DecodeOptions& options, DecodedLed* out,
                                std::int32_t maxLeds, DecodeStats* stats) {
  if (options.baselineFrame < 0) return -1;
  const std::int32_t* reference =
      std::find_if(std::begin(options.floodFrame), std::end(options.floodFrame),
                   [](std::int32_t f) { return f >= 0; });
  // At least one flood frame must be given; -1 reports the invalid options.
  if (reference == std::end(options.floodFrame)) return -1;
  // A frame index beyond the frames would be read out of bounds.
  if (!frames || options.baselineFrame >= frameCount ||
      std::any_of(std::begin(options.floodFrame), std::end(options.floodFrame),
                  [frameCount](std::int32_t f) { return f >= frameCount; })) {
    return -1;
  }

  MotionEstimate motion;
  if (!decode_estimate_motion(frames, frameCount, frameTimes, schedule,
                              decode_motion_settings(options), &motion)) {
    // A failed motion estimate is reported to the caller as an allocation failure.
    throw std::bad_alloc();
  }
  writeMotionStats(motion, stats);

  Decode decode(frames, frameCount, schedule, options);
  decode.setMotion({motion.field.data(), motion.cols, motion.rows});
  decode.chooseCandidateFrames();
  ChannelSearch search;
  decode.searchChannels(&search);
  writeSignalStats(search, stats);
  decode.learnColourOrder(search);
  decode.addPassPeaks(&search);

  CandidateMap candidates = decode.decodeHypotheses(search);
  decode.rejectOutliers(&candidates);
  decode.recoverMissing(&candidates);

  const std::vector<DecodedLed> measured =
      decode.measuredRecords(candidates);
  const std::vector<DecodedLed> filled =
      decode.filledRecords(measured, maxLeds);
  std::vector<DecodedLed> records;
  records.reserve(measured.size() + filled.size());
  // Both lists ascend by id: measured records come from the map and filled ones lowest id first.
  // Because of this, the merge keeps the records in id order.
  std::merge(
      measured.begin(), measured.end(), filled.begin(), filled.end(),
      std::back_inserter(records),
      [](const DecodedLed& a, const DecodedLed& b) { return a.id < b.id; });

  // Drops every record with an id above the highest measured id, estimated ones included. For
  // example, measured ids up to 120 with fills up to 150 keep only ids up to 120.
  if (options.trimBeyondLastMeasured != 0 && !measured.empty()) {
    const std::int32_t last = measured.back().id;
    records.erase(
        std::find_if(records.begin(), records.end(),
                     [last](const DecodedLed& r) { return r.id > last; }),
        records.end());
  }
  // At most maxLeds records reach out, lowest ids first, so out must hold that many.
  const std::size_t count =
      std::min(records.size(), static_cast<std::size_t>(std::max(maxLeds, 0)));
  std::copy_n(records.begin(), count, out);
  return static_cast<std::int32_t>(count);
}

}  // namespace nsc
