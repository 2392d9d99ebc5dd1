// The scan session's life: construction, connect, the scan layout, prepare,
// teardown with the controller restore, the camera restart, discarding
// results and the accessors. The refresh and the sweep are in
// session_refresh.cpp.
#include "session/session.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "decode/decode.h"
#include "link/http.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "session/session_impl.h"

namespace nsc {
namespace {

constexpr char kMsgAuthRequired[] = "authentication required";
constexpr char kMsgNotController[] = "not an Orvel controller";
constexpr char kMsgNoConnection[] = "could not connect to Orvel";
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
constexpr char kMsgNoBackup[] = "could not save controller configuration";
constexpr char kMsgNoReconfigure[] = "could not reconfigure controller outputs";
constexpr char kMsgNoUniverseInput[] =
    "could not enable controller universe input";
constexpr char kMsgNoRestore[] = "could not restore controller configuration";
constexpr char kMsgNoScanSetUp[] = "could not set up the scan";
constexpr char kMsgNoClaim[] = "could not claim this controller";

// The backup file's name in the temporary folder, before and after the
// controller's host; the second and later backups of one host (beside one
// that a session left behind) put "-2", "-3"... before the suffix.
constexpr char kBackupPrefix[] = "nodescout-controller-";
constexpr char kBackupSuffix[] = ".json";
// The lock file beside the backups, whose lock a session holds for as long
// as it holds the controller: "nodescout-controller-<key>.lock".
constexpr char kLockSuffix[] = ".lock";
constexpr int kBackupNames = 16;

// The controller may take a moment to apply a new output configuration
// before it shows DDP data on it.
constexpr int kReconfigureSettleMs = 500;

// The scan plan: both passes, colour slots rotated per pass.
constexpr std::int32_t kScanPasses = 2;

std::int64_t channelsOf(std::int32_t channelsPerPixel) {
  return channelsPerPixel < 1 ? 3 : channelsPerPixel;
}

static_assert(kMaxScanPixels == 3 * kDecodeDefaultMaxPeaks,
              "a scan holds no more pixels than the decoder tells apart");

// The pixels the selected ports would scan (see buildScanLayout).
std::int64_t selectedPixels(const std::vector<PortRecord>& ports) {
  std::int64_t pixels = 0;
  for (const PortRecord& port : ports) {
    if (!port.selected) continue;
    pixels +=
        port.scanCount >= 1 ? port.scanCount : std::max(port.pixelCount, 0);
  }
  return pixels;
}

PortRecord portFrom(const CtrlPortSummary& port) {
  PortRecord record;
  record.portNumber = port.portNumber;
  record.pixelCount = port.pixelCount;
  record.startChannel = port.startChannel;
  record.nullNodes = port.nullNodes;
  record.colorOrder = port.colorOrder;
  record.channelsPerPixel = record.colorOrder.size() >= 4 ? 4 : 3;
  record.selected = false;
  record.scanCount = record.pixelCount;
  return record;
}

// The host as a file-name part: letters, digits, "." and "-" kept, every
// other byte "_".
std::string hostFileToken(const std::string& host) {
  std::string token = host.empty() ? std::string("controller") : host;
  for (char& c : token) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return token;
}

// The controller a host names, as sessions claim it: the host's file token
// in lower case, so that the names of one backup file are one controller.
std::string controllerKey(const std::string& host) {
  std::string key = hostFileToken(host);
  std::transform(key.begin(), key.end(), key.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return key;
}

// The controllers that sessions of this process hold, by controllerKey.
class ControllerClaims {
 public:
  bool claim(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

ControllerClaims& controllerClaims() {
  static ControllerClaims claims;
  return claims;
}

// The lock file of the controller that `key` names (see controllerKey),
// in the folder of the backups; empty when the system names no temporary
// folder.
std::filesystem::path lockFileOf(const std::string& key) {
  const std::filesystem::path folder = platform::temporaryFolder();
  if (folder.empty()) return {};
  return folder / platform::pathFromUtf8(kBackupPrefix + key + kLockSuffix);
}

// The backup file names of `host` in the temporary folder, first the
// plain one; empty when the system names no temporary folder.
std::vector<std::filesystem::path> backupNames(const std::string& host) {
  std::vector<std::filesystem::path> names;
  const std::filesystem::path folder = platform::temporaryFolder();
  if (folder.empty()) return names;
  const std::string stem = kBackupPrefix + hostFileToken(host);
  names.push_back(folder / platform::pathFromUtf8(stem + kBackupSuffix));
  for (int n = 2; n <= kBackupNames; ++n) {
    names.push_back(
        folder /
        platform::pathFromUtf8(stem + "-" + std::to_string(n) + kBackupSuffix));
  }
  return names;
}

// The first backup of `host` that is there (a session left it when it
// could not put the controller back), or an empty path.
std::filesystem::path leftBackup(const std::string& host) {
  for (const std::filesystem::path& name : backupNames(host)) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(name, error))) {
      return name;
    }
  }
  return {};
}

// The port number of a selected port that the scan configuration could not
// give to that port alone (negative, or shared with another port), if any.
std::optional<std::int32_t> portNotExactlyConfigurable(
    const std::vector<PortRecord>& ports) {
  for (const PortRecord& port : ports) {
    if (!port.selected) continue;
    if (port.portNumber < 0) return port.portNumber;
    const auto same =
        std::count_if(ports.begin(), ports.end(), [&](const PortRecord& other) {
          return other.portNumber == port.portNumber;
        });
    if (same > 1) return port.portNumber;
  }
  return std::nullopt;
}

// Calls `request` until it returns kCtrlOk, at most `attempts` times,
// kRestorePauseMs apart; returns its last status.
template <typename Request>
CtrlStatus tryRepeatedly(int attempts, const Request& request) {
  CtrlStatus status = request();
  for (int i = 1; i < attempts && status != kCtrlOk; ++i) {
    sleepMs(kRestorePauseMs);
    status = request();
  }
  return status;
}

// "<text>: <why the controller at `host` did not take it> (controller at
// <host>)".
std::string withReason(const char* text, const std::string& why,
                       const std::string& host) {
  return std::string(text) + ": " + why + " (controller at " + host + ")";
}

// "<text>", or "<text>: <what the answers were>" when the probe said.
std::string withProbeTrouble(const char* text, const std::string& trouble) {
  return trouble.empty() ? std::string(text)
                         : std::string(text) + ": " + trouble;
}

}  // namespace

ScanSession::Impl::Impl(std::unique_ptr<nscwin::ICaptureSource> capture,
                        std::string cameraId, std::string debugRoot)
    : capture(std::move(capture)),
      cameraId(std::move(cameraId)),
      debugRoot(std::move(debugRoot)) {}

void ScanSession::Impl::reportProgress(const std::string& text) const {
  if (progressCallback) progressCallback(text);
}

std::chrono::steady_clock::time_point ScanSession::Impl::showMarked(
    std::span<const std::uint8_t> frame, const char* marker, int dwellMs) {
  setCurrentFrame(frame);
  ddp_send(ddp.get(), frame.data(), channelCount, 0);
  const auto sent = std::chrono::steady_clock::now();
  capture->addMarker(marker);
  sleepMs(dwellMs);
  return sent;
}

bool ScanSession::Impl::buildScanLayout(ScanLayout* layout) {
  constexpr std::int64_t kMaxEnd = std::numeric_limits<std::int32_t>::max();
  *layout = ScanLayout();
  pixelStartChannels.clear();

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
      const std::int64_t count =
          port.scanCount >= 1 ? port.scanCount : std::max(port.pixelCount, 0);
      const std::int64_t cpp = channelsOf(port.channelsPerPixel);
      const std::int64_t end = base + count * cpp;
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
    pixelStartChannels.clear();
    return false;
  }
  return true;
}

void sleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_until(deadline);
  }
}

void removeFileQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool ScanSession::Impl::restoreController(int attempts,
                                          std::string* why) const {
  const char* h = host.c_str();
  const char* u = user.c_str();
  const char* p = password.c_str();
  std::vector<std::string> reasons;
  std::string outputsWhy;
  const CtrlStatus outputs = tryRepeatedly(attempts, [&] {
    return ctrl_post_output_config(h, u, p, usesBBB, savedOutputConfig.c_str(),
                                   &outputsWhy);
  });
  if (outputs != kCtrlOk) reasons.push_back("outputs " + outputsWhy);
  CtrlStatus universe = kCtrlOk;
  std::string universeWhy;
  if (universeFileExisted) {
    universe = tryRepeatedly(attempts, [&] {
      return ctrl_post_universe_inputs(h, u, p, savedUniverseConfig.c_str(),
                                       &universeWhy);
    });
  } else if (universeReadStatus == kCtrlOk) {
    universe = tryRepeatedly(attempts, [&] {
      return ctrl_delete_universe_file(h, u, p, &universeWhy);
    });
  }
  if (universe != kCtrlOk) reasons.push_back("universe inputs " + universeWhy);
  if (reasons.empty()) return true;
  if (why != nullptr) {
    why->clear();
    for (const std::string& reason : reasons) {
      if (!why->empty()) *why += ", ";
      *why += reason;
    }
  }
  return false;
}

