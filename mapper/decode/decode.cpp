#include "decode/decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "base/parallel.h"
#include "decode/decode_kernels.h"
#include "decode/decode_motion.h"
#include "decode/decode_repair.h"
#include "decode/decode_steady.h"

namespace nsc {
namespace {

// A colour confidence below this lets a vote over trial decodes decide the
// colour order.
constexpr std::int32_t kColourConfidenceTrusted = 30;
constexpr std::size_t kColourVotesWanted = 512;
// Bands of rows a max-difference image is built in, one per task: enough
// to keep every core busy, few enough that each band is a long run.
constexpr std::int32_t kRowBands = 16;

// How far, in frame pixels, the steadying looks for a code frame's
// translation beyond the motion field: far enough for a drift the field did
// not follow over a whole scan; then how far it looks again from the
// steadied positions.
constexpr std::int32_t kSteadySearch = 24;
constexpr std::int32_t kSteadyRefineSearch = 3;
// A translation this large beyond a field, in frame pixels, is worth
// decoding again through the steadied field.
constexpr double kSteadyRedecodeShift = 0.75;
// How much more total code margin a decode through a field whose cells move
// apart needs than one through a rigid field to be kept.
constexpr double kCellFieldMarginGain = 1.01;

// The six channel orders, in the order the colour vote tries them.
constexpr std::array<std::array<std::int32_t, 3>, 6> kPermutations = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

std::int32_t mod3(std::int64_t v) {
  return static_cast<std::int32_t>((v % 3 + 3) % 3);
}

std::int64_t score(const LedCandidate& candidate) {
  return 5 * std::int64_t{candidate.brightness} + candidate.margin;
}

// A candidate with how far its reading can be trusted.
struct Candidate : LedCandidate {
  // Its code was read doubtfully (see SpotReading).
  bool doubtful = false;
  // No parity check stands behind its weak bits: its code may be two
  // pixels' codes mixed.
  bool unchecked = false;
  std::uint32_t weakBits = 0;  // its weak code bits (decode_weak_bits)
};

// Whether candidate a is the better reading of its id: a firm reading (one
// not doubtful, so checked) goes before an unchecked one wherever each
// lies, since the brighter spot where two pixels' light adds up may read a
// third pixel's code; then the higher score (a doubtful checked reading is
// no surer than a brighter unchecked one: under a camera's motion the
// model missed, the peaks beside a pixel's spot read its code too).
bool better(const Candidate& a, const Candidate& b) {
  if (a.unchecked != b.unchecked) {
    const Candidate& checked = a.unchecked ? b : a;
    if (!checked.doubtful) return !a.unchecked;
  }
  return score(a) > score(b);
}

// A motion field with its grid.
struct MotionView {
  const double* field = nullptr;
  std::int32_t cols = 1;
  std::int32_t rows = 1;
};

// A record's whole-pixel peak.
using Centre = std::array<std::int32_t, 2>;

// The three channels' max-difference images and peak lists of one motion.
struct ChannelSearch {
  std::array<std::vector<std::uint8_t>, 3> image;
  std::array<std::vector<Peak>, 3> peaks;
};

using CandidateMap = std::map<std::int32_t, Candidate>;

// Everything one decode reads, and what every step after the colour order
// shares; built on the calling thread and only read while threads run.
class Decode {
 public:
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
  // Where the decode's threads come from.
  ThreadSource& threads() const {
    return o_.threads != nullptr ? *o_.threads : ThreadSource::machine();
  }
  // Where the search under the hypothesis of a still camera is kept: it
  // reads the same frames through the same zero field in every decode of
  // one call, so the first decode that needs it fills it and the others
  // read it. Null: each decode searches for itself.
  void shareStillSearch(ChannelSearch* still) { still_ = still; }
  void chooseCandidateFrames();
  void searchChannels(ChannelSearch* search) const;
  void learnColourOrder(const ChannelSearch& search);
  void addPassPeaks(ChannelSearch* search);
  CandidateMap decodeHypotheses(const ChannelSearch& search) const;
  void rejectOutliers(CandidateMap* candidates) const;
  // Leaves out the doubtful readings that lie where their neighbours along
  // the string say they cannot (decode_leave_out_misplaced).
  void leaveOutMisplaced(CandidateMap* candidates) const;
  void recoverMissing(CandidateMap* candidates) const;
  // Keeps at most one reading of every spot (decode_separate_shared_spots).
  void separateSharedSpots(CandidateMap* candidates) const;
  std::vector<DecodedLed> measuredRecords(const CandidateMap& candidates) const;
  // Measures each code frame's translation beyond `base` on the records
  // (decode_steady.h) and takes it out of their positions, one round per
  // entry of `searches`; returns base's field with the translations added
  // to every cell. centres holds each record's whole-pixel peak, around
  // which its centroid is taken; misfit (may be null) gets the last round's
  // misfit, infinity when no round measured anything. backgrounds holds
  // what decode_steady_backgrounds wrote for the frames (3 per frame).
  std::vector<double> steadiedField(
      std::vector<DecodedLed>* records, const std::vector<Centre>& centres,
      const double* frameTimes, const std::vector<std::int32_t>& backgrounds,
      MotionView base, std::initializer_list<std::int32_t> searches,
      double* misfit = nullptr) const;
  std::vector<DecodedLed> filledRecords(const std::vector<DecodedLed>& measured,
                                        std::int32_t maxLeds) const;

