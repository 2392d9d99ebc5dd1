// The wizard's two drawn views in real windows: the review view painted
// through its window procedure and read back from its device context; the
// camera preview drawn by the Direct2D presenter and read back from the
// display; and the frame hand-off between a camera thread and a window's
// message queue.
//
// Under Wine, Direct2D draws through OpenGL into an X window that Wine
// keeps off the screen: neither the window's device context nor the
// screen shows it. The presenter's pictures are therefore read from that X
// window by a small native program (tools/x11_window_pixels.py), and the
// presenter draws into top-level windows here, whose X window the tests
// can name.
#include <windows.h>
// After windows.h, which it builds on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/session_impl.h"
#include "sim/rig/virtual_camera.h"
#include "sim/testing/subprocess.h"
#include "wizard/pages.h"
#include "wizard/preview.h"
#include "wizard/review_view.h"
#include "wizard/shell_win.h"

namespace nscwin {
namespace {

namespace wizard = nsc::wizard;

constexpr int kReviewWidth = 640;  // the review view's client size
constexpr int kReviewHeight = 270;
constexpr int kPreviewWidth = 640;  // the camera preview control's
constexpr int kPreviewHeight = 300;
constexpr double kWaitSeconds = 20.0;
constexpr wchar_t kHostClass[] = L"NodescoutViewsTestHost";
constexpr wchar_t kReviewClass[] = L"NodescoutReviewPreview";

// The preview's background, 0.05 of full scale, as the display shows it.
constexpr int kBackgroundGrey = 13;
constexpr int kTolerance = 2;

// Waits for `done` with a bound far beyond any loaded machine's delay,
// handling this thread's window messages meanwhile.
bool pumpUntil(const std::function<bool()>& done,
               double seconds = kWaitSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// A colour as the system's 0x00BBGGRR value.
constexpr std::uint32_t rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}
constexpr std::uint32_t grey(int level) { return rgb(level, level, level); }
int redOf(std::uint32_t c) { return static_cast<int>(c & 0xFF); }
int greenOf(std::uint32_t c) { return static_cast<int>(c >> 8 & 0xFF); }
int blueOf(std::uint32_t c) { return static_cast<int>(c >> 16 & 0xFF); }

bool within(std::uint32_t a, std::uint32_t b, int tolerance) {
  return std::abs(redOf(a) - redOf(b)) <= tolerance &&
         std::abs(greenOf(a) - greenOf(b)) <= tolerance &&
         std::abs(blueOf(a) - blueOf(b)) <= tolerance;
}

std::string hex(std::uint32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(c));
  return text;
}

// A picture read back from a window, each pixel as 0x00BBGGRR.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
  // Every pixel of the box (x0, y0) to (x1, y1), ends included, within
  // `tolerance` of `color`.
  bool boxIs(int x0, int y0, int x1, int y1, std::uint32_t color,
             int tolerance) const {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (!within(at(x, y), color, tolerance)) return false;
    return true;
  }
  bool allAre(std::uint32_t color, int tolerance = 0) const {
    return width > 0 && boxIs(0, 0, width - 1, height - 1, color, tolerance);
  }
  // The first and last column of row `y` within `tolerance` of `color`;
  // nullopt when none is.
  std::optional<std::pair<int, int>> span(int y, std::uint32_t color,
                                          int tolerance) const {
    int first = -1, last = -1;
    for (int x = 0; x < width; ++x) {
      if (!within(at(x, y), color, tolerance)) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) return std::nullopt;
    return std::make_pair(first, last);
  }
};

// The client area as the window's device context holds it (what GDI drew).
Picture readClient(HWND window) {
  Picture picture;
  RECT client{};
  GetClientRect(window, &client);
  picture.width = client.right;
  picture.height = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = picture.width;
  info.bmiHeader.biHeight = -picture.height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC windowDc = GetDC(window);
  HBITMAP dib =
      CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC memoryDc = CreateCompatibleDC(windowDc);
  HGDIOBJ old = SelectObject(memoryDc, dib);
  BitBlt(memoryDc, 0, 0, picture.width, picture.height, windowDc, 0, 0,
         SRCCOPY);
  GdiFlush();
  const auto* bgrx = static_cast<const std::uint8_t*>(bits);
  picture.pixels.resize(static_cast<std::size_t>(picture.width) *
                        picture.height);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = rgb(bgrx[i * 4 + 2], bgrx[i * 4 + 1], bgrx[i * 4]);
  SelectObject(memoryDc, old);
  DeleteDC(memoryDc);
  DeleteObject(dib);
  ReleaseDC(window, windowDc);
  return picture;
}

