// The wizard's window driven as a user drives it, under Wine on a virtual
// display, against the rig: text typed into the fields, clicks, the port
// table scrolled, the slider, the check boxes, the 3D view dragged and
// zoomed, the save dialog cancelled, and the outcome heard through the
// result callback. The wizard thread is reached with the rig's virtual
// camera (the thread, window and session the exports use) and once through
// the library's network-camera export with the rig's network camera.
// Screenshots of every page land in the build folder.
//
// The program replaces the global allocation functions
// (sim/testing/refused_allocations.h), so that it can refuse an allocation as a
// machine out of memory would: the next one of a given size, or the next
// one the wizard's thread makes.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "calibrate/settle.h"
#include "capture/rtsp_capture.h"
#include "include/nodescout.h"
#include "link/controller.h"
#include "link/http.h"
#include "platform/paths.h"
#include "session/session.h"
#include "sim/rig/faulty_camera.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_camera_process.h"
#include "sim/rig/shared_library.h"
#include "sim/testing/refused_allocations.h"
#include "sim/testing/subprocess.h"
#include "wizard/layout.h"
#include "wizard/pages.h"
#include "wizard/scan_window_win.h"
#include "wizard/status_text.h"
#include "wizard/window_state.h"
#include "wizard/wizard_thread.h"

namespace nscwin {
namespace {

namespace wz = nsc::wizard;
namespace sim = nsc::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The allocation to refuse next: one of this size (0: none), or the next
// one made on this thread (0: none). Each is refused once.
std::atomic<std::size_t> gRefuseSize{0};
std::atomic<DWORD> gRefuseThread{0};
std::atomic<int> gRefused{0};

bool refuseOnce(std::size_t size) {
  std::size_t wantedSize = gRefuseSize.load(std::memory_order_relaxed);
  DWORD thread = gRefuseThread.load(std::memory_order_relaxed);
  const bool refused = (wantedSize != 0 && wantedSize == size &&
                        gRefuseSize.compare_exchange_strong(wantedSize, 0)) ||
                       (thread != 0 && thread == GetCurrentThreadId() &&
                        gRefuseThread.compare_exchange_strong(thread, 0));
  if (refused) gRefused.fetch_add(1);
  return refused;
}

constexpr double kStepSeconds = 60.0;   // a connect, setup or page change
constexpr double kScanSeconds = 180.0;  // a whole scan, or a 3D solve

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      text.data(), n);
  return text;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// Polls `condition` every 20 ms for at most `seconds`.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How long the wizard's thread may take to answer a message the test sends
// it. It answers between two of its own messages, so one that has not
// answered in this long is hung, and the call fails instead of waiting on
// (a read that fails reads as no text any check expects).
constexpr UINT kAnswerMs = 20000;

// Sends `message` to a window of the wizard's thread and waits at most
// kAnswerMs for its answer; false when none came. The wizard's thread may
// be busy for seconds on end (the 3D solve runs on it), so a thread that
// has not read its queue for a while is waited for all the same.
bool sendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                 LRESULT* answer = nullptr) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL,
                          kAnswerMs, &result) == 0) {
    return false;
  }
  if (answer != nullptr) *answer = static_cast<LRESULT>(result);
  return true;
}

constexpr char kNoAnswer[] = "(the window did not answer)";

// The window's text (GetWindowTextW would send WM_GETTEXT to the wizard's
// thread and wait for it without a bound); kNoAnswer when it did not
// answer.
std::string textOf(HWND window) {
  if (window == nullptr || !IsWindow(window)) return {};
  wchar_t buffer[1024] = {};
  if (!sendBounded(window, WM_GETTEXT, 1024,
                   reinterpret_cast<LPARAM>(buffer))) {
    return kNoAnswer;
  }
  return narrow(buffer);
}

std::wstring classOf(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return name;
}

// The child of `parent` whose top left corner is at (x, y) of the
// parent's client area, of class `className` (any when empty).
HWND childAt(HWND parent, int x, int y, const std::wstring& className = L"") {
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    RECT r;
    GetWindowRect(child, &r);
    POINT corner = {r.left, r.top};
    ScreenToClient(parent, &corner);
    if (corner.x == x && corner.y == y &&
        (className.empty() || classOf(child) == className)) {
      return child;
    }
  }
  return nullptr;
}

// A visible wizard window other than `other`, when there is one.
HWND findWizard(HWND other = nullptr) {
  struct Search {
    HWND other = nullptr;
    HWND found = nullptr;
  } search;
  search.other = other;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        if (window != search->other &&
            classOf(window) == L"NodescoutScanWindow" &&
            IsWindowVisible(window)) {
          search->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits for a wizard's window other than `other` and moves it clear of
// the other tests' windows, which would otherwise cover parts of one
// another on the display the pictures are read from. The move is posted
// to the wizard's thread (a plain SetWindowPos would wait for that thread
// without a bound) and waited for.
HWND waitForWizard(HWND other = nullptr, int top = 40) {
  HWND main = nullptr;
  if (!waitUntil([&] { return (main = findWizard(other)) != nullptr; },
                 kStepSeconds)) {
    return nullptr;
  }
  constexpr int kLeft = 1800;
  SetWindowPos(main, nullptr, kLeft, top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
  const bool moved = waitUntil(
      [&] {
        RECT r;
        return GetWindowRect(main, &r) && r.left == kLeft && r.top == top;
      },
      kStepSeconds);
  EXPECT_TRUE(moved) << "the wizard's window did not move";
  return main;
}

// A visible dialog of the thread that owns `main`.
HWND findDialogOf(HWND main) {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumThreadWindows(
      GetWindowThreadProcessId(main, nullptr),
      [](HWND window, LPARAM data) -> BOOL {
        if (classOf(window) == L"#32770" && IsWindowVisible(window)) {
          reinterpret_cast<Search*>(data)->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A picture of a window as the screen shows it, 0x00RRGGBB per pixel.
struct Shot {
  int width = 0;
  int height = 0;
  int clientLeft = 0;  // the client area's origin in the picture
  int clientTop = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const {  // in client coordinates
    const int px = x + clientLeft, py = y + clientTop;
    if (px < 0 || py < 0 || px >= width || py >= height) return 0xFFFFFFFF;
    return pixels[static_cast<std::size_t>(py) * width + px] & 0xFFFFFF;
  }
  // Whether any pixel of the client rectangle has `rgb`.
  bool contains(int x, int y, int w, int h, std::uint32_t rgb) const {
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) {
        if (at(i, j) == rgb) return true;
      }
    }
    return false;
  }
  bool sameRegion(const Shot& other, int x, int y, int w, int h) const {
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) {
        if (at(i, j) != other.at(i, j)) return false;
      }
    }
    return true;
  }
};

// Prints the pixels of the X screen's rectangle X Y WIDTH HEIGHT: a line
// "WIDTH HEIGHT", then four bytes a pixel (blue, green, red, unused), rows
// top first.
constexpr char kScreenReader[] = R"(import ctypes, ctypes.util, sys
class XImage(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int) for n in ("width", "height", "xoffset",
                "format")] + [("data", ctypes.POINTER(ctypes.c_ubyte))] + [
                (n, ctypes.c_int) for n in ("byte_order", "bitmap_unit",
                "bitmap_bit_order", "bitmap_pad", "depth", "bytes_per_line",
                "bits_per_pixel")]
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
    ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
d = x.XOpenDisplay(None)
left, top, w, h = (int(a) for a in sys.argv[1:5])
image = x.XGetImage(d, x.XDefaultRootWindow(d), left, top, w, h,
                    0xFFFFFFFF, 2)
i = image.contents
if i.bits_per_pixel != 32 or i.byte_order != 0:
    sys.exit(1)
data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
out = sys.stdout.buffer
out.write(b"%d %d\n" % (i.width, i.height))
for y in range(i.height):
    out.write(data[y * i.bytes_per_line:y * i.bytes_per_line + i.width * 4])
out.flush()
)";

// Reads the screen inside `frame` into `shot`; what went wrong, or empty.
// A program of its own reads it, over an X connection of its own: this
// process's threads share one, and when the wizard's thread meets an X
// error on it while it presents the preview (as it does after its window
// grew), libX11 1.8 can leave a screen read of this thread and the wizard's
// present waiting on each other for ever.
std::string readScreen(const RECT& frame, Shot* shot) {
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  nsc::platform::ChildProcess reader;
  nsc::platform::ChildOptions options;
  options.errors = nsc::platform::ChildErrors::kToOutput;
  std::string error;
  if (!reader.start("python3",
                    {"-c", kScreenReader, std::to_string(frame.left),
                     std::to_string(frame.top), std::to_string(width),
                     std::to_string(height)},
                    options, &error)) {
    return "no reader: " + error;
  }
  std::string header;
  int w = 0, h = 0;
  if (reader.readLine(&header, kStepSeconds) !=
          nsc::platform::ChildRead::kData ||
      std::sscanf(header.c_str(), "%d %d", &w, &h) != 2 || w != width ||
      h != height) {
    std::string rest;
    reader.read(&rest, 4096, kStepSeconds);
    int status = -1;
    reader.wait(kStepSeconds, &status);
    return "the reader said \"" + header + "\n" + rest + "\" and ended with " +
           std::to_string(status);
  }
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  std::string data;
  while (data.size() < bytes &&
         reader.read(&data, bytes - data.size(), kStepSeconds) ==
             nsc::platform::ChildRead::kData) {
  }
  reader.wait(kStepSeconds, nullptr);
  if (data.size() != bytes) return "the reader's pixels ended early";
  shot->width = w;
  shot->height = h;
  shot->pixels.resize(static_cast<std::size_t>(w) * h);
  std::memcpy(shot->pixels.data(), data.data(), bytes);
  return {};
}

// Whether a paint of `window` or of a window inside it is still due.
bool paintDue(HWND window) {
  if (GetUpdateRect(window, nullptr, FALSE)) return true;
  bool due = false;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        if (!GetUpdateRect(child, nullptr, FALSE)) return TRUE;
        *reinterpret_cast<bool*>(data) = true;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&due));
  return due;
}

Shot capture(HWND main) {
  // Everything the wizard has changed is painted before the screen is read.
  // The wizard's thread paints once it has nothing else to do, and the test
  // waits for that, bounded: RDW_UPDATENOW from this thread would send it
  // the paints and wait for each without a bound.
  RedrawWindow(main, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  if (!waitUntil([&] { return !paintDue(main); }, kStepSeconds)) {
    ADD_FAILURE() << "the wizard did not paint its window";
  }
  Shot shot;
  RECT frame;
  GetWindowRect(main, &frame);
  POINT origin = {0, 0};
  ClientToScreen(main, &origin);
  shot.clientLeft = origin.x - frame.left;
  shot.clientTop = origin.y - frame.top;
  // A program started on a loaded machine now and then fails to start.
  std::string failed;
  for (int tries = 0; tries < 3; ++tries) {
    failed = readScreen(frame, &shot);
    if (failed.empty()) return shot;
  }
  ADD_FAILURE() << "the screen could not be read: " << failed;
  return shot;
}

void saveShot(const Shot& shot, const std::string& name) {
  const std::filesystem::path folder = wide(NSC_SCREENSHOTS);
  const std::filesystem::path path = folder / wide(name + ".bmp");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = shot.width;
  header.biHeight = -shot.height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  const DWORD bytes = static_cast<DWORD>(shot.pixels.size() * 4);
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + bytes;
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  // Opaque pixels: the screen leaves the fourth byte 0, which viewers
  // take for transparent.
  std::vector<std::uint32_t> opaque = shot.pixels;
  for (std::uint32_t& pixel : opaque) pixel |= 0xFF000000u;
  out.write(reinterpret_cast<const char*>(opaque.data()), bytes);
}

// What the result callback heard.
struct Outcome {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::optional<std::string> text;  // null text: nullopt

  static void record(const char* text, void* userData) {
    auto* self = static_cast<Outcome*>(userData);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    self->text =
        text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    self->called.notify_all();
  }
  bool waitForCall(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return called.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return calls >= 1; });
  }
  int callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// The thread that owns a wizard window. A test waits for it to end, so
