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

struct ScanRenderOptions {
  int view = 0;
  std::int32_t passes = 2;
  bool rotated = true;  // the rotated protocol, else the fixed one
  std::uint8_t level = kPlanDefaultLevel;
  // Time between pattern frames; drift moves the picture with these times.
  double frameSeconds = 0.25;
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
  // Where the camera sees planned pixel id - 1 in the baseline frame.
  std::vector<ImagePoint> truth;

  // The options the scan run hands the decoder: defaults, frames 0 to 3,
  // the frame size, N and the pass colour shifts.
  DecodeOptions decodeOptions() const;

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
// each port's physical colour order. False with `error` set when the view does
// not exist, nothing is selected or the plan cannot be made.
bool renderScan(const Scenario& scenario, const ScanRenderOptions& options,
                RenderedScan* out, std::string* error);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_SCAN_RENDER_H_