// What Direct2D last showed in the top-level window `window`, read from
// the display by the native reader; an empty picture when it cannot.
Picture readDisplayed(HWND window) {
  Picture picture;
  const auto xWindow = reinterpret_cast<std::uintptr_t>(
      GetPropA(window, "__wine_x11_whole_window"));
  if (xWindow == 0) return picture;
  nsc::platform::ChildProcess reader;
  nsc::platform::ChildOptions options;
  options.errors = nsc::platform::ChildErrors::kDiscard;
  if (!reader.start("python3", {NSC_X11_PIXELS, std::to_string(xWindow)},
                    options, nullptr))
    return picture;
  std::string header;
  if (reader.readLine(&header, kWaitSeconds) != nsc::platform::ChildRead::kData)
    return picture;
  int width = 0, height = 0;
  if (std::sscanf(header.c_str(), "%d %d", &width, &height) != 2 || width < 1 ||
      height < 1 || width > 4096 || height > 4096)
    return picture;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  std::string data;
  while (data.size() < bytes &&
         reader.read(&data, bytes - data.size(), kWaitSeconds) ==
             nsc::platform::ChildRead::kData) {
  }
  reader.wait(kWaitSeconds, nullptr);
  if (data.size() != bytes) return picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(width) * height);
  const auto* bgrx = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = rgb(bgrx[i * 4 + 2], bgrx[i * 4 + 1], bgrx[i * 4]);
  return picture;
}

// Reads the display until `shows` holds for the picture (drawing ends on
// another thread of the system, a moment after EndDraw returns). The last
// picture read, for the assertions.
Picture waitForDisplayed(HWND window,
                         const std::function<bool(const Picture&)>& shows) {
  Picture picture;
  pumpUntil([&] {
    picture = readDisplayed(window);
    return picture.width > 0 && shows(picture);
  });
  return picture;
}

// The wizard's state with a session of a virtual camera, whose results
// the tests fill in as a scan would.
std::unique_ptr<ScanWindowState> makeState() {
  nsc::sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  return std::make_unique<ScanWindowState>(
      std::make_unique<nsc::ScanSession>(
          std::make_unique<nsc::sim::VirtualCamera>(options), "", ""),
      ResultFunction{}, "", "");
}

// What a main window's procedure saw of kMsgFrameReady.
struct FrameReadyLog {
  ScanWindowState* state = nullptr;
  int count = 0;
  int handledWhileNotPending = 0;  // the pending mark was already clear
  int handledWithAnotherQueued = 0;
};

