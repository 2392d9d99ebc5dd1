// Reading frames back from a finished recording: the scaling every capture
// source applies to the frames it extracts.
#ifndef NSC_CAPTURE_RECORDING_EXTRACTOR_H_
#define NSC_CAPTURE_RECORDING_EXTRACTOR_H_

#include "capture/capture_source.h"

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

}  // namespace nscwin

#endif  // NSC_CAPTURE_RECORDING_EXTRACTOR_H_
