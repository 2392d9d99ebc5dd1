/*
 * Builds the wizard's status and label texts by joining fixed prefixes and suffixes to counts,
 * errors and paths, and takes file and folder names out of paths. Most builders go through joined,
 * which appends two views into one reserved string. scanFailedStatus and joinedLines are reused by
 * scanAndRestartFailedStatus and connectedStatus. The two path helpers return views into the
 * caller's text, so that text must outlive the views.
 */
#include "wizard/status_text.h"

#include "session/session.h"
#include "wizard/preview.h"

namespace nsc::wizard {
namespace {

// Reserves the summed length first, so the two appends that follow need no further allocation.
std::string joined(std::string_view prefix, std::string_view rest) {
  std::string text;
  text.reserve(prefix.size() + rest.size());
  text.append(prefix);
  text.append(rest);
  return text;
}

// Only scanFolderName uses this, to strip trailing separators; fileNamePart searches for the same
// two characters on its own.
bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string connectFailedStatus(std::string_view error) {
  return joined("Connect failed: ", error);
}

std::string setupFailedStatus(std::string_view error) {
  return joined("Setup failed: ", error);
}

std::string scanFailedStatus(std::string_view error) {
  return joined("Scan failed: ", error) + "\nClose the window to cancel.";
}

std::string scanAndRestartFailedStatus(std::string_view scanError,
                                       std::string_view restartError) {
  // The restart's error is placed inside the scan's error text first, so scanFailedStatus keeps
  // both on its first line and adds the cancel hint once: ("refused", "camera gone") gives "Scan
  // failed: refused; Setup failed: camera gone", then the second line.
  std::string error = joined(scanError, "; Setup failed: ");
  error.append(restartError);
  return scanFailedStatus(error);
}

std::string cameraStoppedStatus(std::string_view why) {
  std::string text = "The camera stopped: ";
  if (why.empty()) {
    // Integer division drops any part second; the tests expect 3 here, so kCameraSilenceMs lies
    // between 3000 and 3999.
    text += "no picture came for " + std::to_string(kCameraSilenceMs / 1000) +
            " seconds";
  } else {
    text.append(why);
  }
  text += ". Start Scan restarts it.";
  return text;
}

std::string joinedLines(std::string_view first, std::string_view second) {
  // An empty side returns the other unchanged, so no stray line break is left; two empty texts
  // give the empty text.
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string text = joined(first, "\n");
  text.append(second);
  return text;
}

std::string connectedStatus(std::string_view notice, std::string* wholeLine) {
  // Cleared first, so any notice but the backup one leaves an empty line whatever the caller's
  // string held before.
  if (wholeLine != nullptr) wholeLine->clear();
  const std::string_view prefix = kNoticeBackupLeftPrefix;
  // A notice no longer than the prefix names no file, so a notice of the prefix alone is joined
  // unchanged, trailing space and all.
  if (notice.size() <= prefix.size() || !notice.starts_with(prefix)) {
    return joinedLines(notice, kStatusSelectPorts);
  }
  // The path is everything after the prefix, including its closing full stop, even when it
  // contains spaces.
  const std::string_view path = notice.substr(prefix.size());
  if (wholeLine != nullptr) *wholeLine = path;
  // The line feed takes the place of the space before the path.
  return joinedLines(joinedLines(prefix.substr(0, prefix.size() - 1), path),
                     kStatusSelectPorts);
}

std::string scanCompleteStatus(const ScanSummary& summary,
                               std::size_t viewCount) {
  std::string text = "Scan complete";
  // An invalid summary drops the grid and counts but keeps the prompt; the 3D hint depends only on
  // the view count.
  if (summary.valid) {
    text += ": " + std::to_string(summary.gridCols) + "\u00D7" +
            std::to_string(summary.gridRows) + " grid, " +
            std::to_string(summary.detectedCount) + " of " +
            std::to_string(summary.totalCount) + " LEDs detected";
  }
  text += ". Accept to save, or Discard.";
  if (viewCount >= 2) text += " (or enable Show 3D)";
  return text;
}

std::string solved3dStatus(std::string_view solveStatus) {
  return joined("3D: ", solveStatus) + " \u2014 drag to rotate, wheel to zoom.";
}

std::string solveFailedStatus(std::string_view error) {
  return joined("3D solve: ", error);
}

std::string modelNotProducedStatus(std::string_view error) {
  return joined("Could not produce model: ", error);
}

std::string modelSavedStatus(std::string_view path) {
  return joined("Saved model to ", path);
}

std::string modelNotSavedStatus(std::string_view systemMessage) {
  return joined("Could not save model: ", systemMessage);
}

std::string scanDataSavedStatus(std::string_view destination) {
  return joined("Saved scan data to ", destination);
}

std::string scanDataNotSavedStatus(std::string_view systemMessage) {
  return joined("Could not save scan data: ", systemMessage);
}

std::string viewsLabelText(std::size_t viewCount) {
  return "Views: " + std::to_string(viewCount);
}

std::string ledTotalText(std::int64_t total) {
  return "Total LEDs to scan: " + std::to_string(total);
}

std::string scanModelName(const std::string& modelName) {
  return modelName.empty() ? std::string("MappedModel") : modelName;
}

std::string_view fileNamePart(std::string_view path) {
  // Either separator counts, so mixed paths work; a trailing separator gives an empty name because
  // the substring starts at the end.
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view scanFolderName(std::string_view scanDir) {
  // Trailing separators are dropped first, so a folder given as "scan-0001\" still yields
  // "scan-0001"; a path of separators only ends up empty.
  while (!scanDir.empty() && isSeparator(scanDir.back()))
    scanDir.remove_suffix(1);
  return fileNamePart(scanDir);
}

}  // namespace nsc::wizard
