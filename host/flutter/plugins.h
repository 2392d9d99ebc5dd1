// The registration functions of the native plugins the UI code uses, each
// taking the registrar the engine made for the plugin.
#ifndef TRELLION_FLUTTER_PLUGINS_H_
#define TRELLION_FLUTTER_PLUGINS_H_

#include "flutter/desktop_types.h"

extern "C" {

void FileSelectorWindowsRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void NsdWindowsPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void TrayManagerPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void UrlLauncherWindowsRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void WindowManagerPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
void WindowsNotificationPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

// The Firebase core plugin, linked into the executable, which exports both
// functions for the Firebase plugins the UI code loads.
__declspec(dllexport) void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
// Enters a further Firebase plugin, by name, with the core plugin.
__declspec(dllexport) void RegisterFlutterFirebasePlugin(
    const char* pluginName);

}  // extern "C"

#endif  // TRELLION_FLUTTER_PLUGINS_H_
