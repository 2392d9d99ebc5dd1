// FFmpeg twin of the recording seam: libavformat's MP4 muxer and demuxer,
// libavcodec's libx264 encoder and H.264 decoder, libswscale for the
// encoder's RGB to 4:2:0 conversion. Decoded pictures become RGB32 through
// the system's own nv12ToBgra, as the decoder twin's do.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "capture/h264_decoder.h"
#include "capture/recording_media.h"
#include "platform/paths.h"

namespace nscwin {
namespace {

constexpr AVRational kTickBase = {1, static_cast<int>(nsc::kTicksPerSecond)};

// Encoder settings for scan recordings: the fastest preset (recording runs
// on the camera's thread at the camera's rate), no B-frames, a short
// key-frame interval so that seeks decode little, and a quality that keeps
// the pixels' dim, small spots. The preset switches adaptive quantisation
// off, which codes a dark background full of sensor noise either with
// every grain (at constant quality 15 and better) or not at all, taking
// the dim spots with it (18 and worse: whole scans lost most of their
// pixels); variance AQ gives the flat dark areas the bits to keep them.
// Measured on the rig's survey scenes; 4:2:0, as the Windows encoder has.
constexpr char kPreset[] = "ultrafast";
constexpr char kCrf[] = "18";
constexpr char kAqMode[] = "1";  // variance
// Encoder and decoder threads: enough to keep 1080p at camera rate on a
// loaded two-core machine without taking every core.
constexpr int kCodecThreads = 2;

std::string utf8Path(const std::wstring& path) {
  return nsc::platform::pathToUtf8(nsc::platform::pathFromWide(path));
}

struct FormatCloser {
  void operator()(AVFormatContext* context) const {
    if (context == nullptr) return;
    if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};
using OutputContext = std::unique_ptr<AVFormatContext, FormatCloser>;

struct CodecCloser {
  void operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
  }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;

struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// A writer that could not start leaves no file that looks like a
// recording.
void removeUnfinished(const std::wstring& path) {
  std::error_code ignored;
  const std::filesystem::path file = nsc::platform::pathFromWide(path);
  if (std::filesystem::is_regular_file(file, ignored)) {
    std::filesystem::remove(file, ignored);
  }
}

// An MP4 file at `path` with one video stream in 100-ns units; null when
// the container or the file cannot be made.
OutputContext openOutput(const std::wstring& path, AVStream** stream,
                         bool* created) {
  AVFormatContext* raw = nullptr;
  const std::string name = utf8Path(path);
  if (avformat_alloc_output_context2(&raw, nullptr, nullptr, name.c_str()) <
          0 ||
      raw == nullptr) {
    return nullptr;
  }
  OutputContext context(raw);
  *stream = avformat_new_stream(context.get(), nullptr);
  if (*stream == nullptr) return nullptr;
  (*stream)->time_base = kTickBase;
  if (!(context->oformat->flags & AVFMT_NOFILE) &&
      avio_open(&context->pb, name.c_str(), AVIO_FLAG_WRITE) < 0) {
    return nullptr;
  }
  *created = true;
  return context;
}

// The converter from the camera's 32-bit RGB to the encoder's 4:2:0. The
// reader spreads each chroma sample over its 2 x 2 block of pixels (nearest
// sample), so each sample must be the mean of that block, centred on it:
// point sampling, or the MPEG-2 siting (chroma on the left column of the
// pair), would move every coloured spot by a quarter of a pixel.
SwsContext* makeScaler(int width, int height) {
  SwsContext* scaler = sws_alloc_context();
  if (scaler == nullptr) return nullptr;
  const bool set =
      av_opt_set_int(scaler, "srcw", width, 0) >= 0 &&
      av_opt_set_int(scaler, "srch", height, 0) >= 0 &&
      av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
      av_opt_set_int(scaler, "dstw", width, 0) >= 0 &&
      av_opt_set_int(scaler, "dsth", height, 0) >= 0 &&
      av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0 &&
      av_opt_set_int(scaler, "sws_flags", SWS_AREA, 0) >= 0 &&
      av_opt_set_int(scaler, "dst_h_chr_pos", 128, 0) >= 0 &&
      av_opt_set_int(scaler, "dst_v_chr_pos", 128, 0) >= 0;
  if (!set || sws_init_context(scaler, nullptr, nullptr) < 0) {
    sws_freeContext(scaler);
    return nullptr;
  }
  return scaler;
}

class FfmpegEncodingBackend final : public RecordingWriterBackend {
 public:
  bool open(const std::wstring& path, const RecordingVideoFormat& format,
            std::string* error) {
    format_ = format;
    output_ = openOutput(path, &stream_, &created_);
    if (!output_) return nsc::fail<bool>(error, kMsgCreateWriter);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return nsc::fail<bool>(error, kMsgAddStream);
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return nsc::fail<bool>(error, kMsgAddStream);
    encoder_->width = format.width;
    encoder_->height = format.height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->time_base = kTickBase;
    encoder_->framerate = {static_cast<int>(format.frameRateNum),
                           static_cast<int>(format.frameRateDen)};
    encoder_->gop_size = RecordingWriter::kKeyFrameInterval;
    encoder_->max_b_frames = 0;
    encoder_->thread_count = kCodecThreads;
    encoder_->sample_aspect_ratio = {1, 1};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", kPreset, 0);
    av_dict_set(&options, "crf", kCrf, 0);
    av_dict_set(&options, "aq-mode", kAqMode, 0);
    const int opened = avcodec_open2(encoder_.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0 || avcodec_parameters_from_context(stream_->codecpar,
                                                      encoder_.get()) < 0) {
      return nsc::fail<bool>(error, kMsgAddStream);
    }
    stream_->avg_frame_rate = encoder_->framerate;
    scaler_ = makeScaler(format.width, format.height);
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (scaler_ == nullptr || !picture_ || !packet_) {
      return nsc::fail<bool>(error, kMsgInputRgb32);
    }
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = format.width;
    picture_->height = format.height;
    if (av_frame_get_buffer(picture_.get(), 0) < 0) {
      return nsc::fail<bool>(error, kMsgInputRgb32);
    }
    if (avformat_write_header(output_.get(), nullptr) < 0) {
      return nsc::fail<bool>(error, kMsgBeginWriting);
    }
    return true;
  }

