// There is no wizard window on this platform: the wizard ends as soon as
// it starts, as a wizard whose window could not be created does.
#include "wizard/scan_window.h"

namespace nscwin {

void ScanWindow::run() {
  // Nothing was connected, so there is nothing to put back.
  state_->finish("", nullptr);
}

}  // namespace nscwin
