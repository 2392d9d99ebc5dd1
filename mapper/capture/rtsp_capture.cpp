#include "capture/rtsp_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/h264_decoder.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "platform/media.h"
#include "protocols/h264_sps.h"
#include "protocols/rtsp.h"

namespace nscwin {
namespace {

// The RTP clock when the stream names none.
constexpr std::int32_t kDefaultClockRate = 90000;
// The client's error texts are at most this long, with their NUL.
constexpr int kErrorBufferBytes = 256;
// Every recording's track is declared at this rate; the samples carry
// their true times.
constexpr std::uint32_t kRecordingFps = 30;

// NAL unit types of the sequence and picture parameter sets.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// Appends the four-byte start code and the NAL unit.
void appendAnnexB(std::vector<std::uint8_t>* out, const std::uint8_t* nal,
                  std::size_t size) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out->insert(out->end(), kStartCode, kStartCode + sizeof kStartCode);
  out->insert(out->end(), nal, nal + size);
}

}  // namespace

struct RTSPCapture::Impl {
  Impl(std::string u, std::string n, std::string p)
      : url(std::move(u)), user(std::move(n)), password(std::move(p)) {}

  static void onAccessUnit(void* user, const std::uint8_t* const* nals,
                           const std::int32_t* sizes, int count,
                           std::uint32_t rtpTimestamp, bool isIdr);
  static void onParameterSets(void* user, const std::uint8_t* sps, int spsSize,
                              const std::uint8_t* pps, int ppsSize);
  void accessUnit(const std::uint8_t* const* nals, const std::int32_t* sizes,
                  int count, std::uint32_t rtpTimestamp, bool isIdr);
  bool startWriter();
  // Starts the decoder for the parameter sets now known, once for each
  // version of them; false while it refuses them (the reason in
  // decoderError).
  bool startDecoder();
  // Ends the running recording's wait for its first frame with `reason`.
  void failRecording(const std::string& reason);
  // The SPS and PPS in Annex B form, SPS first (paramMutex must be held).
  std::vector<std::uint8_t> parameterSetsLocked() const;
  // Ends the recording: finalises and drops the writer. The path when a
  // recording was running.
  std::optional<std::wstring> endRecording();

  const std::string url;
  const std::string user;
  const std::string password;

  nsc::RtspClient* client = nullptr;  // while started
  std::thread receiveThread;
  std::atomic<bool> running{false};
  bool mfStarted = false;

  // The recording's writer and path. A write holds its own reference to
  // the writer, so that stopRecording may finalise while the receive thread
  // writes: the writer keeps the two apart and refuses writes afterwards.
  std::mutex writerMutex;
  std::shared_ptr<RecordingWriter> writer;  // guarded by writerMutex
  std::wstring recordingPath;               // guarded by writerMutex
  // Why the last recording could not begin; empty when it did or may
  // still. Guarded by writerMutex.
  std::string recordingError;
  RecordingFrameExtractor extractor;

  std::mutex paramMutex;
  // Guarded by paramMutex:
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool haveParamSets = false;
  // Counts changes of the SPS or PPS bytes.
  std::uint64_t setsVersion = 0;
  // The decoder's reason for refusing the sets of decoderSetsVersion.
  std::string decoderError;

  // The clock; touched by start (before the thread runs) and the receive
  // thread only.
  std::int32_t clockRate = kDefaultClockRate;
  bool firstTimestamp = true;
  std::uint32_t lastRtpTimestamp = 0;
  std::int64_t rtpTimeAccumulator = 0;

  std::atomic<bool> recording{false};
  std::atomic<bool> firstSampleWritten{false};
  // Set with firstSampleWritten or when the recording failed.
  std::atomic<bool> recordingSettled{false};

  std::mutex frameMutex;
  // Guarded by frameMutex:
  bool haveRecordBase = false;
  std::int64_t recordBaseTime = 0;
  std::int64_t lastFrameTime = 0;
  std::vector<CaptureMarker> markers;
  FrameCallback frameCallback;
  // The receive thread's end by itself, since the last start, and whether
  // the last recording was running (or started) when it came.
  bool streamEnded = false;
  std::string endReason;
  bool recordingCutShort = false;

  // The receive thread's alone (and the destructor's, after the join).
  H264DecoderHolder decoder;
  bool decoderReady = false;
  std::uint64_t decoderSetsVersion = 0;  // 0: no sets tried yet
  BgraFrame liveFrame;
};

void RTSPCapture::Impl::onAccessUnit(void* user,
                                     const std::uint8_t* const* nals,
                                     const std::int32_t* sizes, int count,
                                     std::uint32_t rtpTimestamp, bool isIdr) {
  static_cast<Impl*>(user)->accessUnit(nals, sizes, count, rtpTimestamp, isIdr);
}

