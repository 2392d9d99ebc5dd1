// The report and the settings of the host's test build (standin_win.h).
#include "flutter/standin_win.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <dwmapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace flutter::standin {
namespace {

// The setting `name`, or the empty text.
std::string setting(const char* name) {
  // An unset variable and an empty one both read as the empty text.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first call sizes the buffer, terminator included. A length of 1 or less means failure or
// empty text; the second call fills the buffer. For example, L"ab" gives length 3, and pop_back
// drops the NUL to leave "ab".
std::string utf8Of(const wchar_t* text) {
  if (text == nullptr) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr,
                        nullptr);
  utf8.pop_back();
  return utf8;
}

using CreateWindowExWFunction = decltype(&::CreateWindowExW);
using DwmSetWindowAttributeFunction = decltype(&::DwmSetWindowAttribute);
// Null until kWatching fills them; the reporting functions forward to these.
CreateWindowExWFunction realCreateWindowExW = nullptr;
DwmSetWindowAttributeFunction realDwmSetWindowAttribute = nullptr;

std::string className(const wchar_t* name) {
  // A class given by its atom rather than its name.
  if (IS_INTRESOURCE(name)) {
    return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
  }
  return quoted(name);
}

std::string classOf(HWND window) {
  // Longer names are cut to 255 characters; on failure the name stays empty.
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, 256);
  return quoted(name);
}

HWND WINAPI reportingCreateWindowExW(DWORD exStyle, LPCWSTR windowClass,
                                     LPCWSTR title, DWORD style, int x, int y,
                                     int width, int height, HWND parent,
                                     HMENU menu, HINSTANCE instance,
                                     LPVOID parameter) {
  char numbers[160];
  // Style and extended style appear as eight hex digits each, then position and size, then 1 when
  // any parent, HWND_MESSAGE included, was given.
  std::snprintf(numbers, sizeof numbers, "%08lx %08lx %d %d %d %d %d",
                static_cast<unsigned long>(style),
                static_cast<unsigned long>(exStyle), x, y, width, height,
                parent != nullptr ? 1 : 0);
  report("window " + className(windowClass) + " " + quoted(title) + " " +
         numbers);
  return realCreateWindowExW(exStyle, windowClass, title, style, x, y, width,
                             height, parent, menu, instance, parameter);
}

HRESULT WINAPI reportingDwmSetWindowAttribute(HWND window, DWORD attribute,
                                              LPCVOID value, DWORD size) {
  unsigned long shown = 0;
  // A value that is not DWORD-sized is reported as 0 together with its size.
  if (value != nullptr && size == sizeof(DWORD)) {
    shown = *static_cast<const DWORD*>(value);
  }
  report("dwm " + classOf(window) + " " + std::to_string(attribute) + " " +
         std::to_string(shown) + " " + std::to_string(size));
  return realDwmSetWindowAttribute(window, attribute, value, size);
}

// Points every slot of the executable's import table that holds `real` at
// `replacement`.
void redirectImport(void* real, void* replacement) {
  // Only the executable's own import slots are rewritten, so calls made from other modules go
  // unreported. Each slot's page is made writable for the store and then given its old protection
  // back.
  if (real == nullptr) return;
  auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           base + imports.VirtualAddress);
       module->Name != 0; ++module) {
    for (auto* slot =
             reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
         slot->u1.Function != 0; ++slot) {
      if (reinterpret_cast<void*>(slot->u1.Function) != real) continue;
      DWORD protection = 0;
      ::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function,
                       PAGE_READWRITE, &protection);
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      ::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection,
                       &protection);
    }
  }
}

// GetModuleHandleW loads nothing, so a module not yet loaded gives null and redirectImport then
// leaves the table alone.
template <typename Function>
Function exported(const wchar_t* module, const char* name) {
  const HMODULE handle = ::GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(handle, name)));
}

// Before the host's entry point runs: the calls are watched from the
// host's first window on.
const bool kWatching = [] {
  // Nothing is redirected unless a report path is set.
  if (setting("NSC_STANDIN_REPORT").empty()) return false;
  realCreateWindowExW =
      exported<CreateWindowExWFunction>(L"user32.dll", "CreateWindowExW");
  realDwmSetWindowAttribute = exported<DwmSetWindowAttributeFunction>(
      L"dwmapi.dll", "DwmSetWindowAttribute");
  redirectImport(reinterpret_cast<void*>(realCreateWindowExW),
                 reinterpret_cast<void*>(&reportingCreateWindowExW));
  redirectImport(reinterpret_cast<void*>(realDwmSetWindowAttribute),
                 reinterpret_cast<void*>(&reportingDwmSetWindowAttribute));
  return true;
}();

}  // namespace

// An exact match, so each run can fault at most one named step.
bool faulted(std::string_view step) {
  return setting("NSC_STANDIN_FAULT") == step;
}

unsigned forcedDpi() {
  const std::string forced = setting("NSC_STANDIN_DPI");
  // Unset or non-numeric text gives 0, which means no forcing.
  return static_cast<unsigned>(std::strtoul(forced.c_str(), nullptr, 10));
}

std::string quoted(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes outside '!'..'~', plus '"' and '%', become %XX in upper-case hex; for example, a space
    // becomes %20 and '"' becomes %22. The quoted text therefore holds no spaces, and report
    // fields stay separated by single spaces.
    if (byte < '!' || byte > '~' || byte == '"' || byte == '%') {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string quoted(const wchar_t* text) { return quoted(utf8Of(text)); }

void report(const std::string& line) {
  // The path is read once, on the first report; later changes to the environment are ignored.
  static const std::string path = setting("NSC_STANDIN_REPORT");
  if (path.empty()) return;
  // Opened for each line, so that a test reads every line written so far
  // while the host runs.
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

}  // namespace flutter::standin