// The test's main window: hands kMsgFrameReady on as the wizard does.
LRESULT CALLBACK hostProc(HWND window, UINT message, WPARAM wParam,
                          LPARAM lParam) {
  if (message == wizard::kMsgFrameReady) {
    auto* log = reinterpret_cast<FrameReadyLog*>(
        GetWindowLongPtrW(window, GWLP_USERDATA));
    if (log == nullptr || log->state == nullptr) return 0;
    ++log->count;
    if (!log->state->frames.framePending.load()) ++log->handledWhileNotPending;
    MSG queued;
    if (PeekMessageW(&queued, window, wizard::kMsgFrameReady,
                     wizard::kMsgFrameReady, PM_NOREMOVE))
      ++log->handledWithAnotherQueued;
    presentLatestFrame(log->state);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void registerClasses() {
  static const bool registered = [] {
    WNDCLASSEXW host{};
    host.cbSize = sizeof host;
    host.lpfnWndProc = hostProc;
    host.hInstance = GetModuleHandleW(nullptr);
    host.lpszClassName = kHostClass;
    RegisterClassExW(&host);
    // As the wizard registers it.
    WNDCLASSEXW review{};
    review.cbSize = sizeof review;
    review.lpfnWndProc = reviewPreviewProc;
    review.hInstance = GetModuleHandleW(nullptr);
    review.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    review.lpszClassName = kReviewClass;
    RegisterClassExW(&review);
    return true;
  }();
  (void)registered;
}

// Where a test window goes.
enum class Place {
  kAnywhere,
  // The screen's bottom right corner, away from the windows of the other
  // programs that the tests start: the display read of Direct2D's picture
  // shows whatever lies on top of it.
  kCorner,
};

// A visible borderless top-level window of the given client size,
// optionally with one child of `childClass` filling it.
class TestWindow {
 public:
  TestWindow(int width, int height, const wchar_t* childClass = nullptr,
             Place place = Place::kAnywhere) {
    registerClasses();
    int x = 40, y = 40;
    if (place == Place::kCorner) {
      x = std::max(0, GetSystemMetrics(SM_CXSCREEN) - width - 8);
      y = std::max(0, GetSystemMetrics(SM_CYSCREEN) - height - 8);
    }
    window_ = CreateWindowExW(0, kHostClass, L"views test",
                              WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, x, y,
                              width, height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (childClass != nullptr && window_ != nullptr)
      child_ = CreateWindowExW(0, childClass, L"", WS_CHILD | WS_VISIBLE, 0, 0,
                               width, height, window_, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    pumpUntil([] { return true; });
  }
  ~TestWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND window() const { return window_; }
  HWND child() const { return child_; }

 private:
  HWND window_ = nullptr;
  HWND child_ = nullptr;
};

LPARAM mouseAt(int x, int y) {
  return static_cast<LPARAM>(
      static_cast<std::uint32_t>(static_cast<std::uint16_t>(x)) |
      static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16);
}

WPARAM wheelBy(int delta) {
  return static_cast<WPARAM>(static_cast<std::uint16_t>(delta)) << 16;
}

// ---------------------------------------------------------------------------
// The review view.

class ReviewViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(view(), nullptr);
    SetWindowLongPtrW(view(), GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(state_.get()));
  }

  nsc::ScanSession::Impl& results() { return state_->session->state(); }
  wizard::ReviewViewState& review() { return state_->review; }
  HWND view() const { return window_.child(); }

  Picture paint() {
    InvalidateRect(view(), nullptr, TRUE);
    UpdateWindow(view());
    return readClient(view());
  }

  // Whether the view waits to be painted (and so was invalidated), and
  // paints it so that the next check starts clean.
  bool takeInvalidation() {
    RECT update{};
    const bool invalid = GetUpdateRect(view(), &update, FALSE) != 0;
    UpdateWindow(view());
    return invalid;
  }

  LRESULT send(UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(view(), message, wParam, lParam);
  }

  std::unique_ptr<ScanWindowState> state_ = makeState();
  TestWindow window_{kReviewWidth, kReviewHeight, kReviewClass};
};

TEST_F(ReviewViewTest, TwoDimensionalPointsAreDotsOfTheirKindJoinedInIdOrder) {
  // A bounding box of 1 x 1: scale min(608, 238) = 238 and offsets 201 and
  // 16 put the points at (201, 16), (439, 135) and (320, 254).
  results().points2d = {
      {.id = 1, .normX = 0.0f, .normY = 0.0f},
      {.id = 2, .normX = 1.0f, .normY = 0.5f},
      {.id = 3, .normX = 0.5f, .normY = 1.0f, .estimated = true}};
  const Picture picture = paint();
  ASSERT_EQ(picture.width, kReviewWidth);
  ASSERT_EQ(picture.height, kReviewHeight);
  struct Dot {
    int x, y;
    std::uint32_t color;
  };
  for (const Dot& dot : {Dot{201, 16, wizard::kReviewFirstPoint},
                         Dot{439, 135, wizard::kReviewSeen2d},
                         Dot{320, 254, wizard::kReviewEstimated2d}}) {
    SCOPED_TRACE(testing::Message() << "dot at " << dot.x << ", " << dot.y);
    // The dot's box is (x - 3, y - 3) to (x + 3, y + 3): its middle is
    // filled, its corners are not.
    EXPECT_TRUE(picture.boxIs(dot.x - 1, dot.y - 1, dot.x, dot.y, dot.color, 0))
        << hex(picture.at(dot.x, dot.y));
    EXPECT_NE(picture.at(dot.x - 3, dot.y - 3), dot.color);
    EXPECT_NE(picture.at(dot.x + 3, dot.y + 3), dot.color);
  }
  // The line from the first point to the second crosses x = 320 at y 75.5,
  // and leaves the rest of the view to the background.
  EXPECT_TRUE(picture.at(320, 75) == wizard::kReviewLine2d ||
              picture.at(320, 76) == wizard::kReviewLine2d);
  for (const auto& [x, y] : {std::pair{5, 5}, std::pair{634, 264},
                             std::pair{100, 200}, std::pair{550, 40}})
    EXPECT_EQ(picture.at(x, y), wizard::kReviewBackground) << x << ", " << y;
}

// A dot is as large as the window's DPI makes it: at 200 % its box is
// (x - 6, y - 6) to (x + 6, y + 6), so that it reads as well as at 100 %.
TEST_F(ReviewViewTest, DotsGrowWithTheWindowsDpi) {
  // One point: both spans 1.0, the dot at (201, 16).
  results().points2d = {{.id = 1, .normX = 0.3f, .normY = 0.6f}};
  struct Case {
    unsigned dpi;
    bool reachesFourPixelsOut;
  };
  for (const Case& c : {Case{96, false}, Case{144, true}, Case{192, true}}) {
    SCOPED_TRACE(c.dpi);
    state_->dpi = c.dpi;
    const Picture picture = paint();
    EXPECT_EQ(picture.at(201, 16), wizard::kReviewFirstPoint);
    EXPECT_EQ(picture.at(197, 16) == wizard::kReviewFirstPoint,
              c.reachesFourPixelsOut)
        << hex(picture.at(197, 16));
  }
}

TEST_F(ReviewViewTest, WithNothingToDrawOnlyTheBackgroundIsPainted) {
  results().points2d = {{.id = 1, .normX = 0.2f, .normY = 0.4f}};
  results().points3d = {{.lightId = 1, .x = 0.1f, .y = 0.2f, .z = 0.3f}};
  struct Case {
    const char* name;
    std::function<void(ScanWindowState*)> change;
  };
  const Case cases[] = {
      {"no 2D points",
       [](ScanWindowState* s) { s->session->state().points2d.clear(); }},
      {"no 3D points",
       [](ScanWindowState* s) {
         s->review.show3d = true;
         s->session->state().points3d.clear();
       }},
      {"no session", [](ScanWindowState* s) { s->session.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScanWindowState> state = makeState();
    state->session->state().points2d = results().points2d;
    state->session->state().points3d = results().points3d;
    c.change(state.get());
    SetWindowLongPtrW(view(), GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(state.get()));
    EXPECT_TRUE(paint().allAre(wizard::kReviewBackground));
  }
  SCOPED_TRACE("no state");
  SetWindowLongPtrW(view(), GWLP_USERDATA, 0);
  EXPECT_TRUE(paint().allAre(wizard::kReviewBackground));
  // The same view with a state and one point does draw it.
  SetWindowLongPtrW(view(), GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(state_.get()));
  EXPECT_FALSE(paint().allAre(wizard::kReviewBackground));
}

// Three points seen straight on (yaw and pitch 0): the first to the left;
// the other two one behind the other at one screen place. The centre is
// (1/3, 0, 0) and the radius 4/3, so f = 270 x 0.42 / (4/3) = 85.05: the
// first lands at (206, 135), the pair at (376, 135), with depths +1 and -1.
constexpr int kFirstX = 206, kPairX = 376, kRowY = 135;

std::vector<nsc::MappedPoint3D> pairBehindEachOther(bool nearFirst,
                                                    bool nearInterpolated) {
  const nsc::MappedPoint3D nearer{.lightId = 0,
                                  .x = 1.0f,
                                  .y = 0.0f,
                                  .z = 1.0f,
                                  .interpolated = nearInterpolated};
  const nsc::MappedPoint3D farther{.lightId = 0,
                                   .x = 1.0f,
                                   .y = 0.0f,
                                   .z = -1.0f,
                                   .interpolated = !nearInterpolated};
  std::vector<nsc::MappedPoint3D> points = {
      {.lightId = 1, .x = -1.0f, .y = 0.0f, .z = 0.0f}};
  points.push_back(nearFirst ? nearer : farther);
  points.push_back(nearFirst ? farther : nearer);
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i].lightId = static_cast<std::int32_t>(i + 1);
  return points;
}

TEST_F(ReviewViewTest, TheNearerOfTwoCloudPointsAtOnePlaceIsDrawnOnTop) {
  review().show3d = true;
  review().yaw = 0.0;
  review().pitch = 0.0;
  // The near side's shade is (1 / (4/3) + 1) / 2 = 0.875; the far side's
  // is below 0.25 and clamped to it.
  const std::uint32_t nearOrange = rgb(223, 131, 26);
  const std::uint32_t nearGrey = grey(223);
  struct Case {
    bool nearFirst, nearInterpolated;
    std::uint32_t color;
  };
  for (const Case& c :
       {Case{false, true, nearOrange}, Case{true, true, nearOrange},
        Case{false, false, nearGrey}, Case{true, false, nearGrey}}) {
    SCOPED_TRACE(testing::Message() << "near listed first " << c.nearFirst
                                    << ", interpolated " << c.nearInterpolated);
    results().points3d = pairBehindEachOther(c.nearFirst, c.nearInterpolated);
    const Picture picture = paint();
    EXPECT_EQ(picture.at(kPairX - 1, kRowY - 1), c.color)
        << hex(picture.at(kPairX - 1, kRowY - 1));
    EXPECT_EQ(picture.at(kFirstX - 1, kRowY - 1), wizard::kReviewFirstPoint);
    // The line through them in id order, under the dots.
    EXPECT_EQ(picture.at(290, kRowY), wizard::kReviewLine3d);
    EXPECT_EQ(picture.at(290, kRowY + 20), wizard::kReviewBackground);
  }
}

TEST_F(ReviewViewTest, DraggingTurnsTheCloudOnlyWhileItIsShown) {
  results().points3d = pairBehindEachOther(false, true);
  review().yaw = 0.0;
  review().pitch = 0.0;
  UpdateWindow(view());

  // The 2D view ignores a drag.
  EXPECT_EQ(send(WM_LBUTTONDOWN, MK_LBUTTON, mouseAt(100, 100)), 0);
  EXPECT_NE(GetCapture(), view());
  EXPECT_EQ(send(WM_MOUSEMOVE, MK_LBUTTON, mouseAt(200, 50)), 0);
  EXPECT_EQ(send(WM_LBUTTONUP, 0, mouseAt(200, 50)), 0);
  EXPECT_FALSE(review().dragging);
  EXPECT_EQ(review().yaw, 0.0);
  EXPECT_EQ(review().pitch, 0.0);
  EXPECT_FALSE(takeInvalidation());

  // In the 3D view: 0.01 radians a pixel, positions as signed halves (the
  // mouse may leave the view while it is captured).
  review().show3d = true;
  UpdateWindow(view());
  send(WM_LBUTTONDOWN, MK_LBUTTON, mouseAt(100, 100));
  EXPECT_TRUE(review().dragging);
  EXPECT_EQ(GetCapture(), view());
  send(WM_MOUSEMOVE, MK_LBUTTON, mouseAt(150, 80));
  EXPECT_NEAR(review().yaw, 0.5, 1e-12);
  EXPECT_NEAR(review().pitch, -0.2, 1e-12);
  EXPECT_TRUE(takeInvalidation());
  send(WM_MOUSEMOVE, MK_LBUTTON, mouseAt(-214, 80));  // 364 to the left
  EXPECT_NEAR(review().yaw, 0.5 - 3.64, 1e-12);
  EXPECT_NEAR(review().pitch, -0.2, 1e-12);
  send(WM_MOUSEMOVE, MK_LBUTTON, mouseAt(-214, 100));
  EXPECT_NEAR(review().pitch, 0.0, 1e-12);
  EXPECT_TRUE(takeInvalidation());
  send(WM_LBUTTONUP, 0, mouseAt(-214, 100));
  EXPECT_FALSE(review().dragging);
  EXPECT_EQ(GetCapture(), nullptr);
  // Without the button nothing turns any more.
  send(WM_MOUSEMOVE, 0, mouseAt(0, 0));
  EXPECT_NEAR(review().yaw, -3.14, 1e-12);
  EXPECT_FALSE(takeInvalidation());

  // Turned by 3.14 radians the pair's far point comes to the front (and
  // both to the other side of the first point): it is drawn over the
  // other.
  double radius = 0.0;
  const std::vector<wizard::ProjectedPoint> projected = wizard::projectCloud(
      results().points3d, review(), kReviewWidth, kReviewHeight, &radius);
  ASSERT_EQ(projected.size(), 3u);
  ASSERT_GT(projected[1].depth, projected[2].depth);
  const Picture picture = paint();
  const wizard::ScreenPoint front = projected[1].at;
  EXPECT_LT(front.x, kReviewWidth / 2);
  EXPECT_EQ(picture.at(front.x - 1, front.y - 1), grey(223))
      << hex(picture.at(front.x - 1, front.y - 1));
  const wizard::ScreenPoint first = projected[0].at;
  EXPECT_GT(first.x, kReviewWidth / 2);
  EXPECT_EQ(picture.at(first.x - 1, first.y - 1), wizard::kReviewFirstPoint);
}

TEST_F(ReviewViewTest, TheWheelZoomsOnlyWhileTheCloudIsShown) {
  results().points3d = pairBehindEachOther(false, true);
  review().yaw = 0.0;
  review().pitch = 0.0;
  UpdateWindow(view());
  struct Step {
    bool show3d;
    int delta;
    double zoom;  // afterwards
    bool repaint;
  };
  const Step steps[] = {
      {false, 120, 1.0, false}, {true, 120, 1.1, true},
      {true, -120, 1.0, true},  {true, 0, 0.9090909090909091, true},
      {true, 1, 1.0, true},    // less than a notch still zooms
      {true, 240, 1.1, true},  // one step whatever the size
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "delta " << step.delta);
    review().show3d = step.show3d;
    EXPECT_EQ(send(WM_MOUSEWHEEL, wheelBy(step.delta), mouseAt(300, 100)), 0);
    EXPECT_NEAR(review().zoom, step.zoom, 1e-12);
    EXPECT_EQ(takeInvalidation(), step.repaint);
  }
  // At zoom 1.1 the first point lies 1.1 times as far from the middle:
  // trunc(320 - 4/3 x 85.05 x 1.1) = 195.
  const Picture picture = paint();
  EXPECT_EQ(picture.at(195 - 1, kRowY - 1), wizard::kReviewFirstPoint);
  EXPECT_EQ(picture.at(kFirstX + 1, kRowY - 3), wizard::kReviewBackground);
}

// ---------------------------------------------------------------------------
// The camera preview.

BgraFrame solidFrame(int width, int height, std::uint32_t color) {
  BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.resize(static_cast<std::size_t>(frame.stride) * height);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
    frame.pixels[i] = static_cast<std::uint8_t>(blueOf(color));
    frame.pixels[i + 1] = static_cast<std::uint8_t>(greenOf(color));
    frame.pixels[i + 2] = static_cast<std::uint8_t>(redOf(color));
  }
  return frame;
}

constexpr std::uint32_t kRose = rgb(200, 40, 90);
constexpr std::uint32_t kTeal = rgb(30, 160, 150);
constexpr std::uint32_t kOchre = rgb(190, 150, 40);
constexpr std::uint32_t kBackground = grey(kBackgroundGrey);

class PreviewPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(window_.window(), nullptr);
    ASSERT_TRUE(presenter_.attach(window_.window()));
  }

  // Presents `frame` and waits until the display shows `color` at (x, y).
  Picture presentAndWait(const BgraFrame& frame, int x, int y,
                         std::uint32_t color) {
    presenter_.present(frame);
    return waitForDisplayed(window_.window(), [&](const Picture& p) {
      return x < p.width && y < p.height && within(p.at(x, y), color, 2);
    });
  }

  // Checks a letterboxed picture of `color`: the picture spans columns
  // left..right and rows top..bottom (±2 pixels), the rest is background.
  static void expectLetterbox(const Picture& p, std::uint32_t color, int left,
                              int right, int top, int bottom) {
    ASSERT_GT(p.width, 0) << "nothing read from the display";
    const auto row = p.span((top + bottom) / 2, color, kTolerance);
    ASSERT_TRUE(row.has_value());
    EXPECT_NEAR(row->first, left, 2);
    EXPECT_NEAR(row->second, right, 2);
    int first = -1, last = -1;
    for (int y = 0; y < p.height; ++y) {
      if (!within(p.at((left + right) / 2, y), color, kTolerance)) continue;
      if (first < 0) first = y;
      last = y;
    }
    EXPECT_NEAR(first, top, 2);
    EXPECT_NEAR(last, bottom, 2);
    // Bars of the background on the two other sides.
    if (left > 4) {
      EXPECT_TRUE(
          p.boxIs(0, 0, left - 4, p.height - 1, kBackground, kTolerance));
      EXPECT_TRUE(p.boxIs(right + 4, 0, p.width - 1, p.height - 1, kBackground,
                          kTolerance));
    }
    if (top > 4) {
      EXPECT_TRUE(p.boxIs(0, 0, p.width - 1, top - 4, kBackground, kTolerance));
      EXPECT_TRUE(p.boxIs(0, bottom + 4, p.width - 1, p.height - 1, kBackground,
                          kTolerance));
    }
    // The picture itself is the frame's colour, edge to edge.
    EXPECT_TRUE(
        p.boxIs(left + 2, top + 2, right - 2, bottom - 2, color, kTolerance));
  }

  TestWindow window_{kPreviewWidth, kPreviewHeight, nullptr, Place::kCorner};
  PreviewPresenter presenter_;
};

