// The stand-in of the UI engine's Windows embedding: the C interface and
// the client classes over it. It starts no engine and runs no UI code; it
// keeps what the host handed it, gives the host a plain child window as
// the view, and in the host's test build reports each step
// (standin_win.h).
#include <windows.h>
// After windows.h, which it builds on.
#include <shellscalingapi.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flutter/desktop_win.h"
#include "flutter/engine.h"
#include "flutter/standin_win.h"
#include "flutter/view_controller_win.h"

#ifdef TRELLION_STANDIN_REPORT
using flutter::standin::quoted;
#endif

// One registrar per plugin name and engine, owned by the engine's `registrars` map. `engine`
// points back to the engine that made it. `pluginName` is the name it was asked for under, which
// registrarName hands to the reports.
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  std::string pluginName;
};

// Keeps copies of every text in the properties, so the caller's buffers may go away once
// FlutterDesktopEngineCreate returns. Registrars are keyed by plugin name, so a repeated name
// finds the same registrar, and they are freed along with the engine.
struct FlutterDesktopEngine {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring aotLibraryPath;
  std::string entryPoint;
  std::vector<std::string> arguments;
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>>
      registrars;
};

// A null `window` means the view did not start, and FlutterDesktopViewControllerGetView then gives
// null.
struct FlutterDesktopView {
  HWND window = nullptr;
};

// Deleting the controller deletes its engine and, with it, the engine's registrars. The view is
// held by value, so the FlutterDesktopViewRef handed out is the address of this member and lives
// exactly as long as the controller.
struct FlutterDesktopViewController {
  std::unique_ptr<FlutterDesktopEngine> engine;
  FlutterDesktopView view;
};

namespace flutter::standin {

// The registrar's plugin name, or empty for a null registrar, as the plugin registrations report
// it.
std::string registrarName(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->pluginName : std::string();
}

}  // namespace flutter::standin

namespace {

// RegisterWindowMessageW gives the same number for the same name on every call, so the messages
// can be compared without being cached.
UINT privateMessage(const wchar_t* name) {
  return ::RegisterWindowMessageW(name);
}

// On the DPI message, `wparam` packs x and y as its low and high words and `lparam` packs width
// and height. For example, wparam 0x00200010 with lparam 0x01E00280 gives the rectangle {16, 32,
// 656, 512}. That rectangle goes to the root window with a DPI of 144 on both axes.
LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam,
                          LPARAM lparam) {
  if (message == privateMessage(flutter::standin::kDpiMessage)) {
    const int x = LOWORD(wparam), y = HIWORD(wparam);
    RECT suggested = {x, y, x + LOWORD(lparam), y + HIWORD(lparam)};
    ::SendMessageW(::GetAncestor(window, GA_ROOT), WM_DPICHANGED,
                   MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    // Returning 1 lets the sender see the message was taken; every other message gets default
    // handling.
    return 1;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

bool registerViewClass() {
  // The lambda runs once per process, however many controllers are made. A failed registration is
  // remembered, so every later controller is left without a view.
  static const bool registered = [] {
    WNDCLASSW viewClass = {};
    viewClass.lpfnWndProc = viewProc;
    viewClass.hInstance = ::GetModuleHandleW(nullptr);
    viewClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // Brushes for system colours take the colour index plus one.
    viewClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    viewClass.lpszClassName = flutter::standin::kViewClass;
    return ::RegisterClassW(&viewClass) != 0;
  }();
  return registered;
}

}  // namespace

extern "C" {

// A nonzero forced DPI wins outright; for example, a setting of 120 returns 120. Otherwise the
// monitor's effective DPI is used, falling back to the screen's horizontal logical DPI.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  UINT dpi = flutter::standin::forcedDpi();
  if (dpi == 0) {
    UINT dpiY = 0;
    // Resetting to 0 on failure ensures the screen fallback below runs whatever the call left in
    // `dpi`.
    if (::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi, &dpiY) != S_OK) {
      dpi = 0;
    }
    if (dpi == 0) {
      const HDC screen = ::GetDC(nullptr);
      dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
      ::ReleaseDC(nullptr, screen);
    }
  }
  TRELLION_STANDIN_STEP("dpi " + std::to_string(dpi));
  return dpi;
}

// Null properties, or the "engine" fault, give null. Each path is copied, a null path becomes
// empty, and a null entry point leaves it empty. The first `entrypoint_argc` argument texts are
// copied; a count of zero or less copies none.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* properties) {
  if (properties == nullptr || flutter::standin::faulted("engine")) {
    TRELLION_STANDIN_STEP("engine-failed");
    return nullptr;
  }
  auto engine = std::make_unique<FlutterDesktopEngine>();
  const auto text = [](const wchar_t* value) {
    return value != nullptr ? std::wstring(value) : std::wstring();
  };
  engine->assetsPath = text(properties->assets_path);
  engine->icuDataPath = text(properties->icu_data_path);
  engine->aotLibraryPath = text(properties->aot_library_path);
  if (properties->entrypoint != nullptr) {
    engine->entryPoint = properties->entrypoint;
  }
  for (int i = 0; i < properties->entrypoint_argc; ++i) {
    engine->arguments.emplace_back(properties->entrypoint_argv[i]);
  }
  // One line carries the three paths, the entry point and the argument count, followed by one line
  // per argument with its index.
  TRELLION_STANDIN_STEP("engine " + quoted(engine->assetsPath.c_str()) + " " +
                        quoted(engine->icuDataPath.c_str()) + " " +
                        quoted(engine->aotLibraryPath.c_str()) + " " +
                        quoted(engine->entryPoint) + " " +
                        std::to_string(engine->arguments.size()));
  for (std::size_t i = 0; i < engine->arguments.size(); ++i) {
    TRELLION_STANDIN_STEP("argument " + std::to_string(i) + " " +
                          quoted(engine->arguments[i]));
  }
  // Ownership passes to the caller until FlutterDesktopEngineDestroy or a view controller takes
  // the engine.
  return engine.release();
}

