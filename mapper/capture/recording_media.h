// The recording seam: the MP4 file a capture source records into and the
// reader that gets frames back out of it. Portable; the platform twins
// (recording_media_win.cpp: Media Foundation sink writer and source
// reader; recording_media_posix.cpp: FFmpeg's libavformat and libavcodec
// with libx264) supply the backends, and everything the system decides
// itself (the messages, the format defaults, the RGB32 row copy, the
// exclusion of writes from finalising) lives here, shared by both.
#ifndef NSC_CAPTURE_RECORDING_MEDIA_H_
#define NSC_CAPTURE_RECORDING_MEDIA_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_source.h"

// The platform's source reader, named only by the Media Foundation twin.
struct IMFSourceReader;

namespace nscwin {

// The writer's messages. Both twins report the failure of the step with
// the Media Foundation name, so that a message means the same everywhere.
inline constexpr char kMsgCreateWriter[] = "MFCreateSinkWriterFromURL failed";
inline constexpr char kMsgAddStream[] = "AddStream(H264) failed";
inline constexpr char kMsgInputRgb32[] = "SetInputMediaType(RGB32) failed";
inline constexpr char kMsgInputH264[] = "SetInputMediaType(H264) failed";
inline constexpr char kMsgBeginWriting[] = "BeginWriting failed";
inline constexpr char kMsgWriteSample[] = "WriteSample failed";
inline constexpr char kMsgFinalize[] = "Finalize failed";
inline constexpr char kMsgWriterFinalized[] = "recording already finalised";
inline constexpr char kMsgFrameSize[] = "frame does not match the recording";
inline constexpr char kMsgNotAnnexB[] = "access unit is not in Annex B form";
inline constexpr char kMsgBadVideoFormat[] =
    "recording needs a frame size and rate";
// A pass-through recording's sequence header must hold an SPS (readable
// by parseSpsDimensions or not: the size comes with the format); without
// one no reader could decode the file.
inline constexpr char kMsgNoUsableSps[] =
    "sequence header holds no usable H.264 SPS";

// The video track of a recording.
struct RecordingVideoFormat {
  std::int32_t width = 0;           // at least 1
  std::int32_t height = 0;          // at least 1
  std::uint32_t frameRateNum = 30;  // above 0
  std::uint32_t frameRateDen = 1;   // above 0
};

// The platform's file writer for one H.264 track (the twins implement it).
// Not thread-safe on its own: RecordingWriter keeps its calls apart.
class RecordingWriterBackend {
 public:
  virtual ~RecordingWriterBackend() = default;
  // Encodes one picture of the track's size: 32-bit RGB rows of `stride`
  // bytes, top row first. Times in 100-ns units.
  virtual bool writeRgb32(const std::uint8_t* pixels, std::int32_t stride,
                          std::int64_t time, std::int64_t duration) = 0;
  // Stores one Annex B access unit unchanged.
  virtual bool writeAccessUnit(const std::uint8_t* data, std::size_t size,
                               std::int64_t time, std::int64_t duration,
                               bool keyFrame) = 0;
  // Flushes the encoder and completes the file so that a reader can open
  // it. Called once.
  virtual bool finalize() = 0;
};

// The twins' factories. Null with one of the messages above.
std::unique_ptr<RecordingWriterBackend> createEncodingBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    std::string* error);
std::unique_ptr<RecordingWriterBackend> createPassThroughBackend(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>& sequenceHeader, std::string* error);

// Whether this platform can encode recordings at all (an H.264 encoder is
// installed); the rig's virtual camera records in memory where it cannot.
bool recordingEncoderAvailable();

// A recording being written: one H.264 video track in an MP4 file at a
// path whose extension names the container (".mp4").
//
// Safe to share between the thread that writes samples and the thread
// that finalises: a write and finalize never overlap (finalize waits for
// the write in progress), and every write after finalize has begun is
// refused with kMsgWriterFinalized. Hold the writer through a shared_ptr
// for the length of each write, so that the finaliser may drop its own
// reference at once.
//
// An encoding recording encodes on a thread of its own, as Media
// Foundation's sink writer does on its workers: writeFrame queues the
// frame (up to kMaxQueuedFrames, then it waits for room), so that a
// camera's thread keeps its rate and its sample times while the encoder
// catches up; finalize encodes what is queued before it completes the
// file. An encoder failure is reported by the next write and by finalize.
class RecordingWriter {
 public:
  // A recording that encodes 32-bit RGB frames (writeFrame), with
  // libx264 or the platform's encoder at settings fit for mapping: 4:2:0,
  // no B-frames, a key frame at least every kKeyFrameInterval frames.
  static std::unique_ptr<RecordingWriter> createEncoding(
      const std::wstring& path, const RecordingVideoFormat& format,
      std::string* error);

  // A recording that stores a camera's access units unchanged
  // (writeAccessUnit). `sequenceHeader` is the SPS and PPS in Annex B form,
  // SPS first; it becomes the track's decoder configuration. Fails with
  // kMsgNoUsableSps when it holds no SPS.
  static std::unique_ptr<RecordingWriter> createPassThrough(
      const std::wstring& path, const RecordingVideoFormat& format,
      const std::vector<std::uint8_t>& sequenceHeader, std::string* error);

  // Finalises when finalize has not run, so no file is left unreadable.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Encodes `frame` (of the recording's size, stride at least 4 * width)
  // at `time` (100-ns units after the recording's first sample) lasting
  // `duration`. Only on an encoding recording.
  bool writeFrame(BgraFrame frame, std::int64_t time, std::int64_t duration,
                  std::string* error);

