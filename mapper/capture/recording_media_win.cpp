// Media Foundation twin of the recording seam: the sink writer (H.264 in
// MP4, encoding RGB32 samples or storing access units), the source reader
// with video processing that delivers RGB32 (negotiateRgb32), and the
// encoder probe.
#include <windows.h>
// After windows.h, which they build on.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mftransform.h>
#include <propvarutil.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "capture/mf_sample_win.h"
#include "capture/mf_writer_win.h"
#include "capture/recording_media.h"
#include "platform/media.h"

namespace nscwin {
namespace {

// Bits per second asked of the H.264 encoder, and only when it encodes RGB32 samples; pass-through
// streams carry a sequence header instead and set no bitrate.
constexpr UINT32 kAverageBitrate = 12000000;

// Releases a COM reference and nulls the pointer, so a second call on the same member does
// nothing; the destructor relies on this after seek or read have already let go of a sample.
template <typename T>
void release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// Packs two 32-bit values the way Media Foundation stores frame size and rate, high word first:
// pack(640, 480) is 640 << 32 | 480, which rgb32FormatFrom reads back as width 640 and height 480.
UINT64 pack(UINT32 high, UINT32 low) {
  return static_cast<UINT64>(high) << 32 | low;
}

// Returns a new progressive video type that the caller must release, or null when none can be
// made; the setters' results are not checked.
IMFMediaType* videoType(const GUID& subtype,
                        const RecordingVideoFormat& format) {
  IMFMediaType* type = nullptr;
  if (FAILED(MFCreateMediaType(&type))) return nullptr;
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<UINT32>(format.width),
                                         static_cast<UINT32>(format.height)));
  type->SetUINT64(MF_MT_FRAME_RATE,
                  pack(format.frameRateNum, format.frameRateDen));
  return type;
}

// Sink-writer backend used for both modes. The factories below hand it out only after open has
// succeeded, so writer_ is set whenever writes or finalize run.
class SinkWriterBackend final : public RecordingWriterBackend {
 public:
  ~SinkWriterBackend() override { release(writer_); }

  // The format is kept first because writeRgb32 sizes every sample from it.
  bool open(const std::wstring& path, const RecordingVideoFormat& format,
            const std::vector<std::uint8_t>* sequenceHeader,
            std::string* error) {
    format_ = format;
    std::uint32_t stream = 0;
    if (!openSinkWriter(path, format, sequenceHeader, &writer_, &stream,
                        error)) {
      return false;
    }
    stream_ = stream;
    return true;
  }

  // Packs height rows of width * 4 bytes, read stride apart from the caller's pixels, into one
  // sample. For 202 x 114 that is 808-byte rows and 92112 bytes. Times are in 100-ns units, and no
  // key-frame flag is set because the encoder picks its own key frames.
  bool writeRgb32(const std::uint8_t* pixels, std::int32_t stride,
                  std::int64_t time, std::int64_t duration) override {
    const std::int32_t rowBytes = format_.width * 4;
    IMFSample* sample =
        sampleOf(pixels, static_cast<std::size_t>(rowBytes) * format_.height,
                 format_.height, rowBytes, stride);
    return write(sample, time, duration, false);
  }

  // Sizes above MAXDWORD are refused because sampleOf hands the length to DWORD-sized Media
  // Foundation calls.
  bool writeAccessUnit(const std::uint8_t* data, std::size_t size,
                       std::int64_t time, std::int64_t duration,
                       bool keyFrame) override {
    if (size > MAXDWORD) return false;
    return write(sampleOf(data, size), time, duration, keyFrame);
  }

  // Until Finalize returns, the MP4 cannot be opened by the reader.
  bool finalize() override { return SUCCEEDED(writer_->Finalize()); }

 private:
  // Takes ownership of the sample and releases it whether WriteSample succeeds or not. A null
  // sample, from a failed allocation in sampleOf, simply fails. CleanPoint marks the access unit
  // as a key frame.
  bool write(IMFSample* sample, std::int64_t time, std::int64_t duration,
             bool keyFrame) {
    if (sample == nullptr) return false;
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    if (keyFrame) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    const bool ok = SUCCEEDED(writer_->WriteSample(stream_, sample));
    sample->Release();
    return ok;
  }

