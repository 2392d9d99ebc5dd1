/*
 * Writes recordings in one of two modes and reads their RGB32 formats back. In the encoding mode,
 * writeFrame queues frames under mutex_ and one encoder thread drains the queue into the backend.
 * In the pass-through mode, writeAccessUnit hands Annex B access units to the backend directly
 * under the same mutex. Both modes share finalized_, which refuses writes once finalize sets it.
 * finalize then waits for the encoder to drain the queue before closing the backend, and keeps the
 * result for later calls. rgb32FormatFrom and copyRgb32Rows turn a reader's packed attributes and
 * raw buffers into a format and a top-down, packed BgraFrame.
 */
#include "capture/recording_media.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "capture/h264_decoder.h"

namespace nscwin {
namespace {

bool validFormat(const RecordingVideoFormat& format) {
  return format.width >= 1 && format.height >= 1 && format.frameRateNum > 0 &&
         format.frameRateDen > 0;
}

// Accepts either a three-byte 00 00 01 or a four-byte 00 00 00 01 prefix, but always needs at
// least four bytes, so a three-byte buffer is refused.
bool startsWithStartCode(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 4) return false;
  if (data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

}  // namespace

std::unique_ptr<RecordingWriter> RecordingWriter::createEncoding(
    const std::wstring& path, const RecordingVideoFormat& format,
    std::string* error) {
  if (!validFormat(format)) {
    nsc::setError(error, kMsgBadVideoFormat);
    return nullptr;
  }
  std::unique_ptr<RecordingWriterBackend> backend =
      createEncodingBackend(path, format, error);
  if (!backend) return nullptr;
  std::unique_ptr<RecordingWriter> writer(
      new RecordingWriter(std::move(backend), format, true));
  // On a failed thread start, startEncoder has already finalized the backend, and the writer is
  // destroyed here, so the caller gets null with kMsgBeginWriting.
  if (!writer->startEncoder(error)) return nullptr;
  return writer;
}

std::unique_ptr<RecordingWriter> RecordingWriter::createPassThrough(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>& sequenceHeader, std::string* error) {
  if (!validFormat(format)) {
    nsc::setError(error, kMsgBadVideoFormat);
    return nullptr;
  }
  if (!nsc::annexBHasSps(sequenceHeader.data(), sequenceHeader.size())) {
    nsc::setError(error, kMsgNoUsableSps);
    return nullptr;
  }
  std::unique_ptr<RecordingWriterBackend> backend =
      createPassThroughBackend(path, format, sequenceHeader, error);
  if (!backend) return nullptr;
  // No encoder thread is started here, because pass-through writes go straight to the backend.
  return std::unique_ptr<RecordingWriter>(
      new RecordingWriter(std::move(backend), format, false));
}

RecordingWriter::RecordingWriter(
    std::unique_ptr<RecordingWriterBackend> backend,
    const RecordingVideoFormat& format, bool encoding)
    : format_(format), encoding_(encoding), backend_(std::move(backend)) {}

// Finalizing here joins the encoder and closes the backend; when finalize already ran, it only
// returns the stored result.
RecordingWriter::~RecordingWriter() { finalize(nullptr); }

bool RecordingWriter::startEncoder(std::string* error) {
  try {
    encoder_ = std::thread(&RecordingWriter::encodeLoop, this);
  } catch (const std::system_error&) {
    finalize(nullptr);
    nsc::setError(error, kMsgBeginWriting);
    return false;
  }
  return true;
}

void RecordingWriter::encodeLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The thread leaves only once the queue is empty and finalized_ is set, so frames queued
    // before finalize are still written.
    changed_.wait(lock, [this] { return !queue_.empty() || finalized_; });
    if (queue_.empty()) return;  // finalized and drained
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    // Wakes a writeFrame that is blocked while the queue holds kMaxQueuedFrames.
    changed_.notify_all();  // room for a waiting writer
    const bool failed = encodeFailed_;
    lock.unlock();
    // The backend write runs without the lock, so writers can keep queueing meanwhile. After one
    // failure, later frames are popped but skipped, so the queue still drains and finalize's join
    // returns.
    const bool ok = failed || backend_->writeRgb32(next.frame.pixels.data(),
                                                   next.frame.stride, next.time,
                                                   next.duration);
    lock.lock();
    if (!ok) encodeFailed_ = true;
  }
}

