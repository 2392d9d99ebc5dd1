// Media Foundation twin of the H.264 decoder: the platform's preferred
// H.264 decoder transform, found by MFTEnumEx, fed one Annex B access unit
// a sample, its NV12 output converted by the system's own nv12ToBgra.
#include <windows.h>
// After windows.h, which they build on.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include "base/text.h"
#include "capture/h264_decoder.h"
#include "capture/mf_sample_win.h"

namespace nscwin {

// Holds one Media Foundation decoder transform and the output layout last read from it;
// initH264Decoder fills it, decodeAccessUnit feeds it, and the deleter tears it down.
struct H264Decoder {
  // Owned reference; teardown releases it, and it is null on every failure before activation.
  IMFTransform* transform = nullptr;
  bool streaming = false;
  // When set, ProcessOutput is called with no sample, and the transform hands back one that this
  // code must release; otherwise a sample of outputBufferSize bytes is offered each pull.
  bool transformAllocatesSamples = false;
  UINT32 outputBufferSize = 0;
  std::int32_t width = 0;  // the picture shown: the display aperture
  std::int32_t height = 0;
  // Kept positive even when the type gives a negative (bottom-up) default stride.
  std::int32_t stride = 0;
  // The decoded buffer's rows (whole macroblocks) and where the picture
  // sits in it.
  std::int32_t codedHeight = 0;
  // Offset of the display aperture within the coded frame; 0 when the type names none or names one
  // that does not fit.
  std::int32_t cropX = 0;
  std::int32_t cropY = 0;
  // The size h264PictureSize gives: the SPS's, or the last converted
  // picture's; 0 while neither is known.
  std::int32_t pictureWidth = 0;
  std::int32_t pictureHeight = 0;
};

namespace {

// Bounds the pull loop, since each stream change goes round it again.
constexpr int kPullAttempts = 8;
// Every input sample gets time 0 and this same duration; the output frame's timestamp is left to
// the caller.
constexpr LONGLONG kInputDuration = 333333;

// Nulls the pointer after Release so a second call on the same pointer does nothing.
template <typename T>
void release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// Tries output types by index until one has the NV12 subtype; GetOutputAvailableType fails past
// the last index, which ends the loop with false.
bool selectNv12Output(H264Decoder* decoder) {
  for (DWORD index = 0;; ++index) {
    IMFMediaType* type = nullptr;
    if (FAILED(decoder->transform->GetOutputAvailableType(0, index, &type))) {
      return false;
    }
    GUID subtype = GUID_NULL;
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) &&
        subtype == MFVideoFormat_NV12) {
      const bool set = SUCCEEDED(decoder->transform->SetOutputType(0, type, 0));
      type->Release();
      return set;
    }
    type->Release();
  }
}

// Rereads the negotiated size, aperture, stride and buffer needs; called after activation and
// again after every stream change.
void readOutputFormat(H264Decoder* decoder) {
  IMFMediaType* type = nullptr;
  if (SUCCEEDED(decoder->transform->GetOutputCurrentType(0, &type))) {
    UINT64 size = 0;
    // A type without a frame size leaves 0 x 0, which convertSample refuses.
    if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) size = 0;
    decoder->width = static_cast<std::int32_t>(size >> 32);
    decoder->height = static_cast<std::int32_t>(size & 0xFFFFFFFFu);
    decoder->codedHeight = decoder->height;
    decoder->cropX = 0;
    decoder->cropY = 0;
    // The frame size counts whole macroblocks (1088 rows for 1080p); the
    // picture is the display aperture inside it, when the type names one.
    MFVideoArea area = {};
    UINT32 areaBytes = 0;
    if (SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE,
                                reinterpret_cast<UINT8*>(&area), sizeof(area),
                                &areaBytes)) &&
        areaBytes == sizeof(area)) {
      // E.g. a 1920 x 1088 frame with aperture (0, 0, 1920, 1080) gives width 1920, height 1080,
      // codedHeight 1088.
      const std::int32_t x = area.OffsetX.value;
      const std::int32_t y = area.OffsetY.value;
      const std::int32_t w = area.Area.cx;
      const std::int32_t h = area.Area.cy;
      if (x >= 0 && y >= 0 && w >= 1 && h >= 1 && x + w <= decoder->width &&
          y + h <= decoder->height) {
        decoder->cropX = x;
        decoder->cropY = y;
        decoder->width = w;
        decoder->height = h;
      }
    }
    UINT32 stride = 0;
    if (FAILED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) || stride == 0) {
      stride = static_cast<UINT32>(decoder->width);
    }
    const auto signedStride = static_cast<std::int32_t>(stride);
    decoder->stride = signedStride < 0 ? -signedStride : signedStride;
    type->Release();
  }
  MFT_OUTPUT_STREAM_INFO info = {};
  if (SUCCEEDED(decoder->transform->GetOutputStreamInfo(0, &info))) {
    decoder->transformAllocatesSamples =
        (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                         MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // Without a size from the transform, the coded NV12 size: 1920 * 1088 * 3 / 2 = 3133440 bytes.
    decoder->outputBufferSize =
        info.cbSize != 0 ? info.cbSize
                         : static_cast<UINT32>(decoder->stride *
                                               decoder->codedHeight * 3 / 2);
  }
}