void RTSPCapture::Impl::onParameterSets(void* user, const std::uint8_t* sps,
                                        int spsSize, const std::uint8_t* pps,
                                        int ppsSize) {
  Impl& impl = *static_cast<Impl*>(user);
  std::lock_guard<std::mutex> lock(impl.paramMutex);
  auto update = [&impl](std::vector<std::uint8_t>* set,
                        const std::uint8_t* bytes, int size) {
    if (bytes == nullptr || size < 1) return;
    if (set->size() == static_cast<std::size_t>(size) &&
        std::equal(set->begin(), set->end(), bytes)) {
      return;
    }
    set->assign(bytes, bytes + size);
    ++impl.setsVersion;
  };
  update(&impl.sps, sps, spsSize);
  update(&impl.pps, pps, ppsSize);
  if (!impl.sps.empty() && !impl.pps.empty()) {
    std::int32_t w = 0;
    std::int32_t h = 0;
    if (nsc::parseSpsDimensions(impl.sps.data(), impl.sps.size(), &w, &h)) {
      impl.width = w;
      impl.height = h;
    }
    impl.haveParamSets = true;
  }
}

std::vector<std::uint8_t> RTSPCapture::Impl::parameterSetsLocked() const {
  std::vector<std::uint8_t> out;
  appendAnnexB(&out, sps.data(), sps.size());
  appendAnnexB(&out, pps.data(), pps.size());
  return out;
}

void RTSPCapture::Impl::accessUnit(const std::uint8_t* const* nals,
                                   const std::int32_t* sizes, int count,
                                   std::uint32_t rtpTimestamp, bool isIdr) {
  // 1. The clock: RTP ticks since the first unit, where a wrapped 32-bit
  // timestamp steps forward and one that steps back counts negative.
  if (firstTimestamp) {
    firstTimestamp = false;
    rtpTimeAccumulator = 0;
  } else {
    rtpTimeAccumulator +=
        static_cast<std::int32_t>(rtpTimestamp - lastRtpTimestamp);
  }
  lastRtpTimestamp = rtpTimestamp;
  const std::int64_t clock = clockRate > 0 ? clockRate : kDefaultClockRate;
  const std::int64_t t = rtpTimeAccumulator * nsc::kTicksPerSecond / clock;
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    lastFrameTime = t;
  }

  // The parameter sets a unit carries count as reported: the depacketizer
  // reports only sets that differ from the ones the SDP announced, and puts
  // those in front of every key frame, so a camera that announces its sets
  // and repeats the same ones in-band (most do) is learnt from here.
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 1) continue;
    const int type = nals[i][0] & 0x1F;
    if (type == kNalSps) onParameterSets(this, nals[i], sizes[i], nullptr, 0);
    if (type == kNalPps) onParameterSets(this, nullptr, 0, nals[i], sizes[i]);
  }

  // 2. Nothing is shown or recorded before both parameter sets are known.
  {
    std::lock_guard<std::mutex> lock(paramMutex);
    if (!haveParamSets) return;
  }

  // 3. One copy in Annex B form feeds both the decoder and the file.
  std::vector<std::uint8_t> unit;
  for (int i = 0; i < count; ++i) {
    if (sizes[i] > 0) {
      appendAnnexB(&unit, nals[i], static_cast<std::size_t>(sizes[i]));
    }
  }
  if (unit.empty()) return;

  // 4, 5. The live picture, only while someone takes it; and the picture
  // size for the recording when the SPS reader could not give it (the
  // decoder reads such sets itself).
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    callback = frameCallback;
  }
  bool sizeKnown = false;
  {
    std::lock_guard<std::mutex> lock(paramMutex);
    sizeKnown = width >= 1 && height >= 1;
  }
  const bool sizeWanted = !sizeKnown && recording.load();
  if (callback || sizeWanted) {
    const bool started = startDecoder();
    if (started && decodeAccessUnit(&decoder, unit.data(), unit.size(),
                                    kRtspLiveMaxDimension, &liveFrame)) {
      liveFrame.timestamp = static_cast<double>(t) / nsc::kTicksPerSecond;
      if (callback) callback(liveFrame);
    }
    std::int32_t w = 0;
    std::int32_t h = 0;
    if (!sizeKnown && started && h264PictureSize(decoder, &w, &h)) {
      std::lock_guard<std::mutex> lock(paramMutex);
      width = w;
      height = h;
    }
    if (!started && sizeWanted) {
      std::string reason;
      {
        std::lock_guard<std::mutex> lock(paramMutex);
        reason = decoderError;
      }
      failRecording(reason);
    }
  }

  // 6. The recording.
  if (!recording.load()) return;
  if (!startWriter()) return;
  std::int64_t base = 0;
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    if (!haveRecordBase) {
      // A recording starts with a key frame.
      if (!isIdr) return;
      haveRecordBase = true;
      recordBaseTime = t;
    }
    base = recordBaseTime;
  }
  std::shared_ptr<RecordingWriter> w;
  {
    std::lock_guard<std::mutex> lock(writerMutex);
    w = writer;
  }
  if (w && w->writeAccessUnit(unit.data(), unit.size(), t - base,
                              kRtspSampleDuration, isIdr, nullptr)) {
    firstSampleWritten.store(true);
    recordingSettled.store(true);
  }
}

