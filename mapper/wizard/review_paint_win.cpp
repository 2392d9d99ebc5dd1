// The review view's window procedure: paints the 2D points or the 3D cloud
// that review_view.h lays out, with plain GDI, and feeds the mouse to the
// view state. Nothing is cached between paints.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "wizard/review_view.h"
#include "wizard/scan_window_win.h"
#include "wizard/shell_win.h"

namespace nscwin {
namespace {

namespace wizard = nsc::wizard;

ScanWindowState* stateOf(HWND window) {
  return reinterpret_cast<ScanWindowState*>(
      GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The signed 16-bit halves of a mouse message's position.
std::int32_t mouseX(LPARAM lParam) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lParam & 0xFFFF));
}
std::int32_t mouseY(LPARAM lParam) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>((lParam >> 16) & 0xFFFF));
}

// The line first, then each dot with a brush of its own and no outline,
// as large as the window's DPI makes it. Every pen and brush is made for
// its one use and deleted right after.
void drawReview(HDC dc, const wizard::ReviewDrawing& drawing, unsigned dpi) {
  if (drawing.line.size() >= 2) {
    HPEN pen = CreatePen(PS_SOLID, 1, static_cast<COLORREF>(drawing.lineColor));
    if (pen != nullptr) {
      HGDIOBJ old = SelectObject(dc, pen);
      MoveToEx(dc, drawing.line.front().x, drawing.line.front().y, nullptr);
      for (std::size_t i = 1; i < drawing.line.size(); ++i)
        LineTo(dc, drawing.line[i].x, drawing.line[i].y);
      SelectObject(dc, old);
      DeleteObject(pen);
    }
  }
  if (drawing.dots.empty()) return;
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  const std::int32_t r = wizard::scaledLength(wizard::kReviewDotRadius, dpi);
  for (const wizard::ReviewDot& dot : drawing.dots) {
    HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(dot.color));
    if (brush == nullptr) continue;
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    Ellipse(dc, dot.at.x - r, dot.at.y - r, dot.at.x + r, dot.at.y + r);
    SelectObject(dc, oldBrush);
    DeleteObject(brush);
  }
  SelectObject(dc, oldPen);
}

void paint(HWND window, ScanWindowState* state) {
  RECT client{};
  GetClientRect(window, &client);
  // Laid out before the paint begins, so that running out of memory for
  // it leaves no paint half done.
  std::optional<wizard::ReviewDrawing> drawing;
  if (state != nullptr && state->session != nullptr) {
    const std::int32_t width = client.right - client.left;
    const std::int32_t height = client.bottom - client.top;
    drawing = state->review.show3d
                  ? wizard::reviewDrawing3d(state->session->points3d(),
                                            state->review, width, height)
                  : wizard::reviewDrawing2d(state->session->points2d(), width,
                                            height);
  }
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  if (dc == nullptr) return;
  HBRUSH background =
      CreateSolidBrush(static_cast<COLORREF>(wizard::kReviewBackground));
  if (background != nullptr) {
    FillRect(dc, &client, background);
    DeleteObject(background);
  }
  if (drawing) drawReview(dc, *drawing, state->dpi);
  EndPaint(window, &ps);
}

LRESULT reviewMessage(HWND window, ScanWindowState* state, UINT message,
                      WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      paint(window, state);
      return 0;
    case WM_LBUTTONDOWN:
      if (state != nullptr &&
          wizard::reviewButtonDown(&state->review, mouseX(lParam),
                                   mouseY(lParam)))
        SetCapture(window);
      return 0;
    case WM_MOUSEMOVE:
      if (state != nullptr &&
          wizard::reviewMouseMove(&state->review, mouseX(lParam),
                                  mouseY(lParam)))
        InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_LBUTTONUP:
      if (state != nullptr) wizard::reviewButtonUp(&state->review);
      if (GetCapture() == window) ReleaseCapture();
      return 0;
    case WM_MOUSEWHEEL: {
      const auto delta = static_cast<std::int16_t>(
          static_cast<std::uint16_t>((wParam >> 16) & 0xFFFF));
      if (state != nullptr && wizard::reviewWheel(&state->review, delta))
        InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

LRESULT CALLBACK reviewPreviewProc(HWND window, UINT message, WPARAM wParam,
                                   LPARAM lParam) {
  ScanWindowState* state = stateOf(window);
  return guardedMessage(state, [&] {
    return reviewMessage(window, state, message, wParam, lParam);
  });
}

}  // namespace nscwin