 private:
  std::uint8_t threshold(std::int32_t c) const {
    return static_cast<std::uint8_t>(o_.peakThreshold[c] & 0xFF);
  }
  // The max-difference images of channels[k] over frameList into
  // *images[k], in bands of rows on the threads parallelFor gives.
  void maxDifferences(
      const std::vector<std::int32_t>& frameList, MotionView motion,
      const std::vector<std::int32_t>& channels,
      const std::vector<std::vector<std::uint8_t>*>& images) const;
  std::vector<Peak> findPeaks(const std::vector<std::uint8_t>& image,
                              std::int32_t c) const;
  CandidateMap decodeCandidates(const ChannelSearch& search,
                                MotionView motion) const;
  // The candidates under one hypothesis; `kept` (may be null) holds its
  // images and own peaks when not empty, and is filled when empty.
  CandidateMap findHypothesisCandidates(MotionView motion,
                                        ChannelSearch* kept) const;
  // The frame sample whose light the centroid places nearest `position`
  // (a reduced frame places its samples where they were seen).
  std::int32_t sampleNearest(double position) const;
  SubpixelPoint centroidOf(const DecodedLed& record, std::int32_t x,
                           std::int32_t y, MotionView motion) const;
  // The camera channel each pass shows a pixel of channel c in.
  std::vector<std::int32_t> passChannelsOf(std::int32_t c) const;

  const FramePlanes* frames_;
  const std::int32_t frameCount_;
  const PatternSchedule& schedule_;
  const DecodeOptions& o_;
  const std::size_t pixels_;

