// The handles of the UI engine's C interface, opaque to the host.
#ifndef TRELLION_FLUTTER_DESKTOP_TYPES_H_
#define TRELLION_FLUTTER_DESKTOP_TYPES_H_

extern "C" {

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;

}  // extern "C"

#endif  // TRELLION_FLUTTER_DESKTOP_TYPES_H_
