// The scan session's life: construction, connect, the scan layout, prepare,
// teardown with the controller restore, the camera restart, discarding
// results and the accessors. The refresh and the sweep are in
// session_refresh.cpp.
#include "engine/session/session.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "engine/link/json.h"
#include "engine/session/session_impl.h"
#include "engine/text.h"

namespace nsc {
namespace {

// Error texts that fail() hands back to the caller of connect, prepare and restartCamera.
constexpr char kMsgAuthRequired[] = "authentication required";
constexpr char kMsgNotController[] = "not an Orvel controller";
constexpr char kMsgNoConnection[] = "could not connect to Orvel";
constexpr char kMsgBadInfo[] = "bad controller info";
constexpr char kMsgNoPorts[] = "controller reports no pixel ports";
constexpr char kMsgNoPortConfig[] =
    "could not read controller port configuration";
constexpr char kMsgNotConnected[] = "not connected";
constexpr char kMsgNoUniverseConfig[] =
    "could not read controller universe configuration";
constexpr char kMsgNothingSelected[] = "no ports selected";
constexpr char kMsgNoScanConfig[] = "could not build scan config";
constexpr char kMsgNoPlan[] = "could not build scan plan";
constexpr char kMsgNoSocket[] = "could not open DDP socket";
constexpr char kMsgNoRefresh[] = "could not start DDP refresh";

// The controller may take a moment to apply a new output configuration
// before it shows DDP data on it.
constexpr int kReconfigureSettleMs = 500;

// The scan plan: both passes, colour slots rotated per pass.
constexpr std::int32_t kScanPasses = 2;

// A channel count below 1 is read as 3. For example, 0 gives 3 and 4 gives 4.
std::int64_t channelsOf(std::int32_t channelsPerPixel) {
  return channelsPerPixel < 1 ? 3 : channelsPerPixel;
}

// Missing fields default to 0 and the colour order to "RGB". The channel count comes from the
// length of the colour order, so "RGBW" gives 4 and "GRB" gives 3. A new port starts unselected,
// with scanCount covering every pixel.
PortRecord portFrom(const JsonValue& port) {
  PortRecord record;
  record.portNumber = jsonInt(port, "portNumber", 0);
  record.pixelCount = jsonInt(port, "pixelCount", 0);
  record.startChannel = jsonInt(port, "startChannel", 0);
  record.nullNodes = jsonInt(port, "nullNodes", 0);
  record.colorOrder = jsonString(port, "colorOrder", "RGB");
  record.channelsPerPixel = record.colorOrder.size() >= 4 ? 4 : 3;
  record.selected = false;
  record.scanCount = record.pixelCount;
  return record;
}

}  // namespace

ScanSession::Impl::Impl(std::unique_ptr<nscwin::ICaptureSource> capture,
                        std::string cameraId, std::string debugRoot)
    : capture(std::move(capture)),
      cameraId(std::move(cameraId)),
      debugRoot(std::move(debugRoot)) {}

// Does nothing when no progress callback is set.
void ScanSession::Impl::reportProgress(const std::string& text) const {
  if (progressCallback) progressCallback(text);
}

// Packs the selected ports one after another, starting past the highest channel used by any
// unselected port. Example: an unselected port at channel 1 with 100 pixels of 3 channels sets
// base to 301. A selected 50-pixel RGB port then gets segment start 301 and end 451, and its
// pixelStartChannels are 301, 304, …, 448. The next selected port starts at 451.
bool ScanSession::Impl::buildScanLayout(ScanLayout* layout) {
  // Keeping every end within int32 makes the uint32 casts below and the int32 pixelCount exact.
  constexpr std::int64_t kMaxEnd = std::numeric_limits<std::int32_t>::max();
  *layout = ScanLayout();
  pixelStartChannels.clear();

  // Channels are 1-based, so with no unselected ports the scan starts at channel 1.
  std::int64_t base = 1;
  for (const PortRecord& port : ports) {
    if (port.selected || port.pixelCount <= 0) continue;
    base = std::max(base, std::int64_t{port.startChannel} +
                              std::int64_t{port.pixelCount} *
                                  channelsOf(port.channelsPerPixel));
  }

  try {
    std::int64_t pixels = 0;
    for (const PortRecord& port : ports) {
      if (!port.selected) continue;
      // A scanCount below 1 falls back to the full pixelCount, clamped at 0. A selected port with
      // 0 pixels still adds an empty segment.
      const std::int64_t count =
          port.scanCount >= 1 ? port.scanCount : std::max(port.pixelCount, 0);
      const std::int64_t cpp = channelsOf(port.channelsPerPixel);
      const std::int64_t end = base + count * cpp;
      // On overflow the partial layout and start list are cleared, so the caller never sees half a
      // layout.
      if (end > kMaxEnd) {
        *layout = ScanLayout();
        pixelStartChannels.clear();
        return false;
      }
      const auto start = static_cast<std::uint32_t>(base);
      layout->segments.push_back({start, static_cast<std::uint32_t>(count),
                                  static_cast<std::uint32_t>(cpp)});
      layout->specs.push_back({static_cast<std::uint32_t>(port.portNumber),
                               start, static_cast<std::uint32_t>(count),
                               static_cast<std::uint32_t>(cpp),
                               static_cast<std::uint32_t>(port.nullNodes)});
      // One entry per scanned pixel, cpp channels apart, in the same order as the segments.
      for (std::int64_t k = 0; k < count; ++k) {
        pixelStartChannels.push_back(
            static_cast<std::uint32_t>(base + k * cpp));
      }
      base = end;
      pixels += count;
    }
    // Every pixel takes at least one channel below kMaxEnd.
    layout->pixelCount = static_cast<std::int32_t>(pixels);
  } catch (const std::bad_alloc&) {
    *layout = ScanLayout();
    // An allocation failure in any push_back also leaves an empty layout and returns false.
    pixelStartChannels.clear();
    return false;
  }
  return true;
}

// Loops because sleep_until may return before the deadline. The steady clock keeps wall-clock
// changes from shortening or lengthening the wait.
void sleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_until(deadline);
  }
}