  MotionView motion_;
  ChannelSearch* still_ = nullptr;
  bool rotated_ = false;
  std::vector<std::int32_t> candidateFrames_;
  std::array<std::int32_t, 3> channelOrder_ = {0, 1, 2};
  std::array<std::int32_t, 3> colourOfChannel_ = {0, 1, 2};
  std::array<std::vector<Peak>, 3> extra_;
};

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

void Decode::maxDifferences(
    const std::vector<std::int32_t>& frameList, MotionView motion,
    const std::vector<std::int32_t>& channels,
    const std::vector<std::vector<std::uint8_t>*>& images) const {
  std::vector<std::uint8_t*> out;
  for (std::vector<std::uint8_t>* image : images) {
    image->resize(pixels_);
    out.push_back(image->data());
  }
  const std::int32_t height = std::max(o_.height, 0);
  const std::int32_t bands = std::min(kRowBands, std::max(height, 1));
  parallelFor(threads(), bands, [&](std::int32_t band) {
    decode_max_differences(
        frames_, frames_[o_.baselineFrame], motion.field, motion.cols,
        motion.rows, frameList.data(),
        static_cast<std::int32_t>(frameList.size()), channels.data(),
        static_cast<std::int32_t>(channels.size()), o_.width, o_.height,
        static_cast<std::int32_t>(std::int64_t{height} * band / bands),
        static_cast<std::int32_t>(std::int64_t{height} * (band + 1) / bands),
        out.data());
  });
}

std::vector<Peak> Decode::findPeaks(const std::vector<std::uint8_t>& image,
                                    std::int32_t c) const {
  // The search never writes more than maxPeaks, so a list of that size
  // holds what a list of the image's size would.
  const std::size_t capacity = std::min<std::size_t>(
      pixels_, static_cast<std::size_t>(std::max(o_.maxPeaks, 0)));
  std::vector<Peak> peaks(capacity);
  if (capacity == 0) return peaks;
  const std::int32_t found = decode_find_peaks(
      image.data(), o_.width, o_.height, o_.peakRadius, threshold(c),
      o_.maxPeaks, peaks.data(), static_cast<std::int32_t>(capacity));
  peaks.resize(static_cast<std::size_t>(std::max(found, 0)));
  return peaks;
}

void Decode::searchChannels(ChannelSearch* search) const {
  maxDifferences(candidateFrames_, motion_, {0, 1, 2},
                 {&search->image[0], &search->image[1], &search->image[2]});
  parallelFor(threads(), 3, [&](std::int32_t c) {
    search->peaks[c] = findPeaks(search->image[c], c);
  });
}

void Decode::learnColourOrder(const ChannelSearch& search) {
  std::vector<std::int32_t> positions;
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
        if (votes.size() >= kColourVotesWanted) break;
        std::int32_t margin = 0;
        std::int32_t parity = kParityNone;
        const std::int32_t id = decode_led_code(
            frames_, schedule_, motion_.field, motion_.cols, motion_.rows,
            o_.width, o_.height, peak.x, peak.y, c, o_.sampleRadius, nullptr,
            &margin, &parity, nullptr);
        if (id >= 1 && id <= o_.ledCount && parity != kParityNone) {
          votes.push_back({id, c});
        }
      }
    }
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
      if (s > bestScore) {
        best = i;
        bestScore = s;
      }
    }
    if (tally(channelOrder_) < bestScore) channelOrder_ = kPermutations[best];
  }
  for (std::int32_t position = 0; position < 3; ++position) {
    colourOfChannel_[channelOrder_[position]] = position;
  }
}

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
      const std::int32_t t = channelOrder_[mod3(colourOfChannel_[c] - shift)];
      if (t != c) pairs.push_back({p, c, t});
    }
  }
  // The images of one pass's channels come from one sweep of its frames.
  std::vector<std::vector<std::uint8_t>> images(pairs.size());
  for (std::int32_t p = 1; p < schedule_.passCount; ++p) {
    std::vector<std::int32_t> channels;
    std::vector<std::vector<std::uint8_t>*> targets;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].pass != p) continue;
      channels.push_back(pairs[i].channel);
      targets.push_back(&images[i]);
    }
    if (!channels.empty()) {
      maxDifferences(passFrames[p], motion_, channels, targets);
    }
  }
  std::vector<std::vector<Peak>> found(pairs.size());
  const auto pairCount = static_cast<std::int32_t>(pairs.size());
  parallelFor(threads(), pairCount, [&](std::int32_t i) {
    found[i] = findPeaks(images[i], pairs[i].channel);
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
  const std::int32_t bits = std::clamp(schedule_.bitCount, 0, kDecodeMaxBits);
  std::array<std::vector<std::int32_t>, 3> passChannels;
  if (rotated_) {
    for (std::int32_t c = 0; c < 3; ++c) passChannels[c] = passChannelsOf(c);
  }
  // Every peak's code is read first, the peaks taken row by row from the
  // top: a reading samples the same few rows of every code frame, so
  // neighbouring peaks find them still in the cache, where the search's
  // order (brightest first) fetches them afresh for nearly every peak.
  struct Reading {
    std::int32_t id = 0;
    std::int32_t margin = 0;
    std::int32_t parity = kParityNone;
    std::int64_t weakest = 0;  // the smallest bit difference
    std::uint32_t weakBits = 0;
  };
  struct Place {
    std::int32_t y;
    std::int32_t x;
    std::int32_t c;
    std::size_t i;  // the peak's index in its channel's list
  };
  std::array<std::vector<Reading>, 3> readings;
  std::vector<Place> places;
  for (std::int32_t c = 0; c < 3; ++c) {
    const std::vector<Peak>& peaks = search.peaks[c];
    readings[c].resize(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      places.push_back({peaks[i].y, peaks[i].x, c, i});
    }
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return std::tie(a.y, a.x, a.c, a.i) < std::tie(b.y, b.x, b.c, b.i);
  });
  std::array<std::int32_t, 2 * kDecodeMaxBits> bitSums{};
  for (const Place& place : places) {
    Reading& reading = readings[place.c][place.i];
    reading.id = decode_led_code(
        frames_, schedule_, motion.field, motion.cols, motion.rows, o_.width,
        o_.height, place.x, place.y, place.c, o_.sampleRadius,
        rotated_ ? passChannels[place.c].data() : nullptr, &reading.margin,
        &reading.parity, bitSums.data());
    reading.weakest = std::numeric_limits<std::int64_t>::max();
    for (std::int32_t b = 0; b < bits; ++b) {
      reading.weakest = std::min<std::int64_t>(
          reading.weakest,
          std::llabs(std::int64_t{bitSums[2 * b]} - bitSums[2 * b + 1]));
    }
    reading.weakBits = decode_weak_bits(bitSums.data(), bits);
  }
  for (std::int32_t c = 0; c < 3; ++c) {
    const bool blue = c == 2;
    const std::int32_t marginLimit =
        blue && o_.minMarginBlue > 0 ? o_.minMarginBlue : o_.minMargin;
    const std::int32_t contrastLimit = blue && o_.minBitContrastBlue > 0
                                           ? o_.minBitContrastBlue
                                           : o_.minBitContrast;
    for (std::size_t i = 0; i < search.peaks[c].size(); ++i) {
      const Peak& peak = search.peaks[c][i];
      const std::int32_t id = readings[c][i].id;
      const std::int32_t margin = readings[c][i].margin;
      if (id < 1 || id > o_.ledCount) continue;
      if (channelOrder_[mod3(std::int64_t{id} - 1)] != c) continue;
      if (margin < marginLimit) continue;
      const Reading& r = readings[c][i];
      // Without a parity check every bit must stand on its own.
      if (r.parity == kParityNone && r.weakest < contrastLimit) continue;
      const std::size_t at =
          static_cast<std::size_t>(peak.y) * o_.width + peak.x;
      Candidate reading;
      static_cast<LedCandidate&>(reading) = {
          id, peak.x, peak.y, c, search.image[c][at], margin};
      reading.weakBits = r.weakBits;
      // A weak bit that no parity check settled may be another pixel's
      // light in the window: the code may be two codes mixed.
      reading.unchecked = r.parity == kParityUnsure ||
                          (r.parity == kParityNone && r.weakBits != 0);
      // A weak bit the parity settled, a repair or a contradiction of the
      // parity, a low margin and a brighter spot of another colour at the
      // peak make a reading doubtful too.
      const bool brighterBeside =
          std::any_of(search.image.begin(), search.image.end(),
                      [&](const std::vector<std::uint8_t>& other) {
                        return other[at] > reading.brightness;
                      });
      reading.doubtful = reading.unchecked || r.weakBits != 0 ||
                         r.parity == kParityDisagreed ||
                         margin < 2 * std::int64_t{marginLimit} ||
                         brighterBeside;
      auto [entry, inserted] = map.try_emplace(id, reading);
      if (!inserted && better(reading, entry->second)) entry->second = reading;
    }
  }
  return map;
}