// that the process never exits under a wizard still tearing down.
class WizardThread {
 public:
  WizardThread() = default;
  explicit WizardThread(HWND main) { watch(main); }
  ~WizardThread() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  WizardThread(const WizardThread&) = delete;
  WizardThread& operator=(const WizardThread&) = delete;
  void watch(HWND main) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ =
        OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(main, nullptr));
  }
  bool waitEnded(double seconds) const {
    return handle_ == nullptr ||
           WaitForSingleObject(handle_, static_cast<DWORD>(seconds * 1000)) ==
               WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One wizard window as the user sees it.
class Wizard {
 public:
  // `dpi`: the DPI the window was opened at, which places its controls.
  explicit Wizard(HWND main, unsigned dpi = wz::kLayoutDpi)
      : main_(main), dpi_(dpi) {}
  HWND main() const { return main_; }
  HWND item(int id) const { return GetDlgItem(main_, id); }
  HWND status() const { return at(16, 528, L"Static"); }
  HWND viewport() const { return at(16, 40); }
  HWND ledTotal() const { return at(16, 442, L"Static"); }
  HWND viewsLabel() const { return at(16, 428, L"Static"); }
  HWND cameraPreview() const { return at(16, 150, L"Static"); }
  HWND reviewPreview() const { return at(16, 150, L"NodescoutReviewPreview"); }
  std::string statusText() const { return textOf(status()); }
  bool shown(HWND control) const {
    return control != nullptr && IsWindowVisible(control);
  }

  // A click as the mouse gives it; posted, so that a dialog it opens does
  // not hold the test.
  void click(int id) const { click(item(id)); }
  void click(HWND button) const { PostMessageW(button, BM_CLICK, 0, 0); }
  // False when the control did not take the text.
  bool type(int id, const std::string& text) const {
    const std::wstring body = wide(text);
    LRESULT set = FALSE;
    return sendBounded(item(id), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(body.c_str()), &set) &&
           set != FALSE;
  }

  bool waitForStatus(const std::function<bool(const std::string&)>& accept,
                     double seconds) const {
    return waitUntil([&] { return accept(statusText()); }, seconds);
  }
  bool waitForStatus(const std::string& text, double seconds) const {
    return waitForStatus([&](const std::string& s) { return s == text; },
                         seconds);
  }
  bool waitGone(double seconds) const {
    return waitUntil([&] { return !IsWindow(main_); }, seconds);
  }

 private:
  // The control whose corner the 96-DPI layout puts at (x, y).
  HWND at(int x, int y, const std::wstring& className = L"") const {
    return childAt(main_, wz::scaledLength(x, dpi_), wz::scaledLength(y, dpi_),
                   className);
  }

  HWND main_;
  unsigned dpi_;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Whether the status line tells a scan's outcome.
bool scanEnded(const std::string& status) {
  return startsWith(status, "Scan complete") ||
         startsWith(status, "Scan failed: ");
}

// 40 pixels on a helix about a metre across (a cloud the 3D solve can
// place) on port 0 of a controller with 20 ports; the other ports' pixels
// lie outside the picture. A 320 x 240 camera, two angles 20 degrees
// apart, and a third angle aimed so low that the picture shows only the
// helix's 7 top pixels (kViewMostlyOutOfPicture).
sim::Scenario wizardScenario() {
  sim::Scenario s;
  s.name = "wizard-helix";
  s.seed = 7;
  constexpr int kPorts = 20;
  constexpr int kHelixPixels = 40;
  constexpr int kOtherPixels = 2;
  int channel = 0;
  s.controller.ports.clear();
  for (int p = 0; p < kPorts; ++p) {
    sim::LedPort port;
    port.portNumber = p;
    port.pixelCount = p == 0 ? kHelixPixels : kOtherPixels;
    port.startChannel = channel;
    port.colorOrder = p % 2 == 0 ? "RGB" : "GRB";
    channel += port.pixelCount * 3;
    s.controller.ports.push_back(port);
  }
  s.select = {0};
  for (int k = 0; k < kHelixPixels; ++k) {
    const double angle = 0.45 * k;
    s.pixels.push_back(
        {0.5 * std::cos(angle), -0.6 + 1.2 * k / 39.0, 0.5 * std::sin(angle)});
  }
  for (int k = 0; k < (kPorts - 1) * kOtherPixels; ++k) {
    s.pixels.push_back({50.0 + k, 50.0, 0.0});
  }
  s.camera.width = 320;
  s.camera.height = 240;
  s.camera.fx = s.camera.fy = 200;
  s.camera.cx = 160;
  s.camera.cy = 120;
  s.camera.latencyMs = 60;
  s.camera.peak = 400;
  sim::ScenarioView front;
  sim::ScenarioView turned;
  const double a = 20.0 * 3.14159265358979 / 180.0;
  turned.R = {std::cos(a),  0, std::sin(a), 0, 1, 0,
              -std::sin(a), 0, std::cos(a)};
  sim::ScenarioView low;
  low.t = {0, 2.2, 3};
  s.views = {front, turned, low};
  return s;
}
constexpr int kViewMostlyOutOfPicture = 2;

// The rig of one test with its camera, its controller's configuration as
// it was, and the wizard opened on it through the wizard thread.
class WizardRig {
 public:
  WizardRig() : rig_(wizardScenario()) {}
  bool start() {
    if (!rig_.start()) return false;
    before_ = rig_.controller().state();
    return true;
  }
  sim::SimulatedRig& rig() { return rig_; }
  // The window options the next open gives the wizard.
  WindowOptions options;
  // Opens the wizard; the window once it shows.
  HWND open(Outcome* outcome, const std::string& initialHost,
            const std::string& modelName = "",
            std::unique_ptr<ICaptureSource> camera = nullptr,
            const std::string& debugDir = "") {
    startWizardThread(camera != nullptr ? std::move(camera) : rig_.makeCamera(),
                      "", debugDir, initialHost, modelName, &Outcome::record,
                      outcome, options);
    return waitForWizard();
  }
  // Changes the controller's configuration before the wizard comes, as
  // the configuration it began with.
  void changeController(
      const std::function<void(nsc::sim::RigControllerState&)>& change) {
    rig_.controller().updateState(change);
    before_ = rig_.controller().state();
  }
  // The wizard's camera when the test made it faulty (it lives until the
  // wizard ends); stopCamera stops it as a camera that went away does.
  sim::FaultyCamera* faulty = nullptr;
  void stopCamera() {
    if (faulty != nullptr) faulty->camera().stop();
  }
  // The port configuration and the universe file as they were; the input
  // list the controller derives from the file whatever it was before.
  bool controllerAsBefore() {
    const nsc::sim::RigControllerState now = rig_.controller().state();
    return now.pixelStrings == before_.pixelStrings &&
           now.universeFile == before_.universeFile;
  }

 private:
  sim::SimulatedRig rig_;
  nsc::sim::RigControllerState before_;
};

// Connect page to camera page: the host typed (unless given at start),
// port 1 of the long table chosen after scrolling it, setup done.
void connectAndSetUp(const Wizard& w, const std::string& host, bool typeHost,
                     bool screenshots) {
  if (typeHost) {
    // A window given its host connects at once and, on a loaded machine,
    // may be past the connect page already.
    ASSERT_TRUE(w.shown(w.item(wz::kIdConnect)));
    ASSERT_FALSE(w.shown(w.item(wz::kIdContinue)));
    EXPECT_EQ(w.statusText(), wz::kStatusWelcome);
    if (screenshots) saveShot(capture(w.main()), "1-connect");
    // An empty host is refused before anything starts.
    w.click(wz::kIdConnect);
    ASSERT_TRUE(w.waitForStatus(wz::kStatusEnterHost, kStepSeconds));
    ASSERT_TRUE(w.type(wz::kIdHostEdit, host));
    w.click(wz::kIdConnect);
  }
  ASSERT_TRUE(w.waitForStatus(wz::kStatusSelectPorts, kStepSeconds))
      << w.statusText();
  ASSERT_TRUE(w.shown(w.viewport()));
  EXPECT_TRUE(w.shown(w.item(wz::kIdContinue)));
  EXPECT_FALSE(w.shown(w.item(wz::kIdConnect)));
  EXPECT_EQ(textOf(w.ledTotal()), "Total LEDs to scan: 0");

  // Twenty rows, each a check box "Port N" among its controls.
  HWND viewport = w.viewport();
  std::vector<HWND> boxes;
  for (HWND c = GetWindow(viewport, GW_CHILD); c != nullptr;
       c = GetWindow(c, GW_HWNDNEXT)) {
    if (startsWith(textOf(c), "Port ")) boxes.push_back(c);
  }
  ASSERT_EQ(boxes.size(), 20u);
  EXPECT_EQ(textOf(boxes[0]), "Port 1");
  EXPECT_EQ(textOf(boxes[19]), "Port 20");

  // Continue with nothing chosen starts nothing.
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusNoPortSelected, kStepSeconds));

  // The table scrolls by 84 a notch, 28 a line, and stops at its end:
  // range 12 + 28 x 20 = 572 less the client height plus one.
  RECT client;
  GetClientRect(viewport, &client);
  const int maxPosition = 572 - (client.bottom - client.top) + 1;
  auto position = [&] { return GetScrollPos(viewport, SB_VERT); };
  PostMessageW(viewport, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
  EXPECT_TRUE(waitUntil([&] { return position() == 84; }, kStepSeconds))
      << position();
  PostMessageW(viewport, WM_VSCROLL, SB_LINEDOWN, 0);
  EXPECT_TRUE(waitUntil([&] { return position() == 112; }, kStepSeconds))
      << position();
  for (int i = 0; i < 4; ++i) {
    PostMessageW(viewport, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
  }
  EXPECT_TRUE(
      waitUntil([&] { return position() == maxPosition; }, kStepSeconds))
      << position();
  // The rows move with the picture: the last row comes inside the
  // viewport, just above its bottom.
  RECT port;
  GetWindowRect(viewport, &port);
  auto lastRowBottom = [&] {
    RECT last;
    GetWindowRect(boxes[19], &last);
    return last.bottom;
  };
  EXPECT_TRUE(waitUntil(
      [&] {
        return lastRowBottom() <= port.bottom &&
               lastRowBottom() > port.bottom - wz::kPortRowPitch;
      },
      kStepSeconds))
      << lastRowBottom() << " " << port.bottom;
  if (screenshots) saveShot(capture(w.main()), "2-ports-scrolled");
  PostMessageW(viewport, WM_VSCROLL, SB_PAGEUP, 0);
  PostMessageW(viewport, WM_VSCROLL, SB_PAGEUP, 0);
  EXPECT_TRUE(waitUntil([&] { return position() == 0; }, kStepSeconds));

  // Choosing port 1 counts its 40 pixels.
  w.click(boxes[0]);
  ASSERT_TRUE(waitUntil(
      [&] { return textOf(w.ledTotal()) == "Total LEDs to scan: 40"; },
      kStepSeconds))
      << textOf(w.ledTotal());
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  EXPECT_TRUE(w.shown(w.cameraPreview()));
  EXPECT_TRUE(w.shown(w.item(wz::kIdStartScan)));
  EXPECT_FALSE(w.shown(w.viewport()));
}

// On the ports page: port 1 chosen, without scrolling.
void choosePortOne(const Wizard& w) {
  HWND first = nullptr;
  for (HWND c = GetWindow(w.viewport(), GW_CHILD); c != nullptr && !first;
       c = GetWindow(c, GW_HWNDNEXT)) {
    if (textOf(c) == "Port 1") first = c;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(sendBounded(first, BM_CLICK, 0, 0));
}

// The rig's camera renders on a thread of its own. On a loaded machine it
// falls behind now and then, and a scan then fails as it would with a
// camera that stalls. A scan that must end as the test says gets this many
// starts for that, and no other failure is started again.
constexpr int kCameraStarts = 3;

// Whether a scan failed as one whose camera fell behind does.
bool cameraFellBehind(const std::string& status) {
  return startsWith(status, "Scan failed: the camera's recording stalled: ") ||
         startsWith(status, "Scan failed: settle timing failed: ");
}

// Whether a scan that ended with `status` at its `starts`-th start is
// started again: its camera fell behind, and starts are left. Says so in
// the test's output.
bool startAgainAfter(const std::string& status, int starts) {
  if (!cameraFellBehind(status) || starts >= kCameraStarts) return false;
  std::printf("The rig's camera fell behind; Start Scan again after:\n%s\n",
              status.c_str());
  return true;
}

// Start Scan until the status line tells the scan's outcome; screenshots
// of the scanning page with its first progress text. The click is posted,
// and the camera page may still show an earlier scan's failure: the scan
// has begun once the text it showed at the click is gone.
void scanToItsEnd(const Wizard& w, const std::string& shotName) {
  const std::string before = w.statusText();
  w.click(wz::kIdStartScan);
  ASSERT_TRUE(w.waitForStatus([&](const std::string& s) { return s != before; },
                              kStepSeconds));
  // A progress text replaces the first one while the scanning page shows.
  const bool progressed = w.waitForStatus(
      [](const std::string& s) {
        return s != wz::kStatusScanning && !startsWith(s, "Scan complete");
      },
      kScanSeconds);
  if (progressed && !shotName.empty() && !w.shown(w.reviewPreview())) {
    EXPECT_FALSE(w.shown(w.item(wz::kIdStartScan)));
    EXPECT_TRUE(w.shown(w.cameraPreview()));
    saveShot(capture(w.main()), shotName);
  }
  ASSERT_TRUE(w.waitForStatus(scanEnded, kScanSeconds)) << w.statusText();
}

// Start Scan to the review page (started again only after the camera fell
// behind), with scanToItsEnd's screenshots.
void scan(const Wizard& w, const std::string& shotName) {
  for (int starts = 1;; ++starts) {
    ASSERT_NO_FATAL_FAILURE(scanToItsEnd(w, shotName));
    if (!startAgainAfter(w.statusText(), starts)) break;
    // Once the camera runs again.
    ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                          kStepSeconds));
  }
  ASSERT_TRUE(startsWith(w.statusText(), "Scan complete: ")) << w.statusText();
  ASSERT_TRUE(w.shown(w.reviewPreview()));
  EXPECT_TRUE(w.shown(w.item(wz::kIdAddToLayout)));
  EXPECT_TRUE(w.shown(w.item(wz::kIdCancel)));
}

// Removes the controller backups of `host` from the temporary folder: a
// run that was killed may have left one, which every later connect to the
// same address would then name (under Wine all rigs share 127.0.0.1).
void removeBackupsOf(const std::string& host) {
  const std::string prefix = "nodescout-controller-" + host;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const bool ours = name == prefix + ".json" ||
                      (startsWith(name, prefix + "-") &&
                       name.compare(name.size() - 5, 5, ".json") == 0);
    if (ours) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// Each test: its own rig, the wizard opened on it, and what the caller
// heard.
class ScanWindowUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start()) << "no loopback address could be bound";
    removeBackupsOf(rig().host());
  }
  // Opens the wizard through the wizard thread; its window, or null.
  HWND open(const std::string& initialHost, const std::string& modelName = "",
            std::unique_ptr<ICaptureSource> camera = nullptr,
            const std::string& debugDir = "") {
    main_ = rig_.open(&outcome_, initialHost, modelName, std::move(camera),
                      debugDir);
    if (main_ != nullptr) thread_.watch(main_);
    return main_;
  }
  // Opens the wizard, connecting at once, and chooses port 1 on its ports
  // page; its window, or null.
  HWND openOnPortOne() {
    if (open(rig().host()) == nullptr) return nullptr;
    const Wizard w(main_, openedDpi());
    EXPECT_TRUE(w.waitForStatus(wz::kStatusSelectPorts, kStepSeconds))
        << w.statusText();
    choosePortOne(w);
    return main_;
  }
  // The DPI the next open lays the window out at (the display's is 96).
  unsigned openedDpi() const {
    return rig_.options.fontDpi != 0 ? rig_.options.fontDpi : wz::kLayoutDpi;
  }
  // Opens the wizard on a camera that fails as `faults` say.
  HWND openFaulty(const std::string& initialHost, sim::CameraFaults faults) {
    auto camera =
        std::make_unique<sim::FaultyCamera>(rig().makeCamera(), faults);
    faulty_ = camera.get();
    rig_.faulty = faulty_;
    return open(initialHost, "", std::move(camera));
  }
  void TearDown() override {
    // A test that stopped half-way leaves its wizard open: close it.
    if (main_ != nullptr && IsWindow(main_)) {
      PostMessageW(main_, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(thread_.waitEnded(kStepSeconds)) << "the wizard thread runs on";
  }
  sim::SimulatedRig& rig() { return rig_.rig(); }
  // The controller's next requests to `method` `path` get `action`.
  void addFault(nsc::sim::RigFaultAction action, const char* method,
                const char* path, int delayMs = 0) {
    nsc::sim::RigFault fault;
    fault.action = action;
    fault.method = method;
    fault.path = path;
    fault.count = delayMs > 0 ? 1 : -1;
    fault.delayMs = delayMs;
    rig().controller().addFault(fault);
  }
  // The wizard ended without a model: one null report, the window gone,
  // the controller as it was.
  void expectEndedWithoutModel(const Wizard& w) {
    ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
    EXPECT_FALSE(outcome_.text.has_value());
    EXPECT_TRUE(w.waitGone(kStepSeconds));
    EXPECT_TRUE(rig_.controllerAsBefore());
    EXPECT_EQ(outcome_.callCount(), 1);
  }

  WizardRig rig_;
  Outcome outcome_;
  HWND main_ = nullptr;
  WizardThread thread_;
  // The wizard thread's camera when openFaulty made it; it lives until
  // the wizard ends.
  sim::FaultyCamera* faulty_ = nullptr;
};

TEST_F(ScanWindowUnderWine, MapsTheRigFromConnectToAddToLayout) {
  HWND main = open("", "Helix");
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  EXPECT_EQ(textOf(main), "Lumatrace \xE2\x80\x94 Scan");
  RECT client;
  GetClientRect(main, &client);
  EXPECT_GE(client.right, 664);
  EXPECT_GE(client.bottom, 562);

  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), true, true));

  // Under Wine, Direct2D draws the live picture into an X window of its
  // own off the screen: the screenshot shows the preview control, and the
  // presenter's letterboxing is checked where its picture can be read.
  saveShot(capture(main), "3-camera");
  HWND slider = w.item(wz::kIdBrightness);
  ASSERT_TRUE(w.shown(slider));
  EXPECT_TRUE(sendBounded(slider, TBM_SETPOS, TRUE, 160));
  PostMessageW(main, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 160),
               reinterpret_cast<LPARAM>(slider));

  ASSERT_NO_FATAL_FAILURE(scan(w, "4-scanning"));
  EXPECT_EQ(textOf(w.viewsLabel()), "Views: 1");
  EXPECT_FALSE(IsWindowEnabled(w.item(wz::kIdShow3d)));
  EXPECT_EQ(w.statusText().find("(or enable Show 3D)"), std::string::npos);
  // The 2D review: the near-black background, the first point green.
  Shot review;
  EXPECT_TRUE(waitUntil(
      [&] {
        review = capture(main);
        return review.contains(16, 150, 640, 270, 0x28FF28);
      },
      kStepSeconds));
  EXPECT_EQ(review.at(16 + 4, 150 + 4), 0x1A1A1Au);
  EXPECT_EQ(review.at(16 + 630, 150 + 260), 0x1A1A1Au);
  saveShot(review, "5-review-2d");

  // A second angle: the review's actions wait for the camera.
  rig().setView(1);
  w.click(wz::kIdCaptureAngle);
  ASSERT_TRUE(w.waitForStatus(
      [](const std::string& s) {
        return s == wz::kStatusRestartingCamera || s == wz::kStatusAimCamera;
      },
      kStepSeconds));
  if (w.statusText() == wz::kStatusRestartingCamera) {
    EXPECT_FALSE(IsWindowEnabled(w.item(wz::kIdAddToLayout)));
  }
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  ASSERT_NO_FATAL_FAILURE(scan(w, ""));
  EXPECT_EQ(textOf(w.viewsLabel()), "Views: 2");
  EXPECT_NE(w.statusText().find(" (or enable Show 3D)"), std::string::npos)
      << w.statusText();
  ASSERT_TRUE(IsWindowEnabled(w.item(wz::kIdShow3d)));
  EXPECT_TRUE(IsWindowEnabled(w.item(wz::kIdAddToLayout)));

  // Show 3D solves on the wizard thread and shows the cloud.
  w.click(wz::kIdShow3d);
  ASSERT_TRUE(w.waitForStatus(
      [](const std::string& s) {
        return startsWith(s, "3D: ") || startsWith(s, "3D solve: ");
      },
      kScanSeconds));
  ASSERT_TRUE(startsWith(w.statusText(), "3D: ")) << w.statusText();
  LRESULT check = BST_UNCHECKED;
  EXPECT_TRUE(sendBounded(w.item(wz::kIdShow3d), BM_GETCHECK, 0, 0, &check));
  EXPECT_EQ(check, BST_CHECKED);
  Shot cloud;
  EXPECT_TRUE(waitUntil(
      [&] {
        cloud = capture(main);
        return cloud.contains(16, 150, 640, 270, 0x28FF28);
      },
      kStepSeconds));
  EXPECT_EQ(cloud.at(16 + 4, 150 + 4), 0x1A1A1Au);
  saveShot(cloud, "6-review-3d");

  // Dragging turns the cloud, the wheel zooms it.
  HWND view = w.reviewPreview();
  PostMessageW(view, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(200, 120));
  PostMessageW(view, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(260, 150));
  PostMessageW(view, WM_LBUTTONUP, 0, MAKELPARAM(260, 150));
  Shot turned;
  EXPECT_TRUE(waitUntil(
      [&] {
        turned = capture(main);
        return !turned.sameRegion(cloud, 17, 151, 638, 268);
      },
      kStepSeconds));
  saveShot(turned, "7-review-3d-turned");
  PostMessageW(view, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
  Shot zoomed;
  EXPECT_TRUE(waitUntil(
      [&] {
        zoomed = capture(main);
        return !zoomed.sameRegion(turned, 17, 151, 638, 268);
      },
      kStepSeconds));

  // Save to File…, the dialog cancelled: nothing changes.
  const std::string before = w.statusText();
  w.click(wz::kIdSaveToFile);
  HWND dialog = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] { return (dialog = findDialogOf(main)) != nullptr; }, kStepSeconds))
      << "no save dialog";
  EXPECT_EQ(textOf(dialog), "Save mapped model");
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  ASSERT_TRUE(waitUntil([&] { return !IsWindow(dialog); }, kStepSeconds));
  ASSERT_TRUE(
      waitUntil([&] { return IsWindowEnabled(main) != FALSE; }, kStepSeconds));
  EXPECT_EQ(w.statusText(), before);
  EXPECT_EQ(outcome_.callCount(), 0);

  // Add to Layout: the model's path, once, with the controller back.
  w.click(wz::kIdAddToLayout);
  ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
  ASSERT_TRUE(outcome_.text.has_value());
  EXPECT_NE(outcome_.text->find(".gbmodel"), std::string::npos)
      << *outcome_.text;
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(wide(*outcome_.text))))
      << *outcome_.text;
  EXPECT_TRUE(rig_.controllerAsBefore());
  EXPECT_TRUE(w.waitGone(kStepSeconds));
  EXPECT_EQ(outcome_.callCount(), 1);
}

