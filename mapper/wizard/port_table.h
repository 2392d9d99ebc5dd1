// The port table of the wizard's ports page: what each row shows for a
// controller port, how the rows' fields are read back into the session's
// port records, the LED total, and the vertical scrolling of the viewport
// that holds the rows.
#ifndef NSC_WIZARD_PORT_TABLE_H_
#define NSC_WIZARD_PORT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "wizard/pages.h"

namespace nsc::wizard {

// What one row of the port table shows (UTF-8 texts).
struct PortRowView {
  std::int32_t top = 0;   // the row's top in viewport client pixels
  std::string checkText;  // "Port " + port number + 1
  bool checked = false;   // the record is selected
  std::string pixelText;  // pixels to scan: scanCount, or pixelCount
                          // when scanCount is below 1
  std::string nullText;   // null pixels
  int orderItem = 0;      // kPortOrderRgbw for 4 channels, else RGB
  std::string infoText;   // "(" + pixelCount + " px, " + colour order + ")"
};

// The rows for `ports`, in list order, the first at `firstTop` and each
// `pitch` below the one before (the 96-DPI layout unless told).
std::vector<PortRowView> portRowsFor(const std::vector<PortRecord>& ports,
                                     std::int32_t firstTop = kPortRowFirstTop,
                                     std::int32_t pitch = kPortRowPitch);

// The viewport's scroll range maximum for `rowCount` rows: the last row's
// bottom plus the top margin (12 + 28 per row at 96 DPI). The range starts
// at 0.
std::int32_t portTableRangeMax(std::size_t rowCount,
                               std::int32_t firstTop = kPortRowFirstTop,
                               std::int32_t pitch = kPortRowPitch);

// The integer value of a digits field as the system's wide-text integer
// parser reads its first 15 characters: leading blanks skipped, an
// optional sign, then digits up to the first other character; 0 when
// there are none. Values beyond 32 bits saturate.
std::int32_t fieldInteger(std::wstring_view text);

// What the user set in one row, as read from its controls.
struct PortRowInput {
  bool checked = false;
  std::wstring pixelText;
  std::wstring nullText;
  int orderItem = 0;  // selected item of the colour-order combo box
};

// The LED total: the sum of the pixel fields of the checked rows.
std::int64_t ledTotal(const std::vector<PortRowInput>& rows);

// Continue: writes each row into the record of the same position (as far
// as both lists go): selected, scanCount, nullNodes and channelsPerPixel
// (4 for RGBW, else 3). Returns how many of the rows written are selected
// with a scanCount of at least 1; Continue goes on only when that is not 0.
std::size_t applyPortRows(const std::vector<PortRowInput>& rows,
                          std::vector<PortRecord>* ports);

// Scroll-bar requests, numbered as the system numbers them.
enum ScrollCode : int {
  kScrollLineUp = 0,
  kScrollLineDown = 1,
  kScrollPageUp = 2,
  kScrollPageDown = 3,
  kScrollThumbPosition = 4,
  kScrollThumbTrack = 5,
};

// The viewport's scroll information.
struct ScrollInfo {
  std::int32_t rangeMax = 0;  // range is 0 to rangeMax
  std::int32_t page = 0;      // the viewport's client height
  std::int32_t position = 0;
  std::int32_t trackPosition = 0;     // where the thumb is being dragged
  std::int32_t line = kPortRowPitch;  // one row: a scroll line
};

// The largest position the scroll bar takes: rangeMax - page + 1, at
// least 0.
std::int32_t maxScrollPosition(const ScrollInfo& info);

// `position` limited to 0 ... maxScrollPosition(info).
std::int32_t clampScrollPosition(std::int64_t position, const ScrollInfo& info);

// Where a scroll-bar request moves the viewport, limited to the range: a
// line is one row (info.line), a page the scroll page, the thumb goes to its
// track position; other codes keep the position.
std::int32_t scrollTargetFor(int code, const ScrollInfo& info);

// Where a mouse wheel turn of `wheelDelta` moves the viewport, limited to
// the range: whole notches only, three rows a notch (84 pixels at 96 DPI),
// forward (positive) scrolls up.
std::int32_t wheelScrollTarget(int wheelDelta, const ScrollInfo& info);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_PORT_TABLE_H_
