// trellion.exe as the user starts it, under Wine: each test starts the
// host's test build (trellion_standin.exe, the same program with the
// engine's stand-in reporting), finds its windows as another program
// would, and reads what the stand-in reports about the host
// (host/flutter/standin_win.h). The file tests read the shipped
// trellion.exe.
// The program allows one copy at a time, so these tests run one after
// another (ctest's lock "trellion_instance").
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kWaitSeconds = 60.0;
constexpr wchar_t kMainClass[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
constexpr wchar_t kViewClass[] = L"TrellionViewStandIn";
constexpr char kThemeKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr char kThemeValue[] = "AppsUseLightTheme";
constexpr DWORD kOverlappedWindow = 0x00CF0000;  // WS_OVERLAPPEDWINDOW

std::wstring widened(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // ASCII paths only
}

// The shipped program, and the test build the tests run.
const std::wstring& programPath() {
  static const std::wstring path = widened(NSC_TRELLION);
  return path;
}
const std::wstring& standInPath() {
  static const std::wstring path = widened(NSC_TRELLION_STANDIN);
  return path;
}

// Polls `condition` until it holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& condition,
               double seconds = kWaitSeconds) {
  const ULONGLONG end =
      ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (condition()) return true;
    if (::GetTickCount64() > end) return false;
    ::Sleep(20);
  }
}

using Words = std::vector<std::string>;

// The words of one report line, the quoted texts decoded.
Words wordsOf(const std::string& line) {
  Words words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
      std::string text;
      for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        if (word[i] == '%' && i + 3 < word.size()) {
          text +=
              static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          text += word[i];
        }
      }
      word = text;
    }
    words.push_back(word);
  }
  return words;
}

bool sameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right &&
         a.bottom == b.bottom;
}

std::string shown(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") " +
         std::to_string(r.right - r.left) + " x " +
         std::to_string(r.bottom - r.top);
}

// Whether `view` covers exactly the client area of `window`.
bool viewFillsClientArea(HWND window, HWND view) {
  RECT client = {}, covered = {};
  if (!::GetClientRect(window, &client) || !::GetWindowRect(view, &covered)) {
    return false;
  }
  ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&covered),
                    2);
  return sameRect(client, covered);
}

bool responsive(HWND window, UINT message = WM_NULL, WPARAM wparam = 0,
                LPARAM lparam = 0, DWORD_PTR* result = nullptr) {
  DWORD_PTR unused = 0;
  return ::SendMessageTimeoutW(window, message, wparam, lparam,
                               SMTO_ABORTIFHUNG, 20000,
                               result != nullptr ? result : &unused) != 0;
}

