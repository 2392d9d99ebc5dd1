// The scan session: one mapping from start to end. It owns the camera, the
// connection data and saved configuration of one Orvel controller, the scan
// layout of the chosen ports, the scan plan, the DDP sender with its refresh
// and review-sweep threads, and every result of the scans made in it.
//
// The wizard makes one session per window and drives it through connect,
// prepare, scans and review; teardown blanks the pixels and puts back the
// controller configuration that connect saved.
//
// Threads: the wizard thread constructs, tears down and destroys the session
// and calls the setters and accessors. connect, prepare and restartCamera
// (and the scan run) each run on a worker thread; the caller runs at most one
// of them at a time, changes nothing else while one runs and tears down only
// after it has finished. The session's own threads (DDP refresh, review
// sweep) share the current frame under one lock.
//
// Texts are UTF-8. Every `error` out-parameter may be null; on failure it
// receives the failure's text (replacing its content), on success it is
// left as it was. No error text carries the password.
#ifndef NSC_SESSION_SESSION_H_
#define NSC_SESSION_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/results.h"
#include "capture/capture_source.h"
#include "link/http.h"
#include "reconstruct/model_file.h"

namespace nsc {

class ThreadSource;

// One pixel port of the controller as the session keeps it.
struct PortRecord {
  std::int32_t portNumber = 0;    // the controller's port number
  std::int32_t pixelCount = 0;    // pixels configured on the port
  std::int32_t startChannel = 0;  // the controller's channel of pixel 0
  std::string colorOrder = "RGB";
  // 4 when colorOrder has four or more letters, else 3; the wizard may
  // change it. Below 1 counts as 3 in the scan layout.
  std::int32_t channelsPerPixel = 3;
  // As the controller reports it; passed on unchanged into the scan
  // configuration. The wizard may change it.
  std::int32_t nullNodes = 0;
  bool selected = false;  // set by the wizard's port table
  // Pixels to scan from the port's start; below 1 means all pixelCount.
  std::int32_t scanCount = 0;
};

// How often teardown tries each request that puts the controller back, and
// the pause between two tries: enough to ride out a busy controller or a
// Wi-Fi link that drops for a moment, short enough that closing the
// wizard on a controller that is gone does not hang for long (each try is
// bounded by the HTTP client's time-outs).
inline constexpr int kRestoreAttempts = 3;
inline constexpr int kRestorePauseMs = 500;

// The longest teardown waits on a controller at a numeric address, retries
// included: two restore requests (the outputs, then the universe input or
// its file), each tried kRestoreAttempts times kRestorePauseMs apart, each
// try bounded by kHttpRequestBoundMs (its connect and one deadline over its
// sending and its answer, however slowly the controller reads). A host
// name adds its resolution, and a connect time-out for every further
// address it lists.
inline constexpr int kTeardownBoundMs =
    2 * (kRestoreAttempts * kHttpRequestBoundMs +
         (kRestoreAttempts - 1) * kRestorePauseMs);
static_assert(kTeardownBoundMs == 140000, "teardown ends within 140 s");

// The most pixels one scan takes. Each scanned pixel lights one of three
// colour slots, and the decoder keeps at most kDecodeDefaultMaxPeaks (1500)
// lit spots per camera channel, so no more than 4500 pixels can all be
// told apart; the plan serves any count below that. Prepare refuses a
// larger scan before it allocates anything for it.
inline constexpr std::int32_t kMaxScanPixels = 4500;

// Connect's failure while another session holds the controller, in this
// program or in another one.
inline constexpr char kMsgControllerInUse[] =
    "another scan window is connected to this controller; close it first";

// The words of connectNotice before the backup file it names (they end in
// a space; the file and a full stop follow).
inline constexpr char kNoticeBackupLeftPrefix[] =
    "An earlier scan did not put this controller back; the configuration it "
    "saved is kept in ";

// The scan run's failures that mean no result rests on what the camera saw.
inline constexpr char kMsgControllerStopped[] =
    "the controller stopped answering during the scan; check that it is "
    "powered and on the network, then Start Scan again";
inline constexpr char kMsgNoPatternSeen[] =
    "the camera saw none of the patterns: check that the prop is lit and in "
    "the camera's view, the strings' brightness on the controller, and "
    "that the room is dark enough";
inline constexpr char kMsgNoPixelMeasured[] =
    "no pixel could be measured: check that the prop is lit and in the "
    "camera's view, the strings' brightness on the controller, and that "
    "the room is dark enough";
// What kMsgNoPixelMeasured tells the user to check: all after its ": "
// (a test holds the two texts together).
inline constexpr char kMsgMeasureAdvice[] =
    "check that the prop is lit and in the camera's view, the strings' "
    "brightness on the controller, and that the room is dark enough";

// A view must measure at least one in kMinMeasuredShare of the pixels it
// scanned: with fewer, nearly all of its model would be filled in from a
// few readings, and whether a faint prop gives such a model or none at all
// is left to the camera's noise.
inline constexpr std::int64_t kMinMeasuredShare = 4;

// The failure of a view that measured (not estimated) `measured` of the
// `scanned` pixels the plan scanned in it: kMsgNoPixelMeasured for none,
// "the camera saw only <measured> of <scanned> pixels: " with
// kMsgMeasureAdvice and the advice to select only the ports whose pixels
// are in view when measured * kMinMeasuredShare < scanned, else empty.
std::string tooFewMeasuredError(std::int64_t measured, std::int64_t scanned);

// Receives the session's progress texts on the thread that reports them.
using ProgressCallback = std::function<void(const std::string& text)>;

class ScanSession {
 public:
  // The state; defined in session_impl.h for the engine's own files.
  struct Impl;