// Given a host, the wizard connects at once; after a scan Discard &&
// Rescan brings the camera back with no views, and Cancel ends the
// wizard with no model. Its scan-data folder lies below a file, so no
// scan folder can be made there: each scan still maps, the status line
// says on a line of its own that the data was not saved, and Save Scan
// Data… stays hidden.
TEST_F(ScanWindowUnderWine, ConnectsAtOnceAndCancelsAfterADiscard) {
  const std::filesystem::path notAFolder =
      std::filesystem::temp_directory_path() /
      ("wizard-not-a-folder-" + std::to_string(GetCurrentProcessId()));
  std::ofstream(notAFolder) << "a file";
  HWND main = open(rig().host(), "", nullptr, (notAFolder / "scans").string());
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  EXPECT_EQ(textOf(w.item(wz::kIdHostEdit)), rig().host());
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));
  ASSERT_NO_FATAL_FAILURE(scan(w, ""));
  // The folder that could not be made, and the system's reason.
  EXPECT_NE(w.statusText().find(". Accept to save, or Discard.\nScan data "
                                "not saved: could not create the folder " +
                                (notAFolder / "scans").string()),
            std::string::npos)
      << w.statusText();
  EXPECT_FALSE(w.shown(w.item(wz::kIdSaveScanData)));
  saveShot(capture(main), "5-review-scan-data-not-saved");

  w.click(wz::kIdDiscardRescan);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  EXPECT_FALSE(IsWindowEnabled(w.item(wz::kIdShow3d)));
  ASSERT_NO_FATAL_FAILURE(scan(w, ""));
  EXPECT_EQ(textOf(w.viewsLabel()), "Views: 1");

  w.click(wz::kIdCancel);
  expectEndedWithoutModel(w);
  std::error_code ec;
  std::filesystem::remove(notAFolder, ec);
}