  ~FfmpegEncodingBackend() override { sws_freeContext(scaler_); }

  bool writeRgb32(const std::uint8_t* pixels, std::int32_t stride,
                  std::int64_t time, std::int64_t duration) override {
    if (av_frame_make_writable(picture_.get()) < 0) return false;
    const std::uint8_t* planes[1] = {pixels};
    const int strides[1] = {stride};
    sws_scale(scaler_, planes, strides, 0, format_.height, picture_->data,
              picture_->linesize);
    picture_->pts = time;
    durations_[time] = duration;
    if (avcodec_send_frame(encoder_.get(), picture_.get()) < 0) {
      durations_.erase(time);
      return false;
    }
    return drain();
  }

  bool writeAccessUnit(const std::uint8_t*, std::size_t, std::int64_t,
                       std::int64_t, bool) override {
    return false;
  }

  bool finalize() override {
    bool ok = avcodec_send_frame(encoder_.get(), nullptr) >= 0;
    ok = drain() && ok;
    return av_write_trailer(output_.get()) >= 0 && ok;
  }

  // Writes every packet the encoder has ready.
  bool drain() {
    for (;;) {
      const int received =
          avcodec_receive_packet(encoder_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) return false;
      const auto found = durations_.find(packet_->pts);
      if (found != durations_.end()) {
        packet_->duration = found->second;
        durations_.erase(durations_.begin(), std::next(found));
      }
      packet_->stream_index = stream_->index;
      av_packet_rescale_ts(packet_.get(), kTickBase, stream_->time_base);
      if (av_write_frame(output_.get(), packet_.get()) < 0) {
        av_packet_unref(packet_.get());
        return false;
      }
    }
  }

  bool created() const { return created_; }