  // Stores one access unit (Annex B, starting with a start code) at `time`
  // lasting `duration`, marked as a key frame (clean point) when
  // `keyFrame`. Only on a pass-through recording.
  bool writeAccessUnit(const std::uint8_t* data, std::size_t size,
                       std::int64_t time, std::int64_t duration, bool keyFrame,
                       std::string* error);

  // Completes the file. Waits for a write in progress; afterwards every
  // write is refused. A second call does nothing and returns the first
  // one's result.
  bool finalize(std::string* error);

  const RecordingVideoFormat& format() const { return format_; }

  // Key frames come at least this often in an encoded recording, so that a
  // seek lands well within the recording reader's 300-read search.
  static constexpr int kKeyFrameInterval = 60;

  // Frames waiting for the encoder, at most: a second of camera time, and
  // at 1080p about 250 MB.
  static constexpr std::size_t kMaxQueuedFrames = 30;

 private:
  struct Queued {
    BgraFrame frame;
    std::int64_t time = 0;
    std::int64_t duration = 0;
  };

  RecordingWriter(std::unique_ptr<RecordingWriterBackend> backend,
                  const RecordingVideoFormat& format, bool encoding);
  bool startEncoder(std::string* error);
  void encodeLoop();

  const RecordingVideoFormat format_;
  const bool encoding_;
  std::mutex mutex_;                 // held for each write and for finalize
  std::condition_variable changed_;  // the queue or finalized_ changed
  // Guarded by mutex_ (the backend: used by the encoder thread alone while
  // it runs, by the holder of mutex_ otherwise):
  std::unique_ptr<RecordingWriterBackend> backend_;
  std::deque<Queued> queue_;
  bool finalized_ = false;
  bool finalizeResult_ = false;
  bool encodeFailed_ = false;
  std::thread encoder_;
  // Serialises finalize callers: the first one joins the encoder.
  std::mutex finalizeMutex_;
};

// ---------------------------------------------------------------------------
// Reading a recording back.

// A recording's video as 32-bit RGB, as negotiateRgb32 reads it back.
struct Rgb32Format {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;  // signed: negative for bottom-up rows
  std::uint32_t frameRateNum = 30;
  std::uint32_t frameRateDen = 1;
};

// negotiateRgb32's defaults, shared by the twins: a missing frame size is
// 0 x 0; a missing or zero stride is width * 4; a missing rate or one with
// numerator 0 (or denominator 0) is 30/1. Frame size and rate are packed as
// Media Foundation packs them: upper 32 bits width (numerator), lower
// height (denominator).
Rgb32Format rgb32FormatFrom(std::optional<std::uint64_t> frameSize,
                            std::optional<std::int32_t> defaultStride,
                            std::optional<std::uint64_t> frameRate);

// The RGB32 row copy: turns a locked 32-bit RGB buffer of `width` x
// `height` with rows `stride` bytes apart (negative: bottom row first)
// into `out`, top row first, packed rows, the four bytes of each pixel as
// they are. False, leaving `out` alone, when the size is below 1 or the
// buffer holds fewer than height * |stride| bytes.
bool copyRgb32Rows(const std::uint8_t* buffer, std::size_t bytes,
                   std::int32_t width, std::int32_t height, std::int32_t stride,
                   BgraFrame* out);

// What one read of a recording gave.
struct RecordingRead {
  bool failed = false;         // the read itself failed
  bool endOfStream = false;    // no more samples
  bool formatChanged = false;  // negotiate again before using the sample
  bool hasSample = false;      // a sample came with the read
  std::int64_t time = 0;       // the sample's time, 100-ns units
};

// The platform's reader of a recording's video as 32-bit RGB samples (the
// twins implement it). One thread at a time.
class RecordingReader {
 public:
  virtual ~RecordingReader() = default;
  // Makes the reader deliver 32-bit RGB and reads the format back. False
  // when the video cannot be delivered so.
  virtual bool negotiateRgb32(Rgb32Format* format) = 0;
  // Moves reading to a sample at or before `time` (100-ns units); a failed
  // seek leaves reading where it was.
  virtual void seek(std::int64_t time) = 0;
  // Reads the next sample; it stays current until the next read or seek.
  virtual RecordingRead read() = 0;
  // Keeps the current sample as the held one (replacing the one held
  // before), so that it can still be locked after later reads; a seek
  // drops it. Needs a current sample.
  virtual void hold() = 0;
  // The pixels of the held sample (`held`) or the current one in one
  // locked buffer; false when there is no such sample or its buffer cannot
  // be made contiguous or locked. unlock must follow a successful lock
  // before the next read.
  virtual bool lock(bool held, const std::uint8_t** data,
                    std::size_t* bytes) = 0;
  virtual void unlock() = 0;
  // Where seek(time) would land, as a value that is equal for two times
  // exactly when both seeks land on the same sample; empty when the
  // platform cannot tell without seeking.
  virtual std::optional<std::int64_t> seekLanding(std::int64_t time) = 0;
};

// Opens `path` for reading; null when it cannot be opened as a recording
// (missing, unfinished, no H.264 video).
std::unique_ptr<RecordingReader> openRecordingReader(const std::wstring& path);

// Media Foundation only (defined by recording_media_win.cpp, for the
// reader and the local camera): makes `reader` deliver 32-bit RGB
// (MFVideoFormat_RGB32 on its first video stream) and reads the format
// back with rgb32FormatFrom's defaults into every pointer that is not
// null. Returns the HRESULT of the call that failed, or S_OK (0).
long negotiateRgb32(IMFSourceReader* reader, std::int32_t* width,
                    std::int32_t* height, std::int32_t* stride,
                    std::uint32_t* frameRateNum, std::uint32_t* frameRateDen);

}  // namespace nscwin

#endif  // NSC_CAPTURE_RECORDING_MEDIA_H_
