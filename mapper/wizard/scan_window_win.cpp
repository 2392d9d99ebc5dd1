// The wizard's main window: its three window classes, the controls made
// from the table of pages.h, the pages, the font, the port table in its
// scrolling viewport, the message loop and the main window's dispatch.
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wizard/layout.h"
#include "wizard/pages.h"
#include "wizard/port_table.h"
#include "wizard/scan_window.h"
#include "wizard/scan_window_win.h"
#include "wizard/shell_win.h"
#include "wizard/status_text.h"

namespace nscwin {
namespace wz = nsc::wizard;

namespace {

// Declared ahead because thisModule takes this procedure's address before its definition, to find
// the module that holds the wizard's code.
LRESULT CALLBACK scanWindowProc(HWND window, UINT message, WPARAM wParam,
                                LPARAM lParam);
LRESULT CALLBACK portViewportProc(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam);

// The module these windows belong to: the library, or the program that
// links the wizard in.
HINSTANCE thisModule() {
  HMODULE module = nullptr;
  // Asks for the module that contains the address of scanWindowProc, which is the library or the
  // executable the wizard is linked into. With the reference count left unchanged, nothing has to
  // be freed later. On failure the module is still null and is returned as is.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&scanWindowProc), &module);
  return module;
}

// Reads the ScanWindowState pointer that buildWindow stores in GWLP_USERDATA of the main window,
// the port viewport and the review preview. Until it is stored, as while CreateWindowExW is still
// running, this is null and every handler has to cope with that.
ScanWindowState* stateOf(HWND window) {
  return reinterpret_cast<ScanWindowState*>(
      GetWindowLongPtrW(window, GWLP_USERDATA));
}

void registerClass(HINSTANCE module, const char* name, WNDPROC procedure) {
  // The class name lives in this local wstring so its pointer stays valid through
  // RegisterClassExW.
  const std::wstring className = utf8ToWide(name);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = module;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // arrow
  // A system colour index plus one stands for the brush, so the class paints its background in the
  // button face colour without a brush object to create or delete.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = className.c_str();
  // A second wizard finds the class registered already; that is fine.
  RegisterClassExW(&windowClass);
}

// What windowKindFor hands to CreateWindowExW: the class name, the style bits and the
// extended-style bits.
struct WindowKind {
  std::wstring className;
  DWORD style = 0;
  DWORD exStyle = 0;
};

// Chooses the class and base style by kind, then adds one Win32 bit for each wizard style flag
// that is set. For example, kEdit with kStyleBorder and kStylePassword yields EDIT with ES_LEFT,
// WS_BORDER and ES_PASSWORD. kStyleControlParent and kStyleClientEdge go to the extended style
// instead.
WindowKind windowKindFor(wz::ControlKind kind, std::uint32_t styles) {
  WindowKind k;
  switch (kind) {
    case wz::ControlKind::kLabel:
      k = {L"STATIC", SS_LEFT};
      break;
    case wz::ControlKind::kEdit:
      k = {L"EDIT", ES_LEFT};
      break;
    case wz::ControlKind::kPushButton:
      k = {L"BUTTON", BS_PUSHBUTTON};
      break;
    case wz::ControlKind::kCheckBox:
      k = {L"BUTTON", BS_AUTOCHECKBOX};
      break;
    case wz::ControlKind::kDropDownList:
      k = {L"COMBOBOX", CBS_DROPDOWNLIST};
      break;
    case wz::ControlKind::kTrackbar:
      k = {TRACKBAR_CLASSW, TBS_HORZ};
      break;
    case wz::ControlKind::kBlackRect:
      k = {L"STATIC", SS_BLACKRECT};
      break;
    case wz::ControlKind::kPortViewport:
      // The two custom kinds use the class names that buildWindow registers, so controls of these
      // kinds can only be made after that registration.
      k = {utf8ToWide(wz::kPortViewportClass), 0};
      break;
    case wz::ControlKind::kReviewPreview:
      k = {utf8ToWide(wz::kReviewPreviewClass), 0};
      break;
  }
  if (styles & wz::kStyleBorder) k.style |= WS_BORDER;
  if (styles & wz::kStyleAutoHScroll) k.style |= ES_AUTOHSCROLL;
  if (styles & wz::kStylePassword) k.style |= ES_PASSWORD;
  if (styles & wz::kStyleDigitsOnly) k.style |= ES_NUMBER;
  if (styles & wz::kStyleVScroll) k.style |= WS_VSCROLL;
  if (styles & wz::kStyleClipChildren) k.style |= WS_CLIPCHILDREN;
  if (styles & wz::kStyleNoTicks) k.style |= TBS_NOTICKS;
  if (styles & wz::kStyleControlParent) k.exStyle |= WS_EX_CONTROLPARENT;
  if (styles & wz::kStyleClientEdge) k.exStyle |= WS_EX_CLIENTEDGE;
  if (styles & wz::kStyleNoPrefix) k.style |= SS_NOPREFIX;
  return k;
}

// Makes one child control. The id travels in the HMENU argument, which for a child window is the
// control id that WM_COMMAND later reports. A null text gives an empty caption.
HWND createChild(HWND parent, wz::ControlKind kind, std::uint32_t styles,
                 int id, const char* text, int x, int y, int width, int height,
                 bool visible) {
  const WindowKind k = windowKindFor(kind, styles);
  const std::wstring caption = text != nullptr ? utf8ToWide(text) : L"";
  return CreateWindowExW(k.exStyle, k.className.c_str(), caption.c_str(),
                         WS_CHILD | (visible ? WS_VISIBLE : 0) | k.style, x, y,
                         width, height, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         thisModule(), nullptr);
}

// Appends the items in order and selects the first one; a combo that failed to be created is
// passed over.
void addItems(HWND combo, std::span<const char* const> items) {
  if (combo == nullptr) return;
  for (const char* item : items) {
    // The temporary wide string lives until the end of this statement, so its pointer stays valid
    // for the whole call.
    SendMessageW(combo, CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(utf8ToWide(item).c_str()));
  }
  SendMessageW(combo, CB_SETCURSEL, 0, 0);
}

// Callback for EnumChildWindows, which visits every descendant, so the port rows inside the
// viewport get the font as well. The TRUE in WM_SETFONT makes the control redraw, and returning
// TRUE keeps the enumeration going.
BOOL CALLBACK applyFontToChild(HWND child, LPARAM font) {
  SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

HMODULE user32Module() { return GetModuleHandleW(L"user32.dll"); }

// The DPI to lay the window out at: `forced` when it is not 0, else the
// window's own, else 96.
unsigned windowDpi(HWND window, unsigned forced) {
  // A DPI forced through the options wins over the window's own.
  if (forced != 0) return forced;
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  HMODULE user32 = user32Module();
  // GetDpiForWindow is looked up at run time, so where user32 lacks it the layout DPI is used
  // instead of the program failing to load.
  auto getDpi =
      user32 != nullptr
          ? reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
                GetProcAddress(user32, "GetDpiForWindow")))
          : nullptr;
  const UINT dpi = getDpi != nullptr ? getDpi(window) : 0;
  return dpi != 0 ? dpi : wz::kLayoutDpi;
}

// The message font at `dpi`; null when none can be made.
HFONT makeFont(unsigned dpi) {
  HMODULE user32 = user32Module();
  using SystemParametersInfoForDpiFn =
      BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  auto metricsForDpi = user32 != nullptr
                           ? reinterpret_cast<SystemParametersInfoForDpiFn>(
                                 reinterpret_cast<void*>(GetProcAddress(
                                     user32, "SystemParametersInfoForDpi")))
                           : nullptr;

  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font = {};
  bool atWindowDpi = false;
  // Best case: the metrics are fetched at the requested DPI directly, so the font needs no further
  // scaling.
  if (metricsForDpi != nullptr &&
      metricsForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                    dpi)) {
    font = metrics.lfMessageFont;
    atWindowDpi = true;
  } else if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics,
                                   &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    // Last resort when no metrics can be read: a fixed face with a negative height, which selects
    // the font by character height rather than by cell height.
    font.lfHeight = -12;
    lstrcpynW(font.lfFaceName, L"Segoe UI", LF_FACESIZE);
  }
  if (!atWindowDpi) {
    // These metrics are at the screen's DPI, not the window's.
    HDC screen = GetDC(nullptr);
    int baseDpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    if (baseDpi <= 0) baseDpi = 96;
    if (static_cast<int>(dpi) != baseDpi) {
      // Scales from the screen's DPI to the target. For example, a height of -12 read at 96 DPI
      // becomes MulDiv(-12, 144, 96) = -18 for a 144 DPI window.
      font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), baseDpi);
    }
  }
  // The caller owns the returned font, which is null on failure. applyFont deletes the font it
  // replaces, and run deletes the last one.
  return CreateFontIndirectW(&font);
}

