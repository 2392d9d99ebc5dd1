// The wizard's main window: its three window classes, the controls made
// from the table of pages.h, the pages, the font, the port table in its
// scrolling viewport, the message loop and the main window's dispatch.
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wizard/pages.h"
#include "wizard/port_table.h"
#include "wizard/scan_window.h"
#include "wizard/scan_window_win.h"
#include "wizard/shell_win.h"
#include "wizard/status_text.h"

namespace nscwin {
namespace wz = nsc::wizard;

namespace {

LRESULT CALLBACK scanWindowProc(HWND window, UINT message, WPARAM wParam,
                                LPARAM lParam);
LRESULT CALLBACK portViewportProc(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam);

// The module these windows belong to: the library, or the program that
// links the wizard in.
HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&scanWindowProc), &module);
  return module;
}

ScanWindowState* stateOf(HWND window) {
  return reinterpret_cast<ScanWindowState*>(
      GetWindowLongPtrW(window, GWLP_USERDATA));
}

void registerClass(HINSTANCE module, const char* name, WNDPROC procedure) {
  const std::wstring className = utf8ToWide(name);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = module;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // arrow
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = className.c_str();
  // A second wizard finds the class registered already; that is fine.
  RegisterClassExW(&windowClass);
}

struct WindowKind {
  std::wstring className;
  DWORD style = 0;
  DWORD exStyle = 0;
};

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

void addItems(HWND combo, std::span<const char* const> items) {
  if (combo == nullptr) return;
  for (const char* item : items) {
    SendMessageW(combo, CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(utf8ToWide(item).c_str()));
  }
  SendMessageW(combo, CB_SETCURSEL, 0, 0);
}

BOOL CALLBACK applyFontToChild(HWND child, LPARAM font) {
  SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

// The message font at `fontDpi`, or when that is 0 at the window's DPI;
// null when none can be made.
HFONT makeFont(HWND window, unsigned fontDpi) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using SystemParametersInfoForDpiFn =
      BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  auto getDpi =
      user32 != nullptr
          ? reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
                GetProcAddress(user32, "GetDpiForWindow")))
          : nullptr;
  auto metricsForDpi = user32 != nullptr
                           ? reinterpret_cast<SystemParametersInfoForDpiFn>(
                                 reinterpret_cast<void*>(GetProcAddress(
                                     user32, "SystemParametersInfoForDpi")))
                           : nullptr;
  UINT dpi = fontDpi != 0 ? fontDpi : getDpi != nullptr ? getDpi(window) : 0;
  if (dpi == 0) dpi = 96;

  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font = {};
  bool atWindowDpi = false;
  if (metricsForDpi != nullptr &&
      metricsForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                    dpi)) {
    font = metrics.lfMessageFont;
    atWindowDpi = true;
  } else if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics,
                                   &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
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
      font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), baseDpi);
    }
  }
  return CreateFontIndirectW(&font);
}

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
  return info;
}

void scrollViewportTo(HWND viewport, std::int64_t position) {
  const wz::ScrollInfo info = scrollInfoOf(viewport);
  const std::int32_t target = wz::clampScrollPosition(position, info);
  if (target == info.position) return;
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_POS;
  si.nPos = target;
  SetScrollInfo(viewport, SB_VERT, &si, TRUE);
  // Moves the row controls with the picture.
  ScrollWindow(viewport, 0, info.position - target, nullptr, nullptr);
  UpdateWindow(viewport);
}

LRESULT portViewportMessage(HWND window, UINT message, WPARAM wParam,
                            LPARAM lParam) {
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
  return guardedMessage(stateOf(window), [&] {
    return portViewportMessage(window, message, wParam, lParam);
  });
}

