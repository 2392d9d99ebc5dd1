// The host's top-level window: registers its window class once, opens the
// window at a DPI-scaled rectangle, keeps the UI's view filling its client
// area, and forwards the window's messages to a virtual handler.
#ifndef TRELLION_WIN32_WINDOW_WIN_H_
#define TRELLION_WIN32_WINDOW_WIN_H_

#include <windows.h>

#include <string>

#include "window_geometry.h"

// The window class of the host's top-level windows.
inline constexpr wchar_t kRunnerWindowClassName[] =
    L"FLUTTER_RUNNER_WIN32_WINDOW";

// Gives `window` a dark title bar when the user's setting
// AppsUseLightTheme is 0, a light one when it is another number; when the
// setting is missing or not a 32-bit number the title bar stays as the
// system draws it.
void syncTitleBarTheme(HWND window);

class Win32Window {
 public:
  Win32Window();
  // Destroys the window when it still exists.
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Opens the window, hidden, with `title`; `origin` and `size` are
  // scaled by the DPI of the monitor nearest to `origin`. An earlier
  // window of this object is destroyed first. False when the window
  // cannot be made or onCreate fails.
  bool create(const std::wstring& title, WindowPoint origin, WindowSize size);

  // Runs onDestroy and destroys the window. The window class is
  // unregistered once no window object is left.
  void destroy();

  // The client area, in client coordinates.
  RECT clientRect() const;

  // Makes `content` a child of the window, filling its client area, with
  // the keyboard focus.
  void attachContent(HWND content);

  // Whether destroying the window ends the thread's message loop.
  void setExitOnClose(bool exitOnClose) { exitOnClose_ = exitOnClose; }

  // The window procedure of the class: finds the object the window
  // belongs to and hands it the message.
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam);

 protected:
  // The window's messages, once it knows its object.
  virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam);
  // After the window was made; false fails create.
  virtual bool onCreate();
  // Before the window goes.
  virtual void onDestroy();

 private:
  bool exitOnClose_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;
};

#endif  // TRELLION_WIN32_WINDOW_WIN_H_
