/*
 * Checks the port table's pure functions against fixed cases: the rows made from port records, the
 * scroll range, how digit fields are parsed, the LED total and its label, writing rows back into
 * records, and the scroll-bar and wheel targets. Each test builds its inputs with the helpers
 * here, compares field by field and traces the case name or index so a failure shows which case
 * broke. The scroll cases share one layout of twenty ports in a 394-pixel page, where the range
 * maximum is 572 and the lowest position 179.
 */
#include "wizard/port_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "wizard/pages.h"
#include "wizard/status_text.h"

namespace nsc::wizard {
namespace {

// The 32-bit limits, used where parsing and scrolling must saturate instead of wrapping.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// Builds a record with only number, pixel count, colour order and channels set; every other field
// keeps the record's own default, so each test sets scanCount, nullNodes or selected where it
// needs them.
PortRecord port(std::int32_t number, std::int32_t pixels,
                std::string order = "RGB", std::int32_t channels = 3) {
  PortRecord p;
  p.portNumber = number;
  p.pixelCount = pixels;
  p.colorOrder = std::move(order);
  p.channelsPerPixel = channels;
  return p;
}

TEST(PortTable, RowsShowEachPortNumberedFromOneWithItsPixelsAndOrder) {
  PortRecord scanned = port(1, 300, "GRBW", 4);
  scanned.scanCount = 40;
  scanned.nullNodes = 2;
  scanned.selected = true;
  PortRecord negativeCount = port(2, 64, "BRG");
  negativeCount.scanCount = -3;
  // The largest port number shows "Port 2147483648", so the number plus one is formed without
  // 32-bit overflow; its order bytes must appear unchanged in the info text, and 4 channels pick
  // the RGBW item.
  PortRecord odd = port(kMax32, 0, "R\xC3\xB6G", 4);
  const std::vector<PortRecord> ports = {port(0, 150, "GRB"), scanned,
                                         negativeCount, odd};
  struct Row {
    std::int32_t top;
    std::string check;
    bool checked;
    std::string pixels;
    std::string nulls;
    int order;
    std::string info;
  };
  const Row expected[] = {
      {6, "Port 1", false, "150", "0", kPortOrderRgb, "(150 px, GRB)"},
      {34, "Port 2", true, "40", "2", kPortOrderRgbw, "(300 px, GRBW)"},
      // A count below 1 means the whole port.
      {62, "Port 3", false, "64", "0", kPortOrderRgb, "(64 px, BRG)"},
      {90, "Port 2147483648", false, "0", "0", kPortOrderRgbw,
       "(0 px, R\xC3\xB6G)"},
  };
  // Tops follow firstTop 6 and pitch 28: 6, 34, 62, 90.
  const std::vector<PortRowView> rows = portRowsFor(ports);
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].top, expected[i].top);
    EXPECT_EQ(rows[i].checkText, expected[i].check);
    EXPECT_EQ(rows[i].checked, expected[i].checked);
    EXPECT_EQ(rows[i].pixelText, expected[i].pixels);
    EXPECT_EQ(rows[i].nullText, expected[i].nulls);
    EXPECT_EQ(rows[i].orderItem, expected[i].order);
    EXPECT_EQ(rows[i].infoText, expected[i].info);
  }
  // No records give no rows.
  EXPECT_TRUE(portRowsFor({}).empty());
}

TEST(PortTable, RangeMaximumIsTheLastRowsBottomPlusTheMargin) {
  struct Case {
    std::size_t rows;
    std::int32_t rangeMax;
  };
  // Each maximum is 12 + 28 per row: 1 row gives 40, 20 rows give 572.
  const Case cases[] = {{0, 12},
                        {1, 40},
                        {10, 292},
                        {20, 572},
                        {std::size_t{1} << 40, 12 + 28 * (kMax32 / 28)}};
  for (const Case& c : cases)
    EXPECT_EQ(portTableRangeMax(c.rows), c.rangeMax) << c.rows;
}