 private:
  RecordingVideoFormat format_;
  bool created_ = false;
  OutputContext output_;
  AVStream* stream_ = nullptr;
  CodecContext encoder_;
  SwsContext* scaler_ = nullptr;
  Frame picture_;
  Packet packet_;
  // The duration of each frame still inside the encoder, by time.
  std::map<std::int64_t, std::int64_t> durations_;
};

class FfmpegPassThroughBackend final : public RecordingWriterBackend {
 public:
  bool open(const std::wstring& path, const RecordingVideoFormat& format,
            const std::vector<std::uint8_t>& sequenceHeader,
            std::string* error) {
    output_ = openOutput(path, &stream_, &created_);
    if (!output_) return nsc::fail<bool>(error, kMsgCreateWriter);
    AVCodecParameters* parameters = stream_->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    parameters->width = format.width;
    parameters->height = format.height;
    parameters->sample_aspect_ratio = {1, 1};
    parameters->field_order = AV_FIELD_PROGRESSIVE;
    // The muxer turns the Annex B header into the track's avcC record.
    parameters->extradata = static_cast<std::uint8_t*>(
        av_mallocz(sequenceHeader.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) {
      return nsc::fail<bool>(error, kMsgAddStream);
    }
    std::memcpy(parameters->extradata, sequenceHeader.data(),
                sequenceHeader.size());
    parameters->extradata_size = static_cast<int>(sequenceHeader.size());
    stream_->avg_frame_rate = {static_cast<int>(format.frameRateNum),
                               static_cast<int>(format.frameRateDen)};
    packet_.reset(av_packet_alloc());
    if (!packet_) return nsc::fail<bool>(error, kMsgInputH264);
    if (avformat_write_header(output_.get(), nullptr) < 0) {
      return nsc::fail<bool>(error, kMsgBeginWriting);
    }
    return true;
  }

  bool writeRgb32(const std::uint8_t*, std::int32_t, std::int64_t,
                  std::int64_t) override {
    return false;
  }

  bool writeAccessUnit(const std::uint8_t* data, std::size_t size,
                       std::int64_t time, std::int64_t duration,
                       bool keyFrame) override {
    if (size > static_cast<std::size_t>(INT32_MAX) ||
        av_new_packet(packet_.get(), static_cast<int>(size)) < 0) {
      return false;
    }
    std::memcpy(packet_->data, data, size);
    packet_->pts = packet_->dts = time;
    packet_->duration = duration;
    packet_->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
    packet_->stream_index = stream_->index;
    av_packet_rescale_ts(packet_.get(), kTickBase, stream_->time_base);
    const bool ok = av_write_frame(output_.get(), packet_.get()) >= 0;
    av_packet_unref(packet_.get());
    return ok;
  }

  bool finalize() override { return av_write_trailer(output_.get()) >= 0; }

  bool created() const { return created_; }

 private:
  bool created_ = false;
  OutputContext output_;
  AVStream* stream_ = nullptr;
  Packet packet_;
};

// ---------------------------------------------------------------------------

class FfmpegReader final : public RecordingReader {
 public:
  ~FfmpegReader() override { avformat_close_input(&input_); }