CandidateMap Decode::findHypothesisCandidates(MotionView motion,
                                              ChannelSearch* kept) const {
  ChannelSearch search;
  if (kept && !kept->image[0].empty()) {
    search = *kept;
  } else {
    maxDifferences(candidateFrames_, motion, {0, 1, 2},
                   {&search.image[0], &search.image[1], &search.image[2]});
    for (std::int32_t c = 0; c < 3; ++c) {
      search.peaks[c] = findPeaks(search.image[c], c);
    }
    if (kept) *kept = search;
  }
  for (std::int32_t c = 0; c < 3; ++c) {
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
  std::vector<ChannelSearch*> kept;
  const std::int32_t cells = motion_.cols * motion_.rows;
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
    kept.push_back(nullptr);
  }
  if (o_.disableMotion == 0) {
    zeroField.assign(2 * frameCount, 0.0);
    others.push_back({zeroField.data(), 1, 1});
    kept.push_back(still_);
  }

  std::vector<CandidateMap> maps(1 + others.size());
  {
    std::vector<std::optional<ScopedWorker>> workers(others.size());
    for (std::size_t h = 0; h < others.size(); ++h) {
      workers[h].emplace(threads(), [this, &maps, &others, &kept, h] {
        maps[h + 1] = findHypothesisCandidates(others[h], kept[h]);
      });
    }
    maps[0] = decodeCandidates(search, motion_);
    for (std::optional<ScopedWorker>& worker : workers) worker->join();
  }

  // Per id, the candidates of every hypothesis, in hypothesis order.
  std::map<std::int32_t, std::vector<Candidate>> all;
  for (const CandidateMap& map : maps) {
    for (const auto& [id, candidate] : map) all[id].push_back(candidate);
  }
  CandidateMap merged;
  for (const auto& [id, list] : all) {
    const Candidate* best = &list.front();
    for (const Candidate& candidate : list) {
      if (better(candidate, *best)) best = &candidate;
    }
    merged.emplace(id, *best);
  }
  std::vector<LedCandidate> chosen;
  chosen.reserve(merged.size());
  for (const auto& entry : merged) chosen.push_back(entry.second);
  const double spacing = decode_median_neighbour_distance(
      chosen.data(), static_cast<std::int32_t>(chosen.size()));
  if (spacing >= 1.0) {
    // Hypotheses that agree on where a pixel is outvote one that does not.
    const double reach = 0.5 * spacing;
    for (const auto& [id, list] : all) {
      if (list.size() < 2) continue;
      std::size_t best = 0;
      std::int32_t bestSupport = -1;
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::int32_t support = 0;
        for (const Candidate& other : list) {
          if (std::hypot(static_cast<double>(other.x) - list[i].x,
                         static_cast<double>(other.y) - list[i].y) <= reach) {
            ++support;
          }
        }
        if (support > bestSupport ||
            (support == bestSupport && better(list[i], list[best]))) {
          best = i;
          bestSupport = support;
        }
      }
      merged[id] = list[best];
    }
  }
  return merged;
}

std::vector<RepairPoint> repairPoints(const CandidateMap& candidates) {
  std::vector<RepairPoint> points;
  points.reserve(candidates.size());
  for (const auto& [id, candidate] : candidates) {
    points.push_back({id, candidate.x, candidate.y});
  }
  return points;
}

std::vector<SpotReading> spotReadings(const CandidateMap& candidates) {
  std::vector<SpotReading> readings;
  readings.reserve(candidates.size());
  for (const auto& [id, candidate] : candidates) {
    readings.push_back({id, static_cast<double>(candidate.x),
                        static_cast<double>(candidate.y), candidate.channel,
                        candidate.doubtful ? 1 : 0, score(candidate),
                        candidate.weakBits});
  }
  return readings;
}

// Keeps the candidates of the first `count` ids of `kept` (ascending).
void keepOnly(CandidateMap* candidates, std::vector<std::int32_t> kept,
              std::int32_t count) {
  kept.resize(static_cast<std::size_t>(std::max(count, 0)));
  for (auto it = candidates->begin(); it != candidates->end();) {
    it = std::binary_search(kept.begin(), kept.end(), it->first)
             ? std::next(it)
             : candidates->erase(it);
  }
}

void Decode::rejectOutliers(CandidateMap* candidates) const {
  const std::vector<RepairPoint> points = repairPoints(*candidates);
  std::vector<std::int32_t> kept(points.size());
  const std::int32_t count = decode_reject_outliers(
      points.data(), static_cast<std::int32_t>(points.size()), o_.ledCount,
      kept.data(), static_cast<std::int32_t>(kept.size()));
  keepOnly(candidates, std::move(kept), count);
}

// Keeps the candidates whose ids `select` (readings, count, out) writes,
// ascending, to out and counts.
template <typename Select>
void keepSelected(CandidateMap* candidates, Select select) {
  const std::vector<SpotReading> readings = spotReadings(*candidates);
  std::vector<std::int32_t> kept(readings.size());
  const std::int32_t count = select(
      readings.data(), static_cast<std::int32_t>(readings.size()), kept.data());
  keepOnly(candidates, std::move(kept), count);
}

void Decode::leaveOutMisplaced(CandidateMap* candidates) const {
  keepSelected(candidates, [this](const SpotReading* readings,
                                  std::int32_t count, std::int32_t* out) {
    return decode_leave_out_misplaced(readings, count, o_.ledCount, out, count);
  });
}

