// The reply reader of the RTSP client: an explicit state machine over the
// receive buffer.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "protocols/rtsp_client.h"

namespace nsc {
namespace {

constexpr std::string_view kVersionPrefix = "RTSP/";
// The longest empty line after a head's last line: CR LF CR LF.
constexpr std::size_t kLongestHeadEnd = 4;

// The Content-Length of a head: the digits after "content-length:" (found
// anywhere, leading spaces and tabs skipped), 0 without the name or digits;
// nothing when the number exceeds `limit`.
std::optional<std::size_t> contentLength(std::string_view head,
                                         std::size_t limit) {
  const std::string lower = asciiLowered(head);
  constexpr std::string_view kName = "content-length:";
  std::size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  at += kName.size();
  while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
  std::size_t value = 0;
  for (; at < lower.size() && lower[at] >= '0' && lower[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::size_t>(lower[at] - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

const char* rtspParseErrorText(RtspParseError error) {
  switch (error) {
    case RtspParseError::kNone:
      return "none";
    case RtspParseError::kNotRtsp:
      return "not an RTSP reply";
    case RtspParseError::kStatusLine:
      return "bad status line";
    case RtspParseError::kHeadTooLarge:
      return "reply head too large";
    case RtspParseError::kBodyTooLarge:
      return "reply body too large";
  }
  return "unknown parse error";
}

RtspResponseReader::RtspResponseReader(std::size_t maxHeadBytes,
                                       std::size_t maxBodyBytes)
    : maxHeadBytes_(maxHeadBytes), maxBodyBytes_(maxBodyBytes) {}

void RtspResponseReader::fail(RtspParseError error) {
  state_ = State::kFailed;
  error_ = error;
}

RtspResponseReader::State RtspResponseReader::advance(std::string* buffer) {
  while (state_ == State::kReading) {
    switch (phase_) {
      case Phase::kStart:
        if (buffer->empty()) return state_;
        phase_ = buffer->front() == '$' ? Phase::kFrameHeader : Phase::kHead;
        break;
      case Phase::kFrameHeader: {
        if (buffer->size() < 4) return state_;
        frameLeft_ = static_cast<std::size_t>(
            static_cast<unsigned char>((*buffer)[2]) << 8 |
            static_cast<unsigned char>((*buffer)[3]));
        buffer->erase(0, 4);
        phase_ = Phase::kFrameData;
        break;
      }
      case Phase::kFrameData: {
        // Dropped as it arrives: a frame ahead of a reply is not kept.
        const std::size_t count = std::min(frameLeft_, buffer->size());
        buffer->erase(0, count);
        frameLeft_ -= count;
        if (frameLeft_ > 0) return state_;
        phase_ = Phase::kStart;
        break;
      }
      case Phase::kHead: {
        // What is there must begin like a reply; bytes of another kind fail
        // at once rather than after the head's cap.
        const std::size_t prefix =
            std::min(buffer->size(), kVersionPrefix.size());
        if (std::string_view(*buffer).substr(0, prefix) !=
            kVersionPrefix.substr(0, prefix)) {
          fail(RtspParseError::kNotRtsp);
          return state_;
        }
        // Lines end in CR LF, LF or CR alone (RFC 2326, section 4); the
        // head ends at two line ends in a row. A CR is read with the byte
        // after it, except after a line that ended in a CR alone: that
        // camera ends every line so, and a reply without a body must not
        // wait for a byte that never comes.
        while (scanned_ < buffer->size()) {
          const char c = (*buffer)[scanned_];
          if (c != '\r' && c != '\n') {
            lineEnded_ = false;
            ++scanned_;
            continue;
          }
          std::size_t size = 1;
          if (c == '\r' && !(lineEnded_ && loneCr_)) {
            if (scanned_ + 1 == buffer->size()) break;
            if ((*buffer)[scanned_ + 1] == '\n') size = 2;
          }
          if (lineEnded_) {
            if (textEnd_ > maxHeadBytes_) {
              fail(RtspParseError::kHeadTooLarge);
              return state_;
            }
            headEnded(buffer, textEnd_, scanned_ + size);
            break;
          }
          lineEnded_ = true;
          loneCr_ = c == '\r' && size == 1;
          textEnd_ = scanned_;
          scanned_ += size;
        }
        if (phase_ == Phase::kHead) {
          if (state_ == State::kReading &&
              buffer->size() > maxHeadBytes_ + kLongestHeadEnd) {
            fail(RtspParseError::kHeadTooLarge);
          }
          return state_;
        }
        break;
      }
      case Phase::kBody:
        if (buffer->size() < headSize_ + bodySize_) return state_;
        finishBody(buffer, bodySize_);
        break;
    }
  }
  return state_;
}

// The head is the first `headSize` bytes of the buffer; the body begins at
// `bodyStart`, after the empty line.
void RtspResponseReader::headEnded(std::string* buffer, std::size_t headSize,
                                   std::size_t bodyStart) {
  const std::string_view head(buffer->data(), headSize);
  const std::size_t space = head.find(' ');
  if (space == std::string_view::npos) {
    fail(RtspParseError::kStatusLine);
    return;
  }
  std::int64_t status = 0;
  for (std::size_t i = space + 1;
       i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    status = status * 10 + (head[i] - '0');
    if (status > INT32_MAX) {
      fail(RtspParseError::kStatusLine);
      return;
    }
  }
  const std::optional<std::size_t> length = contentLength(head, maxBodyBytes_);
  if (!length) {
    fail(RtspParseError::kBodyTooLarge);
    return;
  }
  response_.status = static_cast<std::int32_t>(status);
  response_.headers = head;
  headSize_ = bodyStart;
  bodySize_ = *length;
  phase_ = Phase::kBody;
}

void RtspResponseReader::finishBody(std::string* buffer,
                                    std::size_t available) {
  response_.body = buffer->substr(headSize_, available);
  buffer->erase(0, headSize_ + available);
  response_.ok = true;
  state_ = State::kComplete;
}

RtspResponseReader::State RtspResponseReader::endOfStream(std::string* buffer) {
  if (state_ == State::kReading && phase_ == Phase::kBody) {
    // A body cut short by the peer is taken as it arrived.
    finishBody(buffer, std::min(bodySize_, buffer->size() - headSize_));
  }
  return state_;
}

RtspResponse RtspResponseReader::take() {
  RtspResponse response = std::move(response_);
  response_ = RtspResponse{};
  if (state_ != State::kComplete) response = RtspResponse{};
  return response;
}

}  // namespace nsc
