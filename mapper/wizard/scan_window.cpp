/*
 * Creates the window's state from the session, the result function and the two texts, then moves
 * the options into it; the defaulted destructor frees that state together with the window.
 */
#include "wizard/scan_window.h"

#include <utility>

namespace nscwin {

ScanWindow::ScanWindow(std::unique_ptr<nsc::ScanSession> session,
                       ResultFunction onResult, const std::string& initialHost,
                       const std::string& modelName, WindowOptions options)
    : state_(std::make_unique<ScanWindowState>(
          std::move(session), std::move(onResult), initialHost, modelName)) {
  state_->options = std::move(options);
}

ScanWindow::~ScanWindow() = default;

}  // namespace nscwin
