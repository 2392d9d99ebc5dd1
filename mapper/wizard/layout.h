// The wizard's controls at the window's DPI. The positions and sizes of
// pages.h are the layout at 96 DPI; at another DPI each is scaled, and a
// control whose text needs more room than its scaled box (a font's metrics
// do not grow in step with the DPI) is widened, moving the controls after
// it on its row along, so that no text is cut and no two controls meet.
// The shell measures the texts in the controls' own font; what to do with
// the measures is decided here, without the system.
#ifndef NSC_WIZARD_LAYOUT_H_
#define NSC_WIZARD_LAYOUT_H_

#include <array>
#include <cstdint>
#include <span>

#include "wizard/pages.h"

namespace nsc::wizard {

// The DPI the tables of pages.h are written for.
inline constexpr unsigned kLayoutDpi = 96;

// A rectangle in client pixels; right and bottom are outside it.
struct LayoutRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
};

// `length` of the 96-DPI layout at `dpi`, rounded to the nearest pixel
// (halves away from zero); a DPI of 0 counts as 96.
std::int32_t scaledLength(std::int32_t length, unsigned dpi);

// The 96-DPI rectangle (x, y, width, height) at `dpi`. Its edges are
// scaled, not its size: rounding keeps every edge in the order it had, so
// rectangles that touch still touch and rectangles apart stay apart.
LayoutRect scaledRect(std::int32_t x, std::int32_t y, std::int32_t width,
                      std::int32_t height, unsigned dpi);

// One control of a page as laid out.
struct LayoutBox {
  LayoutRect rect;          // where it is; fitWidths moves and widens it
  std::uint32_t pages = 0;  // pageBit of every page that shows it
  std::int32_t needed = 0;  // the width its text needs; 0 for no text
};

// Widens every box narrower than it needs to exactly what it needs and
// moves each box to its right on the same row (a page in common and a
// vertical overlap) along by the same amount, so that every gap between
// neighbours keeps its width. Boxes that need no more stay as they are.
void fitWidths(std::span<LayoutBox> boxes);

// The rightmost edge of `boxes` (0 for none).
std::int32_t rightmostEdge(std::span<const LayoutBox> boxes);

// A drop-down list's box is its closed field; the height of pages.h is
// that of the list it drops. For telling rows apart the field counts as
// this high at 96 DPI (the system sizes it from the font).
inline constexpr std::int32_t kDropDownFieldHeight = 24;
// Room kept right of the rightmost control, and below the status line.
inline constexpr std::int32_t kClientRightMargin = 8;
// Room kept in the port viewport right of its rows' last column.
inline constexpr std::int32_t kPortRowRightMargin = 12;

// The main window's controls at a DPI.
struct WizardLayout {
  unsigned dpi = kLayoutDpi;
  // Indexed by WizardControl (the main window's entry stays empty); a
  // drop-down list's rectangle is its dropped list's.
  std::array<LayoutRect, kWizardControlCount> rects{};
  // The least client area that holds them all.
  std::int32_t clientWidth = 0;
  std::int32_t clientHeight = 0;
};

// The controls of pages.h at `dpi`, each at least as wide as `needed`
// says (indexed by WizardControl; 0 or missing entries need nothing
// beyond the scaled box).
WizardLayout wizardLayout(unsigned dpi, std::span<const std::int32_t> needed);

// The port table's rows at a DPI: the first row's top, the rows' pitch
// (also one scroll line) and each row control's rectangle relative to
// the row's top, widened as `needed` says (indexed by PortRowControl).
struct PortRowLayout {
  std::int32_t firstTop = kPortRowFirstTop;
  std::int32_t pitch = kPortRowPitch;
  std::array<LayoutRect, kPortRowControlCount> rects{};
  // The width the viewport needs for them: the last column's right edge
  // and the margin after it, without the viewport's frame.
  std::int32_t width = 0;
};
PortRowLayout portRowLayout(unsigned dpi, std::span<const std::int32_t> needed);

// The least client height at `dpi` that shows a status line
// `statusHeight` high (device pixels) below the other controls.
std::int32_t clientHeightForStatusAt(unsigned dpi, std::int32_t statusHeight);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_LAYOUT_H_