bool ScanSession::Impl::undoControllerChanges(std::string* error) {
  std::string why;
  if (!restoreController(kRestoreAttempts, &why)) {
    std::string text = std::string(kMsgNoRestore) + ": " + why;
    if (!backupFile.empty()) {
      text += "; it is saved in " + platform::pathToUtf8(backupFile);
    }
    return fail(error, text);
  }
  restorePending = false;
  if (!backupFile.empty()) {
    removeFileQuietly(backupFile);
    backupFile.clear();
  }
  return true;
}

bool ScanSession::Impl::writeBackup() {
  std::string document = "{\"host\":";
  appendJsonString(document, host);
  document += ",\"usesBBB\":";
  document += usesBBB ? "true" : "false";
  document += ",\"outputConfig\":";
  appendJsonString(document, savedOutputConfig);
  document += ",\"universeFileExisted\":";
  document += universeFileExisted ? "true" : "false";
  document += ",\"universeFile\":";
  appendJsonString(document, savedUniverseConfig);
  document += "}\n";

  // Never over a backup that another session left: the first free name.
  for (const std::filesystem::path& path : backupNames(host)) {
    // Copied before the file exists: a file the session wrote is never
    // left without the session knowing its name.
    std::filesystem::path name = path;
    if (platform::writeFileNew(name, document)) {
      backupFile = std::move(name);
      return true;
    }
  }
  return false;
}

bool ScanSession::Impl::claimController(const std::string& key,
                                        std::string* error) {
  if (key == claimedController) return true;
  // This program's sessions first: whether two locks of one program on
  // one file keep each other out differs between systems.
  if (!controllerClaims().claim(key)) return fail(error, kMsgControllerInUse);
  // Until the claim is this session's, any way out (a failed allocation
  // too) gives it back.
  struct ClaimBack {
    const std::string* key;
    ~ClaimBack() {
      if (key != nullptr) controllerClaims().release(*key);
    }
  } claimBack{&key};
  platform::FileLock lock;
  const std::filesystem::path lockFile = lockFileOf(key);
  std::string why = "no temporary folder";
  const platform::FileLockResult locked =
      lockFile.empty() ? platform::FileLockResult::kFailed
                       : lock.lock(lockFile, &why);
  if (locked != platform::FileLockResult::kLocked) {
    if (locked == platform::FileLockResult::kHeld) {
      return fail(error, kMsgControllerInUse);
    }
    std::string text = std::string(kMsgNoClaim) + ": ";
    if (!lockFile.empty()) text += platform::pathToUtf8(lockFile) + ": ";
    return fail(error, text + why);
  }
  std::string claimed = key;
  releaseController();
  claimBack.key = nullptr;
  claimedController = std::move(claimed);
  controllerLock = std::move(lock);
  return true;
}

void ScanSession::Impl::releaseController() {
  if (claimedController.empty()) return;
  controllerLock.unlock();
  controllerClaims().release(claimedController);
  claimedController.clear();
}