// Closing the window while the setup still runs waits for it, then ends
// the wizard without showing its result and puts the controller back.
TEST_F(ScanWindowUnderWine, ACloseDuringSetupWaitsForItThenRestores) {
  HWND main = openOnPortOne();
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);

  // The controller takes its time over the new port configuration.
  addFault(nsc::sim::RigFaultAction::kSlow, "POST", nsc::kCtrlPixelStringsPath,
           4000);
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusUpdatingController, kStepSeconds));
  EXPECT_FALSE(IsWindowEnabled(w.item(wz::kIdContinue)));
  // Handled before this returns; the setup still waits for its answer.
  EXPECT_TRUE(sendBounded(main, WM_CLOSE, 0, 0));
  EXPECT_TRUE(IsWindow(main));
  EXPECT_EQ(outcome_.callCount(), 0);
  // A second close and a click change nothing meanwhile.
  EXPECT_TRUE(sendBounded(main, WM_CLOSE, 0, 0));
  EXPECT_TRUE(sendBounded(w.item(wz::kIdContinue), BM_CLICK, 0, 0));

  expectEndedWithoutModel(w);
}

// Closing the window while the scan calibrates says at once that the scan
// is being stopped and the controller put back; the scan stops at its next
// step (its own recording never starts), the window goes long before the
// scan would have ended, and the controller ends as it began.
TEST_F(ScanWindowUnderWine, ACloseDuringTheScanStopsItAtItsNextStep) {
  HWND main = openFaulty(rig().host(), {});
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));
  w.click(wz::kIdStartScan);
  ASSERT_TRUE(w.waitForStatus(
      [](const std::string& s) {
        return startsWith(s, "Calibrating brightness\xE2\x80\xA6 ") ||
               scanEnded(s);
      },
      kScanSeconds))
      << w.statusText();
  ASSERT_TRUE(startsWith(w.statusText(), "Calibrating brightness"))
      << w.statusText();
  const Clock::time_point closed = Clock::now();
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(w.waitForStatus(wz::kStatusStoppingScan, 5.0)) << w.statusText();
  const double shown =
      std::chrono::duration<double>(Clock::now() - closed).count();
  saveShot(capture(main), "13-closing-during-scan");
  // The rest of the calibration, the patterns, the probes and the
  // extraction would take half a minute and more under Wine; a step takes
  // well under a second, the teardown a few.
  ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
  EXPECT_FALSE(outcome_.text.has_value());
  EXPECT_TRUE(w.waitGone(kStepSeconds));
  const double gone =
      std::chrono::duration<double>(Clock::now() - closed).count();
  std::printf(
      "closed during the scan: stopping text after %.2f s, window "
      "gone after %.2f s\n",
      shown, gone);
  EXPECT_LT(gone, 20.0);
  EXPECT_EQ(faulty_->recordingPaths().size(), 1u)
      << "the scan's own recording started";
  EXPECT_TRUE(rig_.controllerAsBefore());
  EXPECT_EQ(outcome_.callCount(), 1);
}

// A scan that mapped but whose model file cannot be written keeps its
// review: the status line names the file and the reason, and once the file
// can be written Add to Layout hands it on.
TEST_F(ScanWindowUnderWine, AModelFileThatCannotBeWrittenKeepsTheReview) {
  const std::string name = "Unwritable" + std::to_string(GetCurrentProcessId());
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / (name + ".gbmodel");
  std::error_code ec;
  std::filesystem::remove_all(file, ec);
  // A folder holds the model file's name: no file can take it.
  ASSERT_TRUE(std::filesystem::create_directories(file, ec)) << ec.message();
  HWND main = open(rig().host(), name);
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));
  for (int starts = 1;; ++starts) {
    ASSERT_NO_FATAL_FAILURE(scanToItsEnd(w, ""));
    if (!startAgainAfter(w.statusText(), starts)) break;
    ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                          kStepSeconds));
  }
  const std::string status = w.statusText();
  EXPECT_TRUE(startsWith(status, "Scan complete: ")) << status;
  EXPECT_NE(status.find("\nModel not saved: could not write model file: " +
                        file.string() + ": "),
            std::string::npos)
      << status;
  EXPECT_TRUE(w.shown(w.reviewPreview()));
  EXPECT_TRUE(w.shown(w.item(wz::kIdAddToLayout)));
  saveShot(capture(main), "5-review-model-not-saved");
  // Add to Layout cannot write it either: the review stays, and says so.
  w.click(wz::kIdAddToLayout);
  EXPECT_TRUE(w.waitForStatus(
      [](const std::string& s) {
        return startsWith(s,
                          "Could not produce model: could not write model "
                          "file: ");
      },
      kStepSeconds))
      << w.statusText();
  EXPECT_EQ(outcome_.callCount(), 0);
  EXPECT_TRUE(IsWindow(main));
  // The folder fixed, Add to Layout writes the model and hands it on.
  std::filesystem::remove_all(file, ec);
  w.click(wz::kIdAddToLayout);
  ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
  ASSERT_TRUE(outcome_.text.has_value());
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(wide(*outcome_.text))))
      << *outcome_.text;
  EXPECT_TRUE(w.waitGone(kStepSeconds));
  EXPECT_TRUE(rig_.controllerAsBefore());
  std::filesystem::remove(std::filesystem::path(wide(*outcome_.text)), ec);
}

// A controller that refuses its configuration back: the caller hears the
// end first, then the user is told, in a message box owned by the wizard,
// which file keeps the configuration.
TEST_F(ScanWindowUnderWine, AFailedRestoreIsShownBeforeTheWindowGoes) {
  HWND main = open(rig().host());
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));

  addFault(nsc::sim::RigFaultAction::kStatus500, "POST",
           nsc::kCtrlPixelStringsPath);
  PostMessageW(main, WM_CLOSE, 0, 0);
  HWND box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = findDialogOf(main)) != nullptr; },
                        kStepSeconds))
      << "no message box";
  EXPECT_EQ(textOf(box), "Lumatrace \xE2\x80\x94 Scan");
  EXPECT_EQ(GetWindow(box, GW_OWNER), main);
  std::string message;
  for (HWND c = GetWindow(box, GW_CHILD); c != nullptr;
       c = GetWindow(c, GW_HWNDNEXT)) {
    message += textOf(c) + "\n";
  }
  EXPECT_NE(message.find("could not restore controller configuration: "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("nodescout-controller-"), std::string::npos)
      << message;
  // Reported already, and only once; the window waits for the user.
  ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
  EXPECT_FALSE(outcome_.text.has_value());
  EXPECT_TRUE(IsWindow(main));
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_TRUE(w.waitGone(kStepSeconds));
  EXPECT_EQ(outcome_.callCount(), 1);
  rig().controller().clearFaults();
}

// A scan that fails, early (the camera still running, its recording
// refused) or late (after the scan stopped the camera), by the camera, the
// controller or a prop the camera cannot see, brings the camera page back
// with a live camera and the scan's failure on the status line, and never
// offers Add to Layout; once the cause is gone the next Start Scan maps,
// and a close puts the controller back.
struct FailedScanCase {
  const char* name;
  sim::CameraFaults (*faults)();  // null: a camera without faults
  std::string error;              // how the status line begins after it
  // The rig's part: `cause` runs before the wizard opens, or with `causeAt`
  // once the first scan's status line begins with that text; `cure` takes
  // it back once the failure shows.
  void (*cause)(WizardRig& rig) = nullptr;
  const char* causeAt = nullptr;
  void (*cure)(WizardRig& rig) = nullptr;
};

void controllerOffline(WizardRig& rig) {
  rig.rig().controller().setOffline(true);
}
void controllerBack(WizardRig& rig) {
  rig.rig().controller().setOffline(false);
}

// Every string of the controller's output configuration at `from` %
// brightness shows `to` % instead.
void replaceBrightness(nsc::sim::RigControllerState& state, int from, int to) {
  if (!state.pixelStrings) return;
  const std::string old = "\"brightness\":" + std::to_string(from);
  const std::string now = "\"brightness\":" + std::to_string(to);
  std::string& text = *state.pixelStrings;
  for (std::size_t at = text.find(old); at != std::string::npos;
       at = text.find(old, at + now.size())) {
    text.replace(at, old.size(), now);
  }
}
// The controller's strings at 1 %, which the scan's configuration keeps
// (at 15 % the camera still shows them plainly, and they map); then raised
// to the scan's 40 % on the controller itself.
void propTooDim(WizardRig& rig) {
  rig.changeController([](nsc::sim::RigControllerState& state) {
    replaceBrightness(state, sim::LedPort{}.brightness, 1);
  });
}
void propBrightAgain(WizardRig& rig) {
  rig.rig().controller().updateState([](nsc::sim::RigControllerState& state) {
    replaceBrightness(state, 1, 40);
  });
}
// The camera aimed so that 7 of the 40 pixels are in its picture; then
// at the whole prop again.
void propMostlyOutOfPicture(WizardRig& rig) {
  rig.rig().setView(kViewMostlyOutOfPicture);
}
void propInPictureAgain(WizardRig& rig) { rig.rig().setView(0); }

void cameraStops(WizardRig& rig) { rig.stopCamera(); }

