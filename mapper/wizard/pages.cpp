/*
 * Holds the wizard's control tables at 96 DPI. The main window has one row per control: its kind,
 * id, text, rectangle, styles, the pages that show it, and whether it waits for scan data. A
 * second table holds the controls of one port-table row. The functions here read these tables,
 * decide which controls a page shows and size the window and its status line. They also route
 * control notifications to WizardCommand values through kRoutes, which also maps each command back
 * to its control.
 */
#include "wizard/pages.h"

#include <algorithm>

namespace nsc::wizard {
namespace {

// Each page is one bit, so a control on several pages ORs them, as the camera preview does with
// kCamera | kScanning.
constexpr std::uint32_t kConnect = pageBit(kPageConnect);
constexpr std::uint32_t kPorts = pageBit(kPagePorts);
constexpr std::uint32_t kCamera = pageBit(kPageCamera);
constexpr std::uint32_t kScanning = pageBit(kPageScanning);
constexpr std::uint32_t kReview = pageBit(kPageReview);

constexpr std::uint32_t kEditStyles = kStyleBorder | kStyleAutoHScroll;

using K = ControlKind;

// Controls of different pages share places, such as the brightness and save-as rows at y 456–460,
// since only controls with a page in common must not meet. Save Scan Data… is the only row that
// waits for scan data. "&&" shows a single ampersand in a button's text.
constexpr ControlSpec kControls[] = {
    {kHostLabel, K::kLabel, kIdNone, "Orvel host / IP:", 16, 16, 120, 20, 0,
     kConnect, false},
    {kHostEdit, K::kEdit, kIdHostEdit, "", 140, 14, 300, 24, kEditStyles,
     kConnect, false},
    {kUserLabel, K::kLabel, kIdNone, "User (optional):", 16, 48, 120, 20, 0,
     kConnect, false},
    {kUserEdit, K::kEdit, kIdUserEdit, "", 140, 46, 300, 24, kEditStyles,
     kConnect, false},
    {kPasswordLabel, K::kLabel, kIdNone, "Password:", 16, 80, 120, 20, 0,
     kConnect, false},
    {kPasswordEdit, K::kEdit, kIdPasswordEdit, "", 140, 78, 300, 24,
     kEditStyles | kStylePassword, kConnect, false},
    {kConnectButton, K::kPushButton, kIdConnect, "Connect", 140, 112, 120, 28,
     0, kConnect, false},
    {kPortPrompt, K::kLabel, kIdNone,
     "Select ports to scan; confirm pixels, null pixels, and color order:", 16,
     14, 620, 20, 0, kPorts, false},
    {kPortViewport, K::kPortViewport, kIdNone, nullptr, 16, 40, 632, 396,
     kStyleControlParent | kStyleBorder | kStyleVScroll | kStyleClipChildren,
     kPorts, false},
    {kLedTotalLabel, K::kLabel, kIdNone, "Total LEDs to scan: 0", 16, 442, 400,
     20, 0, kPorts, false},
    {kContinueButton, K::kPushButton, kIdContinue, "Continue", 16, 468, 160, 30,
     0, kPorts, false},
    {kCameraPreview, K::kBlackRect, kIdNone, nullptr, 16, 150, 640, 300, 0,
     kCamera | kScanning, false},
    {kReviewPreview, K::kReviewPreview, kIdNone, nullptr, 16, 150, 640, 270,
     kStyleBorder, kReview, false},
    {kViewsLabel, K::kLabel, kIdNone, "Views: 1", 16, 428, 72, 20, 0, kReview,
     false},
    {kCaptureAngleButton, K::kPushButton, kIdCaptureAngle,
     "Capture Another Angle", 92, 424, 180, 26, 0, kReview, false},
    {kShow3dCheck, K::kCheckBox, kIdShow3d, "Show 3D", 282, 426, 84, 22, 0,
     kReview, false},
    {kFovLabel, K::kLabel, kIdNone, "FOV:", 374, 428, 34, 20, 0, kReview,
     false},
    {kFovEdit, K::kEdit, kIdFov, "0", 410, 424, 50, 24,
     kStyleBorder | kStyleDigitsOnly, kReview, false},
    {kBrightnessLabel, K::kLabel, kIdNone, "LED brightness:", 16, 460, 110, 20,
     0, kCamera, false},
    {kBrightnessSlider, K::kTrackbar, kIdBrightness, nullptr, 130, 456, 420, 28,
     kStyleNoTicks, kCamera, false},
    {kSaveAsLabel, K::kLabel, kIdNone, "Save as:", 16, 460, 70, 20, 0, kReview,
     false},
    {kModelKindCombo, K::kDropDownList, kIdNone, nullptr, 90, 456, 200, 200,
     kStyleVScroll, kReview, false},
    {kStartScanButton, K::kPushButton, kIdStartScan, "Start Scan", 16, 492, 120,
     28, 0, kCamera, false},
    {kAddToLayoutButton, K::kPushButton, kIdAddToLayout, "Add to Layout", 16,
     492, 120, 28, 0, kReview, false},
    {kSaveToFileButton, K::kPushButton, kIdSaveToFile, "Save to File\u2026",
     144, 492, 120, 28, 0, kReview, false},
    {kDiscardRescanButton, K::kPushButton, kIdDiscardRescan,
     "Discard && Rescan", 272, 492, 140, 28, 0, kReview, false},
    {kCancelButton, K::kPushButton, kIdCancel, "Cancel", 420, 492, 70, 28, 0,
     kReview, false},
    {kSaveScanDataButton, K::kPushButton, kIdSaveScanData,
     "Save Scan Data\u2026", 498, 492, 140, 28, 0, kReview, true},
    {kStatusLabel, K::kLabel, kIdNone,
     "Enter your Orvel controller and Connect.", 16, 528, 640, 24,
     kStyleNoPrefix, kAllPages, false},
};
static_assert(std::size(kControls) == kWizardControlCount - 1,
              "every window but the main window has one row");

constexpr const char* kModelKindItems[] = {"Custom Model", "MultiPoint Model"};
constexpr const char* kPortOrderItems[] = {"RGB", "RGBW"};

constexpr std::uint32_t kRowEditStyles = kStyleClientEdge | kStyleDigitsOnly;

// Rows follow the PortRowControl index order that portRowLayout's `needed` uses. The fourth field
// is the offset from the row's top, and the drop-down's 200 is the height of its dropped list.
constexpr PortRowControlSpec kRowControls[] = {
    {K::kCheckBox, nullptr, 8, 2, 84, 20, 0},
    {K::kLabel, "px:", 96, 4, 22, 18, 0},
    {K::kEdit, nullptr, 120, 0, 60, 22, kRowEditStyles},
    {K::kLabel, "null:", 186, 4, 32, 18, 0},
    {K::kEdit, nullptr, 222, 0, 48, 22, kRowEditStyles},
    {K::kDropDownList, nullptr, 278, 0, 76, 200, kStyleVScroll},
    {K::kLabel, nullptr, 362, 4, 240, 18, 0},
};
static_assert(std::size(kRowControls) == kPortRowControlCount);

}  // namespace

std::span<const ControlSpec> wizardControls() { return kControls; }

// Linear search; it returns nullptr for a control with no row, such as the main window.
const ControlSpec* controlSpec(WizardControl control) {
  const auto* found =
      std::find_if(std::begin(kControls), std::end(kControls),
                   [&](const ControlSpec& s) { return s.control == control; });
  return found == std::end(kControls) ? nullptr : found;
}

bool controlShownOn(const ControlSpec& spec, WizardPage page,
                    bool hasScanData) {
  // Pages outside 0 to kPageCount - 1 show no control.
  if (page < 0 || page >= kPageCount) return false;
  if ((spec.pages & pageBit(page)) == 0) return false;
  // A control that waits for scan data shows only once there is some.
  return hasScanData || !spec.needsScanData;
}

std::span<const char* const> modelKindItems() { return kModelKindItems; }
std::span<const char* const> portOrderItems() { return kPortOrderItems; }

// Returns how much the client area must grow to reach the minimum, with zero for no growth; note
// the minimum height comes before the minimum width. A negative current size counts as 0: a width
// of -5 against 600 asks for 600, not 605.
SizeDelta windowGrowthFor(std::int32_t clientWidth, std::int32_t clientHeight,
                          std::int32_t minClientHeight,
                          std::int32_t minClientWidth) {
  SizeDelta delta;
  if (clientWidth < minClientWidth)
    delta.width = minClientWidth - std::max(clientWidth, 0);
  if (clientHeight < minClientHeight)
    delta.height = minClientHeight - std::max(clientHeight, 0);
  return delta;
}

std::int32_t statusHeightFor(std::int32_t textHeight,
                             std::int32_t currentHeight) {
  // Caps the status line at kStatusMaxHeight and never shrinks it: a shorter text keeps the
  // current height.
  const std::int32_t wanted = std::min(textHeight, kStatusMaxHeight);
  return std::max(currentHeight, wanted);
}

// Same sum as clientHeightForStatusAt, with nothing scaled.
std::int32_t clientHeightForStatus(std::int32_t statusHeight) {
  const ControlSpec* status = controlSpec(kStatusLabel);
  return std::max(kScanClientMinHeight,
                  status->y + statusHeight + kStatusBottomMargin);
}

std::span<const PortRowControlSpec> portRowControls() { return kRowControls; }

// Only these four messages count as carrying text; any other gives false.
bool messageCarriesText(std::uint32_t message) {
  switch (message) {
    case kMsgScanDone:
    case kMsgProgress:
    case kMsgConnectDone:
    case kMsgSetupDone:
      return true;
    default:
      return false;
  }
}

namespace {

struct Route {
  ControlId id;
  WizardCommand command;
};
// Each id appears once, so commandFor's first match is the only one, and controlOf reaches the
// control through the same id.
constexpr Route kRoutes[] = {
    {kIdConnect, WizardCommand::kConnect},
    {kIdContinue, WizardCommand::kContinue},
    {kIdStartScan, WizardCommand::kStartScan},
    {kIdAddToLayout, WizardCommand::kAddToLayout},
    {kIdCancel, WizardCommand::kCancel},
    {kIdSaveScanData, WizardCommand::kSaveScanData},
    {kIdCaptureAngle, WizardCommand::kCaptureAngle},
    {kIdShow3d, WizardCommand::kShow3d},
    {kIdFov, WizardCommand::kFovChanged},
    {kIdDiscardRescan, WizardCommand::kDiscardRescan},
    {kIdSaveToFile, WizardCommand::kSaveToFile},
};

}  // namespace

WizardCommand commandFor(int id, int notification) {
  // The FOV edit also tells of focus and other changes; only its text
  // counts.
  if (id == kIdFov && notification != kNotifyEditChange)
    return WizardCommand::kNone;
  // An id with no route, kIdNone among them, gives kNone.
  for (const Route& route : kRoutes)
    if (route.id == id) return route.command;
  return WizardCommand::kNone;
}

// Goes from command to id through kRoutes, then from id to control through kControls. kNone, or
// any command without a route, gives kWizardControlCount, an index past every control.
WizardControl controlOf(WizardCommand command) {
  for (const Route& route : kRoutes) {
    if (route.command != command) continue;
    for (const ControlSpec& spec : kControls)
      if (spec.id == route.id) return spec.control;
  }
  return kWizardControlCount;
}

// A port row's controls count only for clicks and text changes.
bool portRowNotificationCounts(int notification) {
  return notification == kNotifyClicked || notification == kNotifyEditChange;
}

}  // namespace nsc::wizard
