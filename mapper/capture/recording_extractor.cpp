#include "capture/recording_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "platform/media.h"

namespace nscwin {
namespace {

using nsc::platform::ComApartment;
using nsc::platform::ComInitGuard;

// Beyond any recording, and safely inside the 100-ns tick range.
constexpr double kMaxSeconds = 1e9;

std::int64_t targetTicks(double seconds) {
  if (std::isnan(seconds)) seconds = 0.0;
  seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  // Rounded rather than truncated: a marker's seconds, made from a whole
  // number of ticks, come back to that number, so the frame the marker was
  // stamped at is found and not the one before it.
  return std::llround(seconds * nsc::kTicksPerSecond);
}

// The scale and size of a reduction to maxDimension, written into `out`
// (pixels allocated, packed rows, the source's timestamp); false, with
// `out` a copy of the source, when the source already fits.
bool reducedSize(const BgraFrame& source, int maxDimension, double* s,
                 BgraFrame* out) {
  const int longer = std::max(source.width, source.height);
  if (maxDimension < 1 || longer <= maxDimension) {
    *out = source;
    return false;
  }
  *s = static_cast<double>(maxDimension) / longer;
  BgraFrame scaled;
  scaled.width = std::max(1, static_cast<int>(source.width * *s + 0.5));
  scaled.height = std::max(1, static_cast<int>(source.height * *s + 0.5));
  scaled.stride = scaled.width * 4;
  scaled.timestamp = source.timestamp;
  scaled.pixels.resize(static_cast<std::size_t>(scaled.stride) *
                       static_cast<std::size_t>(scaled.height));
  *out = std::move(scaled);
  return true;
}

// The source pixel output pixel `v` stands for along an axis of `size`.
int nearestSource(int v, double s, int size) {
  return std::min(static_cast<int>(v / s), size - 1);
}

// The weights in 256ths with which an output pixel takes the source
// pixels of its box along one axis: the box, 1 / s source pixels wide,
// centred on a source pixel's centre, covers that pixel and `reach` on
// either side by the same shares wherever it lies, so one kernel of
// 2 * reach + 1 weights serves every output pixel whose box the frame does
// not cut off.
struct BoxKernel {
  int reach = 0;
  std::vector<std::uint16_t> weight;  // adding up to 256
};

// `shares` rounded to 256ths that add up to 256 exactly: the largest share
// takes what rounding left over.
std::vector<std::uint16_t> in256ths(const std::vector<double>& shares) {
  double total = 0.0;
  for (const double share : shares) total += share;
  std::vector<std::uint16_t> weights(shares.size(), 0);
  int given = 0;
  std::size_t largest = 0;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    weights[t] =
        static_cast<std::uint16_t>(std::lround(256.0 * shares[t] / total));
    given += weights[t];
    if (shares[t] > shares[largest]) largest = t;
  }
  weights[largest] = static_cast<std::uint16_t>(weights[largest] + 256 - given);
  return weights;
}

BoxKernel boxKernel(double s) {
  const double half = 0.5 / s;
  BoxKernel kernel;
  kernel.reach = static_cast<int>(std::ceil(half - 0.5));
  std::vector<double> shares;
  for (int k = -kernel.reach; k <= kernel.reach; ++k) {
    const double lo = std::max(k - 0.5, -half);
    const double hi = std::min(k + 0.5, half);
    shares.push_back(std::max(hi - lo, 0.0));
  }
  kernel.weight = in256ths(shares);
  return kernel;
}

// Whether the box of source pixel `centre` lies inside an axis of `size`.
bool whole(const BoxKernel& kernel, int centre, int size) {
  return centre - kernel.reach >= 0 && centre + kernel.reach < size;
}

// The box of source pixel `centre` cut off at the axis's ends: the first
// source pixel inside it and the kernel's weights of the pixels inside,
// made to add up to 256 again.
std::vector<std::uint16_t> cutBox(const BoxKernel& kernel, int centre, int size,
                                  int* first) {
  *first = std::max(centre - kernel.reach, 0);
  const int last = std::min(centre + kernel.reach, size - 1);
  std::vector<double> shares;
  for (int k = *first; k <= last; ++k) {
    shares.push_back(
        kernel.weight[static_cast<std::size_t>(k - centre + kernel.reach)]);
  }
  return in256ths(shares);
}

// out[i] = sum over t of weight[t] * first[t * step + i], in 256ths
// rounded to a byte, for i below bytes: `count` rows of bytes `step`
// apart weighed together. kTaps is the count when it is above 0, so that
// the common boxes compile to one pass of whole vectors.
template <int kTaps>
void weighRows(const std::uint8_t* first, std::size_t step,
               const std::uint16_t* weight, int count, std::size_t bytes,
               std::uint16_t* sum, std::uint8_t* out) {
  if constexpr (kTaps > 0) {
    std::uint16_t w[kTaps];
    std::copy_n(weight, kTaps, w);
    for (std::size_t i = 0; i < bytes; ++i) {
      std::uint16_t value = 128;
      for (int t = 0; t < kTaps; ++t) {
        value = static_cast<std::uint16_t>(
            value + w[t] * first[static_cast<std::size_t>(t) * step + i]);
      }
      out[i] = static_cast<std::uint8_t>(value >> 8);
    }
  } else {
    std::fill(sum, sum + bytes, std::uint16_t{128});
    for (int t = 0; t < count; ++t) {
      const std::uint8_t* row = first + static_cast<std::size_t>(t) * step;
      const std::uint16_t w = weight[t];
      for (std::size_t i = 0; i < bytes; ++i) {
        sum[i] = static_cast<std::uint16_t>(sum[i] + w * row[i]);
      }
    }
    for (std::size_t i = 0; i < bytes; ++i) {
      out[i] = static_cast<std::uint8_t>(sum[i] >> 8);
    }
  }
}

// weighRows for any count.
void weigh(const std::uint8_t* first, std::size_t step,
           const std::uint16_t* weight, int count, std::size_t bytes,
           std::uint16_t* sum, std::uint8_t* out) {
  switch (count) {
    case 2:
      return weighRows<2>(first, step, weight, count, bytes, sum, out);
    case 3:
      return weighRows<3>(first, step, weight, count, bytes, sum, out);
    case 5:
      return weighRows<5>(first, step, weight, count, bytes, sum, out);
    default:
      return weighRows<0>(first, step, weight, count, bytes, sum, out);
  }
}

}  // namespace