void ScanSession::Impl::keepClaimOnlyWhileHeld() {
  if (restorePending || !savedOutputConfig.empty()) return;
  releaseController();
}

ScanSession::ScanSession(std::unique_ptr<nscwin::ICaptureSource> capture,
                         std::string cameraId, std::string debugRoot,
                         ThreadSource* decodeThreads)
    : impl_(std::make_unique<Impl>(std::move(capture), std::move(cameraId),
                                   std::move(debugRoot))) {
  assert(impl_->capture != nullptr);
  impl_->decodeThreads = decodeThreads;
}

ScanSession::~ScanSession() {
  shutdown();
  // The controller goes free also when it could not be put back: its
  // backup stays, and the next connect to it says so.
  impl_->releaseController();
}

namespace {

// Runs one of connect, prepare and teardown: no exception leaves them. A
// step that runs out of memory (or cannot start a thread) fails with
// `what` and the reason; whatever it changed on the controller is still
// marked for the restore, which the next teardown tries.
template <typename Step>
bool guardedStep(const char* what, std::string* error, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(error, std::string(what) + " (out of memory)");
  } catch (const std::exception& e) {
    return fail(error, std::string(what) + " (" + e.what() + ")");
  }
}

}  // namespace

bool ScanSession::connect(const std::string& host, const std::string& user,
                          const std::string& password, std::string* error) {
  return guardedStep(kMsgNoConnection, error, [&] {
    return impl_->connect(host, user, password, error);
  });
}

bool ScanSession::prepare(std::string* error) {
  return guardedStep(kMsgNoScanSetUp, error,
                     [&] { return impl_->prepare(error); });
}

bool ScanSession::shutdown(std::string* error) {
  return guardedStep(kMsgNoRestore, error,
                     [&] { return impl_->shutdown(error); });
}

bool ScanSession::Impl::connect(const std::string& host,
                                const std::string& user,
                                const std::string& password,
                                std::string* error) {
  Impl& s = *this;
  // An address that would add lines to the requests is refused before
  // anything is sent or changed.
  if (!httpBaseIsSound(host)) {
    return fail(error,
                std::string(kMsgNoConnection) + ": " + kMsgUrlControlOrSpace);
  }
  // An earlier prepare left the controller changed: what it holds now is
  // the scan's configuration, not the user's. Put the original back first,
  // with the host and credentials it was read with.
  if (s.restorePending && !s.undoControllerChanges(error)) return false;
  // One session per controller, across programs too: a second one would
  // save the first one's scan configuration as the controller's own, and
  // take the first one's backup for one that an earlier scan left.
  if (!s.claimController(controllerKey(host), error)) return false;
  // A connect that fails leaves nothing saved to hold the controller for.
  struct ClaimCheck {
    Impl& s;
    ~ClaimCheck() { s.keepClaimOnlyWhileHeld(); }
  } claimCheck{s};
  s.connectNotice.clear();
  s.host = host;
  s.user = user;
  s.password = password;

  CtrlStatus status = kCtrlOk;
  std::string probeTrouble;
  const std::optional<CtrlSummary> summary =
      probeController(s.host.c_str(), s.user.c_str(), s.password.c_str(),
                      &status, &probeTrouble);
  if (!summary || status != kCtrlOk) {
    switch (status) {
      case kCtrlAuthRequired:
        return fail(error, kMsgAuthRequired);
      case kCtrlNotController:
        return fail(error, kMsgNotController);
      default:
        return fail(error, withProbeTrouble(kMsgNoConnection, probeTrouble));
    }
  }

  s.usesBBB = summary->usesBBB;
  s.ports.clear();
  for (const CtrlPortSummary& port : summary->ports) {
    s.ports.push_back(portFrom(port));
  }
  if (s.ports.empty()) {
    return fail(error, withProbeTrouble(kMsgNoPorts, probeTrouble));
  }

  char* config = ctrl_get_output_config(s.host.c_str(), s.user.c_str(),
                                        s.password.c_str(), s.usesBBB, nullptr);
  if (config == nullptr) return fail(error, kMsgNoPortConfig);
  std::string configText = takeHeapText(config);
  // Teardown posts this text back as it is: it must be a whole, valid
  // configuration, not an error document or a fragment.
  JsonValue configDocument;
  JsonFailure configFailure = JsonFailure::kNone;
  if (!parseJson(configText, configDocument, kCtrlJsonLimits, &configFailure) ||
      !outputConfigTrouble(configDocument).empty()) {
    return fail(error, kMsgNoPortConfig);
  }
  configDocument = JsonValue();

  int existed = 0;
  CtrlStatus universeStatus = kCtrlOk;
  const HeapText universe(ctrl_get_universe_file(s.host.c_str(), s.user.c_str(),
                                                 s.password.c_str(), nullptr,
                                                 &existed, &universeStatus));
  std::string universeText = universe ? std::string(universe.get()) : "";
  // What the controller holds now may be the scan configuration of a
  // session that ended without putting it back: the user must know where
  // that session kept the original. Its file stays as it is.
  std::string notice;
  const std::filesystem::path earlier = leftBackup(s.host);
  if (!earlier.empty()) {
    notice = kNoticeBackupLeftPrefix + platform::pathToUtf8(earlier) + ".";
  }
  // Saved together once nothing can fail any more: the restore never pairs
  // this read's output configuration with an earlier universe state.
  s.savedOutputConfig = std::move(configText);
  s.savedUniverseConfig = std::move(universeText);
  s.universeFileExisted = existed != 0;
  s.universeReadStatus = universeStatus;
  s.connectNotice = std::move(notice);
  return true;
}

