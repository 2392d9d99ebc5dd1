/*
 * Turns the 96-DPI control tables of pages.h into pixel rectangles at a given DPI. Each control
 * first becomes a LayoutBox from its scaled edges, a drop-down list counting only its field.
 * fitWidths then widens boxes whose text needs more room and shifts their rows along. The final
 * rectangles give each drop-down back its full list height. wizardLayout does this for the main
 * window and derives its client size; portRowLayout does it for one port-table row, with
 * rectangles relative to the row's top.
 */
#include "wizard/layout.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace nsc::wizard {

// Rounds halves away from zero by adding half of 96 to the magnitude before dividing. For example,
// 3 at 120 DPI is 360, and (360 + 48) / 96 = 4; -3 at 144 DPI is -432, and -((432 + 48) / 96) =
// -5. The 64-bit product keeps large lengths from overflowing.
std::int32_t scaledLength(std::int32_t length, unsigned dpi) {
  if (dpi == 0) dpi = kLayoutDpi;
  const std::int64_t product = std::int64_t{length} * dpi;
  const std::int64_t half = kLayoutDpi / 2;
  const std::int64_t rounded = product >= 0 ? (product + half) / kLayoutDpi
                                            : -((-product + half) / kLayoutDpi);
  return static_cast<std::int32_t>(rounded);
}

LayoutRect scaledRect(std::int32_t x, std::int32_t y, std::int32_t width,
                      std::int32_t height, unsigned dpi) {
  // For example, x 16 and width 120 at 120 DPI give left 20 and right scaledLength(136) = 170, the
  // same edge a neighbour starting at 136 gets.
  return {scaledLength(x, dpi), scaledLength(y, dpi),
          scaledLength(x + width, dpi), scaledLength(y + height, dpi)};
}

namespace {

// Boxes share a row when some page shows both and their vertical spans overlap; spans that only
// touch do not count.
bool sameRow(const LayoutBox& a, const LayoutBox& b) {
  return (a.pages & b.pages) != 0 && a.rect.top < b.rect.bottom &&
         b.rect.top < a.rect.bottom;
}

}  // namespace

void fitWidths(std::span<LayoutBox> boxes) {
  // Left to right, so that a box moved along by one to its left has moved
  // before its own growth moves those after it.
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return boxes[a].rect.left < boxes[b].rect.left;
                   });
  for (std::size_t i : order) {
    LayoutBox& box = boxes[i];
    // growth is how far the measured text width exceeds the box; a box with needed 0 never grows.
    const std::int32_t growth = box.needed - box.rect.width();
    if (growth <= 0) continue;
    const std::int32_t oldRight = box.rect.right;
    box.rect.right += growth;
    for (LayoutBox& other : boxes) {
      // Only boxes starting at or past the old right edge move, each by the full growth, so gaps
      // keep their width and boxes to the left or overlapping stay put.
      if (&other == &box || other.rect.left < oldRight) continue;
      if (!sameRow(box, other)) continue;
      other.rect.left += growth;
      other.rect.right += growth;
    }
  }
}

std::int32_t rightmostEdge(std::span<const LayoutBox> boxes) {
  std::int32_t right = 0;
  // Starting at 0 gives 0 for an empty span or for boxes lying wholly left of 0.
  for (const LayoutBox& box : boxes) right = std::max(right, box.rect.right);
  return right;
}

namespace {

std::int32_t neededAt(std::span<const std::int32_t> needed, std::size_t i) {
  // A short or empty `needed` span means the remaining controls need nothing extra.
  return i < needed.size() ? needed[i] : 0;
}

// The box of a control whose 96-DPI rectangle is (x, y, width, height):
// a drop-down list's field rather than its list.
LayoutBox boxOf(ControlKind kind, std::int32_t x, std::int32_t y,
                std::int32_t width, std::int32_t height, unsigned dpi) {
  LayoutBox box;
  const bool dropDown = kind == ControlKind::kDropDownList;
  box.rect = scaledRect(
      x, y, width, dropDown ? std::min(height, kDropDownFieldHeight) : height,
      dpi);
  return box;
}

// The rectangle to give the control: a drop-down list's drops its list.
LayoutRect windowRectOf(const LayoutBox& box, ControlKind kind,
                        std::int32_t height, unsigned dpi) {
  LayoutRect rect = box.rect;
  if (kind == ControlKind::kDropDownList)
    rect.bottom = rect.top + scaledLength(height, dpi);
  return rect;
}

}  // namespace