// Converts one decoded NV12 sample; a buffer shorter than the picture
// needs is skipped.
bool convertSample(H264Decoder* decoder, IMFSample* sample, int maxDimension,
                   BgraFrame* out) {
  // Before any format is known the size is 0 and nothing is converted.
  if (decoder->width < 1 || decoder->height < 1) return false;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(sample->ConvertToContiguousBuffer(&buffer))) return false;
  BYTE* data = nullptr;
  DWORD length = 0;
  bool converted = false;
  if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
    const std::int32_t pitch =
        decoder->stride >= 1 ? decoder->stride : decoder->width;
    // Checked against the coded height, not the aperture, because the chroma plane starts only
    // after all coded rows.
    if (length >=
        nv12BufferBytes(decoder->width, decoder->codedHeight, pitch)) {
      // The chroma plane follows every coded row; the picture starts at
      // the aperture's corner in both planes.
      Yuv420View view =
          nv12View(data, decoder->width, decoder->codedHeight, pitch);
      view.height = decoder->height;
      view.luma += static_cast<std::size_t>(decoder->cropY) * pitch +
                   static_cast<std::size_t>(decoder->cropX);
      // Chroma rows are half the luma rows, and U and V sit in byte pairs, so cropY 8 and cropX 5
      // start at chroma row 4, byte 4 (U) and 5 (V).
      const std::size_t chroma =
          static_cast<std::size_t>(decoder->cropY / 2) * pitch +
          static_cast<std::size_t>(decoder->cropX & ~1);
      view.u += chroma;
      view.v += chroma;
      converted = nv12ToBgra(view, maxDimension, out);
      if (converted) {
        // Set only on a successful conversion, so h264PictureSize keeps the last size that
        // produced a picture.
        decoder->pictureWidth = decoder->width;
        decoder->pictureHeight = decoder->height;
      }
    }
    buffer->Unlock();
  }
  buffer->Release();
  return converted;
}

// Returns at the first sample, so each access unit yields at most one picture; false when the
// transform wants more input.
bool pullDecodedFrame(H264Decoder* decoder, int maxDimension, BgraFrame* out) {
  for (int attempt = 0; attempt < kPullAttempts; ++attempt) {
    MFT_OUTPUT_DATA_BUFFER output = {};
    IMFSample* offered = nullptr;
    // The offered buffer is at least 1 byte so the buffer is never created with size 0.
    if (!decoder->transformAllocatesSamples) {
      IMFMediaBuffer* buffer = nullptr;
      const DWORD size =
          decoder->outputBufferSize != 0 ? decoder->outputBufferSize : 1;
      if (FAILED(MFCreateMemoryBuffer(size, &buffer))) return false;
      if (FAILED(MFCreateSample(&offered))) {
        buffer->Release();
        return false;
      }
      offered->AddBuffer(buffer);
      buffer->Release();
      output.pSample = offered;
    }
    DWORD status = 0;
    const HRESULT hr =
        decoder->transform->ProcessOutput(0, 1, &output, &status);
    // Any events returned with the output belong to this code and are released at once.
    release(output.pEvents);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      release(offered);
      return false;
    }
    // A new format: NV12 is chosen again and the layout reread before the next attempt, whose
    // buffer uses the new size.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      selectNv12Output(decoder);
      readOutputFormat(decoder);
      release(offered);
      continue;
    }
    if (FAILED(hr)) {
      release(offered);
      return false;
    }
    IMFSample* sample =
        decoder->transformAllocatesSamples ? output.pSample : offered;
    const bool converted =
        sample != nullptr && convertSample(decoder, sample, maxDimension, out);
    // A sample the transform supplied is released here; an offered one by the next line.
    if (decoder->transformAllocatesSamples) release(output.pSample);
    release(offered);
    return converted;
  }
  return false;
}

