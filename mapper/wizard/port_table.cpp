/*
 * Converts between the controller's port records and the port table's rows, and computes scroll
 * positions for the table's viewport. portRowsFor turns records into the texts, selections and
 * tops of each row; the texts read back from the rows feed ledTotal, which sums the checked pixel
 * fields, and applyPortRows, which writes them into the records. Integer fields are parsed
 * leniently and every result is clamped to 32 bits rather than wrapping. The scroll helpers take a
 * ScrollInfo snapshot and return a position clamped to what the scroll bar can reach.
 */
#include "wizard/port_table.h"

#include <algorithm>
#include <limits>

#include "wizard/pages.h"

namespace nsc::wizard {
namespace {

// The fields are read through a 16-character buffer.
constexpr std::size_t kFieldChars = 15;

// Blank means a space or any character from tab through carriage return.
bool isBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Clamps a 64-bit result into the 32-bit range, e.g. 3000000000 becomes 2147483647.
std::int32_t saturated(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::vector<PortRowView> portRowsFor(const std::vector<PortRecord>& ports,
                                     std::int32_t firstTop,
                                     std::int32_t pitch) {
  std::vector<PortRowView> rows;
  rows.reserve(ports.size());
  std::int32_t top = firstTop;
  for (const PortRecord& port : ports) {
    PortRowView row;
    row.top = top;
    // The controller numbers ports from 0; people count from 1.
    row.checkText = "Port " + std::to_string(std::int64_t{port.portNumber} + 1);
    row.checked = port.selected;
    // A scan count below 1 means none chosen yet, so the row offers the port's full pixel count:
    // scanCount 0 and pixelCount 150 show "150".
    row.pixelText =
        std::to_string(port.scanCount < 1 ? port.pixelCount : port.scanCount);
    row.nullText = std::to_string(port.nullNodes);
    // Only four channels select RGBW; any other count shows RGB.
    row.orderItem = port.channelsPerPixel == 4 ? kPortOrderRgbw : kPortOrderRgb;
    row.infoText =
        "(" + std::to_string(port.pixelCount) + " px, " + port.colorOrder + ")";
    rows.push_back(std::move(row));
    // Tops saturate, so a very long list stops at the largest 32-bit top instead of wrapping to
    // negative.
    top = saturated(std::int64_t{top} + pitch);
  }
  return rows;
}

std::int32_t portTableRangeMax(std::size_t rowCount, std::int32_t firstTop,
                               std::int32_t pitch) {
  // The cap bounds the row count so the product fits; max(pitch, 1) keeps a zero or negative pitch
  // from dividing by zero.
  const std::size_t cap = static_cast<std::size_t>(
      std::numeric_limits<std::int32_t>::max() / std::max(pitch, 1));
  // Leaves firstTop of margin above the first row and below the last: 3 rows at 6 and 28 give 12 +
  // 84 = 96.
  return saturated(2 * std::int64_t{firstTop} +
                   std::int64_t{pitch} *
                       static_cast<std::int64_t>(std::min(rowCount, cap)));
}

std::int32_t fieldInteger(std::wstring_view text) {
  // Reads at most 15 characters, as the 16-character buffer with its terminator would, so a 16th
  // digit is dropped.
  text = text.substr(0, std::min(text.size(), kFieldChars));
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // 15 characters hold at most 15 digits, which fit in 64 bits.
  std::int64_t value = 0;
  // Parsing stops at the first non-digit: " -7x" gives -7, while "", "-" and "abc" give 0. Fifteen
  // nines saturate to the 32-bit maximum.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
    value = value * 10 + (text[i] - L'0');
  return saturated(negative ? -value : value);
}

std::int64_t ledTotal(const std::vector<PortRowInput>& rows) {
  std::int64_t total = 0;
  // Unchecked rows add nothing; the 64-bit sum keeps many saturated rows from overflowing.
  for (const PortRowInput& row : rows)
    if (row.checked) total += fieldInteger(row.pixelText);
  return total;
}

std::size_t applyPortRows(const std::vector<PortRowInput>& rows,
                          std::vector<PortRecord>* ports) {
  // Only pairs with both a row and a record are updated; surplus records keep their values.
  const std::size_t count = std::min(rows.size(), ports->size());
  for (std::size_t i = 0; i < count; ++i) {
    PortRecord& port = (*ports)[i];
    port.selected = rows[i].checked;
    port.scanCount = fieldInteger(rows[i].pixelText);
    port.nullNodes = fieldInteger(rows[i].nullText);
    // Any item but RGBW stores three channels.
    port.channelsPerPixel = rows[i].orderItem == kPortOrderRgbw ? 4 : 3;
  }
  // Counts among the updated records only those selected with at least one pixel to scan.
  return static_cast<std::size_t>(std::count_if(
      ports->begin(), ports->begin() + static_cast<std::ptrdiff_t>(count),
      [](const PortRecord& p) { return p.selected && p.scanCount >= 1; }));
}

std::int32_t maxScrollPosition(const ScrollInfo& info) {
  // The system's own rule; with a page of 0 the thumb can reach rangeMax.
  const std::int64_t page = std::max<std::int64_t>(info.page, 1);
  // With rangeMax 96 and a page of 50 the thumb reaches 47; a page of 0 counts as 1 and reaches
  // 96, and a page beyond the range gives 0.
  return saturated(std::max<std::int64_t>(0, info.rangeMax - page + 1));
}

std::int32_t clampScrollPosition(std::int64_t position,
                                 const ScrollInfo& info) {
  return saturated(
      std::clamp<std::int64_t>(position, 0, maxScrollPosition(info)));
}

std::int32_t scrollTargetFor(int code, const ScrollInfo& info) {
  std::int64_t target = info.position;
  // Unknown codes keep the current position, which is still clamped.
  switch (code) {
    case kScrollLineUp:
      target -= info.line;
      break;
    case kScrollLineDown:
      target += info.line;
      break;
    case kScrollPageUp:
      target -= info.page;
      break;
    case kScrollPageDown:
      target += info.page;
      break;
    case kScrollThumbPosition:
    case kScrollThumbTrack:
      target = info.trackPosition;
      break;
    default:
      break;
  }
  return clampScrollPosition(target, info);
}

std::int32_t wheelScrollTarget(int wheelDelta, const ScrollInfo& info) {
  // Integer division truncates: a delta of 60 gives no scroll and -240 gives -2 notches.
  const std::int64_t notches = wheelDelta / kWheelNotch;  // toward zero
  const std::int64_t step =
      std::int64_t{info.line} * (kWheelScrollStep / kPortRowPitch);
  return clampScrollPosition(info.position - notches * step, info);
}

}  // namespace nsc::wizard
