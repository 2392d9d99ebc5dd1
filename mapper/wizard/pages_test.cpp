/*
 * Checks the wizard's window tables against the rules the Win32 shell relies on when it walks
 * them: which controls each page shows with and without scan data, one row per window with unique
 * command ids, page layouts that fit the guaranteed client area without overlap, texts and styles,
 * how the window and the status line grow, the port row's layout, which private messages carry a
 * text to free, and how a WM_COMMAND maps to a command and back to its control. Every test calls
 * only the pure functions over the tables, so no window is created.
 */
#include "wizard/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace nsc::wizard {
namespace {

// Collects every control that controlShownOn admits for the page, so a case compares whole sets
// and both a missing and an extra control fail it.
std::set<WizardControl> shownOn(WizardPage page, bool hasScanData) {
  std::set<WizardControl> shown;
  for (const ControlSpec& spec : wizardControls())
    if (controlShownOn(spec, page, hasScanData)) shown.insert(spec.control);
  return shown;
}

TEST(WizardPages, EachPageShowsItsControlsAndTheStatusLine) {
  struct Case {
    const char* name;
    WizardPage page;
    bool hasScanData;
    std::set<WizardControl> shown;
  };
  // The review page without scan data; the set with scan data differs only by the Save Scan Data
  // button, which needsScanData hides otherwise.
  const std::set<WizardControl> review = {kReviewPreview,
                                          kSaveAsLabel,
                                          kModelKindCombo,
                                          kViewsLabel,
                                          kCaptureAngleButton,
                                          kShow3dCheck,
                                          kFovLabel,
                                          kFovEdit,
                                          kAddToLayoutButton,
                                          kSaveToFileButton,
                                          kDiscardRescanButton,
                                          kCancelButton,
                                          kStatusLabel};
  std::set<WizardControl> reviewWithData = review;
  reviewWithData.insert(kSaveScanDataButton);
  // The status label is in the set of each real page. The last case passes a page number outside
  // the five and expects an empty set, so not even the status line shows for it.
  const Case cases[] = {
      {"connect",
       kPageConnect,
       false,
       {kHostLabel, kHostEdit, kUserLabel, kUserEdit, kPasswordLabel,
        kPasswordEdit, kConnectButton, kStatusLabel}},
      {"ports",
       kPagePorts,
       false,
       {kPortPrompt, kPortViewport, kLedTotalLabel, kContinueButton,
        kStatusLabel}},
      {"camera",
       kPageCamera,
       false,
       {kCameraPreview, kBrightnessLabel, kBrightnessSlider, kStartScanButton,
        kStatusLabel}},
      {"scanning", kPageScanning, true, {kCameraPreview, kStatusLabel}},
      {"review", kPageReview, false, review},
      {"review with scan data", kPageReview, true, reviewWithData},
      // Scan data shows its button on the review page only.
      {"camera with scan data",
       kPageCamera,
       true,
       {kCameraPreview, kBrightnessLabel, kBrightnessSlider, kStartScanButton,
        kStatusLabel}},
      {"no such page", static_cast<WizardPage>(7), true, {}},
  };
  for (const Case& c : cases) {
    // One loop runs every case, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownOn(c.page, c.hasScanData), c.shown);
  }
}

TEST(WizardPages, EveryWindowButTheMainOneHasOneRowAndCommandIdsAreUnique) {
  std::set<WizardControl> controls;
  std::set<int> ids;
  for (const ControlSpec& spec : wizardControls()) {
    // Each window must have exactly one row; a second row for the same control fails the insert.
    EXPECT_TRUE(controls.insert(spec.control).second) << spec.control;
    // Compares addresses, so controlSpec must return a pointer into the very table
    // wizardControls() spans, not a copy.
    EXPECT_EQ(controlSpec(spec.control), &spec);
    // Controls with kIdNone are skipped, so any number of labels and previews may share id 0 while
    // every real id stays unique.
    if (spec.id != kIdNone) {
      EXPECT_TRUE(ids.insert(spec.id).second) << spec.id;
    }
  }
  // kMainWindow has no row, so the 30 enumerators before kWizardControlCount leave 29 rows.
  EXPECT_EQ(controls.size(), static_cast<std::size_t>(kWizardControlCount - 1));
  EXPECT_EQ(controls.count(kMainWindow), 0u);
  EXPECT_EQ(controlSpec(kMainWindow), nullptr);
  EXPECT_EQ(controlSpec(kWizardControlCount), nullptr);
  // Ids 1001 through 1015 give the 15 distinct command ids.
  EXPECT_EQ(ids.size(), 15u);
}

// Two controls that one page shows at once must not cover each other, and
// each must lie inside the client area the window guarantees. A drop-down
// list is as tall as its closed box; the rest of its height is the list.
TEST(WizardPages, ControlsOfOnePageLieInsideTheClientAreaWithoutOverlap) {
  struct Box {
    WizardControl control;
    int left, top, right, bottom;
  };
  // hasScanData is true so the Save Scan Data button is checked too; with it shown the review page
  // is at its fullest.
  for (int page = 0; page < kPageCount; ++page) {
    std::vector<Box> boxes;
    for (const ControlSpec& s : wizardControls()) {
      if (!controlShownOn(s, static_cast<WizardPage>(page), true)) continue;
      const int height = s.kind == ControlKind::kDropDownList ? 24 : s.height;
      boxes.push_back({s.control, s.x, s.y, s.x + s.width, s.y + height});
    }
    for (const Box& b : boxes) {
      EXPECT_GE(b.left, 0) << b.control;
      EXPECT_GE(b.top, 0) << b.control;
      // The bounds are the minimum client size, 664 by 562, which windowGrowthFor guarantees by
      // growing the window.
      EXPECT_LE(b.right, kScanClientMinWidth) << b.control;
      EXPECT_LE(b.bottom, kScanClientMinHeight) << b.control;
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const Box& a = boxes[i];
        const Box& b = boxes[j];
        // Edges are half-open: a box ending at x 20 and one starting at 20 only touch, since 20 <
        // 20 is false.
        const bool overlap = a.left < b.right && b.left < a.right &&
                             a.top < b.bottom && b.top < a.bottom;
        EXPECT_FALSE(overlap)
            << "page " << page << ": " << a.control << " and " << b.control;
      }
    }
  }
}

