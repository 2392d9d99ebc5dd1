/*
 * Hosts the engine's view controller in the Win32 window: onCreate makes it at the client area's
 * size after the base window exists, handleMessage offers it each message first, and teardown
 * drops it before the copied project.
 */
#include "flutter_window_win.h"

#include "plugin_registrant.h"

FlutterWindow::FlutterWindow(const flutter::EngineProject& project)
    : project_(std::make_unique<flutter::EngineProject>(project)) {}

FlutterWindow::~FlutterWindow() {
  controller_.reset();
  project_.reset();
}

bool FlutterWindow::onCreate() {
  if (!Win32Window::onCreate()) return false;
  const RECT client = clientRect();
  controller_ = std::make_unique<flutter::FlutterViewController>(
      client.right - client.left, client.bottom - client.top, *project_);
  // On failure the controller stays held until onDestroy or the destructor resets it.
  if (controller_->engine() == nullptr || controller_->view() == nullptr) {
    return false;
  }
  registerAllPlugins(controller_->engine());
  attachContent(controller_->view()->nativeWindow());
  return true;
}

void FlutterWindow::onDestroy() {
  if (controller_ != nullptr) controller_.reset();
  Win32Window::onDestroy();
}

LRESULT FlutterWindow::handleMessage(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  if (controller_ != nullptr) {
    const std::optional<LRESULT> result =
        controller_->handleTopLevelWindowProc(window, message, wparam, lparam);
    if (result) return *result;
  }
  // Reached only when the controller did not consume the message; the base handler still sees the
  // font change.
  if (message == WM_FONTCHANGE && controller_ != nullptr) {
    controller_->engine()->reloadSystemFonts();
  }
  return Win32Window::handleMessage(window, message, wparam, lparam);
}
