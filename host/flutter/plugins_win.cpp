// The stand-ins of the native plugins: in the host's test build each
// registration reports the function and the plugin name of the registrar
// it was given.
#include <string>

#include "flutter/plugins.h"
#include "flutter/standin_win.h"

namespace {

void registered([[maybe_unused]] const char* function,
                [[maybe_unused]] FlutterDesktopPluginRegistrarRef registrar) {
  TRELLION_STANDIN_STEP(
      std::string("register ") + function + " " +
      flutter::standin::quoted(flutter::standin::registrarName(registrar)));
}

}  // namespace

#define TRELLION_STANDIN_PLUGIN(function)                     \
  void function(FlutterDesktopPluginRegistrarRef registrar) { \
    registered(#function, registrar);                         \
  }

extern "C" {

TRELLION_STANDIN_PLUGIN(FileSelectorWindowsRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(FirebaseCorePluginCApiRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(NsdWindowsPluginCApiRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(TrayManagerPluginRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(UrlLauncherWindowsRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(WindowManagerPluginRegisterWithRegistrar)
TRELLION_STANDIN_PLUGIN(WindowsNotificationPluginCApiRegisterWithRegistrar)

void RegisterFlutterFirebasePlugin([[maybe_unused]] const char* pluginName) {
  TRELLION_STANDIN_STEP(
      "firebase-plugin " +
      flutter::standin::quoted(pluginName != nullptr ? pluginName : ""));
}

}  // extern "C"
