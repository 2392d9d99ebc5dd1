// The main window: a Win32Window whose client area holds the UI engine's
// view, with the native plugins registered.
#ifndef TRELLION_FLUTTER_WINDOW_WIN_H_
#define TRELLION_FLUTTER_WINDOW_WIN_H_

#include <windows.h>

#include <memory>

#include "flutter/engine_project.h"
#include "flutter/view_controller_win.h"
#include "win32_window_win.h"

class FlutterWindow : public Win32Window {
 public:
  // Keeps a copy of `project` for the engine that onCreate starts.
  explicit FlutterWindow(const flutter::EngineProject& project);
  ~FlutterWindow() override;

 protected:
  // Every message goes to the engine and its plugins first.
  LRESULT handleMessage(HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) override;
  // Starts the engine with a view of the client area's size, registers
  // the plugins and puts the view into the window; false when the engine
  // or the view did not start.
  bool onCreate() override;
  // Shuts engine and view down.
  void onDestroy() override;

 private:
  std::unique_ptr<flutter::EngineProject> project_;
  std::unique_ptr<flutter::FlutterViewController> controller_;
};

#endif  // TRELLION_FLUTTER_WINDOW_WIN_H_
