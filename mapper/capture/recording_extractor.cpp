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
  downscaleNearest(taken_, maxDimension, out);
  out->timestamp = taken_.timestamp;
  // After the end of the recording the next search seeks again.
  positioned_ = landing.has_value() && haveNext_;
  lastTarget_ = target;
  return true;
}

void downscaleNearest(const BgraFrame& source, int maxDimension,
                      BgraFrame* out) {
  const int longer = std::max(source.width, source.height);
  if (maxDimension < 1 || longer <= maxDimension) {
    *out = source;
    return;
  }
  const double s = static_cast<double>(maxDimension) / longer;
  BgraFrame scaled;
  scaled.width = std::max(1, static_cast<int>(source.width * s + 0.5));
  scaled.height = std::max(1, static_cast<int>(source.height * s + 0.5));
  scaled.stride = scaled.width * 4;
  scaled.timestamp = source.timestamp;
  scaled.pixels.resize(static_cast<std::size_t>(scaled.stride) *
                       static_cast<std::size_t>(scaled.height));
  // The source column of every output column is the same in every row.
  std::vector<std::size_t> columns(static_cast<std::size_t>(scaled.width));
  for (int x = 0; x < scaled.width; ++x) {
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::size_t>(
            std::min(static_cast<int>(x / s), source.width - 1)) *
        4;
  }
  for (int y = 0; y < scaled.height; ++y) {
    const int sy = std::min(static_cast<int>(y / s), source.height - 1);
    const std::uint8_t* row =
        source.pixels.data() + static_cast<std::size_t>(sy) * source.stride;
    std::uint8_t* to =
        scaled.pixels.data() + static_cast<std::size_t>(y) * scaled.stride;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      std::copy_n(row + columns[x], 4, to + 4 * x);
    }
  }
  *out = std::move(scaled);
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