  // Width and height of the frames writeRgb32 expects.
  RecordingVideoFormat format_;
  IMFSinkWriter* writer_ = nullptr;
  // Stream index returned by AddStream; every sample goes to it.
  DWORD stream_ = 0;
};

// ---------------------------------------------------------------------------

class SourceReader final : public RecordingReader {
 public:
  // Takes over the caller's reference to the reader; the destructor releases it.
  explicit SourceReader(IMFSourceReader* reader) : reader_(reader) {}
  // The buffer is unlocked and released before the samples it came from.
  ~SourceReader() override {
    unlock();
    release(sample_);
    release(held_);
    release(reader_);
  }

  // On failure the format is left untouched.
  bool negotiateRgb32(Rgb32Format* format) override {
    std::int32_t width = 0, height = 0, stride = 0;
    std::uint32_t num = 0, den = 0;
    if (FAILED(nscwin::negotiateRgb32(reader_, &width, &height, &stride, &num,
                                      &den))) {
      return false;
    }
    format->width = width;
    format->height = height;
    format->stride = stride;
    format->frameRateNum = num;
    format->frameRateDen = den;
    return true;
  }

  // Both the current and the held sample belong to the old position, so both are dropped. The
  // target goes in as a VT_I8 in 100-ns units, and the result of SetCurrentPosition is not
  // checked.
  void seek(std::int64_t time) override {
    release(sample_);
    release(held_);
    PROPVARIANT position;
    PropVariantInit(&position);
    position.vt = VT_I8;
    position.hVal.QuadPart = time;
    reader_->SetCurrentPosition(GUID_NULL, position);
    PropVariantClear(&position);
  }

  // Drops the previous sample before reading, so after this call lock(false) refers to the new
  // one. A successful read may deliver no sample, for example at end of stream, so hasSample is
  // reported separately from the flags.
  RecordingRead read() override {
    RecordingRead result;
    release(sample_);
    DWORD flags = 0;
    LONGLONG time = 0;
    const HRESULT hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM,
                                           0, nullptr, &flags, &time, &sample_);
    if (FAILED(hr)) {
      result.failed = true;
      return result;
    }
    result.endOfStream = (flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0;
    result.formatChanged =
        (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0;
    result.hasSample = sample_ != nullptr;
    result.time = time;
    return result;
  }

  // Keeps an extra reference to the current sample, so a later read cannot free it. Only one
  // sample is held; holding again releases the older one.
  void hold() override {
    if (sample_ == nullptr) return;
    release(held_);
    held_ = sample_;
    held_->AddRef();
  }

  // Locks the held or the current sample as one contiguous buffer. The returned pointer stays
  // valid until unlock releases buffer_.
  bool lock(bool held, const std::uint8_t** data, std::size_t* bytes) override {
    IMFSample* sample = held ? held_ : sample_;
    if (sample == nullptr) return false;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer_))) {
      buffer_ = nullptr;
      return false;
    }
    BYTE* locked = nullptr;
    DWORD length = 0;
    if (FAILED(buffer_->Lock(&locked, nullptr, &length))) {
      release(buffer_);
      return false;
    }
    *data = locked;
    *bytes = length;
    return true;
  }

  // Does nothing when no buffer is locked, so the destructor may always call it.
  void unlock() override {
    if (buffer_ == nullptr) return;
    buffer_->Unlock();
    release(buffer_);
  }

  // Returning nullopt tells the caller that the landing time of a seek is unknown.
  std::optional<std::int64_t> seekLanding(std::int64_t) override {
    return std::nullopt;  // the source reader does not say where it lands
  }

 private:
  IMFSourceReader* reader_ = nullptr;
  IMFSample* sample_ = nullptr;
  IMFSample* held_ = nullptr;
  IMFMediaBuffer* buffer_ = nullptr;
};

}  // namespace