// The environment the next program starts with; the test's own is put back
// afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    char old[4096];
    const DWORD length =
        ::GetEnvironmentVariableA(name.c_str(), old, sizeof old);
    saved_.emplace_back(name, length > 0 && length < sizeof old
                                  ? std::optional<std::string>(old)
                                  : std::nullopt);
    ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      ::SetEnvironmentVariableA(it->first.c_str(),
                                it->second ? it->second->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One run of trellion.exe with a report file of its own.
class Trellion {
 public:
  Trellion() {
    static int counter = 0;
    char folder[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, folder);
    report_ = std::string(folder) + "trellion-report-" +
              std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(++counter) + ".txt";
    ::DeleteFileA(report_.c_str());
  }
  ~Trellion() {
    if (process_.hProcess != nullptr) {
      if (debugged_ && !exited_) ::DebugActiveProcessStop(process_.dwProcessId);
      if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.hProcess, 99);
        ::WaitForSingleObject(process_.hProcess, 30000);
      }
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
    }
    ::DeleteFileA(report_.c_str());
  }
  Trellion(const Trellion&) = delete;
  Trellion& operator=(const Trellion&) = delete;

  // Starts the program with `arguments` after its name and the stand-in's
  // settings (NSC_STANDIN_FAULT, NSC_STANDIN_DPI) given.
  // `flags` for CreateProcessW: DETACHED_PROCESS gives the program no
  // console to attach to, DEBUG_ONLY_THIS_PROCESS makes this test its
  // debugger (then serve its events with debugUntil).
  bool start(const std::wstring& arguments = L"",
             const std::map<std::string, std::string>& settings = {},
             DWORD flags = 0) {
    debugged_ = (flags & DEBUG_ONLY_THIS_PROCESS) != 0;
    ScopedEnvironment environment;
    environment.set("NSC_STANDIN_REPORT", report_);
    for (const char* name : {"NSC_STANDIN_FAULT", "NSC_STANDIN_DPI"}) {
      const auto it = settings.find(name);
      environment.set(name, it != settings.end()
                                ? std::optional<std::string>(it->second)
                                : std::nullopt);
    }
    std::wstring commandLine = L"\"" + standInPath() + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    return ::CreateProcessW(standInPath().c_str(), commandLine.data(), nullptr,
                            nullptr, FALSE, flags, nullptr, nullptr, &startup,
                            &process_) != 0;
  }

  // As the program's debugger: serves its debug events until `condition`
  // holds (true) or the program ended or `seconds` passed (false). The
  // condition must not wait for the program, which stands still while an
  // event waits here.
  bool debugUntil(const std::function<bool()>& condition,
                  double seconds = kWaitSeconds) {
    const ULONGLONG end =
        ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (!condition()) {
      if (exited_ || ::GetTickCount64() > end) return false;
      DEBUG_EVENT event = {};
      if (!::WaitForDebugEvent(&event, 20)) continue;
      DWORD status = DBG_CONTINUE;
      switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
          if (event.u.CreateProcessInfo.hFile != nullptr) {
            ::CloseHandle(event.u.CreateProcessInfo.hFile);
          }
          break;
        case LOAD_DLL_DEBUG_EVENT:
          if (event.u.LoadDll.hFile != nullptr) {
            ::CloseHandle(event.u.LoadDll.hFile);
          }
          break;
        case EXCEPTION_DEBUG_EVENT:
          // The loader's breakpoint is the debugger's; every other
          // exception goes back to the program.
          if (event.u.Exception.ExceptionRecord.ExceptionCode !=
              EXCEPTION_BREAKPOINT) {
            status = DBG_EXCEPTION_NOT_HANDLED;
          }
          break;
        case EXIT_PROCESS_DEBUG_EVENT:
          exited_ = true;
          break;
      }
      ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    return true;
  }

  // Whether the program's main window holds the view and the plugins are
  // registered; asks nothing of the program.
  bool started() const {
    const HWND window = mainWindow();
    return window != nullptr &&
           ::FindWindowExW(window, nullptr, kViewClass, nullptr) != nullptr &&
           reported("register").size() == 8;
  }

  // The exit code once the program ended within `seconds`.
  std::optional<DWORD> exitCode(double seconds = kWaitSeconds) {
    if (::WaitForSingleObject(process_.hProcess,
                              static_cast<DWORD>(seconds * 1000)) !=
        WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

  // The program's top-level window of the main class, or null.
  HWND mainWindow() const {
    struct Search {
      DWORD process;
      HWND found;
    } search = {process_.dwProcessId, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          wchar_t name[64] = {};
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          if (owner == s->process && ::GetClassNameW(window, name, 64) &&
              std::wcscmp(name, kMainClass) == 0) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  // The main window once it holds the view and its thread answers
  // messages; null when that does not happen in time.
  HWND waitForMainWindow() const {
    HWND window = nullptr;
    waitUntil([&] {
      window = mainWindow();
      return window != nullptr &&
             ::FindWindowExW(window, nullptr, kViewClass, nullptr) != nullptr &&
             responsive(window);
    });
    return window != nullptr && ::FindWindowExW(window, nullptr, kViewClass,
                                                nullptr) != nullptr
               ? window
               : nullptr;
  }

  // start(), then waitForMainWindow(); null when either fails.
  HWND open(const std::wstring& arguments = L"",
            const std::map<std::string, std::string>& settings = {}) {
    return start(arguments, settings) ? waitForMainWindow() : nullptr;
  }

  // Closes the main window as the user does and returns the exit code.
  std::optional<DWORD> close() {
    const HWND window = mainWindow();
    if (window == nullptr) return std::nullopt;
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    return exitCode();
  }

  // Every line the stand-in reported so far, as words.
  std::vector<Words> report() const {
    std::vector<Words> lines;
    std::ifstream in(report_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(wordsOf(line));
    return lines;
  }

  // The lines that start with `first`, without that word.
  std::vector<Words> reported(const std::string& first) const {
    std::vector<Words> lines;
    for (Words& words : report()) {
      if (!words.empty() && words[0] == first) {
        words.erase(words.begin());
        lines.push_back(std::move(words));
      }
    }
    return lines;
  }

  // The program's main thread, which owns its windows.
  DWORD threadId() const { return process_.dwThreadId; }

  bool reportExists() const {
    return ::GetFileAttributesA(report_.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  std::string report_;
  PROCESS_INFORMATION process_ = {};
  bool debugged_ = false;
  bool exited_ = false;
};

class TrellionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows need an X display under Wine (tools/run starts Xvfb).
    ASSERT_NE(::GetSystemMetrics(SM_CXSCREEN), 0)
        << "no screen: is DISPLAY set to a running X server?";
  }
};

TEST_F(TrellionTest, OpensItsMainWindowHiddenAtTheRectangleOfTheDpi) {
  struct Case {
    const char* dpi;  // null: the monitor's own, 96 in Wine's default
    RECT expected;
  };
  const Case cases[] = {
      {nullptr, {10, 10, 10 + 1280, 10 + 720}},
      {"120", {12, 12, 12 + 1600, 12 + 900}},
      {"144", {15, 15, 15 + 1920, 15 + 1080}},
      {"192", {20, 20, 20 + 2560, 20 + 1440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi != nullptr ? c.dpi : "monitor's DPI");
    Trellion trellion;
    std::map<std::string, std::string> settings;
    if (c.dpi != nullptr) settings["NSC_STANDIN_DPI"] = c.dpi;
    const HWND window = trellion.open(L"", settings);
    ASSERT_NE(window, nullptr);

    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Trellion");
    EXPECT_FALSE(::IsWindowVisible(window));
    RECT placed = {};
    ::GetWindowRect(window, &placed);
    EXPECT_TRUE(sameRect(placed, c.expected))
        << shown(placed) << " instead of " << shown(c.expected);

    // What the host asked for: the overlapped style without WS_VISIBLE.
    const RECT& r = c.expected;
    const Words asked = {"FLUTTER_RUNNER_WIN32_WINDOW",
                         "Trellion",
                         "00cf0000",
                         "00000000",
                         std::to_string(r.left),
                         std::to_string(r.top),
                         std::to_string(r.right - r.left),
                         std::to_string(r.bottom - r.top),
                         "0"};
    std::vector<Words> mainWindows;
    for (const Words& w : trellion.reported("window")) {
      if (!w.empty() && w[0] == "FLUTTER_RUNNER_WIN32_WINDOW") {
        mainWindows.push_back(w);
      }
    }
    EXPECT_EQ(mainWindows, std::vector<Words>{asked});
    EXPECT_EQ(::GetWindowLongW(window, GWL_STYLE) & kOverlappedWindow,
              static_cast<LONG>(kOverlappedWindow));
    EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
  }
}

TEST_F(TrellionTest, RegistersThePluginsInOrderAndTheViewFillsTheClientArea) {
  Trellion trellion;
  const HWND window = trellion.open();
  ASSERT_NE(window, nullptr);

  const std::vector<Words> expected = {
      {"FileSelectorWindowsRegisterWithRegistrar", "FileSelectorWindows"},
      {"FirebaseCorePluginCApiRegisterWithRegistrar", "FirebaseCorePluginCApi"},
      {"NsdWindowsPluginCApiRegisterWithRegistrar", "NsdWindowsPluginCApi"},
      {"ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar",
       "ScreenRetrieverWindowsPluginCApi"},
      {"TrayManagerPluginRegisterWithRegistrar", "TrayManagerPlugin"},
      {"UrlLauncherWindowsRegisterWithRegistrar", "UrlLauncherWindows"},
      {"WindowManagerPluginRegisterWithRegistrar", "WindowManagerPlugin"},
      {"WindowsNotificationPluginCApiRegisterWithRegistrar",
       "WindowsNotificationPluginCApi"},
  };
  EXPECT_EQ(trellion.reported("register"), expected);
  // The engine's project: the bundle in "data", the default entry point.
  EXPECT_EQ(trellion.reported("engine"),
            (std::vector<Words>{{"data\\flutter_assets", "data\\icudtl.dat",
                                 "data\\app.so", "", "0"}}));

  // The view starts at the client area's size, inside the main window.
  RECT client = {};
  ::GetClientRect(window, &client);
  EXPECT_EQ(trellion.reported("view"),
            (std::vector<Words>{{std::to_string(client.right),
                                 std::to_string(client.bottom)}}));
  const HWND view = ::FindWindowExW(window, nullptr, kViewClass, nullptr);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(::GetParent(view), window);
  EXPECT_TRUE(viewFillsClientArea(window, view));
  // The keyboard goes to the view.
  GUITHREADINFO input = {};
  input.cbSize = sizeof input;
  ASSERT_TRUE(::GetGUIThreadInfo(trellion.threadId(), &input));
  EXPECT_EQ(input.hwndFocus, view);

  // Each new size (WM_SIZE) takes the view with it.
  const SIZE sizes[] = {{900, 600}, {1500, 500}, {320, 240}};
  for (const SIZE& size : sizes) {
    SCOPED_TRACE(std::to_string(size.cx) + " x " + std::to_string(size.cy));
    ASSERT_TRUE(::SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy,
                               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    EXPECT_TRUE(waitUntil([&] {
      RECT placed = {};
      ::GetWindowRect(window, &placed);
      return placed.right - placed.left == size.cx &&
             placed.bottom - placed.top == size.cy &&
             viewFillsClientArea(window, view);
    }));
  }
  EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
}

TEST_F(TrellionTest, AppliesTheRectangleTheSystemSuggestsForANewDpi) {
  Trellion trellion;
  const HWND window = trellion.open();
  ASSERT_NE(window, nullptr);
  const HWND view = ::FindWindowExW(window, nullptr, kViewClass, nullptr);
  ASSERT_NE(view, nullptr);
  const UINT suggest = ::RegisterWindowMessageW(L"TrellionStandIn.Dpi");
  const RECT suggested[] = {{40, 30, 40 + 1500, 30 + 900}, {0, 0, 700, 400}};
  for (const RECT& r : suggested) {
    SCOPED_TRACE(shown(r));
    // The stand-in sends WM_DPICHANGED with the rectangle from its own
    // process, as the system does.
    ASSERT_TRUE(responsive(view, suggest, MAKEWPARAM(r.left, r.top),
                           MAKELPARAM(r.right - r.left, r.bottom - r.top)));
    RECT placed = {};
    ::GetWindowRect(window, &placed);
    EXPECT_TRUE(sameRect(placed, r)) << shown(placed);
    EXPECT_TRUE(waitUntil([&] { return viewFillsClientArea(window, view); }));
  }
  EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
}

TEST_F(TrellionTest, OffersEveryMessageToTheEngineFirst) {
  Trellion trellion;
  const HWND window = trellion.open();
  ASSERT_NE(window, nullptr);

  // Consumed by the engine: its result comes back.
  DWORD_PTR result = 0;
  ASSERT_TRUE(responsive(window,
                         ::RegisterWindowMessageW(L"TrellionStandIn.Consume"),
                         41, 0, &result));
  EXPECT_EQ(result, 42u);
  // Not consumed: the default handling's.
  ASSERT_TRUE(responsive(window,
                         ::RegisterWindowMessageW(L"TrellionTest.Unknown"), 41,
                         0, &result));
  EXPECT_EQ(result, 0u);
  // A change of the system's fonts reaches the engine, then the window.
  EXPECT_TRUE(trellion.reported("fonts-reloaded").empty());
  ASSERT_TRUE(responsive(window, WM_FONTCHANGE));
  EXPECT_EQ(trellion.reported("fonts-reloaded").size(), 1u);
  EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
}

TEST_F(TrellionTest, DestroyingTheWindowShutsTheEngineDownAndEndsWithZero) {
  Trellion trellion;
  ASSERT_NE(trellion.open(), nullptr);
  EXPECT_TRUE(trellion.reported("controller-destroyed").empty());
  EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
  // Shut down while the window was going, with the view still there.
  const std::vector<Words> report = trellion.report();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), (Words{"controller-destroyed", "1"}));
  EXPECT_TRUE(trellion.reported("engine-destroyed").empty())
      << "the controller shuts the engine down, not the host";
}

TEST_F(TrellionTest, ASecondCopyEndsAtOnceWithZeroAndOpensNothing) {
  Trellion first;
  const HWND window = first.open();
  ASSERT_NE(window, nullptr);

  Trellion second;
  ASSERT_TRUE(second.start(L"--second"));
  EXPECT_EQ(second.exitCode(), std::optional<DWORD>(0));
  // No window, no engine: the stand-in saw nothing of the second copy.
  EXPECT_FALSE(second.reportExists());
  EXPECT_TRUE(second.report().empty());

  EXPECT_TRUE(responsive(window));
  int mainWindows = 0;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, kMainClass, nullptr);
       w != nullptr; w = ::FindWindowExW(nullptr, w, kMainClass, nullptr)) {
    ++mainWindows;
  }
  EXPECT_EQ(mainWindows, 1);
  EXPECT_EQ(first.close(), std::optional<DWORD>(0));

  // The mutex went with the first copy: the next one starts.
  Trellion third;
  EXPECT_NE(third.open(), nullptr);
  EXPECT_EQ(third.close(), std::optional<DWORD>(0));
}

TEST_F(TrellionTest, EndsWithOneWhenTheEngineOrTheViewDoesNotStart) {
  struct Case {
    const char* fault;
    std::vector<Words> steps;  // the stand-in's report, window lines aside
  };
  const Case cases[] = {
      {"engine", {{"dpi", "96"}, {"engine-failed"}}},
      // The controller runs its engine without a view; the host lets it
      // go with its window.
      {"view",
       {{"dpi", "96"},
        {"engine", "data\\flutter_assets", "data\\icudtl.dat", "data\\app.so",
         "", "0"},
        {"view-failed"},
        {"controller-destroyed", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Trellion trellion;
    ASSERT_TRUE(trellion.start(L"", {{"NSC_STANDIN_FAULT", c.fault}}));
    EXPECT_EQ(trellion.exitCode(), std::optional<DWORD>(1));
    std::vector<Words> steps;
    for (const Words& words : trellion.report()) {
      if (words[0] != "window" && words[0] != "dwm") steps.push_back(words);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(TrellionTest, HandsItsArgumentsToTheUiAsUtf8InOrder) {
  struct Case {
    std::wstring commandLineTail;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {L"", {}},
      {L"--verbose", {"--verbose"}},
      {L"b a c", {"b", "a", "c"}},
      {L"\"two words\" \"\" last", {"two words", "", "last"}},
      {L"caf\x00E9 \xD83D\xDE00", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
      // An unpaired surrogate arrives as the empty text, in its place.
      {L"x \xD800 y", {"x", "", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    Trellion trellion;
    ASSERT_NE(trellion.open(c.commandLineTail), nullptr);
    const std::vector<Words> engine = trellion.reported("engine");
    ASSERT_EQ(engine.size(), 1u);
    ASSERT_EQ(engine[0].size(), 5u);
    EXPECT_EQ(engine[0][4], std::to_string(c.arguments.size()));
    std::vector<Words> expected;
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      expected.push_back({std::to_string(i), c.arguments[i]});
    }
    EXPECT_EQ(trellion.reported("argument"), expected);
    EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
  }
}

TEST_F(TrellionTest, OpensAConsoleOfItsOwnOnlyUnderADebuggerWithoutOne) {
  struct Case {
    const char* what;
    DWORD flags;
    bool console;  // whether the host opened one (and resynced the streams)
  };
  const Case cases[] = {
      {"the parent's console", 0, false},
      {"no console", DETACHED_PROCESS, false},
      {"the parent's console, debugged", DEBUG_ONLY_THIS_PROCESS, false},
      {"no console, debugged", DETACHED_PROCESS | DEBUG_ONLY_THIS_PROCESS,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trellion trellion;
    ASSERT_TRUE(trellion.start(L"", {}, c.flags));
    const bool debugged = (c.flags & DEBUG_ONLY_THIS_PROCESS) != 0;
    if (debugged) {
      ASSERT_TRUE(trellion.debugUntil([&] { return trellion.started(); }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return trellion.started(); }));
    }
    EXPECT_EQ(trellion.reported("streams-resynced").size(),
              c.console ? 1u : 0u);
    ::PostMessageW(trellion.mainWindow(), WM_CLOSE, 0, 0);
    if (debugged) trellion.debugUntil([] { return false; });
    EXPECT_EQ(trellion.exitCode(), std::optional<DWORD>(0));
  }
}

// The user's theme setting, put back as it was afterwards.
class ThemeSetting {
 public:
  ThemeSetting() {
    ::RegCreateKeyExA(HKEY_CURRENT_USER, kThemeKey, 0, nullptr, 0,
                      KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = sizeof saved_;
    had_ = ::RegQueryValueExA(key_, kThemeValue, nullptr, &type_, saved_,
                              &size) == ERROR_SUCCESS;
    savedSize_ = size;
  }
  ~ThemeSetting() {
    if (had_) {
      ::RegSetValueExA(key_, kThemeValue, 0, type_, saved_, savedSize_);
    } else {
      ::RegDeleteValueA(key_, kThemeValue);
    }
    ::RegCloseKey(key_);
  }

  // `type` 0: no value at all.
  void set(DWORD type, const std::string& bytes) {
    if (type == 0) {
      ::RegDeleteValueA(key_, kThemeValue);
      return;
    }
    ::RegSetValueExA(key_, kThemeValue, 0, type,
                     reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size()));
  }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  DWORD type_ = 0;
  BYTE saved_[64] = {};
  DWORD savedSize_ = 0;
};

std::string dword(std::uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// The dark-mode values the host set on its main window, in order.
std::vector<std::string> darkModeValues(const Trellion& trellion) {
  std::vector<std::string> values;
  for (const Words& w : trellion.reported("dwm")) {
    if (w.size() == 4 && w[0] == "FLUTTER_RUNNER_WIN32_WINDOW" &&
        w[1] == "20" && w[3] == "4") {
      values.push_back(w[2]);
    } else {
      ADD_FAILURE() << "unexpected window attribute: "
                    << testing::PrintToString(w);
    }
  }
  return values;
}

TEST_F(TrellionTest, TheTitleBarFollowsTheThemeSetting) {
  ThemeSetting setting;
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;
    std::vector<std::string> darkMode;  // the values set, none: untouched
  };
  const Case cases[] = {
      {"dark applications", REG_DWORD, dword(0), {"1"}},
      {"light applications", REG_DWORD, dword(1), {"0"}},
      {"another number", REG_DWORD, dword(7), {"0"}},
      {"no setting", 0, "", {}},
      {"a text", REG_SZ, std::string("0\0", 2), {}},
      {"a 64-bit number", REG_QWORD, std::string(8, '\0'), {}},
      {"four bytes of data", REG_BINARY, dword(0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setting.set(c.type, c.bytes);
    Trellion trellion;
    ASSERT_NE(trellion.open(), nullptr);
    EXPECT_EQ(darkModeValues(trellion), c.darkMode);
    EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
  }

  // Switched while the window is open: the title bar follows the system's
  // notice.
  setting.set(REG_DWORD, dword(1));
  Trellion trellion;
  const HWND window = trellion.open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(darkModeValues(trellion), std::vector<std::string>{"0"});
  setting.set(REG_DWORD, dword(0));
  ASSERT_TRUE(responsive(window, WM_DWMCOLORIZATIONCOLORCHANGED));
  EXPECT_EQ(darkModeValues(trellion), (std::vector<std::string>{"0", "1"}));
  setting.set(0, "");
  ASSERT_TRUE(responsive(window, WM_DWMCOLORIZATIONCOLORCHANGED));
  EXPECT_EQ(darkModeValues(trellion), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(trellion.close(), std::optional<DWORD>(0));
}

// The executable's file: a GUI program with the icon group 101 and the
// manifest, exporting the Firebase core plugin's two functions and
// importing nothing of the library.
class PeFile {
 public:
  explicit PeFile(const std::wstring& path) {
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }

  const IMAGE_NT_HEADERS64* headers() const {
    if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data());
    if (dos->e_lfanew <= 0 ||
        bytes_.size() < dos->e_lfanew + sizeof(IMAGE_NT_HEADERS64)) {
      return nullptr;
    }
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes_.data() +
                                                       dos->e_lfanew);
  }

  // The text at the relative address `rva` (empty when outside the file).
  std::string textAt(DWORD rva) const {
    const char* p = at(rva);
    return p != nullptr ? std::string(p) : std::string();
  }

  std::vector<std::string> exports() const {
    std::vector<std::string> names;
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
        at(entry(IMAGE_DIRECTORY_ENTRY_EXPORT)));
    if (directory == nullptr) return names;
    const auto* rvas =
        reinterpret_cast<const DWORD*>(at(directory->AddressOfNames));
    for (DWORD i = 0; rvas != nullptr && i < directory->NumberOfNames; ++i) {
      names.push_back(textAt(rvas[i]));
    }
    return names;
  }

  std::vector<std::string> imports() const {
    std::vector<std::string> names;
    const auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
        at(entry(IMAGE_DIRECTORY_ENTRY_IMPORT)));
    for (; module != nullptr && module->Name != 0; ++module) {
      std::string name = textAt(module->Name);
      for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
      names.push_back(name);
    }
    return names;
  }

 private:
  DWORD entry(int index) const {
    const auto* nt = headers();
    return nt != nullptr
               ? nt->OptionalHeader.DataDirectory[index].VirtualAddress
               : 0;
  }

  const char* at(DWORD rva) const {
    const auto* nt = headers();
    if (nt == nullptr || rva == 0) return nullptr;
    const auto* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
      const DWORD start = section->VirtualAddress;
      if (rva >= start && rva < start + section->SizeOfRawData) {
        const std::size_t offset = section->PointerToRawData + (rva - start);
        return offset < bytes_.size() ? bytes_.data() + offset : nullptr;
      }
    }
    return nullptr;
  }

  std::vector<char> bytes_;
};

TEST(TrellionFileTest, IsAGuiProgramWithIconManifestAndFirebaseExports) {
  const PeFile file(programPath());
  const auto* headers = file.headers();
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  const std::vector<std::string> exports = file.exports();
  for (const char* name : {"FirebaseCorePluginCApiRegisterWithRegistrar",
                           "RegisterFlutterFirebasePlugin"}) {
    EXPECT_NE(std::find(exports.begin(), exports.end(), name), exports.end())
        << name;
  }
  const std::vector<std::string> imports = file.imports();
  EXPECT_FALSE(imports.empty());
  EXPECT_EQ(std::find(imports.begin(), imports.end(), "nodescout.dll"),
            imports.end());

  const HMODULE module = ::LoadLibraryExW(
      programPath().c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(101), RT_GROUP_ICON),
            nullptr);
  const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const std::string manifest(
      static_cast<const char*>(::LockResource(::LoadResource(module, found))),
      ::SizeofResource(module, found));
  for (const char* part :
       {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2<",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",     // Windows 10
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",     // Windows 8.1
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",     // Windows 8
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {  // Windows 7
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  ::FreeLibrary(module);
}

}  // namespace