  // Takes the capture source (not null) and the two texts: `cameraId` is
  // handed to the source's start (empty: the first local camera, or a
  // network camera), `debugRoot` is the folder for raw scan data (empty:
  // none). The scans decode on `decodeThreads` (not owned, outliving the
  // session; null: the machine's threads).
  ScanSession(std::unique_ptr<nscwin::ICaptureSource> capture,
              std::string cameraId, std::string debugRoot,
              ThreadSource* decodeThreads = nullptr);
  // Tears down (see shutdown), then frees the camera and every result.
  ~ScanSession();
  // Threads of the session point at its state: no copies, no moves.
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // Probes the controller at `host` (as typed; also the DDP destination),
  // lists its pixel ports (none selected, each to be scanned whole) and
  // saves its output configuration and universe-input file for the restore.
  // Only a complete answer that is a valid output configuration, read
  // within kCtrlJsonLimits with at most kCtrlMaxOutputs outputs, is saved;
  // the probe's summary is taken as its members, never written and read
  // again.
  // While an earlier prepare's changes are not yet undone, the controller
  // is first put back with the earlier host and credentials, so that a
  // configuration in the scan's form is never saved as the original.
  // False with "authentication required", "not an Orvel controller",
  // "could not connect to Orvel", "controller reports no pixel ports",
  // "could not read controller port configuration", kMsgControllerInUse,
  // the restore's text (see shutdown) or, when memory runs out, "could not
  // connect to Orvel (out of memory)". "could not
  // connect to Orvel" and "controller reports no pixel ports" are followed
  // by ": " and what the controller's answers were, when the probe tells it
  // (see ctrl_probe's `why`): "could not connect to Orvel: redirect status
  // 301", "controller reports no pixel ports: co-pixelStrings: answer cut
  // short; co-bbbStrings: error status 404"; "could not connect to Orvel: "
  // and kMsgUrlControlOrSpace (base/text.h) come before anything is sent
  // or changed when the host or port that `host` gives holds a control
  // character or a space. May be repeated after a failure; a failure keeps
  // the configuration saved earlier. Worker thread.
  //
  // One session holds a controller at a time, across the programs of the
  // machine's user: from the start of its connect until its teardown has
  // put the controller back (or the session is destroyed, or its program
  // ends). A connect to a controller that another session holds fails with
  // kMsgControllerInUse before it sends anything or looks at any backup,
  // and changes nothing of either session. Between programs the claim is
  // the system's lock on "nodescout-controller-<host>.lock" in the folder
  // of the backups (see backupPath; the host in lower case), which the
  // system lets go of when a program ends, also when it crashes; the file
  // itself stays, empty. When that file cannot be locked for another
  // reason, connect fails with "could not claim this controller: <lock
  // file>: <the system's reason>" and sends nothing.
  bool connect(const std::string& host, const std::string& user,
               const std::string& password, std::string* error);