TEST_F(PreviewPresenterTest, AWideFrameIsDrawnBetweenBarsLeftAndRight) {
  // Scale 300 / 720: 533.3 pixels wide, 53.3 pixels of bar on each side.
  const Picture picture =
      presentAndWait(solidFrame(1280, 720, kRose), 320, 150, kRose);
  ASSERT_EQ(picture.width, kPreviewWidth);
  ASSERT_EQ(picture.height, kPreviewHeight);
  expectLetterbox(picture, kRose, 53, 586, 0, 299);
}

TEST_F(PreviewPresenterTest, EachNewFrameSizeIsDrawnWithItsOwnShape) {
  presentAndWait(solidFrame(1280, 720, kRose), 320, 150, kRose);
  // A tall frame: scale 0.75, 225 pixels wide from 207.5.
  Picture picture =
      presentAndWait(solidFrame(300, 400, kTeal), 320, 150, kTeal);
  expectLetterbox(picture, kTeal, 208, 432, 0, 299);
  // The same size again reuses the bitmap; another colour shows.
  picture = presentAndWait(solidFrame(300, 400, kOchre), 320, 150, kOchre);
  expectLetterbox(picture, kOchre, 208, 432, 0, 299);
  // Wider than the control: scale 0.5, 150 rows from 75.
  picture = presentAndWait(solidFrame(1280, 300, kRose), 320, 150, kRose);
  expectLetterbox(picture, kRose, 0, 639, 75, 224);
}

