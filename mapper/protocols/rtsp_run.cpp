// The RTSP client's receive loop: keep-alive, interleaved frames, RTP.
#include <chrono>
#include <string>

#include "protocols/rtsp.h"
#include "protocols/rtsp_client.h"

namespace nsc {
namespace {

constexpr std::string_view kVersionPrefix = "RTSP/";

// Whole seconds of a steady clock: the loop's time arithmetic is in whole
// seconds, and a wall clock set back or forward must not fire or starve the
// keep-alive.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The buffer holds the first bytes of a reply and no more (TCP may cut a
// reply anywhere): the next pass reads on rather than drop them.
bool partialReplyStart(const std::string& buffer) {
  return buffer.size() < kVersionPrefix.size() &&
         kVersionPrefix.starts_with(buffer);
}

// GET_PARAMETER, or OPTIONS for a camera without it; both with the session
// and, once the camera asked, the credentials, so that the camera counts
// either as a sign of life of the session (RFC 2326, 12.37).
void sendKeepAlive(RtspClient* client) {
  const std::string request = buildRtspRequest(
      client, client->keepAliveOptions ? "OPTIONS" : "GET_PARAMETER",
      client->sessionUrl, "", false);
  // The reply is not awaited (the loop drops it when it comes), and a send
  // that fails is not acted on: a broken connection shows on the receive.
  net::sendAll(client->socket, request.data(), request.size());
}

// A keep-alive answered 401. A camera that rotates its nonce answers the
// first request after the rotation so, with stale=TRUE and the new nonce
// (RFC 2617, 3.2.1; RFC 7616, 3.3): the keep-alive goes again at once with
// it, before the session runs out. Any other 401, or one more stale one
// than kRtspStaleResends in a row, means that the credentials no longer
// count: true then.
bool credentialsRefused(RtspClient* client, const RtspResponse& reply,
                        int* staleResends) {
  if (*staleResends >= kRtspStaleResends ||
      (client->user.empty() && client->password.empty())) {
    return true;
  }
  learnChallenge(client, reply.headers);
  if (!client->digest || !client->stale || !client->authError.empty()) {
    return true;
  }
  rtspTrace("keep-alive answered 401 with a stale nonce: sent again");
  sendKeepAlive(client);
  ++*staleResends;
  return false;
}

// A reply read in the loop answers a keep-alive (the only requests the loop
// sends). A GET_PARAMETER answered with an error status (501 Not
// Implemented, 405, 551, ...) did not keep the session alive: the
// keep-alive becomes OPTIONS, sent at once, before the session runs out.
// A 401 is no answer about the method (credentialsRefused).
bool keepAliveRefused(RtspClient* client, const RtspResponse& reply) {
  if (client->keepAliveOptions || reply.status < 400 || reply.status == 401) {
    return false;
  }
  client->keepAliveOptions = true;
  rtspTrace("GET_PARAMETER keep-alive answered %d: OPTIONS from now on",
            static_cast<int>(reply.status));
  return true;
}

// A complete interleaved frame of `size` bytes at the front of the buffer.
void takeFrame(RtspClient* client, std::size_t size, long* frames) {
  const std::string& buffer = client->receiveBuffer;
  const auto channel = static_cast<unsigned char>(buffer[1]);
  const std::size_t length = size - 4;
  ++*frames;
  if (*frames <= 3) {
    // An interleaved frame holds at most 65535 bytes: %u is enough, and
    // the Windows C library's printf knows no %zu.
    rtspTrace("interleaved frame: channel=%d len=%u (want rtpChannel=%d)",
              channel, static_cast<unsigned>(length), client->rtpChannel);
  }
  if (channel == static_cast<unsigned char>(client->rtpChannel & 0xff)) {
    RtpPacketView packet;
    if (parseRtpPacket(reinterpret_cast<const std::uint8_t*>(buffer.data()) + 4,
                       length, &packet)) {
      H264Depacketizer& depacketizer = client->depacketizer;
      const std::int64_t gaps = depacketizer.sequenceGaps;
      depacketizer.pushRtpPacket(packet.payload, packet.payloadSize,
                                 packet.sequence, packet.timestamp,
                                 packet.marker, packet.ssrc);
      if (depacketizer.sequenceGaps != gaps) {
        rtspTrace(
            "RTP packets lost before sequence %u: dropping until the "
            "next IDR unit (%ld units lost so far)",
            static_cast<unsigned>(packet.sequence),
            static_cast<long>(depacketizer.lostAccessUnits));
      }
    }
  }
  client->receiveBuffer.erase(0, size);
}

}  // namespace

RtspRunResult rtsp_run(RtspClient* client) {
  if (client == nullptr || client->socket == net::kNoSocket) {
    return kRtspRunNoClient;
  }
  long long lastData = nowSeconds();
  long long lastKeepAlive =
      client->lastRequestAt == std::chrono::steady_clock::time_point{}
          ? lastData
          : std::chrono::duration_cast<std::chrono::seconds>(
                client->lastRequestAt.time_since_epoch())
                .count();
  if (client->stopRequested.load()) return kRtspRunStopped;
  long bytes = 0;
  long frames = 0;
  bool tracedFirstBytes = false;
  // Keep-alives sent again after a stale nonce since the last other answer.
  int staleResends = 0;
  const int interval = rtspKeepAliveInterval(client->sessionTimeout);
  std::string& buffer = client->receiveBuffer;
  // More than kRtspNoDataSeconds whole seconds since the last byte.
  auto silentTooLong = [&] {
    if (nowSeconds() - lastData <= kRtspNoDataSeconds) return false;
    rtspTrace("no-data timeout (%ld bytes total)", bytes);
    return true;
  };

  for (;;) {
    const long long passStart = nowSeconds();
    if (passStart - lastKeepAlive >= interval) {
      sendKeepAlive(client);
      lastKeepAlive = passStart;
    }

    if (buffer.size() < 4 || partialReplyStart(buffer)) {
      std::size_t received = 0;
      switch (recvIntoBuffer(client, &received)) {
        case RtspRecv::kClosed:
          rtspTrace("EOF after %ld bytes / %ld frames", bytes, frames);
          return kRtspRunClosed;
        case RtspRecv::kError:
          return kRtspRunSocketError;
        case RtspRecv::kNoData:
          if (silentTooLong()) return kRtspRunNoData;
          break;
        case RtspRecv::kData:
          lastData = nowSeconds();
          bytes += static_cast<long>(received);
          if (!tracedFirstBytes && buffer.size() >= 4) {
            tracedFirstBytes = true;
            const auto first = static_cast<unsigned char>(buffer[0]);
            rtspTrace("first bytes: %02x %02x %02x %02x ('%c')", first,
                      static_cast<unsigned char>(buffer[1]),
                      static_cast<unsigned char>(buffer[2]),
                      static_cast<unsigned char>(buffer[3]),
                      first >= 32 && first <= 126 ? first : '.');
          }
          break;
      }
    }

    if (!buffer.empty() && !partialReplyStart(buffer)) {
      if (buffer[0] != '$') {
        if (buffer.starts_with(kVersionPrefix)) {
          // A reply to a keep-alive: read whole and dropped.
          RtspReadEnd end = RtspReadEnd::kComplete;
          const RtspResponse reply = readRtspResponse(client, &end);
          switch (end) {
            case RtspReadEnd::kComplete:
              lastData = nowSeconds();
              if (reply.status == 401) {
                if (credentialsRefused(client, reply, &staleResends)) {
                  rtspTrace("keep-alive answered 401: credentials refused");
                  return kRtspRunUnauthorized;
                }
                lastKeepAlive = lastData;
                break;
              }
              staleResends = 0;
              if (keepAliveRefused(client, reply)) {
                sendKeepAlive(client);
                lastKeepAlive = lastData;
              }
              break;
            case RtspReadEnd::kStopped:
              return kRtspRunStopped;
            case RtspReadEnd::kClosed:
              rtspTrace("EOF after %ld bytes / %ld frames", bytes, frames);
              return kRtspRunClosed;
            case RtspReadEnd::kError:
              return kRtspRunSocketError;
            case RtspReadEnd::kIdle:
              // The reader waited kRtspReplyIdleMs (10 s) without a byte.
              rtspTrace("no-data timeout (%ld bytes total)", bytes);
              return kRtspRunNoData;
            case RtspReadEnd::kMalformed:
            case RtspReadEnd::kDeadline:
              // Not a reply after all: skipped like other bytes before the
              // next frame.
              buffer.erase(0, 1);
              break;
          }
        } else {
          const std::size_t dollar = buffer.find('$');
          buffer.erase(0, dollar == std::string::npos ? buffer.size() : dollar);
        }
      } else if (buffer.size() >= 4) {
        const std::size_t size =
            4 + (static_cast<std::size_t>(static_cast<unsigned char>(buffer[2]))
                     << 8 |
                 static_cast<unsigned char>(buffer[3]));
        while (buffer.size() < size) {
          if (client->stopRequested.load()) return kRtspRunStopped;
          std::size_t received = 0;
          const RtspRecv got = recvIntoBuffer(client, &received);
          if (got == RtspRecv::kClosed) {
            rtspTrace("EOF after %ld bytes / %ld frames", bytes, frames);
            return kRtspRunClosed;
          }
          if (got == RtspRecv::kError) return kRtspRunSocketError;
          if (got == RtspRecv::kNoData) {
            if (silentTooLong()) return kRtspRunNoData;
            continue;
          }
          lastData = nowSeconds();
          bytes += static_cast<long>(received);
        }
        takeFrame(client, size, &frames);
      }
    }

    if (client->stopRequested.load()) return kRtspRunStopped;
  }
}

}  // namespace nsc
