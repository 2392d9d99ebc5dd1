// The Media Foundation twin of the local camera, as its tests reach it: one
// half of the camera-control lock. Include it from Windows code only.
#ifndef NSC_CAPTURE_LOCAL_CAMERA_WIN_H_
#define NSC_CAPTURE_LOCAL_CAMERA_WIN_H_

#include "capture/local_camera.h"

struct IAMVideoProcAmp;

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

}  // namespace nscwin

#endif  // NSC_CAPTURE_LOCAL_CAMERA_WIN_H_