  // What the last successful connect must tell the user, empty when
  // nothing: when a backup file of this controller is left from a session
  // that ended without putting it back, "An earlier scan did not put this
  // controller back; the configuration it saved is kept in <file>." The
  // session never replaces or removes that file: it saves the controller's
  // configuration as it finds it, writes its own backup beside it, and
  // puts back only what it changes.
  std::string connectNotice() const;

  // Lays the selected ports out behind every channel the other ports use,
  // reconfigures the controller for them, builds the scan plan, opens the
  // DDP sender, starts the camera and starts refreshing the first flood
  // frame at the stored brightness. It gives the controller 500 ms to
  // apply its new configuration before the scan side starts. Before it changes
  // the controller it writes the saved configuration to a backup file (see
  // backupPath), and every request that changes the controller must be accepted
  // (a 2xx answer that is no ERROR status document). False with "not
  // connected", "could not read controller universe configuration" (connect
  // could not read the universe-input file, so teardown could not put it back;
  // nothing is sent), "no ports selected", "could not build scan config" (also,
  // with the port named, for a selected port whose number is negative or shared
  // with another port, or that the saved configuration does not hold; nothing
  // is sent then), "could not save controller configuration", "could not
  // reconfigure controller outputs: <why>", "could not enable controller
  // universe input: <why>", "could not build scan plan", "could not open DDP
  // socket", the capture source's text, or "could not start DDP refresh".
  // "could not set up the scan (out of memory)" when memory runs out (what
  // the controller took is still put back by teardown).
  // "could not build scan plan: <N> pixels selected; one scan tells at most
  // 4500 apart: select fewer ports, or fewer pixels of each" refuses a scan
  // beyond kMaxScanPixels before anything is sent.
  // A failure after the controller was changed puts it back before
  // prepare returns; when that fails too, the text goes on with the
  // restore's (see shutdown) and teardown tries again. Prepare may be
  // repeated; it is not called again after it succeeded. Worker thread.
  bool prepare(std::string* error);

  // Teardown: stops the sweep and the refresh, blanks the pixels, closes the
  // sender, frees the grid, the views and the 3D points, stops the camera,
  // and when connected posts the saved output configuration back and puts
  // the universe-input file back (or deletes it again when it was absent).
  // After a prepare changed the controller, each of those requests is tried
  // up to kRestoreAttempts times, kRestorePauseMs apart, and must be
  // accepted; the saved configuration and its backup file are dropped only
  // then. True when the controller was put back (or had nothing to put
  // back). False with "could not restore controller configuration: <why>;
  // it is saved in <backup file>": the session keeps the configuration, and
  // the next teardown (the destructor's, at the latest) tries again.
  // Otherwise safe to repeat: a second call, or one after a failed or
  // missing connect, sends nothing. Each request is bounded by the HTTP
  // client's limits, the whole teardown by kTeardownBoundMs (140 s).
  // Wizard thread.
  bool shutdown(std::string* error = nullptr);

  // The file that holds the configuration to put back while the controller
  // is changed (UTF-8; empty when there is none): a JSON object with the
  // controller's host, "usesBBB", "outputConfig", "universeFileExisted" and
  // "universeFile" texts as connect read them, never a password. It is
  // "nodescout-controller-<host>.json" in the temporary folder, or, when a
  // file of that name is there already (left by a session that could not
  // put the controller back), the first free of "...-<host>-2.json" to
  // "...-<host>-16.json"; a session never writes over a file it did not
  // make, and removes its own once the controller took its configuration
  // back.
  std::string backupPath() const;

  // Starts the camera again after the scan run stopped it (stopping it
  // first when it still runs, as after a scan that failed early, which
  // also puts its locked controls back), then shows the first flood frame
  // at the stored brightness again. False with "not prepared" or the
  // capture source's text. Worker thread.
  bool restartCamera(std::string* error);

  // Stores the brightness, limited to 1..255; once prepared the current
  // frame becomes the first flood frame at that level. Not called while a
  // scan uses the plan. Wizard thread.
  void setBrightness(int level);

  // Hands `callback` to the capture source, which calls it on its own
  // thread with every camera frame; the session keeps no copy.
  void setFrameCallback(nscwin::FrameCallback callback);

  // Replaces the progress sink (empty: none).
  void setProgressCallback(ProgressCallback callback);

