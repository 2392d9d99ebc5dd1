// A Media Foundation sample holding a copy of caller bytes, shared by the
// Windows twins that hand data to Media Foundation (the sink writer's frames
// and access units, the H.264 decoder's input). Defined in
// recording_media_win.cpp; include it from Windows twins only.
#ifndef NSC_CAPTURE_MF_SAMPLE_WIN_H_
#define NSC_CAPTURE_MF_SAMPLE_WIN_H_

#include <cstddef>
#include <cstdint>

struct IMFSample;

namespace nscwin {

// A new sample (the caller releases it) whose one buffer holds `size` bytes
// of `data`: as they are when `rows` is 0, else `rows` rows of `rowBytes`
// taken `stride` bytes apart (size = rows * rowBytes). Null when Media
// Foundation cannot make the buffer or the sample.
IMFSample* sampleOf(const std::uint8_t* data, std::size_t size,
                    std::int32_t rows = 0, std::int32_t rowBytes = 0,
                    std::int32_t stride = 0);

}  // namespace nscwin

#endif  // NSC_CAPTURE_MF_SAMPLE_WIN_H_
