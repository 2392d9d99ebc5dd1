// The RTSP client's connection, requests and replies, authentication, and
// the set-up and tear-down of the stream.
#include "protocols/rtsp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "platform/crypto.h"
#include "protocols/rtsp_client.h"

namespace nsc {
namespace {

// Process-wide, set by every rtsp_open. Atomic only so that a stream
// opened on one thread while another traces is no data race.
std::atomic<bool> gTrace{false};

using Clock = std::chrono::steady_clock;

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from)
      .count();
}

// The first line of a reply head, for the trace.
std::string firstLine(const std::string& headers) {
  return headers.substr(0, headers.find_first_of("\r\n"));
}

bool sendText(RtspClient* client, const std::string& text) {
  client->lastRequestAt = Clock::now();
  return net::sendAll(client->socket, text.data(), text.size());
}

}  // namespace

// A Digest challenge of another algorithm than MD5 (SHA-256, SHA-512-256, a
// -sess variant) cannot be answered: the password is then sent in no form
// at all, neither as a wrong MD5 digest nor as Basic to a camera that asked
// for Digest.
void learnChallenge(RtspClient* client, const std::string& headers) {
  client->challenged = true;
  client->digest = false;
  client->stale = false;
  client->authError.clear();
  std::vector<RtspChallenge> challenges;
  for (const std::string& value :
       rtspHeaderValues(headers, "WWW-Authenticate")) {
    for (RtspChallenge& challenge : parseChallenges(value)) {
      challenges.push_back(std::move(challenge));
    }
  }
  const RtspChallenge* md5 = nullptr;
  std::string otherAlgorithm;
  for (const RtspChallenge& challenge : challenges) {
    if (asciiLowered(challenge.scheme) != "digest") continue;
    const std::string algorithm = authParam(challenge.params, "algorithm");
    if (algorithm.empty() || asciiLowered(algorithm) == "md5") {
      md5 = &challenge;
      break;
    }
    if (otherAlgorithm.empty()) otherAlgorithm = algorithm;
  }
  if (md5 != nullptr) {
    const std::string& params = md5->params;
    client->digest = true;
    client->realm = authParam(params, "realm");
    client->nonce = authParam(params, "nonce");
    client->qop = authParam(params, "qop");
    client->opaque = authParam(params, "opaque");
    client->algorithm = authParam(params, "algorithm");
    client->stale = asciiLowered(authParam(params, "stale")) == "true";
    // Quoting keeps a '"' in, not a line break: a challenge that holds one
    // could only give a broken header line.
    for (const std::string* value :
         {&client->realm, &client->nonce, &client->qop, &client->opaque,
          &client->algorithm}) {
      if (holdsLineBreakOrNul(*value)) {
        client->digest = false;
        client->authError = "the camera's challenge holds a line break";
      }
    }
  } else if (!otherAlgorithm.empty()) {
    client->authError = "the camera asks for Digest with " + otherAlgorithm +
                        " only, and this client answers MD5";
  }
}

namespace {

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string resolvableHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool rtspTraceOn() { return gTrace.load(std::memory_order_relaxed); }

void rtspTrace(const char* format, ...) {
  if (!rtspTraceOn()) return;
  va_list args;
  va_start(args, format);
  writeTraceLine("[rtsp]", format, args);
  va_end(args);
}

RtspRecv recvIntoBuffer(RtspClient* client, std::size_t* received) {
  char chunk[kRtspReceiveChunk];
  std::size_t got = 0;
  const net::ReadResult result =
      net::receive(client->socket, chunk, sizeof chunk, &got);
  if (received != nullptr) *received = got;
  switch (result) {
    case net::ReadResult::kData:
      client->receiveBuffer.append(chunk, got);
      return RtspRecv::kData;
    case net::ReadResult::kClosed:
      return RtspRecv::kClosed;
    case net::ReadResult::kTimeout:
      return RtspRecv::kNoData;
    case net::ReadResult::kError:
      break;
  }
  return RtspRecv::kError;
}

RtspResponse readRtspResponse(RtspClient* client, RtspReadEnd* end) {
  RtspReadEnd how = RtspReadEnd::kComplete;
  RtspResponseReader reader;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastData = start;
  for (;;) {
    const RtspResponseReader::State state =
        reader.advance(&client->receiveBuffer);
    if (state == RtspResponseReader::State::kComplete) break;
    if (state == RtspResponseReader::State::kFailed) {
      how = RtspReadEnd::kMalformed;
      break;
    }
    if (client->stopRequested.load()) {
      how = RtspReadEnd::kStopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (msBetween(start, now) >= kRtspReplyDeadlineMs) {
      how = RtspReadEnd::kDeadline;
      break;
    }
    const RtspRecv got = recvIntoBuffer(client);
    if (got == RtspRecv::kData) {
      lastData = Clock::now();
    } else if (got == RtspRecv::kNoData) {
      if (msBetween(lastData, Clock::now()) >= kRtspReplyIdleMs) {
        how = RtspReadEnd::kIdle;
        break;
      }
    } else {
      if (reader.endOfStream(&client->receiveBuffer) !=
          RtspResponseReader::State::kComplete) {
        how = got == RtspRecv::kClosed ? RtspReadEnd::kClosed
                                       : RtspReadEnd::kError;
      }
      break;
    }
  }
  if (end != nullptr) *end = how;
  return reader.take();
}

std::string digestResponse(std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce) {
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) {
      if (!text.empty()) text += ':';
      text.append(part);
    }
    return text;
  };
  const std::string ha1 = md5Hex(join({user, realm, password}));
  const std::string ha2 = md5Hex(join({method, uri}));
  if (nc.empty()) return md5Hex(join({ha1, nonce, ha2}));
  return md5Hex(join({ha1, nonce, nc, cnonce, "auth", ha2}));
}

