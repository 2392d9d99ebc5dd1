// trellion: the Windows host of the application's UI, which runs in the
// UI engine from the bundle in the folder "data" beside the executable.
#include <windows.h>

#include <memory>

#include "flutter/engine_project.h"
#include "flutter_window_win.h"
#include "startup.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // One copy at a time. The handle is never closed: the mutex is held
  // until the process ends.
  ::CreateMutexW(nullptr, TRUE, L"Trellion_SingleInstance_Mutex");
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  // The console of the shell that started the host, or one of its own
  // under a debugger.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) {
    openDebugConsole();
  }
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  auto project = std::make_unique<flutter::EngineProject>(L"data");
  project->setEntryPointArguments(readCommandLineArguments());

  auto window = std::make_unique<FlutterWindow>(*project);
  if (!window->create(L"Trellion", {10, 10}, {1280, 720})) {
    window.reset();
    return 1;
  }
  window->setExitOnClose(true);

  // GetMessageW gives -1 when it fails; the loop then ends as a failure
  // instead of spinning on the error.
  MSG message;
  BOOL got;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  ::CoUninitialize();
  window.reset();
  project.reset();
  return got == 0 ? 0 : 1;
}