// Asks the reader to deliver its first video stream as RGB32, which the video processing enabled
// in openRecordingReader makes possible. It then reads back the type actually set. Attributes the
// type lacks reach rgb32FormatFrom as nullopt and take its defaults. Each output pointer may be
// null. The result is the HRESULT.
long negotiateRgb32(IMFSourceReader* reader, std::int32_t* width,
                    std::int32_t* height, std::int32_t* stride,
                    std::uint32_t* frameRateNum, std::uint32_t* frameRateDen) {
  IMFMediaType* type = nullptr;
  HRESULT hr = MFCreateMediaType(&type);
  if (FAILED(hr)) return hr;
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  hr = reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                   type);
  type->Release();
  if (FAILED(hr)) return hr;
  IMFMediaType* current = nullptr;
  hr = reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM,
                                   &current);
  if (FAILED(hr)) return hr;
  std::optional<std::uint64_t> frameSize, frameRate;
  std::optional<std::int32_t> defaultStride;
  UINT64 packed = 0;
  if (SUCCEEDED(current->GetUINT64(MF_MT_FRAME_SIZE, &packed))) {
    frameSize = packed;
  }
  UINT32 rawStride = 0;
  // The stride is stored unsigned; the cast restores its sign, so a bottom-up 0xFFFFFFF0 becomes
  // -16.
  if (SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &rawStride))) {
    defaultStride = static_cast<std::int32_t>(rawStride);
  }
  if (SUCCEEDED(current->GetUINT64(MF_MT_FRAME_RATE, &packed))) {
    frameRate = packed;
  }
  current->Release();
  const Rgb32Format format =
      rgb32FormatFrom(frameSize, defaultStride, frameRate);
  if (width != nullptr) *width = format.width;
  if (height != nullptr) *height = format.height;
  if (stride != nullptr) *stride = format.stride;
  if (frameRateNum != nullptr) *frameRateNum = format.frameRateNum;
  if (frameRateDen != nullptr) *frameRateDen = format.frameRateDen;
  return S_OK;
}

// create, when given, replaces MFCreateSinkWriterFromURL. The steps run in a fixed order: make the
// writer, add the H.264 stream, set the input type, then BeginWriting. *writer stays null on any
// failure, and on success the caller owns the reference.
bool openSinkWriter(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>* sequenceHeader, IMFSinkWriter** writer,
    std::uint32_t* stream, std::string* error,
    long (*create)(const wchar_t* path, IMFSinkWriter** writer)) {
  *writer = nullptr;
  IMFSinkWriter* created = nullptr;
  const HRESULT made =
      create != nullptr
          ? create(path.c_str(), &created)
          : MFCreateSinkWriterFromURL(path.c_str(), nullptr, nullptr, &created);
  if (FAILED(made) || created == nullptr) {
    if (created != nullptr) created->Release();
    return nsc::fail<bool>(error, kMsgCreateWriter);
  }
  // Gives the new writer back on every failure below.
  auto failWith = [&](const char* message) {
    created->Release();
    return nsc::fail<bool>(error, message);
  };
  IMFMediaType* output = videoType(MFVideoFormat_H264, format);
  if (output == nullptr) return failWith(kMsgAddStream);
  // Square pixels.
  output->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1));
  // Encoding asks only for a bitrate; pass-through hands the caller's SPS/PPS bytes over as the
  // stream's sequence header.
  if (sequenceHeader == nullptr) {
    output->SetUINT32(MF_MT_AVG_BITRATE, kAverageBitrate);
  } else {
    output->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, sequenceHeader->data(),
                    static_cast<UINT32>(sequenceHeader->size()));
  }
  DWORD index = 0;
  if (FAILED(created->AddStream(output, &index))) {
    output->Release();
    return failWith(kMsgAddStream);
  }
  // Pass-through: the samples are H.264 already, input type = output type.
  IMFMediaType* input = sequenceHeader == nullptr
                            ? videoType(MFVideoFormat_RGB32, format)
                            : output;
  if (input != output) output->Release();
  // E_FAIL stands for a failed videoType, so it takes the same input-type message.
  const HRESULT set = input != nullptr
                          ? created->SetInputMediaType(index, input, nullptr)
                          : E_FAIL;
  release(input);
  if (FAILED(set)) {
    return failWith(sequenceHeader == nullptr ? kMsgInputRgb32 : kMsgInputH264);
  }
  if (FAILED(created->BeginWriting())) return failWith(kMsgBeginWriting);
  *writer = created;
  *stream = index;
  return true;
}

