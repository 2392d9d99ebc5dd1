// The native plugins the UI code uses.
#ifndef TRELLION_PLUGIN_REGISTRANT_H_
#define TRELLION_PLUGIN_REGISTRANT_H_

namespace flutter {
class FlutterEngine;
}  // namespace flutter

// Registers the eight plugins with `engine`, each through the registrar
// the engine makes for its name, in a fixed order.
void registerAllPlugins(flutter::FlutterEngine* engine);

#endif  // TRELLION_PLUGIN_REGISTRANT_H_