RecordingFrameExtractor::~RecordingFrameExtractor() {
  close();
  if (mfStarted_) nsc::platform::releaseMediaFoundation();
}

bool RecordingFrameExtractor::open(const std::wstring& path,
                                   std::string* error) {
  close();
  ComInitGuard com(ComApartment::kMultithreaded);
  if (!mfStarted_) {
    if (!nsc::platform::acquireMediaFoundation()) {
      return nsc::fail<bool>(error, kMsgMfStartupFailed);
    }
    mfStarted_ = true;
  }
  std::unique_ptr<RecordingReader> reader = openRecordingReader(path);
  if (!reader) return nsc::fail<bool>(error, kMsgCannotOpenRecording);
  Rgb32Format format;
  if (!reader->negotiateRgb32(&format)) {
    return nsc::fail<bool>(error, kMsgCannotNegotiateRgb32);
  }
  reader_ = std::move(reader);
  format_ = format;
  return true;
}

void RecordingFrameExtractor::close() {
  reader_.reset();
  forgetPosition();
  haveTaken_ = false;
  taken_ = BgraFrame();
}

void RecordingFrameExtractor::forgetPosition() {
  positioned_ = false;
  runTimes_.clear();
  haveHeld_ = false;
  haveNext_ = false;
}

bool RecordingFrameExtractor::extractAt(double seconds, int maxDimension,
                                        BgraFrame* out, std::string* error) {
  if (!reader_) return nsc::fail<bool>(error, kMsgExtractorNotOpen);
  ComInitGuard com(ComApartment::kMultithreaded);
  const std::int64_t target = targetTicks(seconds);
  const std::uint64_t duration = format_.frameRateNum != 0
                                     ? std::uint64_t{format_.frameRateDen} *
                                           nsc::kTicksPerSecond /
                                           format_.frameRateNum
                                     : 0;
  // The held sample (the latest that began at or before the target) is on
  // screen until one period after its start, or until the next sample
  // begins, whichever comes first.
  const auto shown = [&] {
    return haveHeld_ &&
           heldTime_ + static_cast<std::int64_t>(duration) > target;
  };

  // Reading on: a seek would land where the current run began, so a
  // search from it would read the run's samples again, in the same order,
  // and arrive where the run stands.
  const std::optional<std::int64_t> landing = reader_->seekLanding(target);
  std::size_t reads = 0;
  bool decided = false;
  bool takeHeld = false;
  if (readOn_ && positioned_ && landing && *landing == runLanding_ &&
      target >= lastTarget_) {
    reads = runTimes_.size();
    if (haveNext_ && nextTime_ <= target) {
      reader_->hold();
      haveHeld_ = true;
      heldTime_ = nextTime_;
      haveNext_ = false;
    } else if (haveNext_) {
      decided = true;
      takeHeld = shown();
    }
  } else {
    forgetPosition();
    reader_->seek(target);
    runLanding_ = landing.value_or(0);
  }

  for (; !decided && reads < static_cast<std::size_t>(kMaxReads); ++reads) {
    const RecordingRead read = reader_->read();
    ++samplesRead_;
    if (read.failed || read.endOfStream) {
      // The last frame of the recording lasts one period.
      if (!shown()) break;
      decided = true;
      takeHeld = true;
      haveNext_ = false;
      break;
    }
    if (read.formatChanged) reader_->negotiateRgb32(&format_);
    runTimes_.push_back(read.time);
    if (!read.hasSample) continue;
    if (read.time <= target) {
      reader_->hold();
      haveHeld_ = true;
      heldTime_ = read.time;
      continue;
    }
    // The first sample after the target: the held one is still on screen,
    // or this one is the next on screen after a gap.
    haveNext_ = true;
    nextTime_ = read.time;
    decided = true;
    takeHeld = shown();
  }
  if (!decided) {
    forgetPosition();
    return nsc::fail<bool>(error, kMsgNoFrameAtTime);
  }

  const std::int64_t time = takeHeld ? heldTime_ : nextTime_;
  if (!haveTaken_ || takenTime_ != time) {
    BgraFrame frame;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    bool copied = false;
    if (format_.width >= 1 && format_.height >= 1 &&
        reader_->lock(takeHeld, &data, &bytes)) {
      copied = copyRgb32Rows(data, bytes, format_.width, format_.height,
                             format_.stride, &frame);
      reader_->unlock();
    }
    if (!copied) {
      forgetPosition();
      return nsc::fail<bool>(error, kMsgFrameConvertFailed);
    }
    frame.timestamp = static_cast<double>(time) / nsc::kTicksPerSecond;
    taken_ = std::move(frame);
    takenTime_ = time;
    haveTaken_ = true;
  }
  downscaleAveraged(taken_, maxDimension, out);
  out->timestamp = taken_.timestamp;
  // After the end of the recording the next search seeks again.
  positioned_ = landing.has_value() && haveNext_;
  lastTarget_ = target;
  return true;
}

