// The scan session's state, for the files of the engine that implement its
// operations (connect and teardown, the refresh and the sweep, calibration,
// the scan run, the 3D solve, the export) and for their tests. Not part of
// the session's interface.
//
// Locking: `frameMutex` guards `currentFrame` and nothing else; the two run
// flags are atomic. Everything else relies on the order of the session's
// operations: a worker's results are read only after it finished, and the
// refresh and sweep threads read the sender, `channelCount`, the grid and
// `pixelStartChannels`, which are set before those threads start and
// released only after they are joined.
#ifndef NSC_SESSION_SESSION_IMPL_H_
#define NSC_SESSION_SESSION_IMPL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/results.h"
#include "calibrate/calibration.h"
#include "capture/capture_source.h"
#include "link/controller.h"
#include "link/ddp.h"
#include "patterns/plan.h"
#include "platform/file_lock.h"
#include "reconstruct/grid_snap.h"
#include "reconstruct/sfm.h"
#include "session/session.h"

namespace nsc {

// Owners of the plain modules' heap results, each released by its module.
template <auto release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* p) const {
    release(p);
  }
};
using PlanOwner = std::unique_ptr<ScanPlan, ReleaseWith<plan_free>>;
using DdpOwner = std::unique_ptr<DdpSender, ReleaseWith<ddp_close>>;
using GridOwner = std::unique_ptr<GridSnapResult, ReleaseWith<grid_snap_free>>;

// The scan layout of the selected ports: the plan's segments and the
// controller's port specs, one of each per selected port in port order,
// and the number of pixels they hold.
struct ScanLayout {
  std::vector<ScanSegment> segments;
  std::vector<PortScanSpec> specs;
  std::int32_t pixelCount = 0;
};

// The failure text of every operation that needs a prepared session.
inline constexpr char kMsgNotPrepared[] = "not prepared";

// The 3D solve's failure texts.
inline constexpr char kMsgNeedTwoViews[] = "need at least 2 viewpoints";
inline constexpr char kMsgSolveFailed[] =
    "3D solve failed \u2014 try another angle, a less planar prop, or set FOV";

// The longest delay calibration looks for between a change sent to the
// lights and the recording showing it: network cameras lag up to a second.
inline constexpr double kCalibMaxDelaySec = 1.2;
// Frames, one camera frame (1/30 s) apart, that calibration reads around
// the end of its run to find that delay: from 0.15 s before the closing
// dark marker to kCalibMaxDelaySec after it. A dark reference beyond them
// is read first.
inline constexpr int kCalibDelaySearchFrames = 42;

// Period of the DDP refresh: the current frame goes out this often.
inline constexpr int kRefreshPeriodMs = 25;

struct ScanSession::Impl {
  Impl(std::unique_ptr<nscwin::ICaptureSource> capture, std::string cameraId,
       std::string debugRoot);

  // Calls progressCallback with `text` when it is set.
  void reportProgress(const std::string& text) const;

  // The current frame becomes a copy of `frame` (under frameMutex); the
  // refresh thread sends it from its next round on.
  void setCurrentFrame(std::span<const std::uint8_t> frame);

  // Shows `frame` at once: it becomes the current frame and goes out now
  // rather than within the refresh thread's next period, so that `marker`,
  // added to the recording next, stands for the moment it went out. Then
  // waits `dwellMs`. Returns the time the frame was sent.
  std::chrono::steady_clock::time_point showMarked(
      std::span<const std::uint8_t> frame, const char* marker, int dwellMs);

  // Stores `level` limited to 1..255 as the brightness. With a plan, the
  // plan's level becomes it and the current frame becomes the plan's first
  // flood frame (every scanned pixel's first colour slot at the level).
  void applyBrightness(int level);

  // ScanSession's connect, prepare and shutdown, which may throw (the
  // public ones catch).
  bool connect(const std::string& host, const std::string& user,
               const std::string& password, std::string* error);
  bool prepare(std::string* error);
  bool shutdown(std::string* error);

  // Places every selected port, in port order, in a fresh channel range
  // behind the largest end of the unselected ports that have pixels (at
  // least channel 1), and fills pixelStartChannels with each scanned
  // pixel's first channel. A port scans scanCount pixels, or all pixelCount
  // when scanCount is below 1 (a negative count scans none); channels per
  // pixel below 1 count as 3. False, with pixelStartChannels empty, when
  // the layout's channels reach beyond the signed 32-bit range (no frame
  // can hold them) or memory runs out.
  bool buildScanLayout(ScanLayout* layout);

  // Body of the refresh thread: while ddpRunning, sends a copy of a
  // non-empty current frame from channel 0 on, then waits kRefreshPeriodMs.
  void ddpRefreshLoop();

  // Clears playbackRunning and joins the sweep thread when there is one.
  // Never called from the sweep thread.
  void stopPlayback();

  // Body of the sweep thread: renders every sweep frame of the grid once,
  // then cycles them through the current frame while playbackRunning.
  // Ends at once (leaving the current frame alone) when there is nothing
  // to render.
  void playbackLoop();

  // Unless the calibration is valid already: records the scanned pixels
  // dark, lit at nine levels and dark again, measures the camera's noise
  // into `calibration` and picks the plan's level. Never fails; reports its
  // progress. Scan worker thread, while the refresh thread runs.
  void calibrate();

  // Puts the controller back as connect found it: posts savedOutputConfig,
  // then the saved universe-input file (also an empty one) when it
  // existed, or deletes the file when it was absent (nothing when its read
  // failed). Each request is tried up to `attempts` times, kRestorePauseMs
  // apart, until the controller accepts it. True when every request was
  // accepted; otherwise false with the reasons in `why`. Changes no field.
  bool restoreController(int attempts, std::string* why) const;

