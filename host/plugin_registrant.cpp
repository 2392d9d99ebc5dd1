/*
 * Registers each native plugin with the engine by walking a fixed table of names and registration
 * functions, asking the engine for one registrar per name.
 */
#include "plugin_registrant.h"

#include "flutter/engine.h"
#include "flutter/plugins.h"

namespace {

struct Plugin {
  const char* name;
  void (*registerWithRegistrar)(FlutterDesktopPluginRegistrarRef registrar);
};

// Table order is registration order; a new plugin needs its name and its RegisterWithRegistrar
// function from flutter/plugins.h.
constexpr Plugin kPlugins[] = {
    {"FileSelectorWindows", FileSelectorWindowsRegisterWithRegistrar},
    {"FirebaseCorePluginCApi", FirebaseCorePluginCApiRegisterWithRegistrar},
    {"NsdWindowsPluginCApi", NsdWindowsPluginCApiRegisterWithRegistrar},
    {"ScreenRetrieverWindowsPluginCApi",
     ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar},
    {"TrayManagerPlugin", TrayManagerPluginRegisterWithRegistrar},
    {"UrlLauncherWindows", UrlLauncherWindowsRegisterWithRegistrar},
    {"WindowManagerPlugin", WindowManagerPluginRegisterWithRegistrar},
    {"WindowsNotificationPluginCApi",
     WindowsNotificationPluginCApiRegisterWithRegistrar},
};

}  // namespace

// engine must not be null; it is dereferenced for every entry.
void registerAllPlugins(flutter::FlutterEngine* engine) {
  for (const Plugin& plugin : kPlugins) {
    plugin.registerWithRegistrar(engine->registrarForPlugin(plugin.name));
  }
}