bool ScanSession::Impl::prepare(std::string* error) {
  Impl& s = *this;
  // The refresh thread uses the plan and the sender that prepare replaces.
  assert(!s.ddpThread.joinable());
  if (s.savedOutputConfig.empty()) return fail(error, kMsgNotConnected);
  // Teardown could not put back a universe-input file it never read, and
  // the scan's universe inputs would overwrite it.
  if (s.universeReadStatus != kCtrlOk) {
    return fail(error, kMsgNoUniverseConfig);
  }

  // Refused before the layout holds a channel number per pixel.
  if (const std::int64_t pixels = selectedPixels(s.ports);
      pixels > kMaxScanPixels) {
    return fail(error, std::string(kMsgNoPlan) + ": " + std::to_string(pixels) +
                           " pixels selected; one scan tells at most " +
                           std::to_string(kMaxScanPixels) +
                           " apart: select fewer ports, or fewer pixels of "
                           "each");
  }
  ScanLayout layout;
  const bool laidOut = s.buildScanLayout(&layout);
  s.pixelCount = layout.pixelCount;
  if (!laidOut) return fail(error, kMsgNoPlan);
  if (layout.segments.empty() || s.pixelCount < 1) {
    return fail(error, kMsgNothingSelected);
  }

  if (const auto port = portNotExactlyConfigurable(s.ports)) {
    return fail(error, std::string(kMsgNoScanConfig) + ": port number " +
                           std::to_string(*port) + " is negative or repeated");
  }
  std::vector<bool> placed;
  const std::optional<std::string> scanConfig =
      buildScanConfig(s.savedOutputConfig, layout.specs.data(),
                      static_cast<std::int32_t>(layout.specs.size()), &placed);
  if (!scanConfig) return fail(error, kMsgNoScanConfig);
  // The ports come from connect's first read, the configuration from its
  // second: a port that changed in between would never take the scan.
  for (std::size_t i = 0; i < layout.specs.size(); ++i) {
    if (placed[i]) continue;
    return fail(error, std::string(kMsgNoScanConfig) + ": port " +
                           std::to_string(layout.specs[i].portNumber) +
                           " is not in the controller's saved configuration");
  }

  // Nothing changes on the controller without a copy of what it held.
  if (!s.restorePending && !s.writeBackup()) return fail(error, kMsgNoBackup);
  // From the first request on, the controller may have taken a change
  // (even one whose answer got lost).
  s.restorePending = true;
  std::string failure;
  std::string why;
  const char* host = s.host.c_str();
  const char* user = s.user.c_str();
  const char* password = s.password.c_str();
  const CtrlStatus outputs = ctrl_post_output_config(
      host, user, password, s.usesBBB, scanConfig->c_str(), &why);
  if (outputs != kCtrlOk) {
    failure = withReason(kMsgNoReconfigure, why, s.host);
  } else {
    const CtrlStatus universe =
        ctrl_enable_universe_input(host, user, password, &why);
    if (universe != kCtrlOk) {
      failure = withReason(kMsgNoUniverseInput, why, s.host);
    }
  }
  // The controller applies a new output configuration in its own time.
  if (failure.empty()) sleepMs(kReconfigureSettleMs);
  if (failure.empty() && s.startScanSide(layout, &failure)) {
    s.prepared = true;
    return true;
  }
  std::string restoreError;
  if (!s.undoControllerChanges(&restoreError)) failure += "; " + restoreError;
  return fail(error, failure);
}

