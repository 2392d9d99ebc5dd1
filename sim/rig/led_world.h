// The rig's LED world: a prop of pixels at known 3D positions on the ports
// of a controller, seen by a camera from one or more views. It reads
// scenario files, gives the ground truth of where the camera sees each
// pixel, and paints the picture the camera sees for the channel data the
// controller received (brightness, colour order, start channels and null
// pixels applied as a controller applies them; latency and rise time; spot
// size and shape, each pixel's own brightness, cross-talk, background and
// noise of the sensor; mains flicker of the ambient light and a slow
// automatic exposure).
//
// Every random choice (noise, shake) depends only on the scenario's seed,
// the view and the frame index (a pixel's brightness only on the seed and
// the pixel, the flicker's phase only on the seed), so a scenario paints the
// same frames every time, whatever the order of the calls.
#ifndef NSC_SIM_RIG_LED_WORLD_H_
#define NSC_SIM_RIG_LED_WORLD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_source.h"

namespace nsc::sim {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// One pixel port: in a scenario the prop's physical string (its
// `colorOrder` is the order of the pixels' emitters), in a configuration
// what the controller is told about it. `startChannel` is a byte position
// in the DDP channel data (from 0); the first `nullNodes` pixels of the
// port are null pixels.
struct LedPort {
  int portNumber = 0;
  int pixelCount = 100;
  int startChannel = 1;
  std::string colorOrder = "RGB";
  int nullNodes = 0;
  int brightness = 50;  // percent
};

// Channels a pixel of this colour order takes: 4 for four or more letters,
// else 3.
int channelsPerPixel(std::string_view colorOrder);

// The controller a scenario starts from.
struct ScenarioController {
  std::string platform = "Orvel-P16";
  std::string version = "7.2";
  std::string hostName = "rig";
  std::string mode = "player";
  std::string variant;
  std::string user;
  std::string password;
  std::string universeFile = "present";  // "present", "absent" or "fails"
  std::vector<LedPort> ports = {LedPort{}};
};

struct ScenarioCamera {
  int width = 1280;  // sensor size in pixels
  int height = 720;
  double fps = 30;
  double fx = 1100;  // focal lengths in pixels
  double fy = 1100;
  double cx = 640;  // principal point in pixels
  double cy = 360;
  double latencyMs = 100;
  double riseMs = 30;
  double noise = 2.0;  // standard deviation, 8-bit units
  double background = 8;
  double spotSigmaPx = 1.5;
  double peak = 400;
  double exposure = 1.0;
  // Camera red, green, blue = crosstalk × emitted red, green, blue.
  std::array<std::array<double, 3>, 3> crosstalk = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Each pixel's light is scaled by its own factor 1 + s·u, u uniform in
  // [-1, 1] from the seed and the pixel's index (pixels facing different
  // ways, diffusers, older pixels). 0 to kScenarioMaxBrightnessSpread.
  double brightnessSpread = 0;
  // Above 0: a pixel's spot is a diffused disc of this radius, its edge
  // blurred by spotSigmaPx, instead of a Gaussian. At most
  // kScenarioMaxSpotDiscRadiusPx.
  double spotDiscRadiusPx = 0;
  // Mains-lit ambient light: the ambient level of a frame taken at t is
  // background + flickerAmplitude × the mean of sin(2π flickerHz t' + φ)
  // over t' in [t, t + exposureMs] (sin at t for 0), φ drawn from the seed.
  double flickerAmplitude = 0;  // 8-bit units
  double flickerHz = 100;
  double exposureMs = 0;
  // Above 0: the time constant in seconds of a slow automatic exposure that
  // ignores the scan's lock of the camera controls (see autoExposureGain).
  double autoExposureSec = 0;
};

// One camera angle. The default looks down the z axis from z = -3 m.
struct ScenarioView {
  std::array<double, 9> R = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // world to camera
  std::array<double, 3> t = {0, 0, 3};                    // metres
  std::array<double, 2> driftPxPerSec = {0, 0};
  double shakePx = 0;  // standard deviation of the per-frame shift
};

// A whole scenario. A default-constructed one has no pixel positions and
// selects nothing; defaultScenario() is the complete built-in one.
struct Scenario {
  std::string name = "scenario";
  std::uint64_t seed = 1;
  ScenarioController controller;
  std::vector<int> select;  // port numbers the mapping selects
  // World positions in metres of the ports' pixels less their null pixels,
  // port after port in the order of controller.ports.
  std::vector<Vec3> pixels;
  ScenarioCamera camera;
  std::vector<ScenarioView> views = {ScenarioView{}};
};

// The largest sensor side and port pixel count a scenario may ask for.
inline constexpr int kScenarioMaxSensorSide = 8192;
inline constexpr int kScenarioMaxPortPixels = 1 << 20;
// The widest brightness spread and disc a scenario may ask for.
inline constexpr double kScenarioMaxBrightnessSpread = 0.9;
inline constexpr double kScenarioMaxSpotDiscRadiusPx = 50;
// Scenario files longer than this are refused.
inline constexpr std::size_t kScenarioMaxFileBytes = std::size_t{64} << 20;

// The built-in scenario: the defaults of every field, with one RGB port of
// 100 pixels laid out as a 10 × 10 matrix (see matrixLayout) and port 0
// selected.
Scenario defaultScenario();

// A small scene for the session's tests: `pixelCount` RGB pixels on port 0
// (selected) from channel 1 at the scan's brightness limit of 40 %, laid
// out by matrixLayout and spread over a 160 x 120 camera's picture, on a
// background of 8; `peak` and `noise` set how bright the spots are and how
// much the sensor flickers.
Scenario smallSessionScenario(int pixelCount, double peak, double noise);

// `count` positions on a near-square matrix in the z = 0 plane, 0.1 m
// apart, centred on the origin, row after row from the top left (rows grow
// along y, which points down in the default view). The columns are the
// smallest number whose square holds `count`.
std::vector<Vec3> matrixLayout(int count);

// Pixels a scenario's ports hold for light: pixel counts less null pixels.
int scenarioPixelCount(const ScenarioController& controller);

// Reads a scenario document. Every missing field takes its default; a
// missing "pixels" takes matrixLayout of the ports' pixel count and a
// missing "select" every port with pixels. False, with `scenario` left as it
// was, when the text is not JSON or not an object, when a field (at any
// level) is unknown or of the wrong type or range, when "pixels" does not
// hold one position per pixel, or when "select" names a port that is not
// there; `error` (may be null) then receives "<sourceName>: <field>:
// <what was expected>", e.g. "scenario.json: camera.fps: expected a number".
bool parseScenario(std::string_view text, Scenario* scenario,
                   std::string* error,
                   std::string_view sourceName = "scenario");

// parseScenario on the contents of the file at `path`, its messages naming
// the path; also false when the file cannot be read or is longer than
// kScenarioMaxFileBytes.
bool loadScenario(const std::string& path, Scenario* scenario,
                  std::string* error);

// The scenario as a document that parseScenario reads back into the same
// scenario: every field written, numbers in their shortest form that
// round-trips, with a full stop. For programs that take a scenario file,
// such as the network camera.
std::string scenarioJson(const Scenario& scenario);

// ---------------------------------------------------------------------------
// Projection: where the camera sees a world point.

struct ImagePoint {
  double u = 0;  // pixels to the right; pixel centres at whole numbers
  double v = 0;  // pixels down
  bool visible = false;
};

// The image position of world point `X` from `view`, moved by (shiftU,
// shiftV): Xc = R·X + t, u = fx·Xc.x/Xc.z + cx + shiftU, v likewise.
// Visible when Xc.z > 0 and the position lies on the sensor, i.e. u in
// [-0.5, width - 0.5) and v in [-0.5, height - 0.5). A point that is not in
// front of the camera gives (0, 0), invisible.
ImagePoint projectPoint(const ScenarioCamera& camera, const ScenarioView& view,
                        const Vec3& X, double shiftU = 0, double shiftV = 0);

// How far the whole picture of view `viewIndex` is moved in frame
// `frameIndex` taken at `seconds`: driftPxPerSec × seconds plus the frame's
// shake, a Gaussian shift of standard deviation shakePx in each direction
// drawn from (seed, view, frame index). Needs a valid view index.
std::array<double, 2> pictureShift(const Scenario& scenario, int viewIndex,
                                   std::int64_t frameIndex, double seconds);

// The ground truth: where view `viewIndex` sees each of the scenario's
// pixels (in the order of `pixels`) in frame `frameIndex` at `seconds`,
// with that frame's drift and shake. For a scan, pass the baseline frame.
std::vector<ImagePoint> groundTruth(const Scenario& scenario, int viewIndex,
                                    std::int64_t frameIndex, double seconds);

// ---------------------------------------------------------------------------
// Timing.

// The channel buffers the controller received, with their times, so that
// the light at any later moment can be worked out. Safe to use from several
// threads at once.
class ChannelHistory {
 public:
  // Keeps at most `maxEntries` (at least 2) buffers; a buffer equal to the
  // previous one is not kept, as it changes no light.
  explicit ChannelHistory(std::size_t maxEntries = 64);