// False only for a null engine.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return false;
  delete engine;
  TRELLION_STANDIN_STEP("engine-destroyed");
  return true;
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine != nullptr) TRELLION_STANDIN_STEP("fonts-reloaded");
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* pluginName) {
  if (engine == nullptr || pluginName == nullptr) return nullptr;
  // operator[] inserts an empty slot for a new name, which is filled just below. Later calls with
  // that name return the same pointer, and each request is reported, repeats included.
  auto& registrar = engine->registrars[pluginName];
  if (!registrar) {
    registrar.reset(new FlutterDesktopPluginRegistrar{engine, pluginName});
  }
  TRELLION_STANDIN_STEP("registrar " + quoted(registrar->pluginName));
  return registrar.get();
}

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(
    int width, int height, FlutterDesktopEngineRef engine) {
  // The engine is adopted before anything else, so it is freed if allocating the controller
  // throws.
  std::unique_ptr<FlutterDesktopEngine> owned(engine);
  if (engine == nullptr) return nullptr;
  auto* controller = new FlutterDesktopViewController;
  controller->engine = std::move(owned);
  // Without a view the controller keeps its engine: the host has to
  // check both.
  HWND view = nullptr;
  // Under the "view" fault, or after a failed class registration, the window stays null while the
  // controller is still returned.
  if (!flutter::standin::faulted("view") && registerViewClass()) {
    // A child from the start, parked under the message-only window until
    // the host takes it into its own window.
    view = ::CreateWindowExW(0, flutter::standin::kViewClass, L"",
                             WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                             width, height, HWND_MESSAGE, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  }
  controller->view.window = view;
  if (view == nullptr) {
    TRELLION_STANDIN_STEP("view-failed");
  } else {
    TRELLION_STANDIN_STEP("view " + std::to_string(width) + " " +
                          std::to_string(height));
  }
  return controller;
}

void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  // Whether the view's window was still there for the engine to take
  // down, as when the host shuts the controller down while its window is
  // being destroyed.
  const bool viewAlive = ::IsWindow(controller->view.window) != FALSE;
  // The window is destroyed before the controller, whose deletion then frees the engine and its
  // registrars.
  if (viewAlive) ::DestroyWindow(controller->view.window);
  delete controller;
  TRELLION_STANDIN_STEP(std::string("controller-destroyed ") +
                        (viewAlive ? "1" : "0"));
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? controller->engine.get() : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
  // Null when the window was never created.
  return controller != nullptr && controller->view.window != nullptr
             ? &controller->view
             : nullptr;
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND, UINT message,
    WPARAM wparam, LPARAM, LRESULT* result) {
  // Only the private consume message is taken, with the result `wparam` plus one (41 gives 42).
  // The window and `lparam` are ignored; everything else is left to the host.
  if (controller == nullptr ||
      message != privateMessage(flutter::standin::kConsumeMessage)) {
    return false;
  }
  *result = static_cast<LRESULT>(wparam + 1);
  return true;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  return view != nullptr ? view->window : nullptr;
}

