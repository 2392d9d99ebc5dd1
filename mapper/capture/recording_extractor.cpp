#include "capture/recording_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/text.h"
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
  return static_cast<std::int64_t>(seconds * nsc::kTicksPerSecond);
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
}

void RecordingFrameExtractor::forgetPosition() {
  positioned_ = false;
  runTimes_.clear();
  taken_ = BgraFrame();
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
  // A frame is on screen from its time up to, not including, the next
  // frame's: a target exactly at a frame's start finds that frame, not
  // the one before it whose interval ends there.
  const auto reaches = [&](std::int64_t time) {
    return time + static_cast<std::int64_t>(duration) > target;
  };

  // A seek would land where the current run began, and the samples the
  // run read before the taken one failed an earlier target, so they fail
  // this one too: the search from the seek would arrive here.
  const std::optional<std::int64_t> landing = reader_->seekLanding(target);
  std::size_t reads = 0;
  if (readOn_ && positioned_ && landing && *landing == runLanding_ &&
      target >= lastTarget_) {
    reads = runTimes_.size();
    if (reaches(takenTime_)) {
      lastTarget_ = target;
      downscaleNearest(taken_, maxDimension, out);
      out->timestamp = taken_.timestamp;
      return true;
    }
  } else {
    forgetPosition();
    reader_->seek(target);
    runLanding_ = landing.value_or(0);
  }

  bool found = false;
  RecordingRead read;
  for (; reads < static_cast<std::size_t>(kMaxReads); ++reads) {
    read = reader_->read();
    ++samplesRead_;
    if (read.failed || read.endOfStream) break;
    if (read.formatChanged) reader_->negotiateRgb32(&format_);
    runTimes_.push_back(read.time);
    if (read.hasSample && reaches(read.time)) {
      found = true;
      break;
    }
  }
  if (!found) {
    forgetPosition();
    return nsc::fail<bool>(error, kMsgNoFrameAtTime);
  }

  BgraFrame frame;
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  bool copied = false;
  if (format_.width >= 1 && format_.height >= 1 &&
      reader_->lock(&data, &bytes)) {
    copied = copyRgb32Rows(data, bytes, format_.width, format_.height,
                           format_.stride, &frame);
    reader_->unlock();
  }
  if (!copied) {
    forgetPosition();
    return nsc::fail<bool>(error, kMsgFrameConvertFailed);
  }
  frame.timestamp = static_cast<double>(read.time) / nsc::kTicksPerSecond;
  downscaleNearest(frame, maxDimension, out);
  out->timestamp = frame.timestamp;

  positioned_ = landing.has_value();
  lastTarget_ = target;
  takenTime_ = read.time;
  taken_ = std::move(frame);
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

}  // namespace nscwin