// The scan's own recording is the second; the first is the calibration's.
bool isPatternFrame(const sim::AskedFrame& frame, int recording) {
  return recording >= 2 && frame.maxDimension > nsc::kSettleProbeMaxDimension;
}

const FailedScanCase kFailedScans[] = {
    {"RecordingRefused",
     [] {
       sim::CameraFaults faults;
       faults.refuseRecording = true;
       return faults;
     },
     "Scan failed: refused\n"},
    // The pattern frames 8 to 20 come from 0.4 s later, as after a gap.
    {"RecordingStalled",
     [] {
       sim::CameraFaults faults;
       auto asked = std::make_shared<int>(0);
       faults.extract = [asked](sim::AskedFrame* frame,
                                const std::vector<CaptureMarker>&, int earlier,
                                int recording) {
         if (earlier == 0) *asked = 0;
         if (!isPatternFrame(*frame, recording)) return true;
         const int pattern = (*asked)++;
         if (pattern >= 8 && pattern <= 20) frame->seconds += 0.4;
         return true;
       };
       return faults;
     },
     "Scan failed: the camera's recording stalled: "},
    {"ExtractionsRefused",
     [] {
       sim::CameraFaults faults;
       faults.extract =
           [](sim::AskedFrame* frame, const std::vector<CaptureMarker>&, int,
              int recording) { return !isPatternFrame(*frame, recording); };
       return faults;
     },
     "Scan failed: could not extract any scan frames\n"},
    {"ControllerStoppedInCalibration", nullptr,
     std::string("Scan failed: ") + nsc::kMsgControllerStopped + "\n",
     controllerOffline, "Calibrating brightness\xE2\x80\xA6", controllerBack},
    {"ControllerStoppedInRecording", nullptr,
     std::string("Scan failed: ") + nsc::kMsgControllerStopped + "\n",
     controllerOffline, "Recording scan patterns\xE2\x80\xA6", controllerBack},
    // The camera stopped just before the scan, before the camera page
    // found it silent: the scan names the camera that does not run.
    {"CameraNotRunning", nullptr,
     "Scan failed: not started: the camera \"virtual camera\" is not running",
     cameraStops, "Measuring camera noise"},
    {"PropTooDim", nullptr,
     std::string("Scan failed: ") + nsc::kMsgNoPatternSeen + "\n", propTooDim,
     nullptr, propBrightAgain},
    // Fewer than a quarter of the pixels measured: the count, and what to
    // check.
    {"PropMostlyOutOfPicture", nullptr, "Scan failed: the camera saw only ",
     propMostlyOutOfPicture, nullptr, propInPictureAgain},
};

void PrintTo(const FailedScanCase& c, std::ostream* out) { *out << c.name; }

class FailedScanUnderWine : public ScanWindowUnderWine,
                            public testing::WithParamInterface<FailedScanCase> {
};

TEST_P(FailedScanUnderWine, CanBeRunAgain) {
  const FailedScanCase& c = GetParam();
  if (c.cause != nullptr && c.causeAt == nullptr) c.cause(rig_);
  HWND main = openFaulty(
      rig().host(), c.faults != nullptr ? c.faults() : sim::CameraFaults{});
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));

  if (c.causeAt != nullptr) {
    w.click(wz::kIdStartScan);
    ASSERT_TRUE(w.waitForStatus(
        [&](const std::string& s) {
          return startsWith(s, c.causeAt) || scanEnded(s);
        },
        kScanSeconds))
        << w.statusText();
    ASSERT_TRUE(startsWith(w.statusText(), c.causeAt)) << w.statusText();
    c.cause(rig_);
    ASSERT_TRUE(w.waitForStatus(scanEnded, kScanSeconds)) << w.statusText();
  } else {
    // The camera may fall behind before the case's own cause shows.
    for (int starts = 1;; ++starts) {
      ASSERT_NO_FATAL_FAILURE(scanToItsEnd(w, ""));
      const std::string ended = w.statusText();
      if (startsWith(ended, c.error) || !startAgainAfter(ended, starts)) break;
      ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                            kStepSeconds));
    }
  }
  EXPECT_FALSE(w.shown(w.item(wz::kIdAddToLayout)));
  // The camera page comes back once the camera runs again, the failure
  // still shown.
  ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                        kStepSeconds));
  const std::string failed = w.statusText();
  EXPECT_TRUE(startsWith(failed, c.error)) << failed;
  EXPECT_NE(failed.find("\nClose the window to cancel."), std::string::npos)
      << failed;
  if (c.cause == propMostlyOutOfPicture) {
    // The 7 pixels in the picture measured, of 40, or a few more or
    // fewer: the decoder may place an id beyond the picture's edge on the
    // spot of the last pixel in it. Any count below 10 fails.
    bool named = false;
    for (int measured = 1; measured < 10; ++measured) {
      named = named || failed == wz::scanFailedStatus(
                                     nsc::tooFewMeasuredError(measured, 40));
    }
    EXPECT_TRUE(named) << failed;
  }
  EXPECT_EQ(failed.find("Setup failed"), std::string::npos) << failed;
  EXPECT_TRUE(w.shown(w.cameraPreview()));
  const std::int64_t frames = faulty_->camera().framesCaptured();
  EXPECT_TRUE(waitUntil(
      [&] { return faulty_->camera().framesCaptured() >= frames + 3; },
      kStepSeconds))
      << "the camera did not start again";
  EXPECT_FALSE(w.shown(w.item(wz::kIdAddToLayout)));
  // Not even a click that reaches the hidden Add to Layout hands anything
  // on.
  EXPECT_TRUE(
      sendBounded(main, WM_COMMAND, MAKEWPARAM(wz::kIdAddToLayout, BN_CLICKED),
                  reinterpret_cast<LPARAM>(w.item(wz::kIdAddToLayout))));
  EXPECT_TRUE(IsWindow(main));
  EXPECT_EQ(outcome_.callCount(), 0);
  saveShot(capture(main), std::string("9-camera-after-") + c.name);

  faulty_->setFaults({});
  if (c.cure != nullptr) c.cure(rig_);
  ASSERT_NO_FATAL_FAILURE(scan(w, ""));
  EXPECT_EQ(textOf(w.viewsLabel()), "Views: 1");
  PostMessageW(main, WM_CLOSE, 0, 0);
  expectEndedWithoutModel(w);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedScanUnderWine,
                         testing::ValuesIn(kFailedScans),
                         [](const testing::TestParamInfo<FailedScanCase>& i) {
                           return std::string(i.param.name);
                         });

// A camera that stops on the camera page, its stream ended with a reason
// or fallen silent, is said on the status line; one whose restart after a
// failed scan failed is said by that failure. Start Scan first starts it
// again, and a camera that will not start fails the scan at once with its
// own text, before any recording; the camera page stays, without Add to
// Layout, and a close puts the controller back.
struct StoppedCameraCase {
  const char* name;
  // What the stream's end tells (empty: silent); null: the camera stops
  // with a failed scan and does not start again.
  const char* reason;
};

const StoppedCameraCase kStoppedCameras[] = {
    {"StreamEnded", "the camera closed the connection"},
    {"FellSilent", ""},
    {"RestartFailed", nullptr},
};

void PrintTo(const StoppedCameraCase& c, std::ostream* out) { *out << c.name; }

class StoppedCameraUnderWine
    : public ScanWindowUnderWine,
      public testing::WithParamInterface<StoppedCameraCase> {};

TEST_P(StoppedCameraUnderWine, IsSaidAndStartedAgainByStartScan) {
  const StoppedCameraCase& c = GetParam();
  HWND main = openFaulty(rig().host(), {});
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));

  const std::string gone = "the camera is gone";
  sim::CameraFaults faults;
  if (c.reason != nullptr) {
    faults.streamStops = c.reason;
    faulty_->setFaults(faults);
    const std::string stopped = wz::cameraStoppedStatus(c.reason);
    ASSERT_TRUE(w.waitForStatus(stopped, kStepSeconds)) << w.statusText();
    faulty_->camera().failStart(gone);
  } else {
    faults.refuseRecording = true;
    faulty_->setFaults(faults);
    faulty_->camera().failStart(gone);
    w.click(wz::kIdStartScan);
    const std::string failed = wz::scanAndRestartFailedStatus("refused", gone);
    ASSERT_TRUE(w.waitForStatus(failed, kScanSeconds)) << w.statusText();
  }
  ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                        kStepSeconds));
  saveShot(capture(main), std::string("12-camera-stopped-") + c.name);

  const std::size_t recordings = faulty_->recordingPaths().size();
  w.click(wz::kIdStartScan);
  const std::string failed = wz::scanFailedStatus(gone);
  ASSERT_TRUE(w.waitForStatus(failed, kStepSeconds)) << w.statusText();
  EXPECT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                        kStepSeconds));
  EXPECT_EQ(faulty_->recordingPaths().size(), recordings);
  EXPECT_FALSE(w.shown(w.item(wz::kIdAddToLayout)));
  EXPECT_EQ(outcome_.callCount(), 0);
  // No second look finds the same camera stopped again.
  EXPECT_EQ(w.statusText(), failed);
  PostMessageW(main, WM_CLOSE, 0, 0);
  expectEndedWithoutModel(w);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedCameraUnderWine, testing::ValuesIn(kStoppedCameras),
    [](const testing::TestParamInfo<StoppedCameraCase>& i) {
      return std::string(i.param.name);
    });

// The longest texts the status line shows: the scan's failures that say
// what to check, the stalled recording, and a failed scan whose camera
// restart failed too.
std::vector<std::string> longestStatusTexts() {
  return {
      wz::scanFailedStatus(nsc::kMsgNoPixelMeasured),
      wz::scanFailedStatus(nsc::tooFewMeasuredError(1124, 4500)),
      wz::scanFailedStatus(
          "the camera's recording stalled: 125 of 125 pattern frames came "
          "while it stalled or have no picture near their time"),
      wz::scanAndRestartFailedStatus(nsc::kMsgControllerStopped,
                                     kMsgStreamSilent),
      wz::scanAndRestartFailedStatus(nsc::kMsgNoPatternSeen, kMsgStreamSilent),
  };
}

// How a text sits in the status line, measured as the label draws it: in
// its own font, wrapped at its width.
struct StatusFit {
  int lineHeight = 0;  // one line of the font
  int needed = 0;      // the wrapped text
  int height = 0;      // the label's client height
  int bottom = 0;      // the label's bottom in the main window's client area
  int clientBottom = 0;
  int width = 0;        // the label's client width
  int singleWidth = 0;  // the text on one line
  int right = 0;        // the label's right in the main window's client area
  int clientRight = 0;
  bool measured = false;  // false: the label did not say its font
};