TEST(PortTable, FieldsReadAsTheSystemsIntegerParserReadsTheirFirst15Chars) {
  struct Case {
    std::wstring text;
    std::int32_t value;
  };
  const Case cases[] = {
      {L"", 0},
      {L"150", 150},
      {L"0007", 7},
      {L"  42", 42},
      {L"\t\n3", 3},
      {L"-5", -5},
      {L"+7", 7},
      {L"- 3", 0},
      {L"12ab", 12},
      {L"abc", 0},
      {L"1 2", 1},
      {L"2147483647", kMax32},
      {L"2147483648", kMax32},
      {L"-2147483648", kMin32},
      {L"-99999999999", kMin32},
      {L"999999999999999", kMax32},
      // Only the first 15 characters are read.
      {L"000000000000000123", 0},
      {L"00000000000012345", 123},
  };
  for (const Case& c : cases) {
    // Wide texts are narrowed character by character only for the failure message; every case is
    // ASCII.
    EXPECT_EQ(fieldInteger(c.text), c.value)
        << std::string(c.text.begin(), c.text.end());
  }
}

// A row with empty nulls and the RGB order unless told, so each case states only what it tests.
PortRowInput row(bool checked, std::wstring pixels, std::wstring nulls = L"",
                 int order = kPortOrderRgb) {
  return {checked, std::move(pixels), std::move(nulls), order};
}

TEST(PortTable, TotalCountsTheCheckedRowsPixelFieldsOnly) {
  struct Case {
    const char* name;
    std::vector<PortRowInput> rows;
    std::int64_t total;
    std::string label;
  };
  const Case cases[] = {
      {"no ports", {}, 0, "Total LEDs to scan: 0"},
      {"all unchecked",
       {row(false, L"150"), row(false, L"20")},
       0,
       "Total LEDs to scan: 0"},
      {"one of two",
       {row(true, L"150"), row(false, L"20")},
       150,
       "Total LEDs to scan: 150"},
      {"both",
       {row(true, L"150"), row(true, L"20")},
       170,
       "Total LEDs to scan: 170"},
      {"empty field counts 0",
       {row(true, L""), row(true, L"20")},
       20,
       "Total LEDs to scan: 20"},
      {"pasted minus", {row(true, L"-5")}, -5, "Total LEDs to scan: -5"},
      {"beyond 32 bits",
       {row(true, L"2147483647"), row(true, L"2147483647")},
       4294967294,
       "Total LEDs to scan: 4294967294"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledTotal(c.rows), c.total);
    // The label comes from ledTotalText and must show the same number, negative or beyond 32 bits
    // included.
    EXPECT_EQ(ledTotalText(ledTotal(c.rows)), c.label);
  }
}

TEST(PortTable, ContinueWritesRowsIntoTheirRecordsAndCountsScannablePorts) {
  struct Case {
    const char* name;
    std::vector<PortRowInput> rows;
    std::size_t scannable;
  };
  const Case cases[] = {
      {"all unchecked", {row(false, L"150", L"0"), row(false, L"20", L"0")}, 0},
      {"checked with px 0 is not selected",
       {row(true, L"0", L"0"), row(false, L"20", L"0")},
       0},
      {"checked with empty px", {row(true, L"", L"0"), row(false, L"20")}, 0},
      {"one", {row(true, L"40", L"1", kPortOrderRgbw), row(false, L"20")}, 1},
      {"two", {row(true, L"150"), row(true, L"20", L"3")}, 2},
      // Fewer rows than records: the records beyond keep their values and
      // do not count.
      {"one row", {row(false, L"9")}, 0},
      {"more rows than records",
       {row(true, L"1"), row(true, L"1"), row(true, L"1")},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second record starts selected with scanCount 20 and 4 channels, so a record that no row
    // reaches can be told from one that was written.
    PortRecord second = port(1, 20, "GRBW", 4);
    second.selected = true;
    second.scanCount = 20;
    std::vector<PortRecord> ports = {port(0, 150, "GRB"), second};
    EXPECT_EQ(applyPortRows(c.rows, &ports), c.scannable);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (i >= c.rows.size()) {
        EXPECT_TRUE(ports[i].selected);  // untouched
        EXPECT_EQ(ports[i].scanCount, 20);
        EXPECT_EQ(ports[i].channelsPerPixel, 4);
        continue;
      }
      const PortRowInput& row = c.rows[i];
      EXPECT_EQ(ports[i].selected, row.checked);
      // The record takes the parsed field value, so an empty field stores 0.
      EXPECT_EQ(ports[i].scanCount, fieldInteger(row.pixelText));
      EXPECT_EQ(ports[i].nullNodes, fieldInteger(row.nullText));
      // Any item other than RGBW stores 3 channels.
      EXPECT_EQ(ports[i].channelsPerPixel,
                row.orderItem == kPortOrderRgbw ? 4 : 3);
    }
    // The rest of each record stays as the controller reported it.
    EXPECT_EQ(ports[0].pixelCount, 150);
    EXPECT_EQ(ports[0].colorOrder, "GRB");
  }
}

