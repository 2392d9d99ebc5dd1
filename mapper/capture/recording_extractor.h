// Reading frames back from a finished recording: the recording frame
// extractor every capture source answers extractFrameAt with, and the
// scaling it applies to the frames it extracts.
#ifndef NSC_CAPTURE_RECORDING_EXTRACTOR_H_
#define NSC_CAPTURE_RECORDING_EXTRACTOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_source.h"
#include "capture/recording_media.h"

namespace nscwin {

// Reduces `source` by nearest neighbour so that its longer side is at most
// maxDimension: scale s = maxDimension / longer side, new sides
// max(1, trunc(side * s + 0.5)), output pixel (x, y) taken from source
// column min(trunc(x / s), width - 1) and row min(trunc(y / s),
// height - 1). A maxDimension below 1, or a source that already fits,
// gives a copy; a reduced frame has packed rows (stride 4 * width). The
// output keeps the source's timestamp. `source` must hold height * stride
// bytes.
void downscaleNearest(const BgraFrame& source, int maxDimension,
                      BgraFrame* out);

// Reduces `source` as downscaleNearest sizes and places it (the same scale
// s, sides and source pixel for every output pixel), each output pixel the
// mean of the source over a box one output pixel wide (1 / s source
// pixels on each axis) centred on that source pixel: every source pixel
// the box covers counts by the share it covers, and the box is cut off at
// the frame's edges. A spot smaller than an output pixel thus keeps most
// of its light wherever it falls between the samples (the boxes of
// neighbouring output pixels overlap or leave gaps where the source
// pixels they stand for are nearer or farther than 1 / s, so a source
// pixel counts between about 0.9 and 1.4 times its share on each axis),
// the noise is averaged down with the spot's surroundings, and each
// output pixel's light still sits where downscaleNearest's sample does,
// so the decoder places reduced frames (DecodeOptions::sourceScale)
// alike. The weights are whole 256ths on each axis and every byte (alpha
// too) is rounded to the nearest after each axis. A maxDimension below 1,
// or a source that already fits, gives a copy; a reduced frame has packed
// rows. The output keeps the source's timestamp. `source` must hold
// height * stride bytes.
void downscaleAveraged(const BgraFrame& source, int maxDimension,
                       BgraFrame* out);

// The extractor's messages.
inline constexpr char kMsgMfStartupFailed[] = "MFStartup failed";
inline constexpr char kMsgCannotOpenRecording[] =
    "could not open recording for extraction";
inline constexpr char kMsgCannotNegotiateRgb32[] =
    "could not negotiate RGB32 for extraction";
inline constexpr char kMsgExtractorNotOpen[] = "extractor not open";
inline constexpr char kMsgNoFrameAtTime[] = "no frame at requested time";
inline constexpr char kMsgFrameConvertFailed[] = "frame convert failed";

// Reads frames of a finished recording by time. Used by one thread at a
// time (the scan worker that extracts, and the source's stop that closes
// it, never overlap); keeps no lock of its own.
class RecordingFrameExtractor {
 public:
  RecordingFrameExtractor() = default;
  // Releases the reader and the Media Foundation share, when held.
  ~RecordingFrameExtractor();
  RecordingFrameExtractor(const RecordingFrameExtractor&) = delete;
  RecordingFrameExtractor& operator=(const RecordingFrameExtractor&) = delete;

  // Opens the recording at `path` for reading as 32-bit RGB frames,
  // replacing a reader already held. The first open takes a share of the
  // Media Foundation start-up, kept until destruction. False with
  // kMsgMfStartupFailed, kMsgCannotOpenRecording (missing, unfinished, not
  // an H.264 video) or kMsgCannotNegotiateRgb32; the extractor is then
  // closed.
  bool open(const std::wstring& path, std::string* error);

  // The frame on screen at `seconds` of recording time: of the frames read
  // from where a seek to that time lands, the latest that began at or
  // before the time, when the time is within one frame period (of the
  // recording's rate) of its start; otherwise, the time falling in a gap,
  // the first frame after it. A frame thus shows from its time until one
  // period later or until the next frame begins, whichever comes first,
  // so a camera's uneven clock never hands out the frame before the one
  // that began. The target is seconds * 10,000,000 rounded to whole 100-ns
  // units. Reduced with
  // downscaleAveraged to maxDimension; out->timestamp is the frame's
  // recording time. Reads at most kMaxReads samples from the seek. False
  // with kMsgExtractorNotOpen, kMsgNoFrameAtTime (beyond the end, a read
  // failure, or no covering frame within the reads) or
  // kMsgFrameConvertFailed; `out` is then left as it was.
  //
  // Times asked in increasing order are answered by reading on from the
  // previous answer where the seek would land on the same sample (the
  // result is the same as after the seek), so a scan's extractions decode
  // the recording about once instead of once per frame.
  bool extractAt(double seconds, int maxDimension, BgraFrame* out,
                 std::string* error);

  // Releases the reader; the Media Foundation share stays. Does nothing
  // when closed.
  void close();

  bool isOpen() const { return reader_ != nullptr; }

  // Reads after one seek, at most.
  static constexpr int kMaxReads = 300;

  // Whether extractAt may read on from its previous answer (on by default).
  // Off, every extraction seeks; the answers are the same either way.
  void setReadOn(bool on) { readOn_ = on; }

  // How many samples the reader has delivered since open; for tests and
  // benchmarks of the forward reading.
  std::int64_t samplesRead() const { return samplesRead_; }

 private:
  // Forgets where reading stands, so that the next extraction seeks.
  void forgetPosition();

  bool mfStarted_ = false;
  bool readOn_ = true;
  std::unique_ptr<RecordingReader> reader_;
  Rgb32Format format_;
  std::int64_t samplesRead_ = 0;

  // Where reading stands after the last extraction, when it can go on from
  // there: the landing of the seek that began the run, the target asked
  // last, the times of the reads since the seek (for the read count), the
  // sample the reader holds (the latest at or before the last target) and
  // its current one (the first after it).
  bool positioned_ = false;
  std::int64_t runLanding_ = 0;
  std::int64_t lastTarget_ = 0;
  std::vector<std::int64_t> runTimes_;
  bool haveHeld_ = false;
  std::int64_t heldTime_ = 0;
  bool haveNext_ = false;
  std::int64_t nextTime_ = 0;
  // The last frame handed out, already copied: a time names one frame of
  // the open recording.
  bool haveTaken_ = false;
  std::int64_t takenTime_ = 0;
  BgraFrame taken_;
};

// Every source's extractFrameAt: reads `path` (the last recording's)
// under `pathMutex`; kMsgNoRecording when it is empty, otherwise opens
// `extractor` on it when closed and extracts, with the extractor's
// messages.
bool extractFromRecording(RecordingFrameExtractor* extractor,
                          std::mutex& pathMutex, const std::wstring& path,
                          double seconds, int maxDimension, BgraFrame* out,
                          std::string* error);

}  // namespace nscwin

#endif  // NSC_CAPTURE_RECORDING_EXTRACTOR_H_