TEST(WizardPages, TextsKeepTheirPunctuationAsUtf8) {
  struct Case {
    WizardControl control;
    std::string text;
  };
  const Case cases[] = {
      {kSaveToFileButton, "Save to File\xE2\x80\xA6"},
      {kSaveScanDataButton, "Save Scan Data\xE2\x80\xA6"},
      // Two ampersands show one; a single one would underline "R".
      {kDiscardRescanButton, "Discard && Rescan"},
      {kStatusLabel, "Enter your Orvel controller and Connect."},
      {kLedTotalLabel, "Total LEDs to scan: 0"},
      {kViewsLabel, "Views: 1"},
      {kFovEdit, "0"},
      {kHostEdit, ""},
  };
  for (const Case& c : cases) {
    // ASSERT ends the test before the next lines could dereference a null row or text.
    ASSERT_NE(controlSpec(c.control), nullptr);
    ASSERT_NE(controlSpec(c.control)->text, nullptr) << c.control;
    EXPECT_EQ(controlSpec(c.control)->text, c.text);
  }
  // The header writes the title with a universal-character escape; this holds only when the narrow
  // execution character set encodes it as these UTF-8 bytes.
  EXPECT_EQ(std::string(kScanWindowTitle), "Lumatrace \xE2\x80\x94 Scan");
  EXPECT_EQ(std::vector<std::string>(modelKindItems().begin(),
                                     modelKindItems().end()),
            (std::vector<std::string>{"Custom Model", "MultiPoint Model"}));
  EXPECT_EQ(std::string(portOrderItems()[kPortOrderRgbw]), "RGBW");
  // Only the password edit hides its characters; the host edit must not.
  EXPECT_NE(controlSpec(kPasswordEdit)->styles & kStylePassword, 0u);
  EXPECT_EQ(controlSpec(kHostEdit)->styles & kStylePassword, 0u);
}