bool RecordingWriter::writeFrame(BgraFrame frame, std::int64_t time,
                                 std::int64_t duration, std::string* error) {
  assert(encoding_);
  if (frame.width != format_.width || frame.height != format_.height ||
      frame.stride < 4 * frame.width ||
      frame.pixels.size() < static_cast<std::size_t>(frame.stride) *
                                static_cast<std::size_t>(frame.height)) {
    nsc::setError(error, kMsgFrameSize);
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives back-pressure: the caller blocks while the queue is full, and finalize's notify wakes it
  // so the write can be refused.
  changed_.wait(
      lock, [this] { return queue_.size() < kMaxQueuedFrames || finalized_; });
  if (finalized_) {
    nsc::setError(error, kMsgWriterFinalized);
    return false;
  }
  // A failure of an earlier frame is reported only at the next write, because that frame was
  // already accepted when it was queued.
  if (encodeFailed_) {
    nsc::setError(error, kMsgWriteSample);
    return false;
  }
  queue_.push_back({std::move(frame), time, duration});
  changed_.notify_all();
  return true;
}

bool RecordingWriter::writeAccessUnit(const std::uint8_t* data,
                                      std::size_t size, std::int64_t time,
                                      std::int64_t duration, bool keyFrame,
                                      std::string* error) {
  assert(!encoding_);
  if (!startsWithStartCode(data, size)) {
    nsc::setError(error, kMsgNotAnnexB);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (finalized_) {
    nsc::setError(error, kMsgWriterFinalized);
    return false;
  }
  if (!backend_->writeAccessUnit(data, size, time, duration, keyFrame)) {
    nsc::setError(error, kMsgWriteSample);
    return false;
  }
  return true;
}

bool RecordingWriter::finalize(std::string* error) {
  // Serialises concurrent finalize calls, so a second caller waits for the first and then takes
  // the stored result.
  std::lock_guard<std::mutex> serial(finalizeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reset backend marks a finished finalize; startEncoder's failure path reaches this point
    // with the backend still held.
    if (finalized_ && !backend_) {
      if (!finalizeResult_) nsc::setError(error, kMsgFinalize);
      return finalizeResult_;
    }
    finalized_ = true;  // from here on every write is refused
  }
  changed_.notify_all();
  // The encoder encodes what is queued, then ends.
  if (encoder_.joinable()) encoder_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The recording counts as good only when the backend finishes and no queued frame failed to
  // encode.
  finalizeResult_ = backend_->finalize() && !encodeFailed_;
  backend_.reset();
  if (!finalizeResult_) nsc::setError(error, kMsgFinalize);
  return finalizeResult_;
}

Rgb32Format rgb32FormatFrom(std::optional<std::uint64_t> frameSize,
                            std::optional<std::int32_t> defaultStride,
                            std::optional<std::uint64_t> frameRate) {
  Rgb32Format format;
  if (frameSize) {
    // The size is packed with the width in the high 32 bits and the height in the low 32 bits; for
    // example, (1920 << 32) | 1080 gives 1920 x 1080.
    format.width = static_cast<std::int32_t>(*frameSize >> 32);
    format.height = static_cast<std::int32_t>(*frameSize & 0xFFFFFFFFu);
  }
  // A missing or zero stride falls back to packed rows of width * 4 bytes.
  format.stride =
      defaultStride && *defaultStride != 0 ? *defaultStride : format.width * 4;
  if (frameRate) {
    const auto num = static_cast<std::uint32_t>(*frameRate >> 32);
    const auto den = static_cast<std::uint32_t>(*frameRate & 0xFFFFFFFFu);
    // A zero denominator would divide by zero in the frame duration.
    if (num != 0 && den != 0) {
      format.frameRateNum = num;
      format.frameRateDen = den;
    }
  }
  return format;
}

bool copyRgb32Rows(const std::uint8_t* buffer, std::size_t bytes,
                   std::int32_t width, std::int32_t height, std::int32_t stride,
                   BgraFrame* out) {
  assert(out != nullptr);
  if (width < 1 || height < 1 || buffer == nullptr) return false;
  const std::size_t pitch =
      static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(stride)));
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // Every row but the last needs a full pitch, and the last needs only its pixels. For example,
  // width 2, height 3 and pitch 12 need 12 * 2 + 8 = 32 bytes.
  if (pitch < rowBytes ||
      bytes < pitch * static_cast<std::size_t>(height - 1) + rowBytes) {
    return false;
  }
  BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.resize(rowBytes * static_cast<std::size_t>(height));
  for (std::int32_t r = 0; r < height; ++r) {
    // A negative stride means the rows are stored bottom-up, so output row r is read from buffer
    // row height - 1 - r and the result is always top-down.
    const std::size_t from =
        static_cast<std::size_t>(stride > 0 ? r : height - 1 - r) * pitch;
    std::copy_n(buffer + from, rowBytes,
                frame.pixels.data() + static_cast<std::size_t>(r) * rowBytes);
  }
  *out = std::move(frame);
  return true;
}

}  // namespace nscwin
