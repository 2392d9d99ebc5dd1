// The UI engine's view and the controller that runs engine and view
// together, as the host holds them.
#ifndef TRELLION_FLUTTER_VIEW_CONTROLLER_WIN_H_
#define TRELLION_FLUTTER_VIEW_CONTROLLER_WIN_H_

#include <windows.h>

#include <memory>
#include <optional>

#include "flutter/desktop_win.h"
#include "flutter/engine.h"
#include "flutter/engine_project.h"

namespace flutter {

class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}

  // The view's child window, which the host puts into its own window.
  HWND nativeWindow() const { return FlutterDesktopViewGetHWND(view_); }

 private:
  FlutterDesktopViewRef view_;
};

class FlutterViewController {
 public:
  // Starts an engine for `project` with a view of `width` × `height`
  // pixels. engine() is null when the engine did not start, view() when
  // the engine or the view did not.
  FlutterViewController(int width, int height, const EngineProject& project);
  // Shuts engine and view down.
  ~FlutterViewController();
  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  FlutterEngine* engine() const { return engine_.get(); }
  FlutterView* view() const { return view_.get(); }

  // The result of the message when the engine or a plugin consumed it.
  std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message,
                                                  WPARAM wparam, LPARAM lparam);

 private:
  FlutterDesktopViewControllerRef controller_ = nullptr;
  std::unique_ptr<FlutterEngine> engine_;
  std::unique_ptr<FlutterView> view_;
};

}  // namespace flutter

#endif  // TRELLION_FLUTTER_VIEW_CONTROLLER_WIN_H_
