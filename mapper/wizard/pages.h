// The mapping wizard's window as data: its pages, its controls with their
// ids, texts, positions and the pages that show them, the rows of the port
// table, the private messages by which workers report back, and the
// commands the main window dispatches. The Win32 shell walks these tables
// to create, show and dispatch; nothing here calls the system.
//
// Texts are UTF-8. Positions are client-area pixels of the main window (of
// the port viewport for the port rows) at 96 DPI; layout.h scales them to
// the window's DPI.
#ifndef NSC_WIZARD_PAGES_H_
#define NSC_WIZARD_PAGES_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace nsc::wizard {

// The five pages that share the main window's client area.
enum WizardPage : std::int32_t {
  kPageConnect = 0,   // host, user and password, Connect
  kPagePorts = 1,     // the port table and Continue
  kPageCamera = 2,    // live picture, brightness and Start Scan
  kPageScanning = 3,  // live picture and the status line only
  kPageReview = 4,    // the review view and its buttons
};
inline constexpr int kPageCount = 5;

// Every window of the wizard, in the order the wizard state keeps their
// handles (the font, which the state keeps beside them, is no window).
enum WizardControl : std::int32_t {
  kMainWindow,
  kHostEdit,
  kUserEdit,
  kPasswordEdit,
  kConnectButton,
  kPortViewport,
  kContinueButton,
  kLedTotalLabel,
  kStartScanButton,
  kAddToLayoutButton,
  kCancelButton,
  kDiscardRescanButton,
  kStatusLabel,
  kCameraPreview,
  kSaveScanDataButton,
  kBrightnessSlider,
  kSaveToFileButton,
  kReviewPreview,
  kHostLabel,
  kUserLabel,
  kPasswordLabel,
  kPortPrompt,
  kBrightnessLabel,
  kSaveAsLabel,
  kModelKindCombo,
  kViewsLabel,
  kCaptureAngleButton,
  kShow3dCheck,
  kFovLabel,
  kFovEdit,
  kWizardControlCount,
};

// Command ids of the controls that have one.
enum ControlId : std::int32_t {
  kIdNone = 0,  // labels, the viewport, the previews, the combo box, status
  kIdHostEdit = 1001,
  kIdUserEdit = 1002,
  kIdPasswordEdit = 1003,
  kIdConnect = 1004,
  kIdContinue = 1005,
  kIdStartScan = 1006,
  kIdAddToLayout = 1007,
  kIdCancel = 1008,
  kIdSaveScanData = 1009,
  kIdBrightness = 1010,
  kIdCaptureAngle = 1011,
  kIdShow3d = 1012,
  kIdFov = 1013,
  kIdDiscardRescan = 1014,
  kIdSaveToFile = 1015,
};

// What kind of window a control is.
enum class ControlKind : std::int32_t {
  kLabel,          // static text
  kEdit,           // single-line edit
  kPushButton,     // push button
  kCheckBox,       // automatic check box
  kDropDownList,   // combo box, drop-down list
  kTrackbar,       // "msctls_trackbar32"
  kBlackRect,      // static black rectangle (the camera preview)
  kPortViewport,   // window of kPortViewportClass
  kReviewPreview,  // window of kReviewPreviewClass
};

// Style additions beyond a visible child; the shell maps each to its
// window style bits.
enum ControlStyle : std::uint32_t {
  kStyleBorder = 1u << 0,         // thin border
  kStyleAutoHScroll = 1u << 1,    // edit scrolls sideways as text grows
  kStylePassword = 1u << 2,       // edit shows no characters
  kStyleDigitsOnly = 1u << 3,     // edit takes digits only
  kStyleVScroll = 1u << 4,        // vertical scroll bar
  kStyleControlParent = 1u << 5,  // extended style: a parent of controls
  kStyleClipChildren = 1u << 6,   // does not paint over its children
  kStyleNoTicks = 1u << 7,        // trackbar without tick marks
  kStyleClientEdge = 1u << 8,     // extended style: sunken client edge
  kStyleNoPrefix = 1u << 9,       // label shows "&" as it is, underlines none
};

// Pages as a set: bit (1 << page).
inline constexpr std::uint32_t pageBit(WizardPage page) {
  return 1u << static_cast<std::uint32_t>(page);
}
inline constexpr std::uint32_t kAllPages = (1u << kPageCount) - 1;

// One control of the main window.
struct ControlSpec {
  WizardControl control;
  ControlKind kind;
  ControlId id;
  const char* text;  // initial window text; null for none
  std::int32_t x, y, width, height;
  std::uint32_t styles;  // ControlStyle bits
  std::uint32_t pages;   // pageBit of every page that shows it
  // Shown only while the session has a last scan folder.
  bool needsScanData;
};

// The main window's controls in the order they are created (the main window
// itself is not among them).
std::span<const ControlSpec> wizardControls();

// The control's row of wizardControls(), or null for kMainWindow and
// kWizardControlCount.
const ControlSpec* controlSpec(WizardControl control);

// Whether `spec` is shown on `page`; `hasScanData` tells whether the
// session has a last scan folder.
bool controlShownOn(const ControlSpec& spec, WizardPage page, bool hasScanData);

// The model kinds the combo box offers, in item order; the first is
// selected at start.
std::span<const char* const> modelKindItems();