  // Discard && Rescan: stops the sweep and drops the views, the 2D and 3D
  // points, the 3D status text, the grid and the model name. The model
  // positions, the summary, the scan folder and the calibration stay.
  void discardResults();

  // Starts the review sweep over the last scan's grid, stopping a running
  // one first; does nothing without a grid. stopPlayback ends it and waits
  // for its thread. Wizard thread.
  void startPlayback();
  void stopPlayback();

  // The controller's pixel ports as the last connect that got past its
  // probe listed them; the wizard edits them in place before prepare.
  std::vector<PortRecord>& ports();

  // Copies of the last scan's results (empty or zero before one).
  std::vector<PreviewPoint> points2d() const;
  std::vector<MappedPoint3D> points3d() const;
  std::string lastScanDir() const;
  std::string statusText() const;
  ScanSummary summary() const;
  // Camera angles scanned since the last teardown or discard.
  std::size_t viewCount() const;

  // Maps one camera view: locks the camera's automatic controls, calibrates
  // once per session, records every pattern of the plan with one marker
  // each, measures the settle delay, extracts and decodes one frame per
  // pattern, keeps the results (review points, model positions, one more
  // captured view), snaps them to a grid, exports the grid model named
  // `modelName` and, with a debug root, leaves the recording, timeline.json
  // and metadata.json in a new scan folder. Returns the model file's path
  // (UTF-8), or empty with "not prepared", the capture source's text, "scan
  // lost pattern marks (camera underran)", "could not extract any scan
  // frames", "decode failed (no baseline/flood)", "decode failed (out of
  // memory)", "decode failed (could not start a worker thread)", "scan
  // failed (out of memory)", "grid snap failed", kMsgControllerStopped
  // (the controller gave no answer to a probe once the patterns were
  // recorded),
  // kMsgNoPatternSeen (no flood lights anything the decoder could find),
  // kMsgNoPixelMeasured or the text of tooFewMeasuredError (the decode
  // measured no pixel, or fewer than a quarter of those scanned) or the
  // export's text; a failed run exports nothing, keeps no view (the
  // results of earlier views stay), leaves the lights dark and the session
  // prepared. Progress goes to the progress callback. Blocks for
  // the whole scan. Worker thread.
  std::string runScan(const std::string& modelName, std::string* error);

  // Why the last scan left no scan data although a debug root was given
  // ("Scan data not saved: <why>"), empty otherwise. The scan itself goes
  // on without its data folder.
  std::string scanDataWarning() const;

  // True, with the source's reason in `why` (may be null), when the
  // camera's stream ended on its own (a network camera that closed the
  // connection or fell silent). A camera stopped by the session counts as
  // not ended. Any thread.
  bool cameraStopped(std::string* why) const;

  // The 3D solve over every captured view: `fov` is the camera's
  // horizontal field of view in degrees, or <= 0 to try 50, 60, ..., 130
  // and keep the flattest result that triangulated at least 3 pixels (the
  // smaller field of view on ties). On success replaces the 3D points and
  // the status text (for example "42 points, 40 triangulated from 3 views,
  // planar (FOV 60°)") and returns true. False with "need at least 2
  // viewpoints", "3D solve failed — try another angle, a less planar
  // prop, or set FOV" or "3D solve failed (out of memory)"; the previous 3D
  // points and status text stay. Blocks
  // for the whole search. Wizard thread, while no worker runs.
  bool solve3d(double fov, std::string* error);

  // Writes the last scan's results as a model file: the grid model for
  // kModelCustom (and any value but the two point forms), the point model
  // of the scan's 2D positions for kModelMultiPoint2D, or of the 3D solve
  // for kModelMultiPoint3D. The file is modelFileName(model name) in the
  // temporary folder; a later export of the same name replaces it. The
  // results stay as they are.
  // Returns the file's full path (UTF-8), or empty with "no scan to write",
  // "no 3D solve to write", "no grid to write", "gbmodel write failed" (no
  // document text) or "could not write model file". Wizard thread, while
  // no worker runs.
  std::string exportModel(ModelKind kind, std::string* error) const;

  // The state itself, for the engine's own operations and their tests
  // (which include session_impl.h); the wizard never uses it.
  Impl& state() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nsc

#endif  // NSC_SESSION_SESSION_H_