TEST_F(PreviewPresenterTest, RowsAreReadTheFramesStrideApart) {
  // 64 x 32 pixels of teal in rows of 80 pixels whose last 16 are rose:
  // read with a stride of 64 pixels, the rose would show as slanted bands.
  BgraFrame frame = solidFrame(80, 32, kRose);
  frame.width = 64;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      std::uint8_t* p = &frame.pixels[y * frame.stride + x * 4];
      p[0] = static_cast<std::uint8_t>(blueOf(kTeal));
      p[1] = static_cast<std::uint8_t>(greenOf(kTeal));
      p[2] = static_cast<std::uint8_t>(redOf(kTeal));
    }
  // Scale min(10, 9.375): 600 x 300 from x = 20.
  const Picture picture = presentAndWait(frame, 320, 150, kTeal);
  expectLetterbox(picture, kTeal, 20, 619, 0, 299);
}

TEST_F(PreviewPresenterTest, AFrameWithNothingToDrawClearsTheView) {
  BgraFrame empty;
  BgraFrame noRows = solidFrame(64, 32, kRose);
  noRows.height = 0;
  BgraFrame shortOfBytes = solidFrame(64, 32, kRose);
  shortOfBytes.stride = 64 * 4 * 2;  // promises twice the rows it holds
  BgraFrame narrowStride = solidFrame(64, 32, kRose);
  narrowStride.stride = 64 * 3;
  BgraFrame cutShort = solidFrame(64, 32, kRose);
  cutShort.pixels.resize(cutShort.pixels.size() - 1);
  struct Case {
    const char* name;
    const BgraFrame* frame;
  };
  for (const Case& c : {Case{"empty", &empty}, Case{"no rows", &noRows},
                        Case{"stride past the bytes", &shortOfBytes},
                        Case{"stride below a row", &narrowStride},
                        Case{"one byte short", &cutShort}}) {
    SCOPED_TRACE(c.name);
    presentAndWait(solidFrame(320, 150, kTeal), 320, 150, kTeal);
    presenter_.present(*c.frame);
    const Picture picture = waitForDisplayed(
        window_.window(),
        [](const Picture& p) { return p.allAre(kBackground, kTolerance); });
    EXPECT_TRUE(picture.allAre(kBackground, kTolerance))
        << hex(picture.at(320, 150));
  }
}