// The error_code overload keeps a missing or locked file from throwing.
void removeFileQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

ScanSession::ScanSession(std::unique_ptr<nscwin::ICaptureSource> capture,
                         std::string cameraId, std::string debugRoot)
    : impl_(std::make_unique<Impl>(std::move(capture), std::move(cameraId),
                                   std::move(debugRoot))) {
  // Later methods call capture without checking it, so a null source is only caught here in debug
  // builds.
  assert(impl_->capture != nullptr);
}

// Calling shutdown here restores the controller even if the owner never called shutdown itself.
ScanSession::~ScanSession() { shutdown(); }

// Stores the credentials for every later controller call, reads the port list, and saves the
// current output and universe configuration so that shutdown can put them back.
bool ScanSession::connect(const std::string& host, const std::string& user,
                          const std::string& password, std::string* error) {
  Impl& s = *impl_;
  s.host = host;
  s.user = user;
  s.password = password;

  CtrlStatus status = kCtrlOk;
  char* summaryText =
      ctrl_probe(s.host.c_str(), s.user.c_str(), s.password.c_str(), &status);
  // free is called even when status is ok and the text is null, since free(nullptr) does nothing.
  if (summaryText == nullptr || status != kCtrlOk) {
    std::free(summaryText);
    switch (status) {
      case kCtrlAuthRequired:
        return fail(error, kMsgAuthRequired);
      case kCtrlNotController:
        return fail(error, kMsgNotController);
      // A null reply with an ok status also ends up here.
      default:
        return fail(error, kMsgNoConnection);
    }
  }

  JsonValue summary;
  const bool parsed = parseJson(takeHeapText(summaryText), summary);
  if (!parsed || summary.kind != kObject) return fail(error, kMsgBadInfo);

  s.usesBBB = jsonInt(summary, "usesBBB", 0) != 0;

  // The old port list is cleared before parsing, so a failed connect can leave it empty.
  s.ports.clear();
  const JsonValue* ports = jsonFind(summary, "ports");
  if (ports != nullptr && ports->kind == kArray) {
    for (const JsonValue& port : ports->array) {
      if (port.kind == kObject) s.ports.push_back(portFrom(port));
    }
  }
  if (s.ports.empty()) return fail(error, kMsgNoPorts);

  char* config = ctrl_get_output_config(s.host.c_str(), s.user.c_str(),
                                        s.password.c_str(), s.usesBBB, nullptr);
  if (config == nullptr) return fail(error, kMsgNoPortConfig);
  // A non-empty savedOutputConfig is what prepare and shutdown take as "connected".
  s.savedOutputConfig = takeHeapText(config);

  int existed = 0;
  CtrlStatus universeStatus = kCtrlOk;
  // Failing to read the universe file does not fail connect. Its status is kept so that prepare
  // can refuse and shutdown can avoid deleting a file it never saw.
  char* universe =
      ctrl_get_universe_file(s.host.c_str(), s.user.c_str(), s.password.c_str(),
                             nullptr, &existed, &universeStatus);
  s.savedUniverseConfig = universe != nullptr ? takeHeapText(universe) : "";
  s.universeFileExisted = existed != 0;
  s.universeReadStatus = universeStatus;
  return true;
}