std::string buildAuthorization(RtspClient* c, std::string_view method,
                               std::string_view uri) {
  if (c->user.empty() && c->password.empty()) return "";
  if (!c->challenged || !c->authError.empty()) return "";
  if (!c->digest) return "Basic " + base64Encode(c->user + ":" + c->password);
  std::string nc;
  std::string cnonce;
  if (!c->qop.empty()) {
    // Whatever the challenge lists, "auth" is what this client speaks.
    ++c->nonceCount;
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", c->nonceCount);
    nc = digits;
    // The cnonce must be one the camera cannot foresee (RFC 7616, 5.12).
    std::uint8_t random[kRtspCnonceBytes];
    if (!crypto::systemRandom(random, sizeof random)) {
      c->authError = "the system's random source failed";
      return "";
    }
    static const char kDigits[] = "0123456789abcdef";
    for (std::uint8_t byte : random) {
      cnonce += kDigits[byte >> 4];
      cnonce += kDigits[byte & 15];
    }
  }
  const std::string response = digestResponse(
      c->user, c->realm, c->password, method, uri, c->nonce, nc, cnonce);
  std::string value = "Digest username=" + quotedString(c->user) +
                      ", realm=" + quotedString(c->realm) +
                      ", nonce=" + quotedString(c->nonce) +
                      ", uri=" + quotedString(uri) + ", response=\"" +
                      response + "\"";
  if (!c->opaque.empty()) value += ", opaque=" + quotedString(c->opaque);
  if (!c->algorithm.empty()) value += ", algorithm=" + c->algorithm;
  if (!c->qop.empty())
    value += ", qop=auth, nc=" + nc + ", cnonce=" + quotedString(cnonce);
  return value;
}

std::string buildRtspRequest(RtspClient* client, std::string_view method,
                             std::string_view uri,
                             std::string_view extraHeaders, bool userAgent) {
  std::string request;
  request.append(method).append(" ").append(uri).append(" RTSP/1.0\r\n");
  request.append("CSeq: ")
      .append(std::to_string(client->cseq++))
      .append("\r\n");
  const std::string authorization = buildAuthorization(client, method, uri);
  if (!authorization.empty()) {
    request.append("Authorization: ").append(authorization).append("\r\n");
  }
  if (!client->sessionId.empty()) {
    request.append("Session: ").append(client->sessionId).append("\r\n");
  }
  if (userAgent) request.append("User-Agent: Nodescout-RTSP/1.0\r\n");
  request.append(extraHeaders).append("\r\n");
  return request;
}

RtspResponse rtspTransaction(RtspClient* client, std::string_view method,
                             std::string_view uri,
                             std::string_view extraHeaders) {
  for (bool retried = false;; retried = true) {
    if (!sendText(client,
                  buildRtspRequest(client, method, uri, extraHeaders, true))) {
      return RtspResponse{};
    }
    RtspResponse response = readRtspResponse(client);
    rtspTrace("%.*s %.*s -> ok=%d status=%d ('%s')",
              static_cast<int>(method.size()), method.data(),
              static_cast<int>(uri.size()), uri.data(), response.ok ? 1 : 0,
              response.status, firstLine(response.headers).c_str());
    if (!response.ok || response.status != 401 || retried ||
        (client->user.empty() && client->password.empty())) {
      return response;
    }
    learnChallenge(client, response.headers);
    if (!client->authError.empty()) return response;
  }
}

int rtspKeepAliveInterval(std::int32_t sessionTimeout) {
  return sessionTimeout > 5 ? 7 * sessionTimeout / 10 : 20;
}