// Null on failure, with the message left by openSinkWriter.
std::unique_ptr<RecordingWriterBackend> createEncodingBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    std::string* error) {
  auto backend = std::make_unique<SinkWriterBackend>();
  if (!backend->open(path, format, nullptr, error)) return nullptr;
  return backend;
}

std::unique_ptr<RecordingWriterBackend> createPassThroughBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>& sequenceHeader, std::string* error) {
  auto backend = std::make_unique<SinkWriterBackend>();
  if (!backend->open(path, format, &sequenceHeader, error)) return nullptr;
  return backend;
}

// Counts H.264 encoder transforms of every kind: synchronous, asynchronous, hardware and local.
// Each activation object is released and the array freed before the answer is returned.
bool recordingEncoderAvailable() {
  MFT_REGISTER_TYPE_INFO output = {MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  // A share of the process's start-up count, so that a probe never shuts
  // Media Foundation down under another user.
  const bool started = nsc::platform::acquireMediaFoundation();
  const HRESULT found = MFTEnumEx(
      MFT_CATEGORY_VIDEO_ENCODER,
      MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE |
          MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER,
      nullptr, &output, &activates, &count);
  for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
  CoTaskMemFree(activates);
  if (started) nsc::platform::releaseMediaFoundation();
  return SUCCEEDED(found) && count > 0;
}

// Video processing lets the reader convert decoded pictures, which negotiateRgb32 needs in order
// to get RGB32. Null means the file could not be opened as a media source.
std::unique_ptr<RecordingReader> openRecordingReader(const std::wstring& path) {
  IMFAttributes* attributes = nullptr;
  if (FAILED(MFCreateAttributes(&attributes, 1))) return nullptr;
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  IMFSourceReader* reader = nullptr;
  const HRESULT hr =
      MFCreateSourceReaderFromURL(path.c_str(), attributes, &reader);
  attributes->Release();
  if (FAILED(hr) || reader == nullptr) return nullptr;
  return std::make_unique<SourceReader>(reader);
}

// With rows > 0, copies rows of rowBytes bytes read stride apart into a packed buffer. With rows
// 2, rowBytes 8 and stride 12, source bytes 0-7 and 12-19 become buffer bytes 0-15. Otherwise the
// size bytes are copied as one block. The caller owns the returned sample.
IMFSample* sampleOf(const std::uint8_t* data, std::size_t size,
                    std::int32_t rows, std::int32_t rowBytes,
                    std::int32_t stride) {
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(size), &buffer))) {
    return nullptr;
  }
  BYTE* bytes = nullptr;
  if (FAILED(buffer->Lock(&bytes, nullptr, nullptr))) {
    buffer->Release();
    return nullptr;
  }
  // The row copy writes rows * rowBytes bytes, so size must be at least that; writeRgb32 passes
  // exactly that amount.
  if (rows > 0) {
    for (std::int32_t r = 0; r < rows; ++r) {
      std::memcpy(bytes + static_cast<std::size_t>(r) * rowBytes,
                  data + static_cast<std::size_t>(r) * stride,
                  static_cast<std::size_t>(rowBytes));
    }
  } else {
    std::memcpy(bytes, data, size);
  }
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(size));
  IMFSample* sample = nullptr;
  if (FAILED(MFCreateSample(&sample))) {
    buffer->Release();
    return nullptr;
  }
  sample->AddBuffer(buffer);
  // The sample holds its own reference to the buffer, so dropping this one leaves the buffer alive
  // with it.
  buffer->Release();
  return sample;
}

}  // namespace nscwin