bool ScanSession::Impl::startScanSide(const ScanLayout& layout,
                                      std::string* error) {
  Impl& s = *this;
  // What an earlier prepare left goes first, so that two never coexist.
  s.plan.reset();
  s.plan.reset(plan_create(layout.segments.data(),
                           static_cast<std::int32_t>(layout.segments.size()),
                           s.pixelCount, kScanPasses, kPlanSchemeRotated));
  if (!s.plan) return fail(error, kMsgNoPlan);
  s.channelCount = plan_buffer_length(s.plan.get());
  s.frameCount = plan_frame_count(s.plan.get());

  s.ddp.reset();
  s.ddp.reset(ddp_open(s.host.c_str()));
  if (!s.ddp) return fail(error, kMsgNoSocket);

  std::string cameraError;
  if (!s.capture->start(s.cameraId, &cameraError)) {
    return fail(error, cameraError);
  }

  s.applyBrightness(s.brightness);

  s.ddpRunning.store(true);
  try {
    s.ddpThread = std::thread(&Impl::ddpRefreshLoop, &s);
  } catch (const std::system_error&) {
    s.ddpRunning.store(false);
    // A repeated prepare starts the camera again, which needs it stopped.
    s.capture->stop();
    return fail(error, kMsgNoRefresh);
  }
  return true;
}

bool ScanSession::Impl::shutdown(std::string* error) {
  Impl& s = *this;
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

  bool restored = true;
  std::string restoreError;
  if (s.restorePending) {
    restored = s.undoControllerChanges(&restoreError);
  } else if (!s.savedOutputConfig.empty()) {
    // Nothing of the session's to undo: the saved texts go back once, as
    // they were read.
    s.restoreController(1, nullptr);
  }

  s.plan.reset();
  s.prepared = false;
  // Kept while the controller may still hold the scan's configuration.
  if (restored) s.savedOutputConfig.clear();
  s.keepClaimOnlyWhileHeld();
  return restored || fail(error, restoreError);
}

std::string ScanSession::backupPath() const {
  return platform::pathToUtf8(impl_->backupFile);
}

bool ScanSession::restartCamera(std::string* error) {
  Impl& s = *impl_;
  if (!s.prepared) return fail(error, kMsgNotPrepared);
  // A scan that failed before its recording ended leaves the camera
  // running, its controls locked for the scan: a stop first gives every
  // camera the same fresh start.
  s.capture->stop();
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

void ScanSession::discardResults() {
  Impl& s = *impl_;
  s.stopPlayback();
  s.views.clear();
  s.points3d.clear();
  s.points2d.clear();
  s.statusText.clear();
  s.grid.reset();
  s.modelName.clear();
  s.mappedUnsaved = false;
}

std::vector<PortRecord>& ScanSession::ports() { return impl_->ports; }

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

std::string ScanSession::connectNotice() const { return impl_->connectNotice; }

std::string ScanSession::scanDataWarning() const {
  return impl_->scanDataWarning;
}

bool ScanSession::cameraStopped(std::string* why) const {
  return impl_->capture->streamEnded(why);
}

}  // namespace nsc