bool RTSPCapture::Impl::startDecoder() {
  std::vector<std::uint8_t> parameterSets;
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(paramMutex);
    version = setsVersion;
    if (decoderSetsVersion == version) return decoderReady;
    parameterSets = parameterSetsLocked();
  }
  std::string error;
  decoderReady = initH264Decoder(&decoder, parameterSets, &error);
  decoderSetsVersion = version;
  std::lock_guard<std::mutex> lock(paramMutex);
  decoderError = decoderReady ? std::string() : error;
  return decoderReady;
}

void RTSPCapture::Impl::failRecording(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(writerMutex);
    if (!recording.load() || writer) return;
    recordingError = reason;
  }
  recordingSettled.store(true);
}

bool RTSPCapture::Impl::startWriter() {
  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(writerMutex);
    if (writer) return true;
    if (!recordingError.empty()) return false;
    path = recordingPath;
  }
  if (path.empty()) return false;
  RecordingVideoFormat format;
  std::vector<std::uint8_t> header;
  {
    std::lock_guard<std::mutex> lock(paramMutex);
    if (!haveParamSets || width < 1 || height < 1) return false;
    format.width = width;
    format.height = height;
    header = parameterSetsLocked();
  }
  format.frameRateNum = kRecordingFps;
  format.frameRateDen = 1;
  std::shared_ptr<RecordingWriter> created =
      RecordingWriter::createPassThrough(path, format, header, nullptr);
  if (!created) return false;
  std::lock_guard<std::mutex> lock(writerMutex);
  // stopRecording may have ended this recording (and another may have
  // begun) while the file was being made: then the file is not this
  // recording's.
  if (!recording.load() || recordingPath != path || writer) {
    created->finalize(nullptr);
    return false;
  }
  writer = std::move(created);
  return true;
}

std::optional<std::wstring> RTSPCapture::Impl::endRecording() {
  std::shared_ptr<RecordingWriter> w;
  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(writerMutex);
    if (!recording.exchange(false)) return std::nullopt;
    w = std::move(writer);
    writer.reset();
    path = recordingPath;
  }
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    recordingCutShort = streamEnded;
  }
  // Waits for a write in progress; every later write is refused.
  if (w) w->finalize(nullptr);
  return path;
}

RTSPCapture::RTSPCapture(std::string url, std::string user,
                         std::string password)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(user),
                                   std::move(password))) {}

RTSPCapture::~RTSPCapture() {
  stop();
  if (impl_->mfStarted) nsc::platform::releaseMediaFoundation();
  destroyH264Decoder(&impl_->decoder);
}