void Decode::separateSharedSpots(CandidateMap* candidates) const {
  // Readings whose windows are centred within one window radius read
  // mostly the same samples (the half pixel for the peaks' whole-pixel
  // places).
  const double radius = std::max(o_.sampleRadius, 0) + 0.5;
  keepSelected(candidates,
               [this, radius](const SpotReading* readings, std::int32_t count,
                              std::int32_t* out) {
                 return decode_separate_shared_spots(
                     readings, count, o_.ledCount, radius, 0, out, count);
               });
}

void Decode::recoverMissing(CandidateMap* candidates) const {
  const std::vector<RepairPoint> points = repairPoints(*candidates);
  // Only ids within reach of a present id are read again, so this holds
  // every reading the recovery can return.
  const std::int64_t reachable = std::int64_t{2} * kRepairNeighbourReach *
                                 static_cast<std::int64_t>(points.size());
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
    Candidate recovered;
    static_cast<LedCandidate&>(recovered) = {r.id,      r.x, r.y,
                                             r.channel, 0,   r.margin};
    // Read where its neighbours point rather than found at a peak.
    recovered.doubtful = true;
    recovered.weakBits = r.weakBits;
    candidates->try_emplace(r.id, recovered);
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
        frames_, schedule_, motion_.field, motion_.cols, motion_.rows, o_.width,
        o_.height, candidate.x, candidate.y, id, candidate.channel,
        rotated_ ? passChannels.data() : nullptr, o_.sourceScale);
    DecodedLed record;
    record.id = id;
    record.x = p.x;
    record.y = p.y;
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

std::int32_t Decode::sampleNearest(double position) const {
  const double s = o_.sourceScale;
  const bool reduced = s > 0.0 && s < 1.0;
  const auto seenAt = [&](double v) {
    return reduced ? s * std::floor(v / s) : v;
  };
  const double start = std::floor(position);
  double best = start;
  for (double v = start - 1.0; v <= start + 2.0; v += 1.0) {
    if (std::fabs(seenAt(v) - position) < std::fabs(seenAt(best) - position)) {
      best = v;
    }
  }
  return static_cast<std::int32_t>(std::clamp(
      best, -1.0, static_cast<double>(std::max(o_.width, o_.height))));
}

SubpixelPoint Decode::centroidOf(const DecodedLed& record, std::int32_t x,
                                 std::int32_t y, MotionView motion) const {
  const std::vector<std::int32_t> passChannels = passChannelsOf(record.channel);
  return decode_code_centroid(
      frames_, schedule_, motion.field, motion.cols, motion.rows, o_.width,
      o_.height, x, y, record.id, record.channel,
      rotated_ ? passChannels.data() : nullptr, o_.sourceScale);
}

std::vector<double> Decode::steadiedField(
    std::vector<DecodedLed>* records, const std::vector<Centre>& centres,
    const double* frameTimes, const std::vector<std::int32_t>& backgrounds,
    MotionView base, std::initializer_list<std::int32_t> searches,
    double* misfit) const {
  // Nothing measured: no translation explains anything.
  if (misfit) *misfit = std::numeric_limits<double>::infinity();
  const auto frameN = static_cast<std::size_t>(frameCount_);
  const std::size_t cells =
      static_cast<std::size_t>(base.cols) * static_cast<std::size_t>(base.rows);
  std::vector<double> field(base.field, base.field + 2 * cells * frameN);
  if (records->size() < static_cast<std::size_t>(kSteadyMinPoints) ||
      centres.size() != records->size() || backgrounds.size() != 3 * frameN) {
    return field;
  }
  const double scale = std::max(o_.width, o_.height);
  for (const std::int32_t search : searches) {
    std::vector<SteadyPoint> points;
    points.reserve(records->size());
    for (const DecodedLed& record : *records) {
      SteadyPoint point;
      point.id = record.id;
      point.x = record.x;
      point.y = record.y;
      const std::vector<std::int32_t> passChannels =
          passChannelsOf(record.channel);
      for (std::int32_t p = 0; p < kSteadyMaxPasses; ++p) {
        point.passChannel[p] =
            p < static_cast<std::int32_t>(passChannels.size())
                ? passChannels[static_cast<std::size_t>(p)]
                : record.channel;
      }
      points.push_back(point);
    }
    std::vector<double> round(2 * frameN, 0.0);
    double roundMisfit = 0.0;
    if (decode_steady_residuals(
            frames_, frameCount_, frameTimes, o_.baselineFrame, schedule_,
            field.data(), base.cols, base.rows, o_.width, o_.height,
            points.data(), static_cast<std::int32_t>(points.size()), search,
            round.data(), &roundMisfit, backgrounds.data(), threads()) == 0) {
      break;
    }
    if (misfit) *misfit = roundMisfit;
    for (std::size_t f = 0; f < frameN; ++f) {
      for (std::size_t k = 0; k < cells; ++k) {
        field[2 * (f * cells + k)] += round[2 * f];
        field[2 * (f * cells + k) + 1] += round[2 * f + 1];
      }
    }
    const MotionView steadied{field.data(), base.cols, base.rows};
    for (std::size_t i = 0; i < records->size(); ++i) {
      DecodedLed& record = (*records)[i];
      // The centroid's window moves onto the sample nearest the position
      // when the steadied position has left its peak's.
      SubpixelPoint p =
          centroidOf(record, centres[i][0], centres[i][1], steadied);
      const Centre nearest = {sampleNearest(p.x), sampleNearest(p.y)};
      if (nearest != centres[i]) {
        p = centroidOf(record, nearest[0], nearest[1], steadied);
      }
      record.x = p.x;
      record.y = p.y;
      record.normX = static_cast<float>(p.x / scale);
      record.normY = static_cast<float>(p.y / scale);
    }
  }
  return field;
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

// Total code margin of the records of `a` whose ids `b` also holds (both
// ascending by id): two decodes compared on the same pixels, so that one
// that adds doubtful readings does not win by their margins.
std::int64_t sharedMargin(const std::vector<DecodedLed>& a,
                          const std::vector<DecodedLed>& b) {
  std::int64_t total = 0;
  auto j = b.begin();
  for (const DecodedLed& record : a) {
    while (j != b.end() && j->id < record.id) ++j;
    if (j != b.end() && j->id == record.id) {
      total += std::max(record.confidence, 0);
    }
  }
  return total;
}

// Whether every frame moves all cells of the field alike.
bool isRigid(const std::vector<double>& field, std::int32_t cells) {
  const auto n = static_cast<std::size_t>(std::max(cells, 1));
  for (std::size_t f = 0; (f + 1) * 2 * n <= field.size(); ++f) {
    for (std::size_t k = 1; k < n; ++k) {
      if (field[2 * (f * n + k)] != field[2 * f * n] ||
          field[2 * (f * n + k) + 1] != field[2 * f * n + 1]) {
        return false;
      }
    }
  }
  return true;
}

double largestDifference(const std::vector<double>& a,
                         const std::vector<double>& b) {
  double largest = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    largest = std::max(largest, std::fabs(a[i] - b[i]));
  }
  return largest;
}

