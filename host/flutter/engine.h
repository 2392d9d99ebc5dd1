// The UI engine as the host holds it.
#ifndef TRELLION_FLUTTER_ENGINE_H_
#define TRELLION_FLUTTER_ENGINE_H_

#include "flutter/desktop_types.h"
#include "flutter/engine_project.h"

namespace flutter {

class FlutterEngine {
 public:
  // An engine for `project`; engine() is null when it cannot be made.
  explicit FlutterEngine(const EngineProject& project);
  // Shuts the engine down unless a view controller took it over.
  ~FlutterEngine();
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  FlutterDesktopEngineRef engine() const { return engine_; }

  // The registrar for the plugin `pluginName`.
  FlutterDesktopPluginRegistrarRef registrarForPlugin(const char* pluginName);

  void reloadSystemFonts();

  // Hands the engine over to a view controller, which then shuts it down;
  // this object keeps it for registrarForPlugin and reloadSystemFonts.
  FlutterDesktopEngineRef relinquish();

 private:
  FlutterDesktopEngineRef engine_ = nullptr;
  bool owned_ = true;
};

}  // namespace flutter

#endif  // TRELLION_FLUTTER_ENGINE_H_