// Copies the viewport's vertical scroll bar into the wizard's portable ScrollInfo. One line is set
// to the row pitch, so a line step moves the table by exactly one port row; without a state the
// line keeps its default.
wz::ScrollInfo scrollInfoOf(HWND viewport) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(viewport, SB_VERT, &si);
  wz::ScrollInfo info;
  info.rangeMax = si.nMax;
  info.page = static_cast<std::int32_t>(si.nPage);
  info.position = si.nPos;
  info.trackPosition = si.nTrackPos;
  if (const ScanWindowState* state = stateOf(viewport)) {
    info.line = state->portRows.pitch;
  }
  return info;
}

// Scrolls the table to a position. For example, moving from 0 to 56 sets the bar to 56, and
// ScrollWindow shifts the picture and the row controls by 0 - 56 = -56 pixels, that is, upwards.
void scrollViewportTo(HWND viewport, std::int64_t position) {
  const wz::ScrollInfo info = scrollInfoOf(viewport);
  // clampScrollPosition keeps the target inside the range less the page. When that leaves the
  // position where it was, nothing is scrolled or repainted.
  const std::int32_t target = wz::clampScrollPosition(position, info);
  if (target == info.position) return;
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_POS;
  si.nPos = target;
  SetScrollInfo(viewport, SB_VERT, &si, TRUE);
  // Moves the row controls with the picture.
  ScrollWindow(viewport, 0, info.position - target, nullptr, nullptr);
  // Paints the strip the scroll uncovered now, rather than at the next WM_PAINT.
  UpdateWindow(viewport);
}