TEST(WizardPages, WindowGrowsByWhatTheClientAreaLacks) {
  struct Case {
    int clientWidth, clientHeight;
    int growWidth, growHeight;
  };
  // Growth is what is missing in each direction, e.g. a 660 by 540 client grows by 664 - 660 = 4
  // and 562 - 540 = 22. A negative width counts as none, so -10 grows by 664, not 674.
  const Case cases[] = {
      {664, 562, 0, 0},  {700, 600, 0, 0}, {663, 562, 1, 0},   {664, 561, 0, 1},
      {660, 540, 4, 22}, {0, 0, 664, 562}, {-10, 562, 664, 0},
  };
  for (const Case& c : cases) {
    const SizeDelta d = windowGrowthFor(c.clientWidth, c.clientHeight);
    EXPECT_EQ(d.width, c.growWidth) << c.clientWidth;
    EXPECT_EQ(d.height, c.growHeight) << c.clientHeight;
  }
}

// The status line grows to what its text needs, up to its bound, and never
// shrinks; the window's client area follows it down, and the line's table
// height needs no more than the window's own minimum.
TEST(WizardPages, TheStatusLineGrowsToItsTextAndTheWindowWithIt) {
  const ControlSpec* status = controlSpec(kStatusLabel);
  ASSERT_NE(status, nullptr);
  // The table's own status height needs no more than the window's minimum client height.
  EXPECT_EQ(clientHeightForStatus(status->height), kScanClientMinHeight);
  // The status line must show "&" literally, since status texts are not menu labels.
  EXPECT_NE(status->styles & kStyleNoPrefix, 0u);
  struct Case {
    int textHeight, currentHeight;
    int height, clientHeight;
  };
  // In these values the status line's top is 528, so the table's 24-pixel line gives 528 + 24 + 10
  // = 562, the minimum. The fourth case shows it never shrinks: a 16-pixel text after a 64-pixel
  // one keeps 64. The fifth stops at kStatusMaxHeight, and a text of height 0 keeps the current
  // 24.
  const Case cases[] = {
      {16, 24, 24, kScanClientMinHeight},  // one line at 100 %
      {30, 24, 30, 528 + 30 + 10},         // one line at 200 %
      {64, 24, 64, 528 + 64 + 10},         // four lines at 100 %
      {16, 64, 64, 528 + 64 + 10},         // a short text after it
      {2000, 24, kStatusMaxHeight, 528 + kStatusMaxHeight + 10},
      {0, 24, 24, kScanClientMinHeight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textHeight);
    const int height = statusHeightFor(c.textHeight, c.currentHeight);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(clientHeightForStatus(height), c.clientHeight);
    // The status-derived height is passed as the minimum client height, e.g. a 30-pixel text needs
    // 568 and grows the window by 6; the width of 664 already suffices, so it never grows.
    const SizeDelta grow = windowGrowthFor(664, kScanClientMinHeight,
                                           clientHeightForStatus(height));
    EXPECT_EQ(grow.height, c.clientHeight - kScanClientMinHeight);
    EXPECT_EQ(grow.width, 0);
  }
}

TEST(WizardPages, PortRowControlsStayInTheirRowAndDoNotOverlap) {
  int right = 0;
  // right holds the previous control's right edge, so rows must be laid out left to right in
  // creation order for this check to find overlaps.
  for (const PortRowControlSpec& s : portRowControls()) {
    EXPECT_GE(s.x, right) << "overlaps the control before it";
    right = s.x + s.width;
    const int height = s.kind == ControlKind::kDropDownList ? 24 : s.height;
    // Each control must fit in one pitch of 28 pixels from the row's top, or it would reach into
    // the next row.
    EXPECT_LE(s.dy + height, kPortRowPitch) << s.x;
  }
  // Inside the viewport's client width (its border and scroll bar taken
  // off).
  EXPECT_LE(right, controlSpec(kPortViewport)->width - 2 - 17);
}

