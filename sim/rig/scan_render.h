// A whole scan rendered offline: every pattern frame of the scan plan for a
// scenario's selected ports, as the camera of one view sees it once the
// light has settled, with the decoder's frame tables, frame times and
// options filled as the scan run fills them, and the ground truth of every
// planned pixel. Tests, benchmarks and the accuracy survey of the decoder
// use it; no sockets or threads are involved, and the same scenario always
// renders the same frames.
#ifndef NSC_SIM_RIG_SCAN_RENDER_H_
#define NSC_SIM_RIG_SCAN_RENDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"
#include "sim/rig/led_world.h"

namespace nsc::sim {

// The longer side of the frames a scan run decodes: it extracts the
// camera's pictures reduced to at most this by nearest neighbour.
inline constexpr int kScanExtractMaxDimension = 1024;

struct ScanRenderOptions {
  int view = 0;
  std::int32_t passes = 2;
  bool rotated = true;  // the rotated protocol, else the fixed one
  std::uint8_t level = kPlanDefaultLevel;
  // Time between pattern frames: frame f is taken at f × frameSeconds.
  // Drift moves the picture, the ambient light flickers and the automatic
  // exposure follows the light with these times. The default is a whole
  // number of periods of 100 and 120 Hz flicker, so every frame of a
  // flickering scene would see the same phase: such scenes take a time that
  // a camera's frame clock gives, such as 7 / 29.97 s.
  double frameSeconds = 0.25;
  // Each picture passes through 4:2:0 colour as an H.264 camera keeps it
  // (BT.601 limited-range YCbCr, the chroma averaged over 2 × 2 blocks,
  // back to RGB as the system's reader turns it), before any reduction.
  bool chroma420 = false;
  // Above 0: the pictures are reduced by nearest neighbour to this longer
  // side, as the scan run extracts them (kScanExtractMaxDimension), and
  // each brought to the baseline's ambient as the scan run does
  // (ambient_match_to_first); the truth and the decoder's options then
  // follow the reduced frames. 0 keeps the sensor's size and the frames as
  // the camera painted them.
  int maxDimension = 0;
};

// The frames of one scan and everything the decoder is given with them.
// Move-only; owns its planes.
class RenderedScan {
 public:
  RenderedScan() = default;
  RenderedScan(RenderedScan&& other) noexcept;
  RenderedScan& operator=(RenderedScan&& other) noexcept;
  RenderedScan(const RenderedScan&) = delete;
  RenderedScan& operator=(const RenderedScan&) = delete;
  ~RenderedScan();

  std::int32_t frameCount() const {
    return static_cast<std::int32_t>(frames.size());
  }
  std::int32_t pixelCount = 0;  // N, the planned pixels
  std::int32_t width = 0;
  std::int32_t height = 0;

  std::vector<FramePlanes> frames;  // one per plan frame
  std::vector<double> times;        // seconds of each frame
  // The plan's frame tables; schedule points into them.
  std::vector<std::int32_t> positive, negative, parity, parityInverse;
  std::vector<std::int32_t> passColourShift;
  PatternSchedule schedule;
  // Where the camera sees planned pixel id - 1 in the baseline frame, in
  // the coordinates of the frames (scaled by sourceScale when reduced).
  std::vector<ImagePoint> truth;

  // The options the scan run hands the decoder: defaults, frames 0 to 3,
  // the frame size, N, the pass colour shifts and the reduction's scale.
  DecodeOptions decodeOptions() const;

  // The scale by which the pictures were reduced to the frames; 0 when
  // they were not.
  double sourceScale = 0;

 private:
  void release();
};

// Marks a planned pixel that is a null pixel of its port (no light).
inline constexpr std::size_t kNoScenarioPixel = static_cast<std::size_t>(-1);

// The scenario pixel (index into Scenario::pixels) of every pixel a scan
// of the selected ports plans, in plan order: pixel id k is element k - 1.
// As the session lays them out, the selected ports come in the order of the
// controller's ports, each with all its pixels; its null pixels (which
// never light) are kNoScenarioPixel.
std::vector<std::size_t> plannedPixels(const Scenario& scenario);

// Renders every frame of the plan for the scenario's selected ports (see
// plannedPixels; the truth of a null pixel is not visible) in view
// `options.view`, under the configuration the controller holds during a
// scan: the selected ports in plain channel order ("RGB", or "RGBW" for
// four channels) at a brightness of at most 40 %, so that the camera sees
// each port's physical colour order. Each frame shows its buffer settled,
// at its own time; the automatic exposure has followed the buffers of the
// frames before it, each shown from its frame's time on. False with `error`
// set when the view does not exist, nothing is selected or the plan cannot
// be made.
bool renderScan(const Scenario& scenario, const ScanRenderOptions& options,
                RenderedScan* out, std::string* error);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_SCAN_RENDER_H_