  // Records that the controller holds `channels` (DDP channel data from
  // channel 0) from `seconds` on. A time before the last recorded one
  // counts as the last one. When the history is full the oldest buffer is
  // dropped; its successor then counts as fully lit from the start.
  void push(double seconds, std::vector<std::uint8_t> channels);

  // The level (0 to 255) of every channel at `seconds`: each channel moves
  // linearly from the level it had when its value changed to the new value
  // over `riseSeconds` (at once for 0 or less). Before the first buffer
  // every channel is 0 and the first buffer rises from 0. The result is as
  // long as the longest buffer in use; a shorter buffer counts its missing
  // channels as 0.
  std::vector<float> levelsAt(double seconds, double riseSeconds) const;

  // Buffers kept.
  std::size_t size() const;

  // Calls `visit` with the time and channels of every kept buffer received
  // at or before `until`, oldest first, under the history's lock (`visit`
  // must not use the history).
  void forEachUntil(
      double until,
      const std::function<void(double, const std::vector<std::uint8_t>&)>&
          visit) const;

 private:
  struct Entry {
    double seconds = 0;
    std::vector<std::uint8_t> channels;
  };

  const std::size_t maxEntries_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // guarded by mutex_, in time order
  bool droppedAny_ = false;    // guarded by mutex_
};

// ---------------------------------------------------------------------------
// Rendering.

// The picture view `viewIndex` of `scenario` sees in frame `frameIndex` at
// `seconds` while the controller shows `channelLevels` (0 to 255 per
// channel, from channel 0; missing channels are 0) with the output
// configuration `configuration`.
//
// Each physical pixel k of a scenario port lights only when the
// configuration holds a port of the same number with k below its pixel
// count and at or above its null pixels (and the pixel is not a null pixel
// of the prop). Its channels start at startChannel + k × channelsPerPixel;
// emitter j of the physical colour order shows the channel of the
// configured order's letter j (R +0, G +1, B +2, W +3), scaled by the
// configured brightness (limited to 0..100 %). A white emitter emits equal
// red, green and blue. Each emitter at level L adds a spot of centre value
// peak × exposure × L / 255 × (1 + brightnessSpread × u) in its colour
// through `crosstalk`, u uniform in [-1, 1] drawn from seed and pixel index
// (the index into `pixels`): a Gaussian of sigma spotSigmaPx evaluated
// within ±4 sigma, or with spotDiscRadiusPx above 0 a disc of that radius
// whose edge is blurred by spotSigmaPx, ½ erfc((d - radius) / (sigma √2))
// at distance d from the centre, evaluated within radius + 4 sigma. Then
// the ambient level (background plus flicker, see ScenarioCamera) is added
// to the light, the sum multiplied by `exposureGain` (the automatic
// exposure's, see autoExposureGain), Gaussian noise (drawn from seed, view
// and frame index) added and the values rounded and clipped to 0..255.
//
// A frame that arrives with a size (width and height above 0, stride
// 4 × width and the pixel bytes in place, as the virtual camera hands it to
// its renderer) keeps it; an empty frame is made the sensor's size. Only
// the pixel bytes are written: blue, green, red, 255. Needs a valid view.
void renderFrame(const Scenario& scenario, int viewIndex,
                 const std::vector<LedPort>& configuration,
                 const std::vector<float>& channelLevels,
                 std::int64_t frameIndex, double seconds,
                 nscwin::BgraFrame* frame, double exposureGain = 1.0);

// The ambient level of the camera's frames taken at `seconds`: background
// plus the mains flicker averaged over the exposure (see ScenarioCamera).
double ambientLevel(const Scenario& scenario, double seconds);

// The gain of the slow automatic exposure on all light of view `viewIndex`
// at `seconds` on the clock of `history` (a frame's time less the camera's
// latency); 1 when autoExposureSec is 0. Many network cameras keep such an
// exposure running whatever the scan asked of their controls.
//
// The camera meters each buffer of `history`, shown under `configuration`,
// by the mean of the picture it paints at gain 1: every visible pixel's
// whole spot light at its undisturbed position (no drift or shake) spread
// over the sensor, plus the background; no clipping, noise or flicker. It
// wants the gain background / mean (background being the dark scene's
// mean, so that the gain is 1 in the dark) limited to [0.5, 2], and 1 for a
// mean of 0 or less. The gain is 1 before the first buffer and, from the
// moment each buffer was received to the next (the rise of its light not
// followed), moves toward that buffer's wanted gain w exponentially with
// time constant autoExposureSec: g = w + (g0 - w) · exp(-Δt / τ). Buffers
// received more than 30 time constants before `seconds` are not followed:
// there the gain starts at the wanted gain of the buffer then in force (an
// error below 1e-12). The gain thus depends only on the scenario, the view,
// the configuration and the history up to `seconds`.
double autoExposureGain(const Scenario& scenario, int viewIndex,
                        const std::vector<LedPort>& configuration,
                        const ChannelHistory& history, double seconds);

// A scenario brought to life: its controller's current output
// configuration and the channel data it received, painted through the
// scenario's latency and rise time. Safe to use from several threads at
// once (the controller pushes, the camera renders).
class LedWorld {
 public:
  // The configuration starts as the scenario's controller ports.
  explicit LedWorld(Scenario scenario);

  const Scenario& scenario() const { return scenario_; }

  // Replaces the controller's output configuration, from the next picture
  // on.
  void setConfiguration(std::vector<LedPort> ports);
  std::vector<LedPort> configuration() const;

  // The channel buffers the controller received, on the clock of render.
  ChannelHistory& history() { return history_; }

  // The picture of view `viewIndex` in frame `frameIndex` at `seconds`: the
  // channel levels at seconds - latencyMs with riseMs rise time (see
  // ChannelHistory::levelsAt), rendered by renderFrame with the automatic
  // exposure's gain at seconds - latencyMs (see autoExposureGain). Its
  // signature fits the virtual camera's FrameRenderer once the view is bound.
  void render(int viewIndex, std::int64_t frameIndex, double seconds,
              nscwin::BgraFrame* frame) const;

 private:
  const Scenario scenario_;
  ChannelHistory history_;
  mutable std::mutex mutex_;
  std::vector<LedPort> configuration_;  // guarded by mutex_
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_LED_WORLD_H_