TEST(WizardPages, OnlyTheWorkersMessagesCarryATextToFree) {
  struct Case {
    // lParam of these messages is freed only when it is a heap text.
    std::uint32_t message;
    bool text;
  };
  // 0x8000 and 0x8006 lie just outside the wizard's messages and 0x0010 is a system number;
  // freeing their lParam would free something that is no heap text.
  const Case cases[] = {
      {kMsgScanDone, true},    {kMsgFrameReady, false}, {kMsgProgress, true},
      {kMsgConnectDone, true}, {kMsgSetupDone, true},   {0x8000, false},
      {0x8006, false},         {0x0010, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageCarriesText(c.message), c.text) << c.message;
}

TEST(WizardPages, CommandsFollowTheControlIdAndTheFovEditCountsOnlyChanges) {
  struct Case {
    int id;
    int notification;
    WizardCommand command;
  };
  // pages.h defines only the clicked and edit-change codes, so the focus code is spelled out here.
  const int kSetFocus = 0x0100;  // EN_SETFOCUS
  // The FOV edit gives a command only on a text change, not on focus or a click code. The host
  // edit and the brightness slider have ids but give no command, and id 2, not the wizard's, falls
  // to default processing.
  const Case cases[] = {
      {kIdConnect, kNotifyClicked, WizardCommand::kConnect},
      {kIdContinue, kNotifyClicked, WizardCommand::kContinue},
      {kIdStartScan, kNotifyClicked, WizardCommand::kStartScan},
      {kIdAddToLayout, kNotifyClicked, WizardCommand::kAddToLayout},
      {kIdCancel, kNotifyClicked, WizardCommand::kCancel},
      {kIdSaveScanData, kNotifyClicked, WizardCommand::kSaveScanData},
      {kIdCaptureAngle, kNotifyClicked, WizardCommand::kCaptureAngle},
      {kIdShow3d, kNotifyClicked, WizardCommand::kShow3d},
      {kIdDiscardRescan, kNotifyClicked, WizardCommand::kDiscardRescan},
      {kIdSaveToFile, kNotifyClicked, WizardCommand::kSaveToFile},
      {kIdFov, kNotifyEditChange, WizardCommand::kFovChanged},
      {kIdFov, kSetFocus, WizardCommand::kNone},
      {kIdFov, kNotifyClicked, WizardCommand::kNone},
      {kIdHostEdit, kNotifyEditChange, WizardCommand::kNone},
      {kIdBrightness, kNotifyClicked, WizardCommand::kNone},
      {0, kNotifyClicked, WizardCommand::kNone},
      {2, kNotifyClicked, WizardCommand::kNone},  // IDCANCEL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandFor(c.id, c.notification), c.command)
        << c.id << " / " << c.notification;
  }
  // Port rows count clicks and text changes only; a focus notification leaves the LED total alone.
  EXPECT_TRUE(portRowNotificationCounts(kNotifyClicked));
  EXPECT_TRUE(portRowNotificationCounts(kNotifyEditChange));
  EXPECT_FALSE(portRowNotificationCounts(kSetFocus));
}

// A command is carried out only while its control shows: each comes from
// the control with its id, and the camera page, where a failed scan
// returns, shows none of the review page's.
TEST(WizardPages, EachCommandComesFromTheControlWithItsId) {
  const WizardCommand commands[] = {
      WizardCommand::kConnect,      WizardCommand::kContinue,
      WizardCommand::kStartScan,    WizardCommand::kAddToLayout,
      WizardCommand::kCancel,       WizardCommand::kSaveScanData,
      WizardCommand::kCaptureAngle, WizardCommand::kShow3d,
      WizardCommand::kFovChanged,   WizardCommand::kDiscardRescan,
      WizardCommand::kSaveToFile,
  };
  for (WizardCommand command : commands) {
    // Each command must map to a control that has a row, or the dereference below would fail.
    const ControlSpec* spec = controlSpec(controlOf(command));
    ASSERT_NE(spec, nullptr) << static_cast<int>(command);
    // Edit-change serves for every command: the FOV edit needs it, and every other id counts any
    // notification.
    EXPECT_EQ(commandFor(spec->id, kNotifyEditChange), command);
  }
  EXPECT_EQ(controlOf(WizardCommand::kNone), kWizardControlCount);
  // These review-page commands are hidden on the camera page even with scan data, so a late click
  // after a failed scan is not carried out.
  for (WizardCommand command :
       {WizardCommand::kAddToLayout, WizardCommand::kSaveToFile,
        WizardCommand::kDiscardRescan, WizardCommand::kCaptureAngle}) {
    EXPECT_FALSE(
        controlShownOn(*controlSpec(controlOf(command)), kPageCamera, true));
  }
  EXPECT_TRUE(controlShownOn(*controlSpec(controlOf(WizardCommand::kStartScan)),
                             kPageCamera, false));
}

}  // namespace
}  // namespace nsc::wizard
