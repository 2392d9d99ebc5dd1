// The C interface of the UI engine's Windows embedding, as the host uses
// it. This build links a stand-in of our own (embedding_win.cpp): an engine
// that starts nothing, a plain child window as its view, and registrars
// that only record who asked for them.
#ifndef TRELLION_FLUTTER_DESKTOP_WIN_H_
#define TRELLION_FLUTTER_DESKTOP_WIN_H_

#include <windows.h>

#include "flutter/desktop_types.h"

extern "C" {

// What an engine is started with. The texts are copied by
// FlutterDesktopEngineCreate.
struct FlutterDesktopEngineProperties {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  const char* entrypoint;  // null or empty: the bundle's default
  int entrypoint_argc;
  const char* const* entrypoint_argv;  // UTF-8 texts
};

// The DPI of `monitor`, 96 at 100 %.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

// A new engine, not yet running; null when it cannot be made.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* properties);

// Shuts down an engine that no view controller owns.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// The engine re-reads the system's fonts.
void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

// The registrar through which the plugin `pluginName` talks to `engine`;
// the same registrar for the same name. Lives as long as the engine.
FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* pluginName);

// Runs `engine` (which the controller then owns, whatever the outcome)
// with a view of `width` × `height` pixels; null when the engine cannot
// start. A controller whose view could not start has no view
// (FlutterDesktopViewControllerGetView gives null).
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(
    int width, int height, FlutterDesktopEngineRef engine);

// Shuts the engine and the view down and destroys the view's window.
void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller);

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller);
FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller);

// Offers a message of the top-level window that holds the view to the
// engine and its plugins: true when one of them consumed it, with its
// result in `*result`.
bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND window, UINT message,
    WPARAM wparam, LPARAM lparam, LRESULT* result);

// The view's own (child) window.
HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// The engine writes to the process's current standard streams again (after
// the host opened a console).
void FlutterDesktopResyncOutputStreams();

}  // extern "C"

#endif  // TRELLION_FLUTTER_DESKTOP_WIN_H_