// Per frame, the mean of the field's cells: the picture moved as one.
std::vector<double> cellMeans(const std::vector<double>& field,
                              std::size_t cells, std::size_t frames) {
  std::vector<double> means(2 * frames, 0.0);
  for (std::size_t f = 0; f < frames && cells > 0; ++f) {
    for (std::size_t k = 0; k < cells; ++k) {
      means[2 * f] += field[2 * (f * cells + k)] / static_cast<double>(cells);
      means[2 * f + 1] +=
          field[2 * (f * cells + k) + 1] / static_cast<double>(cells);
    }
  }
  return means;
}

std::vector<double> cellMeans(const MotionEstimate& motion) {
  const std::size_t cells = static_cast<std::size_t>(motion.cols) *
                            static_cast<std::size_t>(motion.rows);
  return cellMeans(motion.field, cells,
                   cells ? motion.field.size() / (2 * cells) : 0);
}

// The translations the scan data reports include what the steadying found:
// the kept field's cell means beyond the motion estimate's. The figures are
// in reference pixels, the fields in frame pixels.
void addSteadiedTranslations(const MotionEstimate& motion, MotionView kept,
                             std::int32_t frameCount,
                             const DecodeOptions& options, DecodeStats* stats) {
  if (!stats || !stats->frameTranslations || frameCount < 1) return;
  const auto frames = static_cast<std::size_t>(frameCount);
  const std::size_t keptCells =
      static_cast<std::size_t>(kept.cols) * static_cast<std::size_t>(kept.rows);
  const std::vector<double> keptMeans = cellMeans(
      std::vector<double>(kept.field, kept.field + 2 * keptCells * frames),
      keptCells, frames);
  const std::vector<double> estimated = cellMeans(motion);
  const auto scaleOf = [](double reference, std::int32_t size) {
    const double s = reference / size;
    return std::isfinite(s) && s > 0.0 ? s : 1.0;
  };
  const double sX = scaleOf(options.referenceWidth, options.width);
  const double sY = scaleOf(options.referenceHeight, options.height);
  for (std::size_t f = 0; f < frames && 2 * f + 1 < estimated.size(); ++f) {
    stats->frameTranslations[2 * f] +=
        (keptMeans[2 * f] - estimated[2 * f]) * sX;
    stats->frameTranslations[2 * f + 1] +=
        (keptMeans[2 * f + 1] - estimated[2 * f + 1]) * sY;
  }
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
  options->maxPeaks = kDecodeDefaultMaxPeaks;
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

namespace {

// One decode of every pixel through a motion field, and what it read.
struct Pass {
  std::vector<double> field;
  std::int32_t cols = 1;
  std::int32_t rows = 1;
  std::unique_ptr<Decode> decode;
  std::vector<DecodedLed> measured;
  std::vector<Centre> centres;        // each measured record's peak
  std::vector<SpotReading> readings;  // each measured record's, by id
  MotionView view() const { return {field.data(), cols, rows}; }
};

// Positions steadied through a field: the records, the field with each
// code frame's translation added, and the spots' misfit.
struct Steadied {
  std::vector<DecodedLed> records;
  std::vector<double> field;
  std::int32_t cols = 1;
  std::int32_t rows = 1;
  double misfit = 0.0;
};

// The decodes and steadyings of one decode_scan_frames call, and what they
// share: the search under a still camera and the code frames' backgrounds.
class ScanDecode {
 public:
  ScanDecode(const FramePlanes* frames, std::int32_t frameCount,
             const double* frameTimes, const PatternSchedule& schedule,
             const DecodeOptions& options, DecodeStats* stats)
      : frames_(frames),
        frameCount_(frameCount),
        frameTimes_(frameTimes),
        schedule_(schedule),
        options_(options),
        stats_(stats) {}

  // Decodes every pixel through the pass's field; the first pass writes
  // the signal figures.
  void run(Pass* pass, bool first) {
    pass->decode =
        std::make_unique<Decode>(frames_, frameCount_, schedule_, options_);
    Decode& decode = *pass->decode;
    decode.setMotion(pass->view());
    decode.shareStillSearch(&still_);
    decode.chooseCandidateFrames();
    ChannelSearch search;
    decode.searchChannels(&search);
    if (first) writeSignalStats(search, stats_);
    decode.learnColourOrder(search);
    decode.addPassPeaks(&search);
    CandidateMap candidates = decode.decodeHypotheses(search);
    decode.rejectOutliers(&candidates);
    decode.leaveOutMisplaced(&candidates);
    decode.recoverMissing(&candidates);
    decode.separateSharedSpots(&candidates);
    pass->measured = decode.measuredRecords(candidates);
    pass->readings = spotReadings(candidates);
    for (const auto& [id, candidate] : candidates) {
      pass->centres.push_back({candidate.x, candidate.y});
    }
  }

  // The pass's positions steadied through `base`, one round per entry of
  // `searches`.
  Steadied steady(const Pass& pass, MotionView base,
                  std::initializer_list<std::int32_t> searches) {
    if (backgrounds_.empty() &&
        pass.measured.size() >= static_cast<std::size_t>(kSteadyMinPoints)) {
      backgrounds_.resize(3 * static_cast<std::size_t>(frameCount_));
      decode_steady_backgrounds(frames_, frameCount_, schedule_, options_.width,
                                options_.height, backgrounds_.data(),
                                options_.threads != nullptr
                                    ? *options_.threads
                                    : ThreadSource::machine());
    }
    Steadied steadied;
    steadied.records = pass.measured;
    steadied.field = pass.decode->steadiedField(&steadied.records, pass.centres,
                                                frameTimes_, backgrounds_, base,
                                                searches, &steadied.misfit);
    steadied.cols = base.cols;
    steadied.rows = base.rows;
    return steadied;
  }

  // The decoded pixels show where each code frame really had the picture,
  // beyond the field (which is zero without motion). A translation the
  // field missed by a pixel or more also blurs the images the peaks are
  // found in and the bits are read from, so the pixels are decoded again
  // through the steadied field, and with motion also through one
  // translation per frame for the picture as a whole (a field whose cells
  // went their own ways is then set aside). Steadies the first pass
  // through its own field and that rigid one, adds a pass for each that
  // moved it by kSteadyRedecodeShift or more, and returns the steadyings.
  std::vector<Steadied> steadyFirstPass(std::vector<Pass>* passes,
                                        const MotionEstimate& motion,
                                        const std::vector<double>& rigid) {
    std::vector<Steadied> steadyings;
    std::vector<MotionView> bases = {(*passes)[0].view()};
    if (options_.disableMotion == 0 && motion.cols * motion.rows > 1) {
      bases.push_back({rigid.data(), 1, 1});
    }
    for (const MotionView& base : bases) {
      steadyings.push_back(
          steady((*passes)[0], base, {kSteadySearch, kSteadyRefineSearch}));
      const Steadied& steadied = steadyings.back();
      const std::vector<double> before(base.field,
                                       base.field + steadied.field.size());
      if (largestDifference(steadied.field, before) < kSteadyRedecodeShift) {
        continue;
      }
      Pass pass;
      pass.field = steadied.field;
      pass.cols = base.cols;
      pass.rows = base.rows;
      run(&pass, false);
      passes->push_back(std::move(pass));
    }
    return steadyings;
  }

  // The kept decode's positions, steadied through its field, and, when
  // that field bends, also through the picture moved as a whole. (The
  // first pass's are those of steadyFirstPass.)
  std::vector<Steadied> steadyKept(const Pass& kept) {
    std::vector<Steadied> steadyings;
    steadyings.push_back(steady(kept, kept.view(), {kSteadyRefineSearch}));
    const std::int32_t cells = kept.cols * kept.rows;
    if (!isRigid(kept.field, cells)) {
      const std::vector<double> rigidBase =
          cellMeans(kept.field, static_cast<std::size_t>(cells),
                    static_cast<std::size_t>(frameCount_));
      steadyings.push_back(steady(kept, {rigidBase.data(), 1, 1},
                                  {kSteadySearch, kSteadyRefineSearch}));
    }
    return steadyings;
  }

 private:
  const FramePlanes* frames_;
  const std::int32_t frameCount_;
  const double* frameTimes_;
  const PatternSchedule& schedule_;
  const DecodeOptions& options_;
  DecodeStats* stats_;
  ChannelSearch still_;
  // Every steadying reads the same code frames' backgrounds.
  std::vector<std::int32_t> backgrounds_;
};

// Decodes are compared by their code margins over the pixels both read.
// A field whose cells move apart must earn its place over one that moves
// the picture as a whole, as the motion model must over a still picture:
// its extra freedom reads codes about as well either way, and only a
// clearly larger margin shows that the picture really bent.
Pass* bestPass(std::vector<Pass>* passes) {
  Pass* best = &(*passes)[0];
  for (Pass& pass : *passes) {
    const bool rigid = isRigid(pass.field, pass.cols * pass.rows);
    const bool bestRigid = isRigid(best->field, best->cols * best->rows);
    const double gain = rigid == bestRigid ? 1.0
                        : rigid            ? 1.0 / kCellFieldMarginGain
                                           : kCellFieldMarginGain;
    if (static_cast<double>(sharedMargin(pass.measured, best->measured)) >
        static_cast<double>(sharedMargin(best->measured, pass.measured)) *
            gain) {
      best = &pass;
    }
  }
  return best;
}

// The records (ascending ids) without those that sit on another's spot:
// their positions were refined and steadied after their readings were
// separated (Decode::separateSharedSpots), and a position drawn by another
// pixel's light moves onto that pixel's spot. Two records of one channel
// whose centres lie within one window radius were read from one light, and
// the one whose reading goes after the other's (decode_separate_shared_spots,
// at the records' positions) is left out; of two that rank alike, each was
// read at a peak of its own, and both stay. `readings` holds each record's
// reading, by id.
std::vector<DecodedLed> oneRecordPerSpot(
    std::vector<DecodedLed> records, const std::vector<SpotReading>& readings,
    const DecodeOptions& options) {
  std::vector<SpotReading> placed;
  placed.reserve(records.size());
  for (const DecodedLed& record : records) {
    const auto it = std::lower_bound(
        readings.begin(), readings.end(), record.id,
        [](const SpotReading& r, std::int32_t id) { return r.id < id; });
    if (it == readings.end() || it->id != record.id) continue;
    SpotReading reading = *it;
    reading.x = record.x;
    reading.y = record.y;
    placed.push_back(reading);
  }
  std::vector<std::int32_t> kept(placed.size());
  const std::int32_t count = decode_separate_shared_spots(
      placed.data(), static_cast<std::int32_t>(placed.size()), options.ledCount,
      std::max(options.sampleRadius, 0), 1, kept.data(),
      static_cast<std::int32_t>(kept.size()));
  kept.resize(static_cast<std::size_t>(std::max(count, 0)));
  // Only the judged records can be left out (those with a reading, an id
  // in 1..ledCount and a finite position).
  std::vector<std::int32_t> judged;
  for (const SpotReading& reading : placed) {
    if (reading.id >= 1 && reading.id <= options.ledCount &&
        std::isfinite(reading.x) && std::isfinite(reading.y)) {
      judged.push_back(reading.id);
    }
  }
  std::erase_if(records, [&](const DecodedLed& record) {
    return std::binary_search(judged.begin(), judged.end(), record.id) &&
           !std::binary_search(kept.begin(), kept.end(), record.id);
  });
  return records;
}

// The measured and the filled records joined by id, without the ids past
// the last measured one when the options ask so.
std::vector<DecodedLed> joinRecords(const std::vector<DecodedLed>& measured,
                                    const std::vector<DecodedLed>& filled,
                                    const DecodeOptions& options) {
  std::vector<DecodedLed> records;
  records.reserve(measured.size() + filled.size());
  std::merge(
      measured.begin(), measured.end(), filled.begin(), filled.end(),
      std::back_inserter(records),
      [](const DecodedLed& a, const DecodedLed& b) { return a.id < b.id; });
  if (options.trimBeyondLastMeasured != 0 && !measured.empty()) {
    const std::int32_t last = measured.back().id;
    records.erase(
        std::find_if(records.begin(), records.end(),
                     [last](const DecodedLed& r) { return r.id > last; }),
        records.end());
  }
  return records;
}

}  // namespace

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
    throw std::bad_alloc();
  }
  writeMotionStats(motion, stats);

  ScanDecode scan(frames, frameCount, frameTimes, schedule, options, stats);
  // Each decode reads its pass's field where it lies, so the passes never
  // move: at most the first pass and two steadied ones.
  std::vector<Pass> passes;
  passes.reserve(3);
  passes.emplace_back();
  passes[0].field = motion.field;
  passes[0].cols = motion.cols;
  passes[0].rows = motion.rows;
  scan.run(&passes[0], true);
  // The decode that reads the codes most clearly is kept, and its
  // positions are steadied.
  const std::vector<double> rigidMotion = cellMeans(motion);
  std::vector<Steadied> firstSteadied =
      scan.steadyFirstPass(&passes, motion, rigidMotion);
  Pass& kept = *bestPass(&passes);
  // The positions whose spots sit closer to where their field puts them
  // are kept. (A bent field reads codes as well as a rigid one when its
  // cells are off by a pixel; only the spots show it.)
  std::vector<Steadied> steadyings =
      &kept == &passes[0] ? std::move(firstSteadied) : scan.steadyKept(kept);
  Steadied* closest = &steadyings[0];
  for (Steadied& steadied : steadyings) {
    if (steadied.misfit < closest->misfit) closest = &steadied;
  }
  std::vector<DecodedLed> measured =
      oneRecordPerSpot(std::move(closest->records), kept.readings, options);
  const MotionView keptView{closest->field.data(), closest->cols,
                            closest->rows};
  addSteadiedTranslations(motion, keptView, frameCount, options, stats);
  const std::vector<DecodedLed> records = joinRecords(
      measured, kept.decode->filledRecords(measured, maxLeds), options);
  const std::size_t count =
      std::min(records.size(), static_cast<std::size_t>(std::max(maxLeds, 0)));
  std::copy_n(records.begin(), count, out);
  return static_cast<std::int32_t>(count);
}

}  // namespace nsc
