/*
 * Runs the host's top-level window. create registers the shared window class, then opens the
 * window hidden at a rectangle scaled by the nearest monitor's DPI, passing the object through
 * CreateWindowExW so windowProc can bind the handle to it on WM_NCCREATE. Later messages reach the
 * virtual handleMessage, which keeps attached content filling the client area and focused, follows
 * DPI changes, and keeps the title bar's theme in step with the user setting. A count of live
 * objects decides when destroy unregisters the class.
 */
#include "win32_window_win.h"

#include <dwmapi.h>

#include "flutter/desktop_win.h"

namespace {

// The MinGW headers predate it.
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
// Resource id of the icon loaded into the window class.
constexpr int kIconResource = 101;

// Raised by each constructor and lowered by each destructor; destroy unregisters the class only
// when it is zero.
int liveWindowCount = 0;

// Whether the window class is registered; made on first use and never
// freed, so that it outlives every window object.
class RunnerWindowClass {
 public:
  static RunnerWindowClass& instance() {
    static RunnerWindowClass* const record = new RunnerWindowClass;
    return *record;
  }

  void registerOnce() {
    if (registered_) return;
    WNDCLASSW windowClass = {};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = Win32Window::windowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hIcon =
        ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kRunnerWindowClassName;
    // A class that could not be registered is tried again by the next
    // window; this one then fails in CreateWindowExW.
    registered_ = ::RegisterClassW(&windowClass) != 0;
  }

  void unregister() {
    ::UnregisterClassW(kRunnerWindowClassName, ::GetModuleHandleW(nullptr));
    // Cleared so that a later create registers the class again.
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

// Scales the title bar and the window frame with the monitor's DPI, where
// the system offers it.
void enableNonClientDpiScaling(HWND window) {
  // Looked up at run time, so the call is skipped where User32 lacks the function; FreeLibrary
  // balances the load.
  const HMODULE user32 = ::LoadLibraryA("User32.dll");
  if (user32 == nullptr) return;
  using Function = BOOL(WINAPI*)(HWND);
  const auto enable = reinterpret_cast<Function>(reinterpret_cast<void*>(
      ::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
  ::FreeLibrary(user32);
}

void fillClientArea(HWND content, const RECT& client) {
  ::MoveWindow(content, client.left, client.top, client.right - client.left,
               client.bottom - client.top, TRUE);
}

}  // namespace

void syncTitleBarTheme(HWND window) {
  DWORD lightTheme = 0;
  DWORD size = sizeof lightTheme;
  const LSTATUS status = ::RegGetValueW(
      HKEY_CURRENT_USER,
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
  if (status != ERROR_SUCCESS) return;
  const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

Win32Window::Win32Window() { ++liveWindowCount; }

Win32Window::~Win32Window() {
  --liveWindowCount;
  // Lowered before destroy, so that for the last object destroy sees zero and unregisters the
  // class.
  destroy();
}

bool Win32Window::create(const std::wstring& title, WindowPoint origin,
                         WindowSize size) {
  // Tears down any earlier window of this object; onDestroy runs here even when no window exists
  // yet.
  destroy();
  RunnerWindowClass::instance().registerOnce();

  const POINT point = {static_cast<LONG>(origin.x),
                       static_cast<LONG>(origin.y)};
  const HMONITOR monitor = ::MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
  const WindowRect rect =
      scaledWindowRect(origin, size, FlutterDesktopGetDpiForMonitor(monitor));
  // Passing this as the creation parameter lets windowProc store the object on WM_NCCREATE, before
  // CreateWindowExW returns, so window_ is already set when onCreate runs.
  const HWND window = ::CreateWindowExW(
      0, kRunnerWindowClassName, title.c_str(),
      WS_OVERLAPPEDWINDOW & ~WS_VISIBLE, rect.x, rect.y, rect.width,
      rect.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  syncTitleBarTheme(window);
  return onCreate();
}

void Win32Window::destroy() {
  onDestroy();
  if (window_ != nullptr) {
    // Forgotten first: WM_DESTROY, sent from inside DestroyWindow, then
    // does not destroy it again.
    const HWND window = window_;
    window_ = nullptr;
    ::DestroyWindow(window);
  }
  // Each living object counts itself, so zero is reached only once the last object's destructor
  // has lowered the count.
  if (liveWindowCount == 0) RunnerWindowClass::instance().unregister();
}

RECT Win32Window::clientRect() const {
  RECT client = {};
  ::GetClientRect(window_, &client);
  return client;
}

void Win32Window::attachContent(HWND content) {
  content_ = content;
  ::SetParent(content, window_);
  // Sized to the client area now; WM_SIZE keeps it so afterwards.
  fillClientArea(content, clientRect());
  ::SetFocus(content);
}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message,
                                         WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE arrives during CreateWindowExW; the object from lpCreateParams is stored in
  // GWLP_USERDATA for every later message.
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(creation->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    self->window_ = window;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<Win32Window*>(
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE find no stored object and get the default handling.
  if (self != nullptr) {
    return self->handleMessage(window, message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Cleared before destroy, so that destroy skips DestroyWindow for a window that is already
      // being destroyed.
      window_ = nullptr;
      destroy();
      if (exitOnClose_) ::PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // lparam holds the system's suggested rectangle for the new DPI; adopting it resizes the
      // window, and the resulting WM_SIZE refits the content.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (content_ != nullptr) fillClientArea(content_, clientRect());
      return 0;
    case WM_ACTIVATE:
      if (content_ != nullptr) ::SetFocus(content_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      syncTitleBarTheme(window);
      return 0;
  }
  // After WM_DESTROY the stored handle is gone; the last messages
  // (WM_NCDESTROY) still reach the default handling of their window.
  return ::DefWindowProcW(window_ != nullptr ? window_ : window, message,
                          wparam, lparam);
}

// Default hooks: creation always succeeds and destruction does nothing extra.
bool Win32Window::onCreate() { return true; }

void Win32Window::onDestroy() {}