TEST_F(PreviewPresenterTest, ASmallerWindowIsFollowedAfterResize) {
  presentAndWait(solidFrame(1280, 720, kRose), 320, 150, kRose);
  ASSERT_TRUE(SetWindowPos(window_.window(), nullptr, 0, 0, 400, 300,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  presenter_.resize();
  // Scale min(400 / 1280, 300 / 720) = 0.3125: 400 x 225 from y = 37.5.
  presenter_.present(solidFrame(1280, 720, kOchre));
  const Picture picture =
      waitForDisplayed(window_.window(), [](const Picture& p) {
        return p.width == 400 && within(p.at(200, 150), kOchre, 2) &&
               within(p.at(200, 10), kBackground, 2);
      });
  ASSERT_EQ(picture.width, 400);
  expectLetterbox(picture, kOchre, 0, 399, 38, 262);
}

TEST(PreviewPresenterWithoutWindowTest, DrawsNothingAndKeepsGoing) {
  PreviewPresenter presenter;
  EXPECT_FALSE(presenter.attach(nullptr));
  EXPECT_FALSE(presenter.ensureTarget());
  presenter.present(solidFrame(64, 32, kRose));
  presenter.present(BgraFrame{});
  presenter.resize();
  // A window given later is drawn into.
  TestWindow window(kPreviewWidth, kPreviewHeight, nullptr, Place::kCorner);
  ASSERT_TRUE(presenter.attach(window.window()));
  presenter.present(solidFrame(64, 30, kTeal));
  const Picture picture = waitForDisplayed(
      window.window(),
      [](const Picture& p) { return within(p.at(320, 150), kTeal, 2); });
  EXPECT_TRUE(within(picture.at(320, 150), kTeal, 2));
}

// ---------------------------------------------------------------------------
// The hand-off from the camera thread to the wizard thread.

class FrameHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(main_.window(), nullptr);
    ASSERT_NE(previewWindow_.window(), nullptr);
    log_.state = state_.get();
    SetWindowLongPtrW(main_.window(), GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(&log_));
    state_->control(wizard::kMainWindow) = main_.window();
    state_->preview = {new PreviewPresenter, destroyPreviewPresenter};
    ASSERT_TRUE(state_->preview->attach(previewWindow_.window()));
  }

  // kMsgFrameReady messages waiting for the main window, taken out.
  std::vector<MSG> takeQueued() {
    std::vector<MSG> queued;
    MSG msg;
    while (PeekMessageW(&msg, main_.window(), wizard::kMsgFrameReady,
                        wizard::kMsgFrameReady, PM_REMOVE))
      queued.push_back(msg);
    return queued;
  }

  std::unique_ptr<ScanWindowState> state_ = makeState();
  FrameReadyLog log_;
  TestWindow main_{200, 100};
  TestWindow previewWindow_{kPreviewWidth, kPreviewHeight, nullptr,
                            Place::kCorner};
};

