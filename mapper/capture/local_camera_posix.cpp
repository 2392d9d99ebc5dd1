// The local camera on platforms without Media Foundation: no camera is
// listed, so the source cannot start.
#include "capture/local_camera.h"

namespace nscwin {

bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* /*error*/) {
  out->clear();
  return true;
}

}  // namespace nscwin