// Twenty ports in the viewport's 394-pixel client area scroll; ten do not.
TEST(PortTable, ScrollingStaysWithinZeroAndTheRangeMaximumMinusThePage) {
  // Twenty rows in a 394-pixel page, positioned at the top, with the thumb at 0.
  const ScrollInfo twenty{portTableRangeMax(20), 394, 0, 0};
  // The lowest position for twenty rows: 572 - 394 + 1.
  const std::int32_t bottom = 572 - 394 + 1;  // 179
  struct Case {
    const char* name;
    ScrollInfo info;
    int code;
    std::int32_t trackPosition;
    std::int32_t target;
  };
  // The twenty-row layout moved to `position`, so each case states only where it starts.
  auto at = [&](std::int32_t position) {
    ScrollInfo info = twenty;
    info.position = position;
    return info;
  };
  const Case cases[] = {
      {"line down", at(0), kScrollLineDown, 0, 28},
      {"line up at the top", at(0), kScrollLineUp, 0, 0},
      {"line up", at(56), kScrollLineUp, 0, 28},
      {"line down near the bottom", at(170), kScrollLineDown, 0, bottom},
      {"line down at the bottom", at(bottom), kScrollLineDown, 0, bottom},
      {"page down", at(0), kScrollPageDown, 0, bottom},
      {"page up", at(bottom), kScrollPageUp, 0, 0},
      {"thumb track", at(0), kScrollThumbTrack, 100, 100},
      {"thumb position", at(0), kScrollThumbPosition, 100, 100},
      {"thumb past the end", at(0), kScrollThumbTrack, 500, bottom},
      {"thumb before the start", at(40), kScrollThumbTrack, -5, 0},
      {"end of scroll keeps the position", at(84), 8, 0, 84},
      {"ten ports do not scroll",
       {portTableRangeMax(10), 394, 0, 0},
       kScrollLineDown,
       0,
       0},
      {"no ports", {portTableRangeMax(0), 394, 0, 0}, kScrollPageDown, 0, 0},
      {"a range exactly one page", {393, 394, 0, 0}, kScrollLineDown, 0, 0},
      {"a range one past the page", {394, 394, 0, 0}, kScrollLineDown, 0, 1},
      {"no page: the thumb reaches the maximum",
       {572, 0, 0, 0},
       kScrollThumbTrack,
       1000,
       572},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollInfo info = c.info;
    // The case's track position replaces the layout's 0 before the request is applied.
    info.trackPosition = c.trackPosition;
    EXPECT_EQ(scrollTargetFor(c.code, info), c.target);
  }
}

TEST(PortTable, WheelScrollsWholeNotchesOf84Pixels) {
  struct Case {
    std::int32_t position;
    int delta;
    std::int32_t target;
  };
  const Case cases[] = {
      {0, -120, 84},    {0, -240, 168}, {0, -360, 179},   {0, -119, 0},
      {0, -121, 84},    {84, 120, 0},   {0, 120, 0},      {100, 119, 100},
      {179, -120, 179}, {168, 120, 84}, {0, -32768, 179}, {179, 32767, 0},
  };
  for (const Case& c : cases) {
    // The line size is left at its default of one row, 28 pixels.
    const ScrollInfo info{portTableRangeMax(20), 394, c.position, 0};
    EXPECT_EQ(wheelScrollTarget(c.delta, info), c.target)
        << c.position << " " << c.delta;
  }
}

TEST(PortTable, ClampHandlesPositionsFarOutsideTheRange) {
  const ScrollInfo info{572, 394, 0, 0};
  // Positions of ±2^40 clamp to 179 and 0, so the clamp works on 64-bit values.
  EXPECT_EQ(clampScrollPosition(std::int64_t{1} << 40, info), 179);
  EXPECT_EQ(clampScrollPosition(-(std::int64_t{1} << 40), info), 0);
  // A maximum of kMax32 with a page of 1 puts the lowest position at kMax32, so a line down from
  // there would overflow 32 bits; the target must stay kMax32, and a track of kMin32 must clamp to
  // 0.
  const ScrollInfo extreme{kMax32, 1, kMax32, kMin32};
  EXPECT_EQ(scrollTargetFor(kScrollLineDown, extreme), kMax32);
  EXPECT_EQ(scrollTargetFor(kScrollThumbTrack, extreme), 0);
}

}  // namespace
}  // namespace nsc::wizard