LRESULT mainWindowMessage(HWND window, ScanWindowState* state, UINT message,
                          WPARAM wParam, LPARAM lParam) {
  if (wz::messageCarriesText(message)) {
    // Freed here whatever becomes of the message.
    std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
    if (state == nullptr) return 0;
    const std::string& body = text != nullptr ? *text : std::string();
    if (message == wz::kMsgProgress) {
      if (text != nullptr) setStatusUtf8(state, body);
    } else {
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
      const wz::WizardCommand command =
          wz::commandFor(LOWORD(wParam), HIWORD(wParam));
      if (command == wz::WizardCommand::kNone) break;
      runCommand(state, command);
      return 0;
    }
    case WM_HSCROLL: {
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
      if (wParam == kCameraWatchTimer) {
        if (state != nullptr) watchCamera(state);
        return 0;
      }
      if (wParam != kParkedResultTimer) break;
      if (state != nullptr) collectParkedResult(state);
      return 0;
    case WM_CLOSE:
      // No default processing: only the wizard's end destroys the window.
      if (state != nullptr) requestClose(state);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK scanWindowProc(HWND window, UINT message, WPARAM wParam,
                                LPARAM lParam) {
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
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

std::string windowTextUtf8(HWND window) {
  return wideToUtf8(windowTextWide(window));
}

namespace {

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
  LONG width = client.right;
  if (!wholeLine.empty()) {
    RECT line = {};
    DrawTextW(dc, wholeLine.c_str(), static_cast<int>(wholeLine.size()), &line,
              DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
    width = std::max(width, line.right - line.left);
  }
  RECT needed = {0, 0, width, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(status, dc);
  const std::int32_t height =
      wz::statusHeightFor(needed.bottom - needed.top, client.bottom);
  if (height == client.bottom && width == client.right) return;
  SetWindowPos(status, nullptr, 0, 0, width, height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  HWND main = controlWindow(state, wz::kMainWindow);
  if (main == nullptr) return;
  RECT mainClient = {};
  GetClientRect(main, &mainClient);
  wz::SizeDelta grow = wz::windowGrowthFor(mainClient.right, mainClient.bottom,
                                           wz::clientHeightForStatus(height));
  // A wider line keeps the margin on its right that it has on its left.
  POINT corner = {0, 0};
  MapWindowPoints(status, main, &corner, 1);
  grow.width = std::max<std::int32_t>(
      grow.width, corner.x + width + corner.x - mainClient.right);
  if (grow.width == 0 && grow.height == 0) return;
  RECT frame = {};
  GetWindowRect(main, &frame);
  SetWindowPos(main, nullptr, 0, 0, frame.right - frame.left + grow.width,
               frame.bottom - frame.top + grow.height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void setStatus(ScanWindowState* state, const std::wstring& text,
               const std::wstring& wholeLine) {
  HWND status = controlWindow(state, wz::kStatusLabel);
  if (status == nullptr) return;
  SetWindowTextW(status, text.c_str());
  fitStatusLine(state, status, text, wholeLine);
  InvalidateRect(status, nullptr, TRUE);
  UpdateWindow(status);
}

void setStatusUtf8(ScanWindowState* state, const std::string& text,
                   const std::string& wholeLine) {
  setStatus(state, utf8ToWide(text), utf8ToWide(wholeLine));
}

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
  const std::string text = wz::ledTotalText(wz::ledTotal(portRowInputs(state)));
  SetWindowTextW(label, utf8ToWide(text).c_str());
}

void buildPortTable(ScanWindowState* state) {
  HWND viewport = controlWindow(state, wz::kPortViewport);
  state->portCheckboxes.clear();
  state->portPixelEdits.clear();
  state->portNullEdits.clear();
  state->portOrderCombos.clear();
  if (viewport == nullptr) return;
  while (HWND child = GetWindow(viewport, GW_CHILD)) DestroyWindow(child);

  const std::vector<wz::PortRowView> rows =
      wz::portRowsFor(state->session->ports());
  for (const wz::PortRowView& row : rows) {
    for (int c = 0; c < wz::kPortRowControlCount; ++c) {
      const wz::PortRowControlSpec& spec = wz::portRowControls()[c];
      const char* text = spec.text;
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
      HWND control =
          createChild(viewport, spec.kind, spec.styles, 0, text, spec.x,
                      row.top + spec.dy, spec.width, spec.height, true);
      switch (c) {
        case wz::kRowCheckBox:
          if (control != nullptr && row.checked) {
            SendMessageW(control, BM_SETCHECK, BST_CHECKED, 0);
          }
          state->portCheckboxes.push_back(control);
          break;
        case wz::kRowPixelEdit:
          state->portPixelEdits.push_back(control);
          break;
        case wz::kRowNullEdit:
          state->portNullEdits.push_back(control);
          break;
        case wz::kRowOrderCombo:
          addItems(control, wz::portOrderItems());
          if (control != nullptr) {
            SendMessageW(control, CB_SETCURSEL,
                         static_cast<WPARAM>(row.orderItem), 0);
          }
          state->portOrderCombos.push_back(control);
          break;
        default:
          break;
      }
    }
  }

  RECT client = {};
  GetClientRect(viewport, &client);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = wz::portTableRangeMax(rows.size());
  si.nPage = static_cast<UINT>(client.bottom - client.top);
  si.nPos = 0;
  SetScrollInfo(viewport, SB_VERT, &si, TRUE);

  if (state->font != nullptr) {
    EnumChildWindows(viewport, applyFontToChild,
                     reinterpret_cast<LPARAM>(state->font));
  }
  updateLedTotal(state);
}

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
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  const HINSTANCE module = thisModule();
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
  state->control(wz::kMainWindow) = main;
  SetWindowLongPtrW(main, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  RECT client = {};
  GetClientRect(main, &client);
  const wz::SizeDelta grow = wz::windowGrowthFor(client.right - client.left,
                                                 client.bottom - client.top);
  if (grow.width != 0 || grow.height != 0) {
    RECT frame = {};
    GetWindowRect(main, &frame);
    SetWindowPos(main, nullptr, 0, 0, frame.right - frame.left + grow.width,
                 frame.bottom - frame.top + grow.height,
                 SWP_NOMOVE | SWP_NOZORDER);
  }

  state->session->setProgressCallback(
      [main](const std::string& text) { postProgressToWindow(main, text); });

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
    SendMessageW(slider, TBM_SETRANGE, TRUE,
                 MAKELPARAM(wz::kBrightnessMin, wz::kBrightnessMax));
    SendMessageW(slider, TBM_SETPOS, TRUE, wz::kBrightnessStart);
  }
  addItems(controlWindow(state, wz::kModelKindCombo), wz::modelKindItems());

  state->font = makeFont(main, state->options.fontDpi);
  if (state->font != nullptr) {
    EnumChildWindows(main, applyFontToChild,
                     reinterpret_cast<LPARAM>(state->font));
  }
  // At a large DPI even the first text may need more than the line's
  // height.
  if (HWND status = controlWindow(state, wz::kStatusLabel)) {
    fitStatusLine(state, status, windowTextWide(status), {});
  }
  SetTimer(main, kCameraWatchTimer, kCameraWatchCheckMs, nullptr);

  if (HWND preview = controlWindow(state, wz::kCameraPreview)) {
    state->preview =
        std::unique_ptr<PreviewPresenter, void (*)(PreviewPresenter*)>(
            new PreviewPresenter, destroyPreviewPresenter);
    state->preview->attach(preview);
  }

  showPage(state, wz::kPageConnect);
  ShowWindow(main, SW_SHOW);

  if (!state->initialHost.empty()) {
    SetWindowTextW(controlWindow(state, wz::kHostEdit),
                   utf8ToWide(state->initialHost).c_str());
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
  finishWizard(state, "");
  dropPendingMessages();
  if (state->font != nullptr) {
    DeleteObject(static_cast<HFONT>(state->font));
    state->font = nullptr;
  }
}

}  // namespace nscwin