LRESULT portViewportMessage(HWND window, UINT message, WPARAM wParam,
                            LPARAM lParam) {
  // The row controls are children of the viewport, so their notifications arrive here and not at
  // the main window. Only the codes that portRowNotificationCounts accepts recount the LED total.
  switch (message) {
    case WM_COMMAND: {
      ScanWindowState* state = stateOf(window);
      if (state != nullptr && wz::portRowNotificationCounts(HIWORD(wParam))) {
        updateLedTotal(state);
      }
      return 0;
    }
    case WM_VSCROLL: {
      const wz::ScrollInfo info = scrollInfoOf(window);
      // LOWORD holds the scroll request, such as line, page or thumb, which scrollTargetFor turns
      // into a position.
      scrollViewportTo(window, wz::scrollTargetFor(LOWORD(wParam), info));
      return 0;
    }
    case WM_MOUSEWHEEL: {
      const wz::ScrollInfo info = scrollInfoOf(window);
      scrollViewportTo(
          window, wz::wheelScrollTarget(GET_WHEEL_DELTA_WPARAM(wParam), info));
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT CALLBACK portViewportProc(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam) {
  // Each message is handled through guardedMessage with the viewport's state, in the same way as
  // the main window's messages.
  return guardedMessage(stateOf(window), [&] {
    return portViewportMessage(window, message, wParam, lParam);
  });
}

LRESULT mainWindowMessage(HWND window, ScanWindowState* state, UINT message,
                          WPARAM wParam, LPARAM lParam) {
  // messageCarriesText decides which messages hold a heap std::string in lParam.
  // dropPendingMessages uses the same test to free the strings that no window received.
  if (wz::messageCarriesText(message)) {
    // Freed here whatever becomes of the message.
    std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
    if (state == nullptr) return 0;
    // A missing text binds to a temporary empty string, whose life is extended to that of the
    // reference.
    const std::string& body = text != nullptr ? *text : std::string();
    if (message == wz::kMsgProgress) {
      // A progress message without text leaves the status line as it is.
      if (text != nullptr) setStatusUtf8(state, body);
    } else {
      // Any other text message is a worker's result; only a wParam of exactly 1 becomes a true
      // flag.
      onWorkerResult(state, message, wParam == 1, body);
    }
    return 0;
  }
  switch (message) {
    case wz::kMsgFrameReady:
      if (state == nullptr) break;
      presentLatestFrame(state);
      return 0;
    case WM_COMMAND: {
      if (state == nullptr) break;
      // commandFor maps the control id and notification code to a wizard command; pairs it does
      // not know go on to DefWindowProcW.
      const wz::WizardCommand command =
          wz::commandFor(LOWORD(wParam), HIWORD(wParam));
      if (command == wz::WizardCommand::kNone) break;
      runCommand(state, command);
      return 0;
    }
    case WM_HSCROLL: {
      // A horizontal trackbar reports to its parent with its own handle in lParam. Only the
      // brightness slider's position is passed on to the session.
      HWND slider = state != nullptr
                        ? controlWindow(state, wz::kBrightnessSlider)
                        : nullptr;
      if (slider != nullptr && reinterpret_cast<HWND>(lParam) == slider) {
        state->session->setBrightness(
            static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0)));
      }
      return 0;
    }
    case WM_SIZE:
      if (state != nullptr && state->preview != nullptr) {
        state->preview->resize();
      }
      return 0;
    case WM_TIMER:
      // Two timer ids are handled: the camera watch that buildWindow sets, and the parked result.
      // Any other id falls through to DefWindowProcW.
      if (wParam == kCameraWatchTimer) {
        if (state != nullptr) watchCamera(state);
        return 0;
      }
      if (wParam != kParkedResultTimer) break;
      if (state != nullptr) collectParkedResult(state);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the window takes the place
      // the system suggests, then everything is laid out again for the
      // new DPI (the window grows where that needs more room).
      if (state == nullptr) break;
      if (const auto* suggested = reinterpret_cast<const RECT*>(lParam)) {
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      // LOWORD of wParam is the new horizontal DPI.
      applyDpi(state, LOWORD(wParam));
      return 0;
    }
    case WM_CLOSE:
      // No default processing: only the wizard's end destroys the window.
      if (state != nullptr) requestClose(state);
      return 0;
    case WM_DESTROY:
      // Ends the message loop in run, which then waits for the workers and finishes the wizard.
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK scanWindowProc(HWND window, UINT message, WPARAM wParam,
                                LPARAM lParam) {
  // The state is read once per message. Before buildWindow stores it, the state is null, and
  // mainWindowMessage checks for that case by case.
  ScanWindowState* state = stateOf(window);
  return guardedMessage(state, [&] {
    return mainWindowMessage(window, state, message, wParam, lParam);
  });
}

// Frees the texts of messages that no window will handle any more.
void dropPendingMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (wz::messageCarriesText(msg.message)) {
      delete reinterpret_cast<std::string*>(msg.lParam);
    }
  }
}

}  // namespace

// Converts in two passes: first to get the length, then into a buffer of that size. Empty or
// unconvertible input gives an empty string. Because the length is passed explicitly, the input
// needs no terminator.
std::wstring utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

