// The local camera on platforms without Media Foundation: no camera is
// listed and none can be opened, so the source never starts; every other
// operation behaves as on a stopped source.
#include "base/text.h"
#include "capture/local_camera.h"
#include "capture/local_camera_impl.h"
#include "platform/media.h"

namespace nscwin {

bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* error,
                           nsc::platform::MediaFoundationShare& media) {
  out->clear();
  // The same share as on Windows, so that the start-up count behaves alike.
  if (!media.acquire()) return nsc::fail(error, kMsgMfStartupFailed);
  media.release();
  return true;
}

MFCapture::Impl::~Impl() {
  if (mfStarted) media().release();
}

bool MFCapture::Impl::openReader(const std::string& /*id*/,
                                 std::string* error) {
  return nsc::fail(error, kMsgCreateDeviceSource);
}

bool MFCapture::Impl::negotiate() { return false; }

void MFCapture::Impl::captureLoop() {}

bool MFCapture::Impl::openWriter(const std::wstring& /*path*/,
                                 IMFSinkWriter** /*newWriter*/,
                                 std::uint32_t* /*newStream*/,
                                 std::string* error) {
  return nsc::fail(error, kMsgNotStarted);
}

void MFCapture::Impl::finalizeWriter() {}

void MFCapture::Impl::restoreCameraControls() {}

void MFCapture::Impl::releaseReader() {}

void MFCapture::setExposure(float /*level*/) {}

bool MFCapture::lockCameraControls(std::optional<float> /*exposure*/) {
  return true;
}

}  // namespace nscwin
