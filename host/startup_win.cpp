/*
 * Console and command-line helpers for wWinMain.
 */
#include <windows.h>
// After windows.h, which they build on.
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "flutter/desktop_win.h"
#include "startup.h"
#include "utf8.h"

void openDebugConsole() {
  if (!::AllocConsole()) return;
  if (std::freopen("CONOUT$", "w", stdout) == nullptr) {
    _dup2(_fileno(stdout), 1);
  }
  if (std::freopen("CONOUT$", "w", stderr) == nullptr) {
    _dup2(_fileno(stdout), 2);
  }
  // Once the streams point at the new console, the C++ streams and the engine's output are synced
  // to them.
  std::ios::sync_with_stdio(true);
  FlutterDesktopResyncOutputStreams();
}

std::vector<std::string> readCommandLineArguments() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  std::vector<std::string> list = argumentsAfterProgramName(count, arguments);
  ::LocalFree(arguments);
  return list;
}