  bool open(const std::wstring& path) {
    const std::string name = utf8Path(path);
    if (avformat_open_input(&input_, name.c_str(), nullptr, nullptr) < 0) {
      return false;
    }
    if (avformat_find_stream_info(input_, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    const int index =
        av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return false;
    stream_ = input_->streams[index];
    if (stream_->codecpar->codec_id != AV_CODEC_ID_H264) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ ||
        avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0) {
      return false;
    }
    // Frame threads: a scan's extractions read most of the recording
    // forward, where two decoding threads halve the wait. (Their buffer
    // hand-over is beyond what ThreadSanitizer sees in an uninstrumented
    // libavcodec; tools/tsan.supp names it.)
    decoder_->thread_count = kCodecThreads;
    decoder_->pkt_timebase = stream_->time_base;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return false;
    packet_.reset(av_packet_alloc());
    picture_.reset(av_frame_alloc());
    held_.reset(av_frame_alloc());
    return packet_ && picture_ && held_;
  }

  bool negotiateRgb32(Rgb32Format* format) override {
    // Decoded 4:2:0 pictures are converted here, so any size the decoder
    // reports can be delivered as 32-bit RGB.
    const std::int32_t width = decoder_->width;
    const std::int32_t height = decoder_->height;
    if (width < 1 || height < 1) return false;
    const std::optional<std::uint64_t> packedRate = frameRate();
    *format =
        rgb32FormatFrom(std::uint64_t{static_cast<std::uint32_t>(width)} << 32 |
                            static_cast<std::uint32_t>(height),
                        std::nullopt, packedRate);
    negotiatedWidth_ = width;
    negotiatedHeight_ = height;
    return true;
  }

  void seek(std::int64_t time) override {
    const std::optional<std::int64_t> landing = seekLanding(time);
    const std::int64_t to = landing ? *landing : toStream(time);
    if (av_seek_frame(input_, stream_->index, to, AVSEEK_FLAG_BACKWARD) < 0) {
      return;
    }
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    ended_ = false;
    haveSample_ = false;
    av_frame_unref(held_.get());
    haveHeld_ = false;
  }

  std::optional<std::int64_t> seekLanding(std::int64_t time) override {
    const int entries = avformat_index_get_entries_count(stream_);
    if (entries < 1) return std::nullopt;
    int found = av_index_search_timestamp(stream_, toStream(time),
                                          AVSEEK_FLAG_BACKWARD);
    // Before the first key frame a seek lands on the first sample.
    if (found < 0) found = 0;
    const AVIndexEntry* entry = avformat_index_get_entry(stream_, found);
    if (entry == nullptr) return std::nullopt;
    return entry->timestamp;
  }

  RecordingRead read() override {
    RecordingRead result;
    haveSample_ = false;
    av_frame_unref(picture_.get());
    for (;;) {
      const int received =
          avcodec_receive_frame(decoder_.get(), picture_.get());
      if (received == 0) break;
      if (received == AVERROR_EOF || ended_) {
        result.endOfStream = true;
        return result;
      }
      if (received != AVERROR(EAGAIN)) {
        result.failed = true;
        return result;
      }
      if (!feed()) {
        result.failed = true;
        return result;
      }
    }
    const std::int64_t pts = picture_->best_effort_timestamp != AV_NOPTS_VALUE
                                 ? picture_->best_effort_timestamp
                                 : picture_->pts;
    result.time = av_rescale_q(pts, stream_->time_base, kTickBase);
    result.hasSample = true;
    haveSample_ = true;
    if (picture_->width != negotiatedWidth_ ||
        picture_->height != negotiatedHeight_) {
      result.formatChanged = true;
    }
    return result;
  }

  void hold() override {
    if (!haveSample_) return;
    av_frame_unref(held_.get());
    haveHeld_ = av_frame_ref(held_.get(), picture_.get()) >= 0;
  }

  bool lock(bool held, const std::uint8_t** data, std::size_t* bytes) override {
    if (held ? !haveHeld_ : !haveSample_) return false;
    const AVFrame* picture = held ? held_.get() : picture_.get();
    const auto format = static_cast<AVPixelFormat>(picture->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P &&
        format != AV_PIX_FMT_NV12) {
      return false;
    }
    Yuv420View view;
    view.width = picture->width;
    view.height = picture->height;
    view.luma = picture->data[0];
    view.lumaPitch = picture->linesize[0];
    if (format == AV_PIX_FMT_NV12) {
      view.u = picture->data[1];
      view.v = picture->data[1] + 1;
      view.chromaPitch = picture->linesize[1];
      view.chromaStep = 2;
    } else {
      view.u = picture->data[1];
      view.v = picture->data[2];
      view.chromaPitch = picture->linesize[1];
      view.chromaStep = 1;
    }
    if (view.chromaPitch !=
        picture->linesize[format == AV_PIX_FMT_NV12 ? 1 : 2]) {
      return false;
    }
    if (!nv12ToBgra(view, 0, &rgb_)) return false;
    *data = rgb_.pixels.data();
    *bytes = rgb_.pixels.size();
    return true;
  }

  void unlock() override {}

 private:
  // MP4 keeps no frame rate, only each sample's time. The rate is one
  // frame per median spacing of the first samples: a camera's nominal
  // period, whatever frames it dropped or how its clock jittered. Packed
  // as negotiateRgb32 reads it (numerator 10,000,000, denominator the
  // spacing in 100-ns units); empty when there are too few samples.
  std::optional<std::uint64_t> frameRate() const {
    constexpr int kSpacings = 120;
    const int entries = avformat_index_get_entries_count(stream_);
    std::vector<std::int64_t> spacings;
    const AVIndexEntry* previous = avformat_index_get_entry(stream_, 0);
    for (int i = 1; i < entries && i <= kSpacings && previous != nullptr; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream_, i);
      if (entry == nullptr) break;
      spacings.push_back(av_rescale_q(entry->timestamp - previous->timestamp,
                                      stream_->time_base, kTickBase));
      previous = entry;
    }
    if (spacings.empty()) return std::nullopt;
    std::nth_element(
        spacings.begin(),
        spacings.begin() + static_cast<std::ptrdiff_t>(spacings.size() / 2),
        spacings.end());
    const std::int64_t spacing = spacings[spacings.size() / 2];
    if (spacing < 1 || spacing > INT32_MAX) return std::nullopt;
    return std::uint64_t{static_cast<std::uint32_t>(nsc::kTicksPerSecond)}
               << 32 |
           static_cast<std::uint32_t>(spacing);
  }