bool ScanSession::prepare(std::string* error) {
  Impl& s = *impl_;
  // The refresh thread uses the plan and the sender that prepare replaces.
  assert(!s.ddpThread.joinable());
  if (s.savedOutputConfig.empty()) return fail(error, kMsgNotConnected);
  // Teardown could not put back a universe-input file it never read, and
  // the scan's universe inputs would overwrite it.
  if (s.universeReadStatus != kCtrlOk) {
    return fail(error, kMsgNoUniverseConfig);
  }

  ScanLayout layout;
  const bool laidOut = s.buildScanLayout(&layout);
  // Copied even on failure, so a failed layout leaves pixelCount at 0.
  s.pixelCount = layout.pixelCount;
  if (!laidOut) return fail(error, kMsgNoPlan);
  // Empty segments mean no port was selected.
  if (layout.segments.empty() || s.pixelCount < 1) {
    return fail(error, kMsgNothingSelected);
  }

  char* scanConfig =
      ctrl_build_scan_config(s.savedOutputConfig.c_str(), layout.specs.data(),
                             static_cast<std::int32_t>(layout.specs.size()));
  if (scanConfig == nullptr) return fail(error, kMsgNoScanConfig);
  // The post result is not checked. The scan config is freed right after use.
  ctrl_post_output_config(s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.usesBBB, scanConfig);
  std::free(scanConfig);
  ctrl_enable_universe_input(s.host.c_str(), s.user.c_str(),
                             s.password.c_str());

  sleepMs(kReconfigureSettleMs);

  // What an earlier prepare left goes first, so that two never coexist.
  s.plan.reset();
  s.plan.reset(plan_create(layout.segments.data(),
                           static_cast<std::int32_t>(layout.segments.size()),
                           s.pixelCount, kScanPasses, kPlanSchemeRotated));
  if (!s.plan) return fail(error, kMsgNoPlan);
  // channelCount is also what shutdown blacks out, so it must match the plan the refresh thread
  // sends.
  s.channelCount = plan_buffer_length(s.plan.get());
  s.frameCount = plan_frame_count(s.plan.get());

  s.ddp.reset();
  s.ddp.reset(ddp_open(s.host.c_str()));
  if (!s.ddp) return fail(error, kMsgNoSocket);

  std::string cameraError;
  // The capture source's own error text is passed through unchanged.
  if (!s.capture->start(s.cameraId, &cameraError)) {
    return fail(error, cameraError);
  }

  s.applyBrightness(s.brightness);

  // Set before the thread starts so its loop does not exit at once. It is cleared again if the
  // thread cannot be created.
  s.ddpRunning.store(true);
  try {
    s.ddpThread = std::thread(&Impl::ddpRefreshLoop, &s);
  } catch (const std::system_error&) {
    s.ddpRunning.store(false);
    // A repeated prepare starts the camera again, which needs it stopped.
    s.capture->stop();
    return fail(error, kMsgNoRefresh);
  }

  // prepared gates restartCamera.
  s.prepared = true;
  return true;
}