StatusFit statusFit(HWND main, HWND status, const std::string& text) {
  StatusFit fit;
  RECT client;
  GetClientRect(status, &client);
  LRESULT font = 0;
  if (!sendBounded(status, WM_GETFONT, 0, 0, &font) || font == 0) return fit;
  fit.measured = true;
  // A DC of the screen the label is on measures its font as the label's own
  // does, and is not the wizard thread's to lend.
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  fit.lineHeight = metrics.tmHeight;
  const std::wstring body = wide(text);
  RECT needed = {0, 0, client.right, 0};
  DrawTextW(dc, body.c_str(), static_cast<int>(body.size()), &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  RECT single = {};
  DrawTextW(dc, body.c_str(), static_cast<int>(body.size()), &single,
            DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteDC(dc);
  fit.needed = needed.bottom;
  fit.height = client.bottom;
  fit.width = client.right;
  fit.singleWidth = single.right;
  RECT box;
  GetWindowRect(status, &box);
  POINT corner = {box.right, box.bottom};
  ScreenToClient(main, &corner);
  fit.bottom = corner.y;
  fit.right = corner.x;
  RECT mainClient;
  GetClientRect(main, &mainClient);
  fit.clientBottom = mainClient.bottom;
  fit.clientRight = mainClient.right;
  return fit;
}

// The camera page at 100 % and at 200 %: each of the longest texts in
// full, every line of it inside the status line and the status line inside
// the window; screenshots of the longest.
class StatusLineUnderWine : public ScanWindowUnderWine,
                            public testing::WithParamInterface<unsigned> {};

TEST_P(StatusLineUnderWine, ShowsTheLongestTextsInFull) {
  const unsigned dpi = GetParam();
  rig_.options.fontDpi = dpi;
  HWND main = openOnPortOne();
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main, dpi);
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  HWND status = w.status();
  ASSERT_NE(status, nullptr);
  // The font follows the DPI: a line at 200 % is about twice as high.
  const StatusFit first = statusFit(main, status, w.statusText());
  ASSERT_TRUE(first.measured);
  EXPECT_GE(first.lineHeight, static_cast<int>(12 * dpi / 96)) << dpi;
  EXPECT_LE(first.needed, first.height);

  std::string tallest;
  int tallestNeeded = 0;
  for (const std::string& text : longestStatusTexts()) {
    SCOPED_TRACE(text);
    PostMessageW(main, wz::kMsgProgress, 0,
                 reinterpret_cast<LPARAM>(new std::string(text)));
    ASSERT_TRUE(w.waitForStatus(text, kStepSeconds)) << w.statusText();
    const StatusFit fit = statusFit(main, status, text);
    ASSERT_TRUE(fit.measured);
    EXPECT_GE(fit.needed, 3 * fit.lineHeight) << "wraps to lines of its own";
    EXPECT_LE(fit.needed, fit.height);
    EXPECT_LE(fit.bottom, fit.clientBottom);
    if (fit.needed > tallestNeeded) {
      tallestNeeded = fit.needed;
      tallest = text;
    }
  }
  PostMessageW(main, wz::kMsgProgress, 0,
               reinterpret_cast<LPARAM>(new std::string(tallest)));
  ASSERT_TRUE(w.waitForStatus(tallest, kStepSeconds));
  EXPECT_TRUE(w.shown(w.item(wz::kIdStartScan)));
  saveShot(capture(main), "10-camera-longest-status-" +
                              std::to_string(dpi * 100 / 96) + "-percent");
  PostMessageW(main, WM_CLOSE, 0, 0);
  expectEndedWithoutModel(w);
}

INSTANTIATE_TEST_SUITE_P(Scale, StatusLineUnderWine, testing::Values(96u, 192u),
                         [](const testing::TestParamInfo<unsigned>& i) {
                           return "Dpi" + std::to_string(i.param);
                         });

// How the visible controls of one page sit at one DPI.
struct PageFit {
  int controls = 0;  // controls checked
  int cut = 0;       // whose text does not fit their box
  int overlapping = 0;
  int outside = 0;                  // not inside the main window's client area
  std::vector<std::string> faults;  // one line each
};

std::string rectText(const RECT& r) {
  return std::to_string(r.right - r.left) + " x " +
         std::to_string(r.bottom - r.top) + " at " + std::to_string(r.left) +
         ", " + std::to_string(r.top);
}

// The items of a combo box, asked of the wizard's thread with a bound.
std::vector<std::wstring> comboItems(HWND combo) {
  std::vector<std::wstring> items;
  LRESULT count = 0;
  if (!sendBounded(combo, CB_GETCOUNT, 0, 0, &count)) return items;
  for (LRESULT i = 0; i < count; ++i) {
    wchar_t buffer[256] = {};
    LRESULT length = 0;
    if (sendBounded(combo, CB_GETLBTEXTLEN, i, 0, &length) && length < 255 &&
        sendBounded(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buffer))) {
      items.push_back(buffer);
    }
  }
  return items;
}

// One visible control and where it is on the screen.
struct Placed {
  HWND window = nullptr;
  RECT screen = {};
  std::string name;  // class and text, for the faults
};

// Whether the text of `control` fits its box, measured with the
// control's own font as the control draws it: a label's text on one line
// within its client width (the status line wrapped at its width), a push
// button's within its edges and focus mark, a check box's beside its mark,
// an edit's within its margins, a combo box's widest item within the field
// beside the arrow; every text no higher than its box. What does not fit
// is added to `fit`.
void checkText(HWND control, unsigned dpi, const std::string& name,
               PageFit* fit) {
  ++fit->controls;
  const std::wstring className = classOf(control);
  const LONG style = GetWindowLongW(control, GWL_STYLE);
  RECT client;
  GetClientRect(control, &client);
  std::vector<std::wstring> texts;
  int room = client.right;  // the width the text may take
  int textTop = 0;          // room above the text that it may not take
  bool wraps = false;
  UINT format = DT_CALCRECT | DT_SINGLELINE;
  auto at = [dpi](int length) { return wz::scaledLength(length, dpi); };
  if (_wcsicmp(className.c_str(), L"Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_BLACKRECT) return;
    texts.push_back(wide(textOf(control)));
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
    // The status line wraps by its design; it must show every line.
    wraps = GetDlgCtrlID(control) == 0 && client.right >= at(600);
  } else if (_wcsicmp(className.c_str(), L"Button") == 0) {
    texts.push_back(wide(textOf(control)));
    if ((style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
      room -= at(13) + at(4);  // the mark and the gap after it
    } else {
      room -= 2 * (GetSystemMetrics(SM_CXEDGE) + 1);
    }
  } else if (_wcsicmp(className.c_str(), L"Edit") == 0) {
    texts.push_back(wide(textOf(control)));
    LRESULT margins = 0;
    sendBounded(control, EM_GETMARGINS, 0, 0, &margins);
    room -= LOWORD(margins) + HIWORD(margins) + 1;  // and the caret
    format |= DT_NOPREFIX;
  } else if (_wcsicmp(className.c_str(), L"ComboBox") == 0) {
    texts = comboItems(control);
    COMBOBOXINFO info = {};
    info.cbSize = sizeof info;
    if (!GetComboBoxInfo(control, &info)) {
      ++fit->cut;
      fit->faults.push_back(name + ": no field to measure");
      return;
    }
    room = info.rcItem.right - info.rcItem.left;
    client.bottom = info.rcItem.bottom;
    textTop = info.rcItem.top;
    format |= DT_NOPREFIX;
  } else {
    return;  // no text of its own: placed, not measured
  }
  LRESULT font = 0;
  if (!sendBounded(control, WM_GETFONT, 0, 0, &font) || font == 0) {
    ++fit->cut;
    fit->faults.push_back(name + ": no font of its own");
    return;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  for (const std::wstring& text : texts) {
    if (text.empty()) continue;
    RECT needed = {0, 0, wraps ? client.right : 0, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
              wraps ? (DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS |
                       format & DT_NOPREFIX)
                    : format);
    const int width = needed.right - needed.left;
    const int height =
        std::max<int>(needed.bottom - needed.top, metrics.tmHeight);
    const bool tooWide = !wraps && width > room;
    const bool tooHigh = height > client.bottom - textTop;
    if (tooWide || tooHigh) {
      ++fit->cut;
      fit->faults.push_back(
          name + ": \"" + narrow(text) + "\" needs " + std::to_string(width) +
          " x " + std::to_string(height) + ", has " + std::to_string(room) +
          " x " + std::to_string(client.bottom - textTop));
      break;
    }
  }
  SelectObject(dc, old);
  DeleteDC(dc);
}

bool meets(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom &&
         b.top < a.bottom;
}

bool inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top &&
         inner.right <= outer.right && inner.bottom <= outer.bottom;
}

std::vector<Placed> visibleChildren(HWND parent) {
  std::vector<Placed> children;
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr;
       c = GetWindow(c, GW_HWNDNEXT)) {
    if (!IsWindowVisible(c)) continue;
    Placed placed;
    placed.window = c;
    GetWindowRect(c, &placed.screen);
    placed.name = narrow(classOf(c)) + " \"" + textOf(c) + "\"";
    children.push_back(placed);
  }
  return children;
}

// Every pair of `controls` that meets, and every control not inside
// `area` (screen coordinates), added to `fit`.
void checkPlaces(const std::vector<Placed>& controls, const RECT& area,
                 PageFit* fit) {
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (!inside(controls[i].screen, area)) {
      ++fit->outside;
      fit->faults.push_back(controls[i].name + " (" +
                            rectText(controls[i].screen) + ") lies outside " +
                            rectText(area));
    }
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      if (!meets(controls[i].screen, controls[j].screen)) continue;
      ++fit->overlapping;
      fit->faults.push_back(
          controls[i].name + " (" + rectText(controls[i].screen) + ") meets " +
          controls[j].name + " (" + rectText(controls[j].screen) + ")");
    }
  }
}

// The page the wizard shows, as the user sees it: the main window's
// visible controls and the port table's rows that lie inside its viewport.
PageFit checkPage(HWND main, unsigned dpi) {
  PageFit fit;
  RECT client;
  GetClientRect(main, &client);
  MapWindowPoints(main, nullptr, reinterpret_cast<POINT*>(&client), 2);
  const std::vector<Placed> controls = visibleChildren(main);
  for (const Placed& c : controls) checkText(c.window, dpi, c.name, &fit);
  checkPlaces(controls, client, &fit);
  for (const Placed& c : controls) {
    if (classOf(c.window) != L"NodescoutPortViewport") continue;
    RECT view;
    GetClientRect(c.window, &view);
    MapWindowPoints(c.window, nullptr, reinterpret_cast<POINT*>(&view), 2);
    std::vector<Placed> rows;
    for (const Placed& row : visibleChildren(c.window)) {
      if (inside(row.screen, view)) rows.push_back(row);
    }
    for (const Placed& row : rows) checkText(row.window, dpi, row.name, &fit);
    checkPlaces(rows, view, &fit);
  }
  return fit;
}

// One row of the table the walk prints.
struct FitRow {
  std::string page;
  unsigned dpi = 0;
  PageFit fit;
};

// Every page at 100, 125, 150 and 200 %: walked as a user walks them,
// each visible control's text measured in its own font against its box,
// no two controls meeting and all inside the window; a screenshot of
// each page at each scale.
class PagesAtScaleUnderWine : public ScanWindowUnderWine,
                              public testing::WithParamInterface<unsigned> {
 protected:
  static void TearDownTestSuite() {
    std::printf("\n%-9s %5s %9s %5s %12s %8s\n", "page", "dpi", "controls",
                "cut", "overlapping", "outside");
    for (const FitRow& row : table()) {
      std::printf("%-9s %5u %9d %5d %12d %8d\n", row.page.c_str(), row.dpi,
                  row.fit.controls, row.fit.cut, row.fit.overlapping,
                  row.fit.outside);
    }
    std::fflush(stdout);
  }
  static std::vector<FitRow>& table() {
    static std::vector<FitRow> rows;
    return rows;
  }
  // At 96 DPI every control of the page is where the table puts it, as
  // wide as the table says: no text there needs more.
  static void expectTheTablesLayout(HWND main, wz::WizardPage page) {
    for (const wz::ControlSpec& spec : wz::wizardControls()) {
      if (!wz::controlShownOn(spec, page, true)) continue;
      bool found = false;
      for (const Placed& c : visibleChildren(main)) {
        POINT corner = {c.screen.left, c.screen.top};
        ScreenToClient(main, &corner);
        found = found || (corner.x == spec.x && corner.y == spec.y &&
                          c.screen.right - c.screen.left == spec.width);
      }
      EXPECT_TRUE(found) << "control " << spec.control << " on page " << page;
    }
  }
  // Checks the page shown, keeps its row and saves its picture.
  void checkAndShoot(const Wizard& w, wz::WizardPage shown,
                     const std::string& page) {
    const unsigned dpi = GetParam();
    if (dpi == wz::kLayoutDpi) expectTheTablesLayout(w.main(), shown);
    const PageFit fit = checkPage(w.main(), dpi);
    table().push_back({page, dpi, fit});
    std::string faults;
    for (const std::string& fault : fit.faults) faults += "\n  " + fault;
    EXPECT_GT(fit.controls, 0) << page;
    EXPECT_EQ(fit.cut + fit.overlapping + fit.outside, 0)
        << page << " at " << dpi << " DPI:" << faults;
    saveShot(capture(w.main()),
             "scale/" + std::to_string(dpi) + "-dpi-" + page);
  }
};