  std::int64_t toStream(std::int64_t time) const {
    return av_rescale_q(time, kTickBase, stream_->time_base);
  }

  // Sends the next packet of the video stream to the decoder, or the end
  // of the stream once the file is spent. False on a decoder failure.
  bool feed() {
    if (draining_) {
      ended_ = true;
      return true;
    }
    for (;;) {
      const int got = av_read_frame(input_, packet_.get());
      if (got < 0) {
        draining_ = true;
        // A decoder that refuses the end marker has nothing left to give.
        if (avcodec_send_packet(decoder_.get(), nullptr) < 0) ended_ = true;
        return true;
      }
      if (packet_->stream_index != stream_->index) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A damaged packet is skipped as a decoder skips it.
      if (sent < 0 && sent != AVERROR_INVALIDDATA) return false;
      return true;
    }
  }

  AVFormatContext* input_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecContext decoder_;
  Packet packet_;
  Frame picture_;
  Frame held_;  // a reference to the held sample's picture
  bool haveHeld_ = false;
  BgraFrame rgb_;
  std::int32_t negotiatedWidth_ = 0;
  std::int32_t negotiatedHeight_ = 0;
  bool draining_ = false;  // the end of the stream was sent to the decoder
  bool ended_ = false;     // and every picture has come out
  bool haveSample_ = false;
};

}  // namespace

std::unique_ptr<RecordingWriterBackend> createEncodingBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    std::string* error) {
  av_log_set_level(AV_LOG_QUIET);
  auto backend = std::make_unique<FfmpegEncodingBackend>();
  if (!backend->open(path, format, error)) {
    const bool created = backend->created();
    backend.reset();
    if (created) removeUnfinished(path);
    return nullptr;
  }
  return backend;
}

std::unique_ptr<RecordingWriterBackend> createPassThroughBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>& sequenceHeader, std::string* error) {
  av_log_set_level(AV_LOG_QUIET);
  auto backend = std::make_unique<FfmpegPassThroughBackend>();
  if (!backend->open(path, format, sequenceHeader, error)) {
    const bool created = backend->created();
    backend.reset();
    if (created) removeUnfinished(path);
    return nullptr;
  }
  return backend;
}

bool recordingEncoderAvailable() {
  return avcodec_find_encoder_by_name("libx264") != nullptr;
}

std::unique_ptr<RecordingReader> openRecordingReader(const std::wstring& path) {
  // The library reports through results; its log would go to stderr.
  av_log_set_level(AV_LOG_QUIET);
  auto reader = std::make_unique<FfmpegReader>();
  if (!reader->open(path)) return nullptr;
  return reader;
}

}  // namespace nscwin