// The refresh thread is joined before the sender and plan it reads are freed. The lights are
// blacked out while the socket still exists, and the controller is only restored when connect
// saved a configuration.
void ScanSession::shutdown() {
  Impl& s = *impl_;
  s.stopPlayback();

  s.ddpRunning.store(false);
  if (s.ddpThread.joinable()) s.ddpThread.join();

  if (s.ddp) {
    ddp_blackout(s.ddp.get(), s.channelCount);
    s.ddp.reset();
  }
  s.grid.reset();
  s.views.clear();
  s.points3d.clear();
  s.capture->stop();

  if (!s.savedOutputConfig.empty()) {
    const char* host = s.host.c_str();
    const char* user = s.user.c_str();
    const char* password = s.password.c_str();
    ctrl_post_output_config(host, user, password, s.usesBBB,
                            s.savedOutputConfig.c_str());
    // Three cases. If the file existed and was read, its contents are posted back. If it did not
    // exist and the read succeeded, the file the scan created is deleted. If the read failed, the
    // file is left alone.
    if (s.universeFileExisted) {
      if (!s.savedUniverseConfig.empty()) {
        ctrl_post_universe_inputs(host, user, password,
                                  s.savedUniverseConfig.c_str());
      }
    } else if (s.universeReadStatus == kCtrlOk) {
      ctrl_delete_universe_file(host, user, password);
    }
  }

  s.plan.reset();
  s.prepared = false;
  // Clearing this makes a second shutdown, such as the destructor after an explicit call, skip the
  // controller restore. prepare then fails until connect runs again.
  s.savedOutputConfig.clear();
}

bool ScanSession::restartCamera(std::string* error) {
  Impl& s = *impl_;
  // Needs a successful prepare. Brightness is re-applied because a fresh camera start may not keep
  // it.
  if (!s.prepared) return fail(error, kMsgNotPrepared);
  std::string cameraError;
  if (!s.capture->start(s.cameraId, &cameraError)) {
    return fail(error, cameraError);
  }
  s.applyBrightness(s.brightness);
  return true;
}

void ScanSession::setBrightness(int level) { impl_->applyBrightness(level); }

void ScanSession::setFrameCallback(nscwin::FrameCallback callback) {
  impl_->capture->setFrameCallback(std::move(callback));
}

void ScanSession::setProgressCallback(ProgressCallback callback) {
  impl_->progressCallback = std::move(callback);
}

// Clears only scan results and playback. The connection, ports, plan, lastScanDir and summary
// stay, so a new sweep can run without another prepare.
void ScanSession::discardResults() {
  Impl& s = *impl_;
  s.stopPlayback();
  s.views.clear();
  s.points3d.clear();
  s.points2d.clear();
  s.statusText.clear();
  s.grid.reset();
  s.modelName.clear();
}

// Returns a reference so callers can change selected and scanCount, which buildScanLayout reads on
// the next prepare.
std::vector<PortRecord>& ScanSession::ports() { return impl_->ports; }

// Returns a copy, so later changes to the session do not alter what the caller holds.
std::vector<PreviewPoint> ScanSession::points2d() const {
  return impl_->points2d;
}

std::vector<MappedPoint3D> ScanSession::points3d() const {
  return impl_->points3d;
}

std::string ScanSession::lastScanDir() const { return impl_->lastScanDir; }

std::string ScanSession::statusText() const { return impl_->statusText; }

ScanSummary ScanSession::summary() const { return impl_->summary; }

std::size_t ScanSession::viewCount() const { return impl_->views.size(); }

}  // namespace nsc