// End-of-stream messages go only to a transform that was told streaming began.
void teardown(H264Decoder* decoder) {
  if (decoder->transform != nullptr && decoder->streaming) {
    decoder->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    decoder->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }
  decoder->streaming = false;
  release(decoder->transform);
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
  // The holder gets a decoder object before any check, so on failure it holds one with no
  // transform and a size h264PictureSize refuses.
  holder->reset(new H264Decoder());
  H264Decoder* decoder = holder->get();
  if (!parameterSets.empty() &&
      !nsc::annexBHasSps(parameterSets.data(), parameterSets.size())) {
    return nsc::fail<bool>(error, kMsgDecoderNoSps);
  }
  // An SPS the reader cannot read leaves the size to the first picture.
  nsc::annexBHasUsableSps(parameterSets.data(), parameterSets.size(),
                          &decoder->pictureWidth, &decoder->pictureHeight);
  MFT_REGISTER_TYPE_INFO input = {MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  // Sorting puts the platform's preferred transform first; only activates[0] is used, but every
  // entry is released.
  const HRESULT found =
      MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER,
                MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT |
                    MFT_ENUM_FLAG_SORTANDFILTER,
                &input, nullptr, &activates, &count);
  if (FAILED(found) || count == 0) {
    CoTaskMemFree(activates);
    return nsc::fail<bool>(error, kMsgNoDecoder);
  }
  const HRESULT activated =
      activates[0]->ActivateObject(IID_PPV_ARGS(&decoder->transform));
  for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
  CoTaskMemFree(activates);
  // The transform pointer is nulled so the deleter does not release what activation never gave.
  if (FAILED(activated) || decoder->transform == nullptr) {
    decoder->transform = nullptr;
    return nsc::fail<bool>(error, kMsgActivateDecoder);
  }
  IMFMediaType* type = nullptr;
  if (FAILED(MFCreateMediaType(&type))) {
    return nsc::fail<bool>(error, kMsgDecoderInputType);
  }
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  // Annex B parameter sets go in the sequence header; without them the decoder needs the SPS and
  // PPS in-band.
  if (!parameterSets.empty()) {
    type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, parameterSets.data(),
                  static_cast<UINT32>(parameterSets.size()));
  }
  const HRESULT set = decoder->transform->SetInputType(0, type, 0);
  type->Release();
  if (FAILED(set)) return nsc::fail<bool>(error, kMsgDecoderInputType);
  if (!selectNv12Output(decoder)) {
    return nsc::fail<bool>(error, kMsgDecoderNoNv12);
  }
  // Begin streaming precedes start of stream; the streaming flag then lets teardown send the
  // matching end messages.
  decoder->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  decoder->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  decoder->streaming = true;
  readOutputFormat(decoder);
  return true;
}

bool decodeAccessUnit(H264DecoderHolder* holder, const std::uint8_t* data,
                      std::size_t size, int maxDimension, BgraFrame* out) {
  H264Decoder* decoder = holder != nullptr ? holder->get() : nullptr;
  if (decoder == nullptr || decoder->transform == nullptr || data == nullptr ||
      size == 0 || size > MAXDWORD) {
    return false;
  }
  // Holds the rearranged access unit while data points into it for sampleOf.
  std::vector<std::uint8_t> reordered;
  if (nsc::parameterSetsBeforeSlices(data, size, &reordered)) {
    data = reordered.data();
    size = reordered.size();
  }
  IMFSample* sample = sampleOf(data, size);
  if (sample == nullptr) return false;
  sample->SetSampleTime(0);
  sample->SetSampleDuration(kInputDuration);
  HRESULT hr = decoder->transform->ProcessInput(0, sample, 0);
  // A transform holding output takes no more input; one picture is pulled into a discarded frame
  // to make room, then the input is retried once.
  if (hr == MF_E_NOTACCEPTING) {
    BgraFrame scratch;
    pullDecodedFrame(decoder, maxDimension, &scratch);
    hr = decoder->transform->ProcessInput(0, sample, 0);
  }
  sample->Release();
  if (FAILED(hr)) return false;
  // False when the unit produced no picture yet, not only on error.
  return pullDecodedFrame(decoder, maxDimension, out);
}

bool h264PictureSize(const H264DecoderHolder& holder, std::int32_t* width,
                     std::int32_t* height) {
  const H264Decoder* decoder = holder.get();
  // The size comes from the SPS read at init or from the last converted picture.
  if (decoder == nullptr || decoder->pictureWidth < 1 ||
      decoder->pictureHeight < 1) {
    return false;
  }
  *width = decoder->pictureWidth;
  *height = decoder->pictureHeight;
  return true;
}

// Resetting runs the deleter, which ends streaming and releases the transform.
void destroyH264Decoder(H264DecoderHolder* holder) {
  if (holder != nullptr) holder->reset();
}

}  // namespace nscwin
