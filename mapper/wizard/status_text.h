// Every text the wizard shows on its status line and its labels, and how
// the texts that carry a count, an error or a path are put together. All
// texts are UTF-8; the error texts, paths and progress texts put into them
// come from the session and the file dialogs and are UTF-8 too.
#ifndef NSC_WIZARD_STATUS_TEXT_H_
#define NSC_WIZARD_STATUS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/results.h"

namespace nsc::wizard {

// Fixed status texts, each for one situation.
inline constexpr char kStatusWelcome[] =
    "Enter your Orvel controller and Connect.";
inline constexpr char kStatusEnterHost[] =
    "Enter the Orvel controller host/IP.";
inline constexpr char kStatusConnecting[] = "Connecting\u2026";
inline constexpr char kStatusSelectPorts[] =
    "Select the ports to scan, then Continue.";
inline constexpr char kStatusNoPortSelected[] =
    "Select at least one port with a pixel count above 0.";
inline constexpr char kStatusUpdatingController[] =
    "Updating controller configuration\u2026";
inline constexpr char kStatusAimCamera[] =
    "Aim the camera at the prop, then Start Scan.";
inline constexpr char kStatusScanning[] =
    "Scanning \u2014 keep the camera still\u2026";
inline constexpr char kStatusRestartingCamera[] = "Restarting camera\u2026";
inline constexpr char kStatusShowing2d[] = "Showing 2D preview.";
inline constexpr char kStatusNeedTwoAngles[] =
    "Capture at least 2 angles before enabling 3D.";
inline constexpr char kStatusNoScanData[] = "No scan data to save.";

// "Connect failed: " + error.
std::string connectFailedStatus(std::string_view error);
// "Setup failed: " + error (setup and camera restart).
std::string setupFailedStatus(std::string_view error);
// "Scan failed: " + error, then on a second line how to cancel.
std::string scanFailedStatus(std::string_view error);
// A failed scan whose camera restart failed too: "Scan failed: " + the
// scan's error + "; Setup failed: " + the restart's, both on the first
// line, then how to cancel.
std::string scanAndRestartFailedStatus(std::string_view scanError,
                                       std::string_view restartError);

// The camera page's camera stopped on its own (its stream ended, or no
// picture came for kCameraSilenceMs, preview.h): "The camera stopped: " +
// why + ". Start Scan restarts it." An empty `why` says how long no
// picture came.
std::string cameraStoppedStatus(std::string_view why);

// Two texts as lines of one status, the first above; an empty one is left
// out with its line break (a connect's notice above the ports prompt, a
// scan's warning below its result).
std::string joinedLines(std::string_view first, std::string_view second);

// The ports prompt after a successful connect, below the connect's
// notice (see joinedLines and ScanSession::connectNotice). The notice that
// names the backup an earlier scan left puts the file on a line of its own,
// so that the status breaks before the path and not in it; `wholeLine`
// (may be null) receives that line (the path and its full stop), which the
// status line must show unbroken, or the empty text for any other notice.
std::string connectedStatus(std::string_view notice, std::string* wholeLine);

// The text of a successful scan: "Scan complete", the grid and the pixels
// found when the summary is valid, the prompt to accept or discard, and a
// hint at the 3D view once at least two views were captured.
std::string scanCompleteStatus(const ScanSummary& summary,
                               std::size_t viewCount);

// "3D: " + the solve's status text + how to turn and zoom the cloud.
std::string solved3dStatus(std::string_view solveStatus);
// "3D solve: " + error.
std::string solveFailedStatus(std::string_view error);

// Save to File…: the export failed, the file was saved, or copying it to
// the chosen path failed (with the system's message for the error).
std::string modelNotProducedStatus(std::string_view error);
std::string modelSavedStatus(std::string_view path);
std::string modelNotSavedStatus(std::string_view systemMessage);

// Save Scan Data…: the folder was copied, or copying it failed.
std::string scanDataSavedStatus(std::string_view destination);
std::string scanDataNotSavedStatus(std::string_view systemMessage);

// The views label: "Views: " + count.
std::string viewsLabelText(std::size_t viewCount);

// The LED total label: "Total LEDs to scan: " + total (a negative total
// with its minus).
std::string ledTotalText(std::int64_t total);

// The model name a scan is started with: `modelName`, or "MappedModel"
// when it is empty.
std::string scanModelName(const std::string& modelName);

// The file name part of a path (after its last backslash or slash), which
// the save dialog offers.
std::string_view fileNamePart(std::string_view path);

// The name of the folder that Save Scan Data… creates inside the chosen
// folder: the scan folder's last component, trailing separators ignored.
std::string_view scanFolderName(std::string_view scanDir);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_STATUS_TEXT_H_