TEST_P(PagesAtScaleUnderWine, ShowEveryTextWholeWithNoControlsMeeting) {
  const unsigned dpi = GetParam();
  rig_.options.fontDpi = dpi;
  const std::filesystem::path scans =
      std::filesystem::temp_directory_path() /
      ("nodescout-scale-" + std::to_string(GetCurrentProcessId()) + "-" +
       std::to_string(dpi));
  HWND main = open("", "Helix", nullptr, scans.string());
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main, dpi);
  ASSERT_TRUE(w.shown(w.item(wz::kIdConnect)));
  ASSERT_NO_FATAL_FAILURE(checkAndShoot(w, wz::kPageConnect, "connect"));

  ASSERT_TRUE(w.type(wz::kIdHostEdit, rig().host()));
  w.click(wz::kIdConnect);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusSelectPorts, kStepSeconds))
      << w.statusText();
  ASSERT_NO_FATAL_FAILURE(checkAndShoot(w, wz::kPagePorts, "ports"));

  ASSERT_NO_FATAL_FAILURE(choosePortOne(w));
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  ASSERT_NO_FATAL_FAILURE(checkAndShoot(w, wz::kPageCamera, "camera"));

  bool scanningChecked = false;
  for (int starts = 1;; ++starts) {
    const std::string before = w.statusText();
    w.click(wz::kIdStartScan);
    ASSERT_TRUE(w.waitForStatus(
        [&](const std::string& s) { return s != before; }, kStepSeconds));
    if (!scanningChecked && !w.shown(w.item(wz::kIdStartScan)) &&
        !w.shown(w.reviewPreview())) {
      ASSERT_NO_FATAL_FAILURE(checkAndShoot(w, wz::kPageScanning, "scanning"));
      scanningChecked = true;
    }
    ASSERT_TRUE(w.waitForStatus(scanEnded, kScanSeconds)) << w.statusText();
    if (!startAgainAfter(w.statusText(), starts)) break;
    ASSERT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                          kStepSeconds));
  }
  EXPECT_TRUE(scanningChecked) << "the scanning page was never seen";
  ASSERT_TRUE(startsWith(w.statusText(), "Scan complete: ")) << w.statusText();
  ASSERT_TRUE(w.shown(w.item(wz::kIdSaveScanData)));
  ASSERT_NO_FATAL_FAILURE(checkAndShoot(w, wz::kPageReview, "review"));

  // At 200 % the window still fits the display the tests run on.
  RECT frame;
  GetWindowRect(main, &frame);
  EXPECT_LE(frame.bottom - frame.top, 1800);
  EXPECT_LE(frame.right - frame.left, 3200 - 1800);

  w.click(wz::kIdCancel);
  expectEndedWithoutModel(w);
  std::error_code ec;
  std::filesystem::remove_all(scans, ec);
}

INSTANTIATE_TEST_SUITE_P(Scale, PagesAtScaleUnderWine,
                         testing::Values(96u, 120u, 144u, 192u),
                         [](const testing::TestParamInfo<unsigned>& i) {
                           return "Dpi" + std::to_string(i.param);
                         });

// Moved to a monitor of another scale, the window takes the place the
// system suggests and lays every control out again at the new DPI: the
// font, the controls, the port rows and their scrolling; and back again.
TEST_F(ScanWindowUnderWine, LaysItselfOutAgainWhenTheDpiChanges) {
  HWND main = openOnPortOne();
  ASSERT_NE(main, nullptr) << "no wizard window";
  RECT frame;
  GetWindowRect(main, &frame);
  auto rowPitch = [&](const Wizard& w) {
    HWND viewport = w.viewport();
    HWND first = GetWindow(viewport, GW_CHILD);
    HWND second = first;
    for (int k = 0; k < wz::kPortRowControlCount && second != nullptr; ++k)
      second = GetWindow(second, GW_HWNDNEXT);
    RECT a = {}, b = {};
    GetWindowRect(first, &a);
    GetWindowRect(second, &b);
    return b.top - a.top;
  };
  struct Step {
    unsigned dpi;
    RECT suggested;
  };
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const Step steps[] = {
      {192,
       {frame.left, frame.top, frame.left + 2 * width, frame.top + 2 * height}},
      {96,
       {frame.left, frame.top + 10, frame.left + width,
        frame.top + 10 + height}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.dpi);
    const Wizard w(main, step.dpi);
    PostMessageW(main, WM_DPICHANGED, MAKEWPARAM(step.dpi, step.dpi),
                 reinterpret_cast<LPARAM>(&step.suggested));
    ASSERT_TRUE(waitUntil(
        [&] {
          RECT now;
          return GetWindowRect(main, &now) && now.top == step.suggested.top &&
                 w.status() != nullptr && w.viewport() != nullptr;
        },
        kStepSeconds))
        << "not laid out again";
    const PageFit fit = checkPage(main, step.dpi);
    std::string faults;
    for (const std::string& fault : fit.faults) faults += "\n  " + fault;
    EXPECT_EQ(fit.cut + fit.overlapping + fit.outside, 0) << faults;
    EXPECT_EQ(rowPitch(w), wz::scaledLength(wz::kPortRowPitch, step.dpi));
    // The rows scroll by their own pitch.
    HWND viewport = w.viewport();
    PostMessageW(viewport, WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_TRUE(waitUntil(
        [&] {
          return GetScrollPos(viewport, SB_VERT) ==
                 wz::scaledLength(wz::kPortRowPitch, step.dpi);
        },
        kStepSeconds))
        << GetScrollPos(viewport, SB_VERT);
    saveShot(capture(main), "scale/ports-after-a-change-to-" +
                                std::to_string(step.dpi) + "-dpi");
  }
  PostMessageW(main, WM_CLOSE, 0, 0);
  expectEndedWithoutModel(Wizard(main));
}

// The backup file a session of the controller at `host` keeps in the
// temporary folder.
std::filesystem::path backupFileOf(const std::string& host) {
  return std::filesystem::temp_directory_path() /
         ("nodescout-controller-" + host + ".json");
}

std::optional<std::string> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Two windows on one controller: the second's connect is refused while
// the first holds it, and the first works on and sets the controller up;
// its backup stays as it wrote it. Closed in either order, the controller
// ends as it began; once the first is gone, the second may connect.
class TwoWindowsUnderWine : public ScanWindowUnderWine,
                            public testing::WithParamInterface<bool> {};

TEST_P(TwoWindowsUnderWine, TheSecondIsRefusedUntilTheFirstCloses) {
  const bool firstClosesFirst = GetParam();
  HWND first = openOnPortOne();
  ASSERT_NE(first, nullptr) << "no wizard window";
  const Wizard a(first);

  Outcome secondOutcome;
  startWizardThread(rig().makeCamera(), "", "", rig().host(), "",
                    &Outcome::record, &secondOutcome);
  HWND second = waitForWizard(first, 700);
  ASSERT_NE(second, nullptr) << "no second wizard window";
  const Wizard b(second);
  WizardThread secondThread(second);
  const std::string refused = wz::connectFailedStatus(nsc::kMsgControllerInUse);
  ASSERT_TRUE(b.waitForStatus(refused, kStepSeconds)) << b.statusText();
  EXPECT_EQ(refused,
            "Connect failed: another scan window is connected to this "
            "controller; close it first");
  EXPECT_TRUE(b.shown(b.item(wz::kIdConnect)));

  a.click(wz::kIdContinue);
  ASSERT_TRUE(a.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << a.statusText();
  EXPECT_FALSE(rig_.controllerAsBefore());
  const std::optional<std::string> backup =
      fileBytes(backupFileOf(rig().host()));
  ASSERT_TRUE(backup.has_value()) << backupFileOf(rig().host());
  // A second refusal while the first is set up changes nothing.
  b.click(wz::kIdConnect);
  ASSERT_TRUE(b.waitForStatus(refused, kStepSeconds)) << b.statusText();
  EXPECT_EQ(fileBytes(backupFileOf(rig().host())), backup);

  auto closeSecond = [&] {
    PostMessageW(second, WM_CLOSE, 0, 0);
    ASSERT_TRUE(secondOutcome.waitForCall(kStepSeconds));
    EXPECT_FALSE(secondOutcome.text.has_value());
    EXPECT_TRUE(b.waitGone(kStepSeconds));
    EXPECT_EQ(secondOutcome.callCount(), 1);
    EXPECT_TRUE(secondThread.waitEnded(kStepSeconds));
  };
  if (firstClosesFirst) {
    EXPECT_EQ(fileBytes(backupFileOf(rig().host())), backup);
    PostMessageW(first, WM_CLOSE, 0, 0);
    expectEndedWithoutModel(a);
    // Free again: the second window connects, and closes with nothing
    // changed.
    b.click(wz::kIdConnect);
    ASSERT_TRUE(b.waitForStatus(wz::kStatusSelectPorts, kStepSeconds))
        << b.statusText();
    closeSecond();
  } else {
    closeSecond();
    EXPECT_EQ(fileBytes(backupFileOf(rig().host())), backup);
    EXPECT_TRUE(a.shown(a.item(wz::kIdStartScan)));
    PostMessageW(first, WM_CLOSE, 0, 0);
    expectEndedWithoutModel(a);
  }
  EXPECT_TRUE(rig_.controllerAsBefore());
}

INSTANTIATE_TEST_SUITE_P(Order, TwoWindowsUnderWine, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "FirstClosesFirst"
                                                      : "SecondClosesFirst");
                         });