namespace {

// The stages of opening a stream, in calling order. Each returns the text
// the opening fails with, empty when the stage succeeded.

// Reads the URL and the credentials into `client`.
std::string takeUrl(RtspClient* client, const char* url, const char* user,
                    const char* password) {
  client->url = parseRtspUrl(url != nullptr ? url : "");
  if (!client->url.valid) {
    return holdsControlOrSpace(trimWhitespace(url != nullptr ? url : ""))
               ? std::string("invalid rtsp url: ") + kMsgUrlControlOrSpace
               : std::string("invalid rtsp url");
  }
  client->user = user != nullptr && *user != '\0' ? user : client->url.user;
  client->password = password != nullptr && *password != '\0'
                         ? password
                         : client->url.password;
  // A CR or LF would end the Authorization line and start lines of the
  // caller's choosing; a NUL would cut it.
  if (holdsLineBreakOrNul(client->user) ||
      holdsLineBreakOrNul(client->password)) {
    return kMsgCredentialsLineBreak;
  }
  return "";
}

constexpr char kMsgTcpConnectFailed[] = "tcp connect failed";

// The camera's address as the user typed it: host (brackets kept) and port.
std::string hostPort(const RtspUrl& url) { return url.host + ":" + url.port; }

// Connects to the first of the host's addresses that answers.
std::string connectToCamera(RtspClient* client) {
  std::vector<net::Endpoint> endpoints;
  if (!net::resolve(resolvableHost(client->url.host), client->url.port,
                    net::Family::kAny, net::Kind::kStream, &endpoints)) {
    return "dns/getaddrinfo failed for " + client->url.host;
  }
  // Why the last address did not take the connection, for the message.
  std::string why = "no address to connect to";
  for (const net::Endpoint& endpoint : endpoints) {
    const net::Socket socket = net::openSocket(endpoint);
    if (socket == net::kNoSocket) {
      why = net::errorText(net::lastError());
      continue;
    }
    const net::ConnectResult result =
        net::connectWithin(socket, endpoint.address, kRtspConnectTimeoutMs);
    if (result == net::ConnectResult::kConnected) {
      client->socket = socket;
      break;
    }
    why = result == net::ConnectResult::kTimedOut
              ? "no answer within " +
                    std::to_string(kRtspConnectTimeoutMs / 1000) + " s"
              : net::errorText(net::lastError());
    net::closeSocket(socket);
  }
  if (client->socket == net::kNoSocket) {
    return std::string(kMsgTcpConnectFailed) + ": the camera at " +
           hostPort(client->url) + " could not be reached: " + why;
  }
  net::setReceiveTimeout(client->socket, kRtspReceiveTimeoutMs);
  net::setSendTimeout(client->socket, kRtspSendTimeoutMs);
  return "";
}

// OPTIONS: a 401 here teaches the client the camera's challenge, and the
// methods the answer lists choose the keep-alive: GET_PARAMETER, unless a
// Public header came without it (RFC 2326, 10.1 and 10.8). Never fails.
void askOptions(RtspClient* client) {
  const RtspResponse options =
      rtspTransaction(client, "OPTIONS", client->url.requestUrl, "");
  if (options.ok && options.status == 200) {
    const std::vector<std::string> listed =
        rtspHeaderValues(options.headers, "Public");
    client->keepAliveOptions =
        !listed.empty() &&
        std::none_of(listed.begin(), listed.end(), [](const std::string& v) {
          return publicListsMethod(v, "GET_PARAMETER");
        });
  }
}

// DESCRIBE: the stream's H.264 media, its track and its parameter sets.
std::string describeStream(RtspClient* client) {
  const std::string& requestUrl = client->url.requestUrl;
  const RtspResponse describe = rtspTransaction(client, "DESCRIBE", requestUrl,
                                                "Accept: application/sdp\r\n");
  if (!describe.ok) return "DESCRIBE: no response";
  if (describe.status == 401) {
    return client->authError.empty()
               ? std::string("DESCRIBE: authentication failed")
               : "DESCRIBE: authentication failed (" + client->authError + ")";
  }
  if (describe.status != 200) {
    return "DESCRIBE failed: status " + std::to_string(describe.status);
  }
  std::string base = rtspHeaderValue(describe.headers, "Content-Base");
  if (base.empty())
    base = rtspHeaderValue(describe.headers, "Content-Location");
  if (base.empty()) base = requestUrl;
  const RtspSdpInfo sdp = parseSdp(describe.body, base, requestUrl);
  if (sdp.codec == kRtspCodecH265) {
    return "stream is H.265/HEVC (v1 supports H.264 only)";
  }
  if (sdp.codec != kRtspCodecH264) return "no usable H.264 video media in SDP";
  client->codec = sdp.codec;
  client->payloadType = sdp.payloadType;
  client->clockRate = sdp.clockRate;
  client->trackUrl = sdp.trackUrl;
  client->sessionUrl = sdp.trackUrl;
  client->aggregateUrl = sdp.aggregateUrl;
  // No callback is registered yet, so nothing is reported.
  if (!sdp.sps.empty())
    client->depacketizer.cachedSps.assign(sdp.sps.begin(), sdp.sps.end());
  if (!sdp.pps.empty())
    client->depacketizer.cachedPps.assign(sdp.pps.begin(), sdp.pps.end());
  return "";
}

// SETUP: the session, its time-out and the interleaved RTP channel.
std::string setUpTrack(RtspClient* client) {
  const RtspResponse setup =
      rtspTransaction(client, "SETUP", client->trackUrl,
                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (!setup.ok || setup.status != 200) {
    return "SETUP failed: status " +
           std::to_string(setup.ok ? setup.status : 0);
  }
  parseSessionHeader(rtspHeaderValue(setup.headers, "Session"),
                     &client->sessionId, &client->sessionTimeout);
  const std::string transport = rtspHeaderValue(setup.headers, "Transport");
  parseTransportHeader(transport, &client->rtpChannel);
  rtspTrace(
      "SETUP ok: session='%s' timeout=%ld transport='%s' rtpChannel=%d "
      "setupUri='%s'",
      client->sessionId.c_str(), static_cast<long>(client->sessionTimeout),
      transport.c_str(), client->rtpChannel, client->trackUrl.c_str());
  return "";
}

// PLAY, through the aggregate URL when the camera plays only the session
// as a whole.
std::string playStream(RtspClient* client) {
  RtspResponse play = rtspTransaction(client, "PLAY", client->trackUrl,
                                      "Range: npt=0.000-\r\n");
  if (play.ok && play.status == kRtspStatusAggregateOnly &&
      client->aggregateUrl != client->trackUrl) {
    // The camera plays the session only as a whole (RFC 2326, 460): the
    // aggregate URL is the session's from now on.
    play = rtspTransaction(client, "PLAY", client->aggregateUrl,
                           "Range: npt=0.000-\r\n");
    client->sessionUrl = client->aggregateUrl;
  }
  const int playStatus = play.ok ? play.status : 0;
  rtspTrace("PLAY '%s' -> status %d (rtpInfo='%s')", client->sessionUrl.c_str(),
            playStatus, rtspHeaderValue(play.headers, "RTP-Info").c_str());
  if (!play.ok || play.status != 200) {
    return "PLAY failed: status " + std::to_string(playStatus);
  }
  return "";
}

}  // namespace

RtspClient* rtsp_open(const char* url, const char* user, const char* password,
                      RtspStreamInfo* info, char* error,
                      std::int32_t errorSize) {
  gTrace.store(std::getenv("NSC_RTSP_DEBUG") != nullptr);
  net::startup();
  auto client = std::make_unique<RtspClient>();
  std::string failure = takeUrl(client.get(), url, user, password);
  if (failure.empty()) failure = connectToCamera(client.get());
  if (failure.empty()) {
    askOptions(client.get());
    failure = describeStream(client.get());
  }
  if (failure.empty()) failure = setUpTrack(client.get());
  if (failure.empty()) failure = playStream(client.get());
  if (!failure.empty()) {
    // A connected client is closed through rtsp_close, so that a session
    // already set up is torn down.
    writeCutText(error, errorSize, failure);
    if (client->socket != net::kNoSocket) rtsp_close(client.release());
    return nullptr;
  }

  if (info != nullptr) {
    info->codec = client->codec;
    info->payloadType = client->payloadType;
    info->clockRate = client->clockRate;
  }
  return client.release();
}

void rtsp_set_callbacks(RtspClient* client, void* user,
                        RtspAccessUnitCallback onAccessUnit,
                        RtspParameterSetsCallback onParameterSets) {
  if (client == nullptr) return;
  client->depacketizer.user = user;
  client->depacketizer.onAccessUnit = onAccessUnit;
  client->depacketizer.onParameterSets = onParameterSets;
}

void rtsp_request_stop(RtspClient* client) {
  if (client != nullptr) client->stopRequested.store(true);
}

void rtsp_close(RtspClient* client) {
  if (client == nullptr) return;
  if (client->socket != net::kNoSocket) {
    if (!client->sessionId.empty()) {
      // The reply is not awaited; a failed send changes nothing.
      sendText(client, buildRtspRequest(client, "TEARDOWN", client->sessionUrl,
                                        "", false));
    }
    net::closeSocket(client->socket);
  }
  delete client;
}

}  // namespace nsc
