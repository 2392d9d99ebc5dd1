// The H.264 decoder: one Annex B access unit in, a planar 4:2:0 picture
// out, converted to a BgraFrame (scaled down on the way) with the
// system's own BT.601 conversion, nv12ToBgra.
//
// The decoder behind it is the platform's: the Media Foundation H.264
// decoder transform (h264_decoder_win.cpp) or libavcodec
// (h264_decoder_posix.cpp). Both feed the same nv12ToBgra, so a picture
// comes out with the same bytes from either.
//
// A decoder is used by one thread at a time (the network camera's receive
// thread initialises it, decodes and destroys it).
#ifndef NSC_CAPTURE_H264_DECODER_H_
#define NSC_CAPTURE_H264_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_source.h"

namespace nscwin {

// initH264Decoder's messages.
inline constexpr char kMsgNoDecoder[] = "no H.264 decoder MFT";
inline constexpr char kMsgActivateDecoder[] = "activate decoder failed";
inline constexpr char kMsgDecoderInputType[] = "decoder SetInputType failed";
inline constexpr char kMsgDecoderNoNv12[] = "decoder has no NV12 output";
// Parameter sets were given, but none of them is an SPS.
inline constexpr char kMsgDecoderNoSps[] =
    "parameter sets hold no usable H.264 SPS";
// libavcodec could not read the parameter sets it was given.
inline constexpr char kMsgDecoderRefusedSets[] =
    "H.264 decoder refused the parameter sets";

// A planar 4:2:0 picture in memory the caller owns: the luma plane and the
// two chroma planes at half size both ways. Chroma sample c of chroma row
// r is u[r * chromaPitch + c * chromaStep] (and the same for v): NV12
// interleaves U and V (step 2, v = u + 1), I420 keeps them apart (step 1).
struct Yuv420View {
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t* luma = nullptr;
  std::int32_t lumaPitch = 0;  // bytes per luma row
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::int32_t chromaPitch = 0;  // bytes per chroma row
  std::int32_t chromaStep = 1;   // bytes from one chroma sample to the next
};

// The view of an NV12 buffer as the decoder transform delivers it: luma at
// the start with `pitch` bytes a row (the width when pitch < 1), the
// interleaved U, V pairs pitch * height bytes in. The buffer must hold
// nv12BufferBytes: pitch * (height + (height + 1) / 2) bytes, which is
// pitch * height * 3 / 2 for the even heights decoders deliver; an odd
// height's last chroma row is read too.
Yuv420View nv12View(const std::uint8_t* buffer, std::int32_t width,
                    std::int32_t height, std::int32_t pitch);
std::size_t nv12BufferBytes(std::int32_t width, std::int32_t height,
                            std::int32_t pitch);

// Converts `picture` into `out` (stride 4 * width, fourth byte 255), scaled
// so that the longer side L is at most maxDimension when that is above 0:
// s = maxDimension / L, sides max(1, trunc(side * s + 0.5)), output row y
// from source row height * y / outHeight and column x from width * x /
// outWidth (integer division; the identity at full size). Chroma comes
// from the pair at the source column rounded down to even. BT.601 limited
// range in 8.8 fixed point: C = 298 Y, blue = (C + 516 U - 70688) >> 8,
// green = (C - 100 U - 208 V + 34784) >> 8, red = (C + 409 V - 56992) >> 8,
// each clamped to 0..255. out->timestamp is kept. False, leaving `out`
// alone, when the picture has no size. Reads only the source pixels that are
// kept.
bool nv12ToBgra(const Yuv420View& picture, int maxDimension, BgraFrame* out);

// The decoder's state; defined by the platform twin.
struct H264Decoder;

// Runs destroyH264Decoder's teardown on the decoder it is given.
struct H264DecoderDeleter {
  void operator()(H264Decoder* decoder) const;
};

// The owning pointer a network camera keeps; it may be empty.
using H264DecoderHolder = std::unique_ptr<H264Decoder, H264DecoderDeleter>;

// Creates and starts a fresh decoder in *holder, tearing down the one it
// held. `parameterSets` is the SPS and PPS in Annex B form (each after the
// start code 00 00 00 01, SPS first), or empty when they come in-band. An
// SPS that parseSpsDimensions cannot read (scaling lists, for instance) is
// left to the platform decoder, which reads it itself; the picture size is
// then known from the first decoded picture on. False with one of the
// messages above (sets the platform decoder refuses: kMsgDecoderRefusedSets
// from libavcodec, kMsgDecoderInputType from the decoder transform); the
// holder then keeps a decoder that decodes nothing.
bool initH264Decoder(H264DecoderHolder* holder,
                     const std::vector<std::uint8_t>& parameterSets,
                     std::string* error);

// The size of the pictures the decoder delivers before any scaling (the
// cropped picture): from the SPS when parseSpsDimensions read it, else
// from the latest decoded picture. False, leaving both alone, while it is
// not known or the holder is empty. `width` and `height` must not be null.
bool h264PictureSize(const H264DecoderHolder& holder, std::int32_t* width,
                     std::int32_t* height);

// Decodes one access unit (Annex B, start codes included). True when a
// picture came out and was converted into `out` (see nv12ToBgra for
// maxDimension); out->timestamp is left for the caller to set. False means
// no picture this time: the decoder needs more input, refused the input
// (another codec, a unit before any SPS, damage) or has no usable decoder;
// none of these is an error for the caller, who skips the frame.
bool decodeAccessUnit(H264DecoderHolder* holder, const std::uint8_t* data,
                      std::size_t size, int maxDimension, BgraFrame* out);

// Ends streaming and releases the decoder; the holder is empty afterwards.
void destroyH264Decoder(H264DecoderHolder* holder);

}  // namespace nscwin

namespace nsc {

// Whether Annex B parameter sets hold an SPS that parseSpsDimensions reads;
// when they do and `width`/`height` are not null, its size goes there.
// Shared by both decoder twins and the recording writer.
bool annexBHasUsableSps(const std::uint8_t* data, std::size_t size,
                        std::int32_t* width, std::int32_t* height);

// Whether Annex B parameter sets hold an SPS NAL unit at all, readable or
// not.
bool annexBHasSps(const std::uint8_t* data, std::size_t size);

// Cameras that put the SPS and PPS in front of every key-frame slice of a
// picture cut into several slices send units that H.264 reads as several
// access units (a parameter set after a slice begins a new one), which
// decoders then drop. Fills `out` with the unit (Annex B) whose SPS and PPS
// units after its first slice are moved in front of that slice, those
// equal to one already there left out, each NAL unit after a four-byte
// start code; false, leaving `out` alone, when no parameter set follows a
// slice. Both decoder twins decode units in this form.
bool parameterSetsBeforeSlices(const std::uint8_t* data, std::size_t size,
                               std::vector<std::uint8_t>* out);

// One NAL unit inside a caller's buffer.
struct NalSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The NAL units of an Annex B buffer: each starts after a three- or
// four-byte start code and runs to the next start code or the end. Bytes
// before the first start code are not a NAL unit.
std::vector<NalSpan> splitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace nsc

#endif  // NSC_CAPTURE_H264_DECODER_H_