// The temporary folder of this process, for as long as it lives.
class TemporaryFolderAt {
 public:
  explicit TemporaryFolderAt(const std::filesystem::path& folder) {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t value[32768];
      const DWORD length = GetEnvironmentVariableW(name, value, 32768);
      saved_.emplace_back(name, length > 0 ? std::optional<std::wstring>(
                                                 std::wstring(value, length))
                                           : std::nullopt);
      SetEnvironmentVariableW(name, folder.c_str());
    }
  }
  ~TemporaryFolderAt() {
    for (const auto& [name, value] : saved_) {
      SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// A backup file left by a window that ended without putting the
// controller back (as a crash leaves it): the next connect tells the user
// where it is, above the ports prompt, with the path on a line of its own
// that the status line shows unbroken, however long the temporary
// folder's path; and the file stays byte for byte through a setup and a
// close that put the controller back.
class BackupLeftUnderWine : public ScanWindowUnderWine,
                            public testing::WithParamInterface<const char*> {};

TEST_P(BackupLeftUnderWine, IsKeptAndShownOnALineOfItsOwn) {
  // Empty: the temporary folder as it is; else a folder in it.
  const std::string subfolder = GetParam();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / subfolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::optional<TemporaryFolderAt> moved;
  if (!subfolder.empty()) moved.emplace(folder);
  // Named as the session names it.
  const std::filesystem::path left =
      nsc::platform::temporaryFolder() /
      ("nodescout-controller-" + rig().host() + ".json");
  ASSERT_NE(left.string().find(subfolder + "\\nodescout-"), std::string::npos)
      << left;
  const std::string planted =
      "{\"host\":\"" + rig().host() +
      "\",\"usesBBB\":false,\"outputConfig\":\"{}\","
      "\"universeFileExisted\":false,\"universeFile\":\"\"}\n";
  { std::ofstream(left, std::ios::binary) << planted; }
  ASSERT_EQ(fileBytes(left), planted);

  HWND main = open(rig().host());
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  ASSERT_TRUE(w.waitForStatus(
      [](const std::string& s) {
        return s.find(wz::kStatusSelectPorts) != std::string::npos ||
               startsWith(s, "Connect failed: ");
      },
      kStepSeconds))
      << w.statusText();
  const std::string pathLine = nsc::platform::pathToUtf8(left) + ".";
  EXPECT_EQ(w.statusText(),
            "An earlier scan did not put this controller back; the "
            "configuration it saved is kept in\n" +
                pathLine + "\n" + wz::kStatusSelectPorts);
  // Drawn as the label draws it, the path's line takes one line, and the
  // status line stays inside the window.
  const StatusFit fit = statusFit(main, w.status(), pathLine);
  ASSERT_TRUE(fit.measured);
  EXPECT_EQ(fit.needed, fit.lineHeight) << pathLine;
  EXPECT_LE(fit.singleWidth, fit.width);
  if (!subfolder.empty()) {
    // What this case is for: the path alone is wider than the status line
    // was.
    EXPECT_GT(fit.singleWidth, wz::controlSpec(wz::kStatusLabel)->width);
  }
  EXPECT_LE(fit.right, fit.clientRight);
  EXPECT_LE(fit.bottom, fit.clientBottom);
  saveShot(capture(main), subfolder.empty()
                              ? "11-ports-backup-left-behind"
                              : "11-ports-backup-left-behind-long-path");

  choosePortOne(w);
  w.click(wz::kIdContinue);
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  EXPECT_EQ(fileBytes(left), planted);
  PostMessageW(main, WM_CLOSE, 0, 0);
  expectEndedWithoutModel(w);
  EXPECT_EQ(fileBytes(left), planted);
  std::filesystem::remove(left, ec);
  if (!subfolder.empty()) {
    moved.reset();
    std::filesystem::remove_all(folder, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryFolder, BackupLeftUnderWine,
    testing::Values("",
                    "nsc-a-temporary-folder-whose-path-alone-is-wider-than-"
                    "the-status-line-of-the-wizard-at-any-scale"),
    [](const testing::TestParamInfo<const char*>& i) {
      return std::string(*i.param == '\0' ? "AsItIs" : "Long");
    });

// A worker whose result cannot be posted leaves it with the gate: the
// window collects it, goes on, and closes with the controller put back,
// also when a close was already waiting for that result.
class LostPostUnderWine : public ScanWindowUnderWine,
                          public testing::WithParamInterface<bool> {};

TEST_P(LostPostUnderWine, TheSetupsResultStillArrives) {
  const bool closeWhileWaiting = GetParam();
  // The window's queue, refusing as many posts as `refusals` says; shared
  // with the workers, which may outlive the test.
  auto refusals = std::make_shared<std::atomic<int>>(0);
  rig_.options.postResult = [refusals](WindowHandle window, unsigned message,
                                       std::uintptr_t wparam,
                                       std::intptr_t lparam) {
    int left = refusals->load();
    while (left > 0) {
      if (refusals->compare_exchange_weak(left, left - 1)) return false;
    }
    return PostMessageW(static_cast<HWND>(window), message, wparam, lparam) !=
           FALSE;
  };
  HWND main = openOnPortOne();
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  if (closeWhileWaiting) {
    addFault(nsc::sim::RigFaultAction::kSlow, "POST",
             nsc::kCtrlPixelStringsPath, 2000);
  }
  refusals->store(1);
  w.click(wz::kIdContinue);
  if (closeWhileWaiting) {
    ASSERT_TRUE(w.waitForStatus(wz::kStatusUpdatingController, kStepSeconds));
    EXPECT_TRUE(sendBounded(main, WM_CLOSE, 0, 0));
    EXPECT_TRUE(IsWindow(main));
    expectEndedWithoutModel(w);
    EXPECT_EQ(refusals->load(), 0) << "no post was refused";
    return;
  }
  // The setup's own result, not a stand-in for it.
  ASSERT_TRUE(w.waitForStatus(wz::kStatusAimCamera, kStepSeconds))
      << w.statusText();
  EXPECT_EQ(refusals->load(), 0) << "no post was refused";
  EXPECT_TRUE(w.shown(w.item(wz::kIdStartScan)));
  EXPECT_FALSE(rig_.controllerAsBefore());
  w.click(wz::kIdCancel);
  expectEndedWithoutModel(w);
}

INSTANTIATE_TEST_SUITE_P(Close, LostPostUnderWine, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WaitingForIt"
                                                      : "AfterIt");
                         });

// Out of memory on the wizard's thread: while it makes the window's
// state, or in the window procedure on the camera page or while the setup
// runs. No exception leaves the thread or the procedure: the wizard ends
// with one null report, no window left, and the controller as it was.
enum class OutOfMemoryAt { kWindowState, kCameraPage, kDuringSetup };

const char* nameOf(OutOfMemoryAt where) {
  switch (where) {
    case OutOfMemoryAt::kWindowState:
      return "WindowState";
    case OutOfMemoryAt::kCameraPage:
      return "CameraPage";
    case OutOfMemoryAt::kDuringSetup:
      break;
  }
  return "DuringSetup";
}

void PrintTo(OutOfMemoryAt where, std::ostream* out) { *out << nameOf(where); }

class OutOfMemoryUnderWine : public ScanWindowUnderWine,
                             public testing::WithParamInterface<OutOfMemoryAt> {
 protected:
  void TearDown() override {
    gRefuseSize = 0;
    gRefuseThread = 0;
    ScanWindowUnderWine::TearDown();
    sim::setAllocationRefusal(nullptr);
  }
};

TEST_P(OutOfMemoryUnderWine, EndsTheWizardCleanly) {
  sim::setAllocationRefusal(refuseOnce);
  gRefused = 0;
  if (GetParam() == OutOfMemoryAt::kWindowState) {
    // The camera first: the test's own allocations may share the state's
    // size.
    std::unique_ptr<ICaptureSource> camera = rig().makeCamera();
    gRefuseSize = sizeof(ScanWindowState);
    startWizardThread(std::move(camera), "", "", rig().host(), "",
                      &Outcome::record, &outcome_);
    ASSERT_TRUE(outcome_.waitForCall(kStepSeconds));
    EXPECT_FALSE(outcome_.text.has_value());
    EXPECT_EQ(gRefused.load(), 1);
    EXPECT_EQ(findWizard(), nullptr);
    EXPECT_TRUE(rig_.controllerAsBefore());
    EXPECT_EQ(outcome_.callCount(), 1);
    return;
  }
  HWND main = open(rig().host());
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  const DWORD wizardThread = GetWindowThreadProcessId(main, nullptr);
  if (GetParam() == OutOfMemoryAt::kCameraPage) {
    ASSERT_NO_FATAL_FAILURE(connectAndSetUp(w, rig().host(), false, false));
    gRefuseThread = wizardThread;
    w.click(wz::kIdStartScan);
  } else {
    ASSERT_TRUE(w.waitForStatus(wz::kStatusSelectPorts, kStepSeconds));
    ASSERT_NO_FATAL_FAILURE(choosePortOne(w));
    addFault(nsc::sim::RigFaultAction::kSlow, "POST",
             nsc::kCtrlPixelStringsPath, 2000);
    w.click(wz::kIdContinue);
    ASSERT_TRUE(w.waitForStatus(wz::kStatusUpdatingController, kStepSeconds));
    gRefuseThread = wizardThread;
  }
  expectEndedWithoutModel(w);
  EXPECT_EQ(gRefused.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Where, OutOfMemoryUnderWine,
                         testing::Values(OutOfMemoryAt::kWindowState,
                                         OutOfMemoryAt::kCameraPage,
                                         OutOfMemoryAt::kDuringSetup),
                         [](const testing::TestParamInfo<OutOfMemoryAt>& i) {
                           return std::string(nameOf(i.param));
                         });

// The library's network-camera export with the rig's network camera:
// connect at once, setup, the live picture; the scan needs an MP4 writer,
// which Wine lacks, so it fails back to the camera page; closing the
// window ends the wizard with no model and the controller put back.
TEST(ScanWindowUnderWineNetwork, CameraThroughTheLibraryThenClose) {
  if (!std::filesystem::exists(NSC_RIG_CAMERA_PROGRAM)) {
    GTEST_SKIP() << "no " << NSC_RIG_CAMERA_PROGRAM
                 << " (the native build makes it)";
  }
  sim::SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.load(NSC_LIBRARY, &error)) << error;
  using Present = void(const char*, const char*, const char*, const char*,
                       const char*, const char*, ScanResultCallback, void*);
  auto* present =
      library.function<Present>("nsc_present_scan_window_rtsp_host");
  ASSERT_NE(present, nullptr);

  const std::filesystem::path scene =
      std::filesystem::temp_directory_path() /
      ("wizard-scene-" + std::to_string(GetCurrentProcessId()) + ".json");
  std::ofstream(scene) << sim::scenarioJson(wizardScenario());
  sim::RigCameraProcess camera;
  sim::RigCameraOptions options;
  options.scenarioPath = scene.string();
  ASSERT_TRUE(camera.start(NSC_RIG_CAMERA_PROGRAM, options, &error)) << error;
  const std::string base = "http://" + camera.controllerHost();
  auto pixelStrings = [&] {
    return nsc::httpRequest(base, "GET", nsc::kCtrlPixelStringsPath, "", "", "",
                            "")
        .body;
  };
  const std::string before = pixelStrings();
  ASSERT_FALSE(before.empty());

  Outcome outcome;
  present(camera.url().c_str(), nullptr, nullptr, nullptr,
          camera.controllerHost().c_str(), "Network", &Outcome::record,
          &outcome);
  HWND main = waitForWizard();
  ASSERT_NE(main, nullptr) << "no wizard window";
  const Wizard w(main);
  const WizardThread thread(main);
  ASSERT_NO_FATAL_FAILURE(
      connectAndSetUp(w, camera.controllerHost(), false, false));
  saveShot(capture(main), "8-camera-network");

  w.click(wz::kIdStartScan);
  ASSERT_TRUE(w.waitForStatus(scanEnded, kScanSeconds)) << w.statusText();
  // How far the network camera got under Wine, for the test's record.
  RecordProperty("scanStatus", w.statusText());
  if (startsWith(w.statusText(), "Scan failed: ")) {
    EXPECT_NE(w.statusText().find("\nClose the window to cancel."),
              std::string::npos);
    // Back on the camera page once the camera has started again.
    EXPECT_TRUE(waitUntil([&] { return w.shown(w.item(wz::kIdStartScan)); },
                          kStepSeconds));
    EXPECT_EQ(w.statusText().find("Setup failed"), std::string::npos)
        << w.statusText();
  }
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(outcome.waitForCall(kStepSeconds));
  EXPECT_FALSE(outcome.text.has_value());
  EXPECT_TRUE(w.waitGone(kStepSeconds));
  EXPECT_EQ(pixelStrings(), before);
  EXPECT_EQ(outcome.callCount(), 1);
  EXPECT_TRUE(thread.waitEnded(kStepSeconds)) << "the wizard thread runs on";
  camera.stop();
  std::error_code ec;
  std::filesystem::remove(scene, ec);
}

}  // namespace
}  // namespace nscwin