// `needed` is indexed by each spec's WizardControl value, while boxes follow the order of
// wizardControls(), so boxes[i] stays paired with specs[i].
WizardLayout wizardLayout(unsigned dpi, std::span<const std::int32_t> needed) {
  if (dpi == 0) dpi = kLayoutDpi;
  const std::span<const ControlSpec> specs = wizardControls();
  std::vector<LayoutBox> boxes;
  boxes.reserve(specs.size());
  for (const ControlSpec& spec : specs) {
    LayoutBox box =
        boxOf(spec.kind, spec.x, spec.y, spec.width, spec.height, dpi);
    box.pages = spec.pages;
    box.needed = neededAt(needed, static_cast<std::size_t>(spec.control));
    boxes.push_back(box);
  }
  fitWidths(boxes);

  WizardLayout layout;
  layout.dpi = dpi;
  std::int32_t statusHeight = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ControlSpec& spec = specs[i];
    layout.rects[spec.control] =
        windowRectOf(boxes[i], spec.kind, spec.height, dpi);
    // fitWidths changes only horizontal edges, so this is the status line's scaled height.
    if (spec.control == kStatusLabel) statusHeight = boxes[i].rect.height();
  }
  // The client width never drops below the scaled minimum; a widened row can push it wider.
  layout.clientWidth =
      std::max(scaledLength(kScanClientMinWidth, dpi),
               rightmostEdge(boxes) + scaledLength(kClientRightMargin, dpi));
  layout.clientHeight = clientHeightForStatusAt(dpi, statusHeight);
  return layout;
}

PortRowLayout portRowLayout(unsigned dpi,
                            std::span<const std::int32_t> needed) {
  if (dpi == 0) dpi = kLayoutDpi;
  const std::span<const PortRowControlSpec> specs = portRowControls();
  std::vector<LayoutBox> boxes;
  boxes.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const PortRowControlSpec& spec = specs[i];
    LayoutBox box =
        boxOf(spec.kind, spec.x, spec.dy, spec.width, spec.height, dpi);
    box.pages = kAllPages;
    // Row controls are indexed by position and treated as shown on every page, so fitWidths moves
    // each column along the row.
    box.needed = neededAt(needed, i);
    boxes.push_back(box);
  }
  fitWidths(boxes);
  PortRowLayout layout;
  layout.firstTop = scaledLength(kPortRowFirstTop, dpi);
  layout.pitch = scaledLength(kPortRowPitch, dpi);
  for (std::size_t i = 0; i < specs.size(); ++i)
    layout.rects[i] =
        windowRectOf(boxes[i], specs[i].kind, specs[i].height, dpi);
  layout.width = rightmostEdge(boxes) + scaledLength(kPortRowRightMargin, dpi);
  return layout;
}

// statusHeight is already in device pixels, so only the label's top and the bottom margin are
// scaled. At 96 DPI a 100-pixel line gives 528 + 100 + the margin, which the tests expect as 638.
// controlSpec cannot return null here, since kStatusLabel has a row.
std::int32_t clientHeightForStatusAt(unsigned dpi, std::int32_t statusHeight) {
  const ControlSpec* status = controlSpec(kStatusLabel);
  return std::max(scaledLength(kScanClientMinHeight, dpi),
                  scaledLength(status->y, dpi) + statusHeight +
                      scaledLength(kStatusBottomMargin, dpi));
}

}  // namespace nsc::wizard