TEST_F(FrameHandoffTest, ABusyWindowGetsOneNotificationAndDrawsTheNewestFrame) {
  // The wizard thread is busy (it handles no message) while the camera
  // delivers five frames over more than four post intervals.
  const std::uint32_t colors[] = {kRose, kTeal, kOchre, rgb(60, 60, 220),
                                  rgb(230, 230, 60)};
  std::thread camera([&] {
    for (std::uint32_t color : colors) {
      onCameraFrame(state_.get(), solidFrame(320, 180, color));
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
  });
  camera.join();
  EXPECT_TRUE(state_->frames.framePending.load());
  const std::vector<MSG> queued = takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].wParam, 0u);
  EXPECT_EQ(queued[0].lParam, 0);
  DispatchMessageW(&queued[0]);
  EXPECT_EQ(log_.count, 1);
  EXPECT_FALSE(state_->frames.framePending.load());
  const std::uint32_t newest = colors[std::size(colors) - 1];
  const Picture picture = waitForDisplayed(
      previewWindow_.window(),
      [&](const Picture& p) { return within(p.at(320, 150), newest, 2); });
  EXPECT_TRUE(within(picture.at(320, 150), newest, 2))
      << hex(picture.at(320, 150));
  // The next frame notifies again.
  std::thread([&] {
    onCameraFrame(state_.get(), solidFrame(320, 180, kRose));
  }).join();
  EXPECT_EQ(takeQueued().size(), 1u);
}