void FlutterDesktopResyncOutputStreams() {
  TRELLION_STANDIN_STEP("streams-resynced");
}

}  // extern "C"

namespace flutter {

FlutterEngine::FlutterEngine(const EngineProject& project) {
  // The pointers refer to the project's strings and only need to last through
  // FlutterDesktopEngineCreate, which copies them. An empty entry point arrives as an empty text,
  // not as null.
  std::vector<const char*> arguments;
  for (const std::string& argument : project.entryPointArguments()) {
    arguments.push_back(argument.c_str());
  }
  FlutterDesktopEngineProperties properties = {};
  properties.assets_path = project.assetsPath().c_str();
  properties.icu_data_path = project.icuDataPath().c_str();
  properties.aot_library_path = project.aotLibraryPath().c_str();
  properties.entrypoint = project.entryPoint().c_str();
  properties.entrypoint_argc = static_cast<int>(arguments.size());
  properties.entrypoint_argv = arguments.data();
  engine_ = FlutterDesktopEngineCreate(&properties);
}

FlutterEngine::~FlutterEngine() {
  // After relinquish(), the controller frees the engine, so destroying it here as well would free
  // it twice.
  if (owned_) FlutterDesktopEngineDestroy(engine_);
}

FlutterDesktopPluginRegistrarRef FlutterEngine::registrarForPlugin(
    const char* pluginName) {
  return FlutterDesktopEngineGetPluginRegistrar(engine_, pluginName);
}

void FlutterEngine::reloadSystemFonts() {
  FlutterDesktopEngineReloadSystemFonts(engine_);
}

// `engine_` is kept so registrars and font reloads still reach the engine the controller now owns.
FlutterDesktopEngineRef FlutterEngine::relinquish() {
  owned_ = false;
  return engine_;
}

FlutterViewController::FlutterViewController(int width, int height,
                                             const EngineProject& project) {
  auto engine = std::make_unique<FlutterEngine>(project);
  // If no engine could be made, `controller_` stays unset and the local wrapper is discarded.
  if (engine->engine() == nullptr) return;
  controller_ =
      FlutterDesktopViewControllerCreate(width, height, engine->relinquish());
  if (controller_ == nullptr) return;
  // Kept only once the controller exists, so registrarForPlugin works through the controller's
  // engine.
  engine_ = std::move(engine);
  const FlutterDesktopViewRef view =
      FlutterDesktopViewControllerGetView(controller_);
  if (view != nullptr) view_ = std::make_unique<FlutterView>(view);
}

FlutterViewController::~FlutterViewController() {
  // The view and the engine's registrars go with the controller.
  view_.reset();
  // Both wrappers go before the C controller because `engine_` points into it; the relinquished
  // wrapper frees nothing.
  engine_.reset();
  // With a null `controller_`, this returns without effect.
  FlutterDesktopViewControllerDestroy(controller_);
}

std::optional<LRESULT> FlutterViewController::handleTopLevelWindowProc(
    HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  // nullopt when there is no controller or the message was not consumed, leaving the host to
  // handle it.
  if (controller_ != nullptr &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(
          controller_, window, message, wparam, lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

}  // namespace flutter