void downscaleNearest(const BgraFrame& source, int maxDimension,
                      BgraFrame* out) {
  double s = 0.0;
  if (!reducedSize(source, maxDimension, &s, out)) return;
  // The source column of every output column is the same in every row.
  std::vector<std::size_t> columns(static_cast<std::size_t>(out->width));
  for (int x = 0; x < out->width; ++x) {
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::size_t>(nearestSource(x, s, source.width)) * 4;
  }
  for (int y = 0; y < out->height; ++y) {
    const std::uint8_t* row =
        source.pixels.data() +
        static_cast<std::size_t>(nearestSource(y, s, source.height)) *
            source.stride;
    std::uint8_t* to =
        out->pixels.data() + static_cast<std::size_t>(y) * out->stride;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      std::copy_n(row + columns[x], 4, to + 4 * x);
    }
  }
}

void downscaleAveraged(const BgraFrame& source, int maxDimension,
                       BgraFrame* out) {
  double s = 0.0;
  if (!reducedSize(source, maxDimension, &s, out)) return;
  const BoxKernel kernel = boxKernel(s);
  const int taps = 2 * kernel.reach + 1;
  const int width = source.width;
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(width);
  const std::size_t pad = 4 * static_cast<std::size_t>(kernel.reach);
  std::vector<std::uint16_t> sum(rowBytes);
  // The output row's source rows weighed together, then every source
  // column weighed with its neighbours, each rounded to a byte; the output
  // pixels take the columns they stand for.
  std::vector<std::uint8_t> rows(rowBytes);
  std::vector<std::uint8_t> boxes(rowBytes);
  // The byte offset of the source column of every output column, the same
  // in every row, and the few columns whose box the frame cuts off.
  struct CutColumn {
    int x = 0;
    int first = 0;
    std::vector<std::uint16_t> weight;
  };
  std::vector<std::size_t> at(static_cast<std::size_t>(out->width));
  std::vector<CutColumn> cutColumns;
  for (int x = 0; x < out->width; ++x) {
    const int column = nearestSource(x, s, width);
    at[static_cast<std::size_t>(x)] = 4 * static_cast<std::size_t>(column);
    if (!whole(kernel, column, width)) {
      CutColumn cut;
      cut.x = x;
      cut.weight = cutBox(kernel, column, width, &cut.first);
      cutColumns.push_back(std::move(cut));
    }
  }
  // A reduction to an eighth or less needs far fewer boxes than the row has
  // columns: the boxes of the output's columns alone are weighed then (a
  // small timing frame then costs little more than the rows' pass). Below
  // that, the run of bytes, which the compiler vectorises, is faster.
  const bool sparse = out->width * 8 <= width;
  for (int y = 0; y < out->height; ++y) {
    const int centre = nearestSource(y, s, source.height);
    int first = centre - kernel.reach;
    std::vector<std::uint16_t> cut;
    const std::uint16_t* weight = kernel.weight.data();
    int count = taps;
    if (!whole(kernel, centre, source.height)) {
      cut = cutBox(kernel, centre, source.height, &first);
      weight = cut.data();
      count = static_cast<int>(cut.size());
    }
    weigh(
        source.pixels.data() + static_cast<std::size_t>(first) * source.stride,
        static_cast<std::size_t>(source.stride), weight, count, rowBytes,
        sum.data(), rows.data());
    std::uint8_t* to =
        out->pixels.data() + static_cast<std::size_t>(y) * out->stride;
    if (sparse) {
      // Only the boxes of the output's columns, each weighed as the run of
      // bytes below weighs it.
      for (std::size_t x = 0; x < at.size(); ++x) {
        if (at[x] < pad || at[x] + pad >= rowBytes) continue;  // cut off
        const std::uint8_t* from = rows.data() + at[x] - pad;
        for (std::size_t c = 0; c < 4; ++c) {
          std::uint16_t value = 128;
          for (int t = 0; t < taps; ++t) {
            value = static_cast<std::uint16_t>(
                value + kernel.weight[static_cast<std::size_t>(t)] *
                            from[4 * static_cast<std::size_t>(t) + c]);
          }
          to[4 * x + c] = static_cast<std::uint8_t>(value >> 8);
        }
      }
    } else {
      // Columns whose box lies inside the frame, as one run of bytes: the
      // kernel's taps are 4 bytes apart.
      if (rowBytes > 2 * pad) {
        weigh(rows.data(), 4, kernel.weight.data(), taps, rowBytes - 2 * pad,
              sum.data(), boxes.data() + pad);
      }
      for (std::size_t x = 0; x < at.size(); ++x) {
        std::copy_n(boxes.data() + at[x], 4, to + 4 * x);
      }
    }
    for (const CutColumn& cut : cutColumns) {
      const std::uint8_t* from =
          rows.data() + 4 * static_cast<std::size_t>(cut.first);
      for (int c = 0; c < 4; ++c) {
        std::uint32_t value = 128;
        for (std::size_t t = 0; t < cut.weight.size(); ++t) {
          value += cut.weight[t] * std::uint32_t{from[4 * t + c]};
        }
        to[4 * cut.x + c] = static_cast<std::uint8_t>(value >> 8);
      }
    }
  }
}

bool extractFromRecording(RecordingFrameExtractor* extractor,
                          std::mutex& pathMutex, const std::wstring& recording,
                          double seconds, int maxDimension, BgraFrame* out,
                          std::string* error) {
  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    path = recording;
  }
  if (path.empty()) {
    if (error) *error = kMsgNoRecording;
    return false;
  }
  if (!extractor->isOpen() && !extractor->open(path, error)) return false;
  return extractor->extractAt(seconds, maxDimension, out, error);
}

}  // namespace nscwin