  // The restore of a changed controller, for teardown and a repeated
  // connect: on success clears restorePending and removes the backup file;
  // on failure fails with the text the caller shows.
  bool undoControllerChanges(std::string* error);

  // Prepare's steps after the controller took the scan's configuration:
  // the plan, the sender, the camera and the refresh thread. False with
  // the failure's text.
  bool startScanSide(const ScanLayout& layout, std::string* error);

  // Writes the backup file of the saved configuration (see
  // ScanSession::backupPath) under the first of the host's backup names
  // that nothing has, and sets backupFile; false when it cannot.
  bool writeBackup();

  // Claims the controller that `key` names for this session (see
  // ScanSession::connect), letting go of one claimed before; nothing when
  // it holds that one already. False with kMsgControllerInUse while
  // another session, of this program or another, holds it, or with why
  // its lock file could not be locked; the session's claim is then as it
  // was.
  bool claimController(const std::string& key, std::string* error);

  // Lets go of the claimed controller, its lock file's lock included.
  void releaseController();

  // Lets go of the claimed controller unless the session holds something
  // of it (a saved configuration, or changes to undo).
  void keepClaimOnlyWhileHeld();

  // The scan run; see ScanSession::runScan. Throws std::bad_alloc when
  // memory runs out outside the decoder.
  std::string runScan(const std::string& modelName, std::string* error);

  // After a run that threw: ends the recording and blanks the lights.
  void abandonScan() noexcept;

  // The model export; see ScanSession::exportModel.
  std::string exportModel(ModelKind kind, std::string* error) const;

  // The 3D solve; see ScanSession::solve3d.
  bool solve3d(double fov, std::string* error);

  // One solve of the captured views with a pinhole camera of horizontal
  // field of view `fov` degrees per view, centred on its frame. Null when
  // the solve fails. The caller frees the result with sfm_free_result.
  SfmResult* solveAtFov(double fov) const;

  // The fields, in their fixed order. Texts are UTF-8.
  std::unique_ptr<nscwin::ICaptureSource> capture;  // never replaced
  std::string cameraId;
  std::string debugRoot;
  ThreadSource* decodeThreads = nullptr;  // null: the machine's
  std::string lastScanDir;                // data folder of the last scan
  std::string host;                       // as typed; also the DDP destination
  std::string user;
  std::string password;
  bool usesBBB = false;  // outputs go through the co-bbbStrings endpoint
  std::vector<PortRecord> ports;
  // Non-empty: connected, and the configuration to put back at teardown.
  std::string savedOutputConfig;
  std::string savedUniverseConfig;   // empty when not read
  bool universeFileExisted = false;  // the file was read (2xx)
  // 0: read or reported absent (404); 1 to 3: the read failed.
  CtrlStatus universeReadStatus = kCtrlOk;
  PlanOwner plan;
  DdpOwner ddp;
  std::int32_t channelCount = 0;                // frame length in bytes
  std::int32_t frameCount = 0;                  // frames of the plan
  std::int32_t pixelCount = 0;                  // pixels to scan
  std::int32_t brightness = kPlanDefaultLevel;  // 1 to 255
  bool prepared = false;
  ProgressCallback progressCallback;
  bool autoBrightness = true;  // calibration picks the level
  CalibrationResult calibration;
  ScanSummary summary;
  std::vector<PreviewPoint> points2d;
  std::string modelName;  // empty: no scan to export
  GridOwner grid;
  std::vector<ModelPoint2D> positions;
  std::vector<CapturedView> views;  // one per scan
  std::vector<MappedPoint3D> points3d;
  std::string statusText;  // of the last 3D solve
  std::thread ddpThread;
  std::atomic<bool> ddpRunning{false};
  std::mutex frameMutex;
  std::vector<std::uint8_t> currentFrame;  // guarded by frameMutex
  // First channel of each scanned pixel in the frame, in scan order.
  std::vector<std::uint32_t> pixelStartChannels;
  std::thread playbackThread;
  std::atomic<bool> playbackRunning{false};
  // Prepare began changing the controller, and no restore has been
  // confirmed since: teardown must put it back and connect must not save
  // the controller's present configuration over savedOutputConfig.
  bool restorePending = false;
  // The backup of the saved configuration while restorePending (empty
  // when none was written).
  std::filesystem::path backupFile;
  // The controller this session holds (see ScanSession::connect), by its
  // key; empty when none.
  std::string claimedController;
  // The system's lock on the claimed controller's lock file, which keeps
  // sessions of other programs off it; held exactly while
  // claimedController is not empty.
  platform::FileLock controllerLock;
  // What the last connect must tell the user (see ScanSession::connectNotice).
  std::string connectNotice;
  // Why the last scan left no scan data (see ScanSession::scanDataWarning).
  std::string scanDataWarning;
};

// Sleeps on the steady clock until now + `milliseconds`; returns at once
// for 0 or less.
void sleepMs(int milliseconds);

// Removes the file at `path`, ignoring every error (a missing file too).
void removeFileQuietly(const std::filesystem::path& path);

// Time each of the review sweep's `frameCount` frames (at least 1) stays
// on: the whole sweep takes about seven seconds, but at least 15 ms a frame.
int sweepFramePeriodMs(std::int32_t frameCount);

}  // namespace nsc

#endif  // NSC_SESSION_SESSION_IMPL_H_
