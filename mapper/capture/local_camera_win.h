// The Media Foundation twin of the local camera, as its tests reach it: one
// half of the camera-control lock, and the replacement of the device
// opening. Include it from Windows code only.
#ifndef NSC_CAPTURE_LOCAL_CAMERA_WIN_H_
#define NSC_CAPTURE_LOCAL_CAMERA_WIN_H_

#include "capture/local_camera.h"

struct IAMVideoProcAmp;
struct IMFSourceReader;

namespace nscwin {

// Locks one video processing control (gain or backlight compensation):
// unless its range can be read and offers manual mode, does nothing.
// Otherwise reads the current value and flags and keeps them in `*saved`
// when it holds nothing yet, then sets the control in manual mode to the
// range's minimum (`exposureGiven`) or to the value read. When the value
// cannot be read and no exposure is given, the control is left alone:
// there is no present value to fix it at.
void lockVideoProcAmpProperty(IAMVideoProcAmp* amp, long property,
                              SavedCameraProperty* saved, bool exposureGiven);

// Test only: replaces the opening of a camera by its symbolic link
// (MFCreateDeviceSource and MFCreateSourceReaderFromMediaSource) with
// `open`, which hands out a reader of its own (an HRESULT; a failure gives
// kMsgCreateDeviceSource). Null puts the platform calls back.
void setCameraReaderOpenerForTesting(long (*open)(const wchar_t* symbolicLink,
                                                  IMFSourceReader** reader));

}  // namespace nscwin

#endif  // NSC_CAPTURE_LOCAL_CAMERA_WIN_H_
