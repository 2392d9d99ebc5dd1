// libavcodec twin of the H.264 decoder: Annex B access units in, 4:2:0
// pictures out, converted by the system's own nv12ToBgra.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

#include "base/text.h"
#include "capture/h264_decoder.h"

namespace nscwin {

struct H264Decoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  bool streaming = false;
  std::int32_t width = 0;  // the current picture size
  std::int32_t height = 0;
};

namespace {

void teardown(H264Decoder* decoder) {
  av_frame_free(&decoder->picture);
  av_packet_free(&decoder->packet);
  avcodec_free_context(&decoder->context);
  decoder->streaming = false;
}

// Converts the picture the decoder holds; false for layouts other than
// 4:2:0 with 8-bit samples.
bool convertPicture(const AVFrame& picture, int maxDimension, BgraFrame* out) {
  const auto format = static_cast<AVPixelFormat>(picture.format);
  Yuv420View view;
  view.width = picture.width;
  view.height = picture.height;
  view.luma = picture.data[0];
  view.lumaPitch = picture.linesize[0];
  if (format == AV_PIX_FMT_NV12) {
    view.u = picture.data[1];
    view.v = picture.data[1] + 1;
    view.chromaPitch = picture.linesize[1];
    view.chromaStep = 2;
  } else if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
             picture.linesize[1] == picture.linesize[2]) {
    view.u = picture.data[1];
    view.v = picture.data[2];
    view.chromaPitch = picture.linesize[1];
    view.chromaStep = 1;
  } else {
    return false;
  }
  return nv12ToBgra(view, maxDimension, out);
}

}  // namespace

void H264DecoderDeleter::operator()(H264Decoder* decoder) const {
  if (decoder == nullptr) return;
  teardown(decoder);
  delete decoder;
}

bool initH264Decoder(H264DecoderHolder* holder,
                     const std::vector<std::uint8_t>& parameterSets,
                     std::string* error) {
  // The library reports through results; its log would go to stderr.
  av_log_set_level(AV_LOG_QUIET);
  holder->reset(new H264Decoder());
  H264Decoder* decoder = holder->get();
  if (!parameterSets.empty() &&
      !nsc::annexBHasSps(parameterSets.data(), parameterSets.size())) {
    return nsc::fail<bool>(error, kMsgDecoderNoSps);
  }
  // An SPS the reader cannot read leaves the size to the first picture.
  nsc::annexBHasUsableSps(parameterSets.data(), parameterSets.size(),
                          &decoder->width, &decoder->height);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nsc::fail<bool>(error, kMsgNoDecoder);
  decoder->context = avcodec_alloc_context3(codec);
  decoder->packet = av_packet_alloc();
  decoder->picture = av_frame_alloc();
  if (decoder->context == nullptr || decoder->packet == nullptr ||
      decoder->picture == nullptr) {
    teardown(decoder);
    return nsc::fail<bool>(error, kMsgActivateDecoder);
  }
  // One thread and no frame delay: a live picture wants each access unit
  // shown as soon as it is decoded.
  decoder->context->thread_count = 1;
  decoder->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (!parameterSets.empty()) {
    decoder->context->extradata = static_cast<std::uint8_t*>(
        av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (decoder->context->extradata == nullptr) {
      teardown(decoder);
      return nsc::fail<bool>(error, kMsgDecoderInputType);
    }
    std::memcpy(decoder->context->extradata, parameterSets.data(),
                parameterSets.size());
    decoder->context->extradata_size = static_cast<int>(parameterSets.size());
  }
  // Parameter sets the decoder cannot read fail the opening (it would
  // otherwise go on without them); damage in the stream later on does not
  // stop the decoding.
  decoder->context->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(decoder->context, codec, nullptr) < 0) {
    teardown(decoder);
    return nsc::fail<bool>(error, parameterSets.empty()
                                      ? kMsgDecoderInputType
                                      : kMsgDecoderRefusedSets);
  }
  decoder->context->err_recognition &= ~AV_EF_EXPLODE;
  decoder->streaming = true;
  return true;
}

bool h264PictureSize(const H264DecoderHolder& holder, std::int32_t* width,
                     std::int32_t* height) {
  const H264Decoder* decoder = holder.get();
  if (decoder == nullptr || decoder->width < 1 || decoder->height < 1) {
    return false;
  }
  *width = decoder->width;
  *height = decoder->height;
  return true;
}

bool decodeAccessUnit(H264DecoderHolder* holder, const std::uint8_t* data,
                      std::size_t size, int maxDimension, BgraFrame* out) {
  H264Decoder* decoder = holder != nullptr ? holder->get() : nullptr;
  if (decoder == nullptr || decoder->context == nullptr || data == nullptr ||
      size == 0 || size > static_cast<std::size_t>(INT32_MAX)) {
    return false;
  }
  std::vector<std::uint8_t> reordered;
  if (nsc::parameterSetsBeforeSlices(data, size, &reordered)) {
    data = reordered.data();
    size = reordered.size();
  }
  if (av_new_packet(decoder->packet, static_cast<int>(size)) < 0) return false;
  std::memcpy(decoder->packet->data, data, size);
  const int sent = avcodec_send_packet(decoder->context, decoder->packet);
  av_packet_unref(decoder->packet);
  if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
  // The latest picture that came out is the one shown.
  bool converted = false;
  while (avcodec_receive_frame(decoder->context, decoder->picture) == 0) {
    decoder->width = decoder->picture->width;
    decoder->height = decoder->picture->height;
    converted =
        convertPicture(*decoder->picture, maxDimension, out) || converted;
    av_frame_unref(decoder->picture);
  }
  return converted;
}

void destroyH264Decoder(H264DecoderHolder* holder) {
  if (holder != nullptr) holder->reset();
}

}  // namespace nscwin