TEST_F(FrameHandoffTest, ACameraAtThirtyFramesASecondIsThrottled) {
  // About 30 frames a second for about a second, against a window that
  // handles every notification as it comes.
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> dueTicks;  // each time a post was due
  int frames = 0;
  std::uint32_t startTick = 0, endTick = 0;
  std::thread camera([&] {
    startTick = GetTickCount();
    std::uint32_t last = state_->frames.lastFramePostTick;
    for (frames = 0; frames < 30; ++frames) {
      onCameraFrame(state_.get(), solidFrame(320, 180, grey(frames * 8)));
      // The throttle's tick belongs to this thread.
      if (state_->frames.lastFramePostTick != last) {
        last = state_->frames.lastFramePostTick;
        dueTicks.push_back(last);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    endTick = GetTickCount();
    done = true;
  });
  const bool finished = pumpUntil(
      [&] { return done.load() && !state_->frames.framePending.load(); });
  camera.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(frames, 30);
  for (std::size_t i = 1; i < dueTicks.size(); ++i)
    EXPECT_GE(dueTicks[i] - dueTicks[i - 1], wizard::kFramePostIntervalMs)
        << "post " << i;
  // At most one notification per 60 ms of the run (a loaded machine may
  // draw far fewer); none handled while another waited, none without the
  // pending mark.
  const std::uint32_t elapsed = endTick - startTick;
  EXPECT_GE(log_.count, 1);
  EXPECT_LE(log_.count, static_cast<int>(elapsed / 60 + 1));
  EXPECT_LE(log_.count, static_cast<int>(dueTicks.size()));
  EXPECT_EQ(log_.handledWithAnotherQueued, 0);
  EXPECT_EQ(log_.handledWhileNotPending, 0);
}

TEST_F(FrameHandoffTest, AFailedPostKeepsThePendingMarkUntilAFrameIsTaken) {
  HWND gone =
      CreateWindowExW(0, kHostClass, L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                      nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  state_->control(wizard::kMainWindow) = gone;
  onCameraFrame(state_.get(), solidFrame(320, 180, kRose));
  EXPECT_TRUE(state_->frames.framePending.load());
  // Later frames post nothing while the mark stands, also to a window
  // that exists again.
  state_->control(wizard::kMainWindow) = main_.window();
  state_->frames.lastFramePostTick = GetTickCount() - 1000;
  onCameraFrame(state_.get(), solidFrame(320, 180, kTeal));
  EXPECT_TRUE(state_->frames.framePending.load());
  EXPECT_TRUE(takeQueued().empty());
  // Taking the frame clears it and draws the newest.
  presentLatestFrame(state_.get());
  EXPECT_FALSE(state_->frames.framePending.load());
  const Picture picture = waitForDisplayed(
      previewWindow_.window(),
      [](const Picture& p) { return within(p.at(320, 150), kTeal, 2); });
  EXPECT_TRUE(within(picture.at(320, 150), kTeal, 2));
  state_->frames.lastFramePostTick = GetTickCount() - 1000;
  onCameraFrame(state_.get(), solidFrame(320, 180, kRose));
  EXPECT_EQ(takeQueued().size(), 1u);
}

TEST(FrameHandoffWithoutStateTest, NothingHappens) {
  onCameraFrame(nullptr, solidFrame(4, 4, kRose));
  presentLatestFrame(nullptr);
  // A state without a presenter still takes the frame.
  std::unique_ptr<ScanWindowState> state = makeState();
  state->frames.framePending = true;
  presentLatestFrame(state.get());
  EXPECT_FALSE(state->frames.framePending.load());
}

}  // namespace
}  // namespace nscwin