// The same two-pass conversion in the other direction, with the same empty result on failure.
std::string wideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring windowTextWide(HWND window) {
  if (window == nullptr) return {};
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // Leaves room for the terminator that GetWindowTextW writes, then cuts the string to the count
  // actually copied, since the reported length may exceed the text. A null window or empty text
  // gives an empty string.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

std::string windowTextUtf8(HWND window) {
  return wideToUtf8(windowTextWide(window));
}

namespace {

// Makes the window larger by `grow`, where it stands.
void growWindow(HWND main, const wz::SizeDelta& grow) {
  if (grow.width == 0 && grow.height == 0) return;
  RECT frame = {};
  GetWindowRect(main, &frame);
  SetWindowPos(main, nullptr, 0, 0, frame.right - frame.left + grow.width,
               frame.bottom - frame.top + grow.height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Grows the status line, and the window below it, until `text` fits in
// full, wrapped at the line's width in its own font as the label draws it;
// wider first where `wholeLine` would not fit on one line. The label breaks
// a line too long for it wherever it finds a place, which in a path may be
// at any backslash (Wine's line breaking allows one before it).
void fitStatusLine(ScanWindowState* state, HWND status,
                   const std::wstring& text, const std::wstring& wholeLine) {
  RECT client = {};
  GetClientRect(status, &client);
  HDC dc = GetDC(status);
  if (dc == nullptr) return;
  HGDIOBJ font =
      reinterpret_cast<HGDIOBJ>(SendMessageW(status, WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  // Starts from the label's current width and widens it to wholeLine's single-line width when one
  // is given, so this never makes the label narrower.
  LONG width = client.right;
  if (!wholeLine.empty()) {
    RECT line = {};
    DrawTextW(dc, wholeLine.c_str(), static_cast<int>(wholeLine.size()), &line,
              DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
    width = std::max(width, line.right - line.left);
  }
  RECT needed = {0, 0, width, 0};
  // With DT_CALCRECT and DT_WORDBREAK the width stays fixed and bottom becomes the height of the
  // wrapped text, measured in the label's font selected above.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(status, dc);
  const std::int32_t height =
      wz::statusHeightFor(needed.bottom - needed.top, client.bottom);
  // Nothing moves when both the height and the width are unchanged.
  if (height == client.bottom && width == client.right) return;
  SetWindowPos(status, nullptr, 0, 0, width, height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  HWND main = controlWindow(state, wz::kMainWindow);
  if (main == nullptr) return;
  RECT mainClient = {};
  GetClientRect(main, &mainClient);
  // windowGrowthFor compares the main client size with the client height that the taller status
  // line needs at this DPI.
  wz::SizeDelta grow =
      wz::windowGrowthFor(mainClient.right, mainClient.bottom,
                          wz::clientHeightForStatusAt(state->dpi, height));
  // A wider line keeps the margin on its right that it has on its left.
  POINT corner = {0, 0};
  MapWindowPoints(status, main, &corner, 1);
  // For example, a label at x 12 that is made 520 wide needs a client width of 12 + 520 + 12 =
  // 544. A client 500 wide therefore grows by at least 44.
  grow.width = std::max<std::int32_t>(
      grow.width, corner.x + width + corner.x - mainClient.right);
  growWindow(main, grow);
}

}  // namespace

// Keeps wholeLine in the state so layOutWindow can refit the line after a DPI change. The label is
// repainted at once rather than at the next WM_PAINT.
void setStatus(ScanWindowState* state, const std::wstring& text,
               const std::wstring& wholeLine) {
  HWND status = controlWindow(state, wz::kStatusLabel);
  if (status == nullptr) return;
  SetWindowTextW(status, text.c_str());
  state->statusWholeLine = wholeLine;
  fitStatusLine(state, status, text, wholeLine);
  InvalidateRect(status, nullptr, TRUE);
  UpdateWindow(status);
}

void setStatusUtf8(ScanWindowState* state, const std::string& text,
                   const std::string& wholeLine) {
  setStatus(state, utf8ToWide(text), utf8ToWide(wholeLine));
}

// Records the page, then shows or hides each created control as state->shows decides; controls
// that were never made are skipped. RDW_UPDATENOW repaints the whole window immediately.
void showPage(ScanWindowState* state, wz::WizardPage page) {
  state->page = page;
  for (const wz::ControlSpec& spec : wz::wizardControls()) {
    HWND control = controlWindow(state, spec.control);
    if (control == nullptr) continue;
    ShowWindow(control, state->shows(spec.control) ? SW_SHOW : SW_HIDE);
  }
  HWND main = controlWindow(state, wz::kMainWindow);
  if (main != nullptr) {
    RedrawWindow(main, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }
}

// Builds one input per port check box. Where another column has fewer controls, or a control is
// null, the row reads as unchecked, empty text or item 0. A combo with no selection reports CB_ERR
// as it is.
std::vector<wz::PortRowInput> portRowInputs(ScanWindowState* state) {
  std::vector<wz::PortRowInput> rows(state->portCheckboxes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto window = [&](const std::vector<WindowHandle>& list) {
      return i < list.size() ? static_cast<HWND>(list[i]) : nullptr;
    };
    HWND check = window(state->portCheckboxes);
    HWND order = window(state->portOrderCombos);
    rows[i].checked = check != nullptr &&
                      SendMessageW(check, BM_GETCHECK, 0, 0) == BST_CHECKED;
    rows[i].pixelText = windowTextWide(window(state->portPixelEdits));
    rows[i].nullText = windowTextWide(window(state->portNullEdits));
    rows[i].orderItem =
        order != nullptr
            ? static_cast<int>(SendMessageW(order, CB_GETCURSEL, 0, 0))
            : 0;
  }
  return rows;
}

void updateLedTotal(ScanWindowState* state) {
  HWND label = controlWindow(state, wz::kLedTotalLabel);
  if (label == nullptr) return;
  // Recomputed from what the row controls show right now, then written to the label.
  const std::string text = wz::ledTotalText(wz::ledTotal(portRowInputs(state)));
  SetWindowTextW(label, utf8ToWide(text).c_str());
}

namespace {

// Room a control keeps around its text beyond the text itself, at 96 DPI:
// a push button's frame and focus mark on each side, a check box's mark
// and the gap after it, an edit's frame and margins, a drop-down list's
// frame beside its arrow.
constexpr int kButtonTextMargin = 6;
constexpr int kCheckMarkRoom = 20;
constexpr int kEditTextRoom = 10;
constexpr int kDropDownTextRoom = 10;
// The drop-down arrow's width at 96 DPI, added to the text room beside it.
constexpr int kDropDownArrow = 18;

// Measures texts in one font, as the controls draw them.
class TextMeter {
 public:
  // Selects the font into the window's DC for the meter's lifetime. The destructor puts the old
  // font back and releases the DC, and copying is deleted so that happens only once. Without a DC
  // every width is 0.
  TextMeter(HWND window, HFONT font) : window_(window) {
    dc_ = GetDC(window);
    if (dc_ != nullptr && font != nullptr) old_ = SelectObject(dc_, font);
  }
  ~TextMeter() {
    if (dc_ == nullptr) return;
    if (old_ != nullptr) SelectObject(dc_, old_);
    ReleaseDC(window_, dc_);
  }
  TextMeter(const TextMeter&) = delete;
  TextMeter& operator=(const TextMeter&) = delete;

  // One line of `text`; `prefix`: "&&" shows as one ampersand.
  int width(const std::wstring& text, bool prefix) const {
    // Empty text, or a missing DC, measures as 0; with DT_CALCRECT nothing is drawn.
    if (dc_ == nullptr || text.empty()) return 0;
    RECT r = {0, 0, 0, 0};
    DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | (prefix ? 0 : DT_NOPREFIX));
    return r.right - r.left;
  }
  // The widest of several UTF-8 texts, each measured without prefix processing; 0 when there are
  // none.
  int widest(std::span<const char* const> texts) const {
    int most = 0;
    for (const char* text : texts)
      most = std::max(most, width(utf8ToWide(text), false));
    return most;
  }

 private:
  HWND window_;
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

// The width a control of `kind` needs for `text` (or, for a drop-down
// list, for the widest of `items`) at `dpi`; 0 when it shows no text of
// its own to fit.
int neededWidth(const TextMeter& meter, wz::ControlKind kind,
                const std::wstring& text, std::span<const char* const> items,
                unsigned dpi) {
  // For example, a push button whose text measures 40 pixels needs 40 plus two button margins
  // scaled to dpi. Labels and edits with empty text need nothing; otherwise a label needs one
  // pixel more than its text.
  auto at = [dpi](int length) { return wz::scaledLength(length, dpi); };
  switch (kind) {
    case wz::ControlKind::kLabel:
      return text.empty() ? 0 : meter.width(text, true) + 1;
    case wz::ControlKind::kPushButton:
      return meter.width(text, true) + 2 * at(kButtonTextMargin);
    case wz::ControlKind::kCheckBox:
      return meter.width(text, true) + at(kCheckMarkRoom);
    case wz::ControlKind::kEdit:
      return text.empty() ? 0 : meter.width(text, false) + at(kEditTextRoom);
    case wz::ControlKind::kDropDownList:
      return items.empty() ? 0
                           : meter.widest(items) + at(kDropDownArrow) +
                                 at(kDropDownTextRoom);
    default:
      return 0;
  }
}

// Moves and sizes a control to the given rectangle; a control that was never made is passed over.
void placeWindow(HWND window, const wz::LayoutRect& rect) {
  if (window == nullptr) return;
  SetWindowPos(window, nullptr, rect.left, rect.top, rect.width(),
               rect.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

// The widest text of one column of the port table.
int widestInColumn(const TextMeter& meter,
                   const std::vector<WindowHandle>& list, wz::ControlKind kind,
                   unsigned dpi) {
  // Measures the current text of each control, so the column fits what the rows hold now; an empty
  // list gives 0.
  int most = 0;
  for (WindowHandle control : list) {
    most = std::max(
        most, neededWidth(meter, kind,
                          windowTextWide(static_cast<HWND>(control)), {}, dpi));
  }
  return most;
}

// The port rows' columns at the window's DPI, each as wide as the widest
// text of its rows.
wz::PortRowLayout measurePortRows(ScanWindowState* state,
                                  const TextMeter& meter) {
  std::array<std::int32_t, wz::kPortRowControlCount> needed{};
  const unsigned dpi = state->dpi;
  const auto specs = wz::portRowControls();
  for (int c = 0; c < wz::kPortRowControlCount; ++c) {
    // Fixed texts from the row spec are measured first. The columns whose text varies by row, and
    // the order combo measured from its items, then overwrite their entries.
    if (specs[c].text != nullptr) {
      needed[c] =
          neededWidth(meter, specs[c].kind, utf8ToWide(specs[c].text), {}, dpi);
    }
  }
  needed[wz::kRowCheckBox] = widestInColumn(meter, state->portCheckboxes,
                                            wz::ControlKind::kCheckBox, dpi);
  needed[wz::kRowPixelEdit] =
      widestInColumn(meter, state->portPixelEdits, wz::ControlKind::kEdit, dpi);
  needed[wz::kRowNullEdit] =
      widestInColumn(meter, state->portNullEdits, wz::ControlKind::kEdit, dpi);
  needed[wz::kRowOrderCombo] = neededWidth(
      meter, wz::ControlKind::kDropDownList, L"", wz::portOrderItems(), dpi);
  needed[wz::kRowInfoLabel] = widestInColumn(meter, state->portInfoLabels,
                                             wz::ControlKind::kLabel, dpi);
  return wz::portRowLayout(dpi, needed);
}

// The port rows where the layout puts them, the viewport scrolled to its
// top.
void placePortRows(ScanWindowState* state) {
  HWND viewport = controlWindow(state, wz::kPortViewport);
  if (viewport == nullptr) return;
  const wz::PortRowLayout& rows = state->portRows;
  const std::size_t count = state->portCheckboxes.size();
  const std::vector<WindowHandle>* columns[wz::kPortRowControlCount] = {
      &state->portCheckboxes, &state->portPixelLabels, &state->portPixelEdits,
      &state->portNullLabels, &state->portNullEdits,   &state->portOrderCombos,
      &state->portInfoLabels};
  for (std::size_t i = 0; i < count; ++i) {
    // Row i sits at firstTop plus i pitches. For example, with firstTop 4 and pitch 28, row 2 is
    // at 60. Controls missing from shorter columns are skipped.
    const std::int32_t top =
        rows.firstTop + static_cast<std::int32_t>(i) * rows.pitch;
    for (int c = 0; c < wz::kPortRowControlCount; ++c) {
      const std::vector<WindowHandle>& list = *columns[c];
      if (i >= list.size()) continue;
      wz::LayoutRect rect = rows.rects[c];
      rect.top += top;
      rect.bottom += top;
      placeWindow(static_cast<HWND>(list[i]), rect);
    }
  }
  RECT client = {};
  GetClientRect(viewport, &client);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  // The range covers all the rows and the page is the viewport's client height. The position is
  // reset to 0 because the rows were just placed at unscrolled coordinates.
  si.nMax = wz::portTableRangeMax(count, rows.firstTop, rows.pitch);
  si.nPage = static_cast<UINT>(client.bottom - client.top);
  si.nPos = 0;
  SetScrollInfo(viewport, SB_VERT, &si, TRUE);
}

// Lays every control out at the state's DPI in the state's font: the
// 96-DPI layout scaled, each control widened where its text needs it, the
// port rows likewise, the window grown to hold them, and the status line
// fitted to its text again.
void layOutWindow(ScanWindowState* state) {
  HWND main = controlWindow(state, wz::kMainWindow);
  if (main == nullptr) return;
  const unsigned dpi = state->dpi;
  std::array<std::int32_t, wz::kWizardControlCount> needed{};
  {
    // The meter lives only in this block, so its DC is released before any window moves.
    const TextMeter meter(main, static_cast<HFONT>(state->font));
    state->portRows = measurePortRows(state, meter);
    for (const wz::ControlSpec& spec : wz::wizardControls()) {
      if (spec.control == wz::kStatusLabel) continue;  // it wraps
      HWND control = controlWindow(state, spec.control);
      // A created control is measured by its current text, which may differ from the spec's; a
      // missing one is measured by the spec text.
      const std::wstring text = control != nullptr
                                    ? windowTextWide(control)
                                    : utf8ToWide(spec.text ? spec.text : "");
      // Only the model kind combo is measured by its items.
      const std::span<const char* const> items =
          spec.control == wz::kModelKindCombo ? wz::modelKindItems()
                                              : std::span<const char* const>();
      needed[spec.control] = neededWidth(meter, spec.kind, text, items, dpi);
    }
  }
  if (HWND viewport = controlWindow(state, wz::kPortViewport)) {
    RECT frame = {}, client = {};
    GetWindowRect(viewport, &frame);
    GetClientRect(viewport, &client);
    // The viewport needs the rows' width plus whatever its frame and scroll bar take beyond the
    // client area.
    needed[wz::kPortViewport] =
        state->portRows.width + (frame.right - frame.left) - client.right;
  }
  // wizardLayout turns the 96-DPI layout and these needs into rectangles at dpi.
  const wz::WizardLayout layout = wz::wizardLayout(dpi, needed);
  for (const wz::ControlSpec& spec : wz::wizardControls()) {
    placeWindow(controlWindow(state, spec.control), layout.rects[spec.control]);
  }
  placePortRows(state);

  RECT client = {};
  GetClientRect(main, &client);
  // growWindow applies whatever growth windowGrowthFor finds between the current client size and
  // the layout's.
  growWindow(main,
             wz::windowGrowthFor(client.right, client.bottom,
                                 layout.clientHeight, layout.clientWidth));
  if (HWND status = controlWindow(state, wz::kStatusLabel)) {
    // The status label was left out of the measuring above, so it is fitted to its text here,
    // after the layout has placed it.
    fitStatusLine(state, status, windowTextWide(status),
                  state->statusWholeLine);
  }
  if (state->preview != nullptr) state->preview->resize();
}

// A new font for the state's DPI on every window of the wizard, the old
// one deleted after.
void applyFont(ScanWindowState* state) {
  HWND main = controlWindow(state, wz::kMainWindow);
  HFONT old = static_cast<HFONT>(state->font);
  state->font = makeFont(state->dpi);
  // Every child gets the new font before the old one is deleted.
  if (state->font != nullptr && main != nullptr) {
    EnumChildWindows(main, applyFontToChild,
                     reinterpret_cast<LPARAM>(state->font));
  }
  if (old != nullptr) DeleteObject(old);
}

}  // namespace

void applyDpi(ScanWindowState* state, unsigned dpi) {
  // A DPI of 0 falls back to the layout DPI.
  state->dpi = dpi != 0 ? dpi : wz::kLayoutDpi;
  // The font comes first because layOutWindow measures the texts in state->font.
  applyFont(state);
  layOutWindow(state);
  HWND main = controlWindow(state, wz::kMainWindow);
  if (main != nullptr) {
    // RDW_ERASE repaints backgrounds too, because controls have moved.
    RedrawWindow(main, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
}

void buildPortTable(ScanWindowState* state) {
  HWND viewport = controlWindow(state, wz::kPortViewport);
  // The column lists in column order, so lists[c] pairs with portRowControls()[c].
  std::vector<WindowHandle>* lists[wz::kPortRowControlCount] = {
      &state->portCheckboxes, &state->portPixelLabels, &state->portPixelEdits,
      &state->portNullLabels, &state->portNullEdits,   &state->portOrderCombos,
      &state->portInfoLabels};
  // The lists are cleared before the null-viewport check so that no handles of old rows remain;
  // then every existing child of the viewport is destroyed.
  for (std::vector<WindowHandle>* list : lists) list->clear();
  if (viewport == nullptr) return;
  while (HWND child = GetWindow(viewport, GW_CHILD)) DestroyWindow(child);

  // Made where the 96-DPI layout puts them; layOutWindow places them at
  // the window's DPI once their texts can be measured.
  const std::vector<wz::PortRowView> rows =
      wz::portRowsFor(state->session->ports());
  for (const wz::PortRowView& row : rows) {
    for (int c = 0; c < wz::kPortRowControlCount; ++c) {
      const wz::PortRowControlSpec& spec = wz::portRowControls()[c];
      const char* text = spec.text;
      // The check box, the two edits and the info label take their text from the row view; the
      // other columns keep the spec's fixed text.
      switch (c) {
        case wz::kRowCheckBox:
          text = row.checkText.c_str();
          break;
        case wz::kRowPixelEdit:
          text = row.pixelText.c_str();
          break;
        case wz::kRowNullEdit:
          text = row.nullText.c_str();
          break;
        case wz::kRowInfoLabel:
          text = row.infoText.c_str();
          break;
        default:
          break;
      }
      // Row controls get id 0; they are told apart by their index in the lists, not by id.
      HWND control =
          createChild(viewport, spec.kind, spec.styles, 0, text, spec.x,
                      row.top + spec.dy, spec.width, spec.height, true);
      if (c == wz::kRowCheckBox && control != nullptr && row.checked) {
        SendMessageW(control, BM_SETCHECK, BST_CHECKED, 0);
      }
      if (c == wz::kRowOrderCombo) {
        addItems(control, wz::portOrderItems());
        if (control != nullptr) {
          // The port's order item replaces the first item that addItems selected.
          SendMessageW(control, CB_SETCURSEL,
                       static_cast<WPARAM>(row.orderItem), 0);
        }
      }
      // Each control is pushed even when null, so index i refers to the same port in every column
      // list.
      lists[c]->push_back(control);
    }
  }

  // The viewport's new controls were created after applyFont ran, so the current font is set on
  // them here.
  if (state->font != nullptr) {
    EnumChildWindows(viewport, applyFontToChild,
                     reinterpret_cast<LPARAM>(state->font));
  }
  // The rows are then placed at the window's DPI and the LED total is recomputed for the new rows.
  layOutWindow(state);
  updateLedTotal(state);
}

// Hands a heap copy of the text to the window. Ownership goes with the message to
// mainWindowMessage or dropPendingMessages, or stays here to be deleted if posting fails.
// PostMessageW may be called from any thread.
void postProgressToWindow(HWND window, const std::string& text) {
  std::string* copy = nullptr;
  try {
    copy = new std::string(text);
  } catch (const std::exception&) {
    return;  // a progress text can be left out
  }
  if (!PostMessageW(window, wz::kMsgProgress, 0,
                    reinterpret_cast<LPARAM>(copy))) {
    delete copy;
  }
}

namespace {

// Registers the classes and makes the main window with its controls on
// the connect page, shown. False when the main window cannot be made.
bool buildWindow(ScanWindowState* state) {
  // The trackbar class comes from the common controls, which are initialised before any control is
  // made.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  const HINSTANCE module = thisModule();
  // The three classes are registered before the main window and its children are created from
  // them.
  registerClass(module, wz::kScanWindowClass, scanWindowProc);
  registerClass(module, wz::kPortViewportClass, portViewportProc);
  registerClass(module, wz::kReviewPreviewClass, reviewPreviewProc);

  HWND main = CreateWindowExW(
      0, utf8ToWide(wz::kScanWindowClass).c_str(),
      utf8ToWide(wz::kScanWindowTitle).c_str(),
      WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, CW_USEDEFAULT,
      CW_USEDEFAULT, wz::kScanWindowWidth, wz::kScanWindowHeight, nullptr,
      nullptr, module, nullptr);
  if (main == nullptr) return false;
  // The state pointer is stored only after creation, so messages sent while CreateWindowExW runs
  // find no state.
  state->control(wz::kMainWindow) = main;
  SetWindowLongPtrW(main, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));

  // Progress from the session reaches the window as posted messages addressed to the captured main
  // window handle.
  state->session->setProgressCallback(
      [main](const std::string& text) { postProgressToWindow(main, text); });

  // Each control from the table is made hidden at its 96-DPI place and recorded in the state, null
  // if creation failed. Only the viewport and the preview also get the state pointer, which their
  // procedures read.
  for (const wz::ControlSpec& spec : wz::wizardControls()) {
    HWND control = createChild(main, spec.kind, spec.styles, spec.id, spec.text,
                               spec.x, spec.y, spec.width, spec.height, false);
    state->control(spec.control) = control;
    if (control == nullptr) continue;
    if (spec.kind == wz::ControlKind::kPortViewport ||
        spec.kind == wz::ControlKind::kReviewPreview) {
      SetWindowLongPtrW(control, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(state));
    }
  }
  if (HWND slider = controlWindow(state, wz::kBrightnessSlider)) {
    // Sets the slider's range and starting position from the wizard's constants.
    SendMessageW(slider, TBM_SETRANGE, TRUE,
                 MAKELPARAM(wz::kBrightnessMin, wz::kBrightnessMax));
    SendMessageW(slider, TBM_SETPOS, TRUE, wz::kBrightnessStart);
  }
  addItems(controlWindow(state, wz::kModelKindCombo), wz::modelKindItems());

  // The font, the controls' places and the window's size at the window's
  // DPI; at a large DPI even the first status text may need more than the
  // line's height.
  state->dpi = windowDpi(main, state->options.fontDpi);
  // options.fontDpi, when it is not 0, forces the DPI that windowDpi returned just above; the font
  // and layout then follow that DPI.
  applyFont(state);
  layOutWindow(state);
  // The camera watch timer starts once the window is laid out; its ticks reach mainWindowMessage
  // as WM_TIMER.
  SetTimer(main, kCameraWatchTimer, kCameraWatchCheckMs, nullptr);

  if (HWND preview = controlWindow(state, wz::kCameraPreview)) {
    // The presenter is freed through destroyPreviewPresenter, the deleter carried by the state's
    // pointer type.
    state->preview =
        std::unique_ptr<PreviewPresenter, void (*)(PreviewPresenter*)>(
            new PreviewPresenter, destroyPreviewPresenter);
    state->preview->attach(preview);
  }

  // The connect page is chosen before ShowWindow, so the window first appears with that page's
  // controls.
  showPage(state, wz::kPageConnect);
  ShowWindow(main, SW_SHOW);

  if (!state->initialHost.empty()) {
    SetWindowTextW(controlWindow(state, wz::kHostEdit),
                   utf8ToWide(state->initialHost).c_str());
    // When a host is given, Connect is clicked through a posted message, so connecting starts from
    // the message loop after the window is shown.
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(wz::kIdConnect, BN_CLICKED), 0);
  }
  return true;
}

}  // namespace

void ScanWindow::run() {
  ScanWindowState* state = state_.get();
  try {
    if (buildWindow(state)) {
      MSG msg;
      // GetMessageW returns 0 on the quit that WM_DESTROY posts and -1 on error; either one ends
      // the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  } catch (...) {
    // Out of memory while the window was being built: the wizard ends
    // now, and no half-built window stays on the screen.
    endAfterException(state);
  }

  // The session outlives every worker that borrows it; then the wizard
  // ends, if nothing ended it yet.
  state->workers->waitForWorkers();
  // The workers have stopped by now, so the session can be shut down here without anything still
  // borrowing it.
  finishWizard(state, "");
  // Runs after the workers have stopped, so no text they posted is left unfreed.
  dropPendingMessages();
  if (state->font != nullptr) {
    // The last font is deleted only now that the message loop has stopped.
    DeleteObject(static_cast<HFONT>(state->font));
    state->font = nullptr;
  }
}

}  // namespace nscwin