bool RTSPCapture::start(const std::string& /*deviceId*/, std::string* error) {
  auto fail = [error](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  Impl& impl = *impl_;
  if (impl.receiveThread.joinable() || impl.client != nullptr) {
    return fail(kMsgSourceAlreadyStarted);
  }
  if (!impl.mfStarted) {
    if (!nsc::platform::acquireMediaFoundation()) {
      return fail(kMsgMfStartupFailed);
    }
    impl.mfStarted = true;
  }
  char message[kErrorBufferBytes] = {};
  nsc::RtspStreamInfo info;
  nsc::RtspClient* client = nsc::rtsp_open(
      impl.url.c_str(), impl.user.empty() ? nullptr : impl.user.c_str(),
      impl.password.empty() ? nullptr : impl.password.c_str(), &info, message,
      kErrorBufferBytes);
  if (client == nullptr) {
    return fail(message[0] != '\0' ? message : kMsgRtspOpenFailed);
  }
  impl.client = client;
  {
    std::lock_guard<std::mutex> lock(impl.frameMutex);
    impl.streamEnded = false;
    impl.endReason.clear();
  }
  if (info.clockRate > 0) impl.clockRate = info.clockRate;
  nsc::rtsp_set_callbacks(client, &impl, &Impl::onAccessUnit,
                          &Impl::onParameterSets);
  impl.running.store(true);
  try {
    impl.receiveThread = std::thread(&RTSPCapture::receiveLoop, &impl);
  } catch (const std::system_error&) {
    impl.running.store(false);
    nsc::rtsp_close(client);
    impl.client = nullptr;
    return fail(kMsgRtspNoThread);
  }
  return true;
}

void RTSPCapture::receiveLoop(Impl* impl) {
  nsc::platform::ComInitGuard com(nsc::platform::ComApartment::kMultithreaded);
  const nsc::RtspRunResult result = nsc::rtsp_run(impl->client);
  if (result == nsc::kRtspRunStopped) return;
  // The stream ended by itself: markers would freeze at the last frame's
  // time, so the end is kept for the recording and for the caller.
  const char* reason = result == nsc::kRtspRunClosed         ? kMsgStreamClosed
                       : result == nsc::kRtspRunNoData       ? kMsgStreamSilent
                       : result == nsc::kRtspRunUnauthorized ? kMsgStreamRefused
                                                             : kMsgStreamFailed;
  std::lock_guard<std::mutex> lock(impl->frameMutex);
  impl->streamEnded = true;
  impl->endReason = reason;
}

void RTSPCapture::stop() {
  Impl& impl = *impl_;
  impl.running.store(false);
  if (impl.client != nullptr) nsc::rtsp_request_stop(impl.client);
  if (impl.receiveThread.joinable()) impl.receiveThread.join();
  impl.endRecording();
  // A writer made for a recording that ended meanwhile.
  std::shared_ptr<RecordingWriter> left;
  {
    std::lock_guard<std::mutex> lock(impl.writerMutex);
    left = std::move(impl.writer);
    impl.writer.reset();
  }
  if (left) left->finalize(nullptr);
  if (impl.client != nullptr) {
    nsc::rtsp_close(impl.client);
    impl.client = nullptr;
  }
  impl.extractor.close();
}

void RTSPCapture::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->frameMutex);
  impl_->frameCallback = std::move(callback);
}

void RTSPCapture::setExposure(float /*level*/) {}

bool RTSPCapture::lockCameraControls(std::optional<float> /*exposure*/) {
  return true;
}

bool RTSPCapture::startRecording(const std::wstring& path, std::string* error) {
  Impl& impl = *impl_;
  // Known already: no decoder takes the camera's parameter sets, and the
  // SPS reader gives no size either, so no file could be made.
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(impl.paramMutex);
    if (impl.width < 1 || impl.height < 1) refused = impl.decoderError;
  }
  if (!refused.empty()) {
    if (error) *error = refused;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl.writerMutex);
    impl.recordingPath = path;
    impl.recordingError.clear();
  }
  {
    std::lock_guard<std::mutex> lock(impl.frameMutex);
    impl.markers.clear();
    impl.haveRecordBase = false;
    impl.recordingCutShort = false;
  }
  impl.firstSampleWritten.store(false);
  impl.recordingSettled.store(false);
  // Set last: the receive thread that sees it also sees the path.
  impl.recording.store(true);
  return true;
}

std::optional<std::wstring> RTSPCapture::stopRecording() {
  return impl_->endRecording();
}

bool RTSPCapture::waitForRecordingStart(double timeoutSeconds) {
  return nsc::waitForFirstFrame(impl_->recordingSettled, timeoutSeconds) &&
         impl_->firstSampleWritten.load();
}

void RTSPCapture::addMarker(const std::string& label) {
  std::lock_guard<std::mutex> lock(impl_->frameMutex);
  impl_->markers.push_back(
      {label,
       nsc::networkMarkerSeconds(impl_->lastFrameTime, impl_->haveRecordBase,
                                 impl_->recordBaseTime)});
}

std::vector<CaptureMarker> RTSPCapture::takeMarkers() {
  return nsc::takeMarkersUnder(impl_->frameMutex, &impl_->markers);
}

bool RTSPCapture::streamEnded(std::string* reason) {
  std::lock_guard<std::mutex> lock(impl_->frameMutex);
  if (impl_->streamEnded && reason != nullptr) {
    *reason = kMsgStreamEnded + impl_->endReason;
  }
  return impl_->streamEnded;
}

bool RTSPCapture::extractFrameAt(double seconds, int maxDimension,
                                 BgraFrame* out, std::string* error) {
  {
    // The markers added after the end carry the last frame's time, which
    // would hand out that frame for each of them.
    std::lock_guard<std::mutex> lock(impl_->frameMutex);
    if (impl_->recordingCutShort) {
      if (error) *error = kMsgStreamEnded + impl_->endReason;
      return false;
    }
  }
  {
    // A recording the decoder could not start for has no frames to give.
    std::lock_guard<std::mutex> lock(impl_->writerMutex);
    if (!impl_->recordingError.empty()) {
      if (error) *error = impl_->recordingError;
      return false;
    }
  }
  return extractFromRecording(&impl_->extractor, impl_->writerMutex,
                              impl_->recordingPath, seconds, maxDimension, out,
                              error);
}

}  // namespace nscwin