// The colour orders a port row's combo box offers, in item order.
inline constexpr int kPortOrderRgb = 0;
inline constexpr int kPortOrderRgbw = 1;
std::span<const char* const> portOrderItems();

// The brightness slider's range and its position at start.
inline constexpr int kBrightnessMin = 5;
inline constexpr int kBrightnessMax = 255;
inline constexpr int kBrightnessStart = 128;

// The main window.
inline constexpr char kScanWindowClass[] = "NodescoutScanWindow";
inline constexpr char kPortViewportClass[] = "NodescoutPortViewport";
inline constexpr char kReviewPreviewClass[] = "NodescoutReviewPreview";
inline constexpr char kScanWindowTitle[] = "Lumatrace \u2014 Scan";
inline constexpr int kScanWindowWidth = 680;
inline constexpr int kScanWindowHeight = 600;
// The client area the controls need; a smaller one grows by what is
// missing.
inline constexpr int kScanClientMinWidth = 664;
inline constexpr int kScanClientMinHeight = 562;

struct SizeDelta {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// How much to grow the window so that a client area of the given size
// reaches `minClientWidth` and `minClientHeight` (0 where it is large
// enough).
SizeDelta windowGrowthFor(std::int32_t clientWidth, std::int32_t clientHeight,
                          std::int32_t minClientHeight = kScanClientMinHeight,
                          std::int32_t minClientWidth = kScanClientMinWidth);

// The status line shows every text in full: it wraps at its width and,
// when a text needs more lines than it has in the window's font (a failed
// scan's texts, any text at 200 %), grows downward, the window with it.
// It never shrinks again, so that the window does not jump as texts come
// and go, and stops at kStatusMaxHeight (about fifteen lines at 200 %),
// which keeps the window on a screen of 1080 lines.
inline constexpr int kStatusBottomMargin = 10;  // below the status line
inline constexpr int kStatusMaxHeight = 400;
// The status line's height for a text that needs `textHeight` pixels at
// the line's width, when it is `currentHeight` high now.
std::int32_t statusHeightFor(std::int32_t textHeight,
                             std::int32_t currentHeight);
// The least client height that shows a status line `statusHeight` high
// below the other controls; never below kScanClientMinHeight.
std::int32_t clientHeightForStatus(std::int32_t statusHeight);

// One control of a port-table row; y is relative to the row's top.
struct PortRowControlSpec {
  ControlKind kind;
  const char* text;  // fixed text, or null when the row's data fills it
  std::int32_t x, dy, width, height;
  std::uint32_t styles;  // ControlStyle bits
};

// The port-table row's controls in creation order: check box, "px:",
// pixel edit, "null:", null edit, colour-order combo box, port info.
enum PortRowControl : std::int32_t {
  kRowCheckBox,
  kRowPixelLabel,
  kRowPixelEdit,
  kRowNullLabel,
  kRowNullEdit,
  kRowOrderCombo,
  kRowInfoLabel,
  kPortRowControlCount,
};
std::span<const PortRowControlSpec> portRowControls();

// Rows of the port table.
inline constexpr int kPortRowFirstTop = 6;   // first row's top in the viewport
inline constexpr int kPortRowPitch = 28;     // rows apart; also one scroll line
inline constexpr int kWheelNotch = 120;      // wheel delta of one notch
inline constexpr int kWheelScrollStep = 84;  // pixels one notch scrolls

// Private messages posted to the main window (the system's first private
// message number is 0x8000).
enum WizardMessage : std::uint32_t {
  kMsgScanDone = 0x8001,     // wParam 1: lParam is the model path, else error
  kMsgFrameReady = 0x8002,   // a new camera frame waits; no text
  kMsgProgress = 0x8003,     // lParam: progress text
  kMsgConnectDone = 0x8004,  // wParam 1 on success; lParam: error text
  kMsgSetupDone = 0x8005,    // setup or camera restart; lParam: error text
};

// Whether the message's lParam is a heap text that the window procedure
// frees after handling it (also when the window has no state any more).
bool messageCarriesText(std::uint32_t message);

// What a WM_COMMAND of the main window asks for.
enum class WizardCommand : std::int32_t {
  kNone,  // not the wizard's: default processing
  kConnect,
  kContinue,
  kStartScan,
  kAddToLayout,
  kCancel,
  kSaveScanData,
  kCaptureAngle,
  kShow3d,
  kFovChanged,
  kDiscardRescan,
  kSaveToFile,
};

// Notification codes of WM_COMMAND as the system defines them.
inline constexpr int kNotifyClicked = 0;          // BN_CLICKED
inline constexpr int kNotifyEditChange = 0x0300;  // EN_CHANGE

// The command of a WM_COMMAND with control id `id` (low word of wParam)
// and notification `notification` (high word). The FOV edit counts only
// for a change of its text; the other ids for any notification.
WizardCommand commandFor(int id, int notification);

// The control that gives `command`, or kWizardControlCount for kNone. A
// command whose control the page does not show (a click posted before the
// page changed) is not carried out: a failed scan's camera page never
// hands a model on through a hidden Add to Layout.
WizardControl controlOf(WizardCommand command);

// Whether a WM_COMMAND from a row control of the port table recomputes
// the LED total: a click or a text change; other notifications are
// ignored.
bool portRowNotificationCounts(int notification);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_PAGES_H_
