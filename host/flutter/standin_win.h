// What the stand-in of the UI engine tells the tests about the host, and
// what the tests set for it. Everything here is the stand-in's own: the
// host's code knows none of it.
//
// The report and the settings exist only in the host's test build
// (trellion_standin.exe, built with TRELLION_STANDIN_REPORT): the shipped
// trellion.exe reports nothing, reads no setting and hooks no call.
//
// Settings of the test build, from the environment:
//   NSC_STANDIN_REPORT  a file to which a line is appended for every step
//                       of the host that the stand-in sees (see report());
//                       without it nothing is written and nothing is hooked
//   NSC_STANDIN_FAULT   "engine": the engine cannot be made; "view": the
//                       view cannot start
//   NSC_STANDIN_DPI     the DPI FlutterDesktopGetDpiForMonitor reports,
//                       instead of the monitor's
//
// With a report file, the stand-in also watches two system calls of the
// executable (through its import table): every CreateWindowExW and every
// DwmSetWindowAttribute is reported before it is made.
//
// Private messages (RegisterWindowMessageW names), in both builds:
//   "TrellionStandIn.Consume"  sent to the main window, the engine consumes
//                              it with the result wParam + 1
//   "TrellionStandIn.Dpi"      sent to the view, the stand-in sends the main
//                              window WM_DPICHANGED for 144 DPI with the
//                              suggested rectangle x = LOWORD(wParam),
//                              y = HIWORD(wParam), width = LOWORD(lParam),
//                              height = HIWORD(lParam)
#ifndef TRELLION_FLUTTER_STANDIN_WIN_H_
#define TRELLION_FLUTTER_STANDIN_WIN_H_

#include <string>
#include <string_view>

#include "flutter/desktop_types.h"

namespace flutter::standin {

inline constexpr wchar_t kViewClass[] = L"TrellionViewStandIn";
inline constexpr wchar_t kConsumeMessage[] = L"TrellionStandIn.Consume";
inline constexpr wchar_t kDpiMessage[] = L"TrellionStandIn.Dpi";

// The plugin name of a registrar the stand-in made; empty for null.
std::string registrarName(FlutterDesktopPluginRegistrarRef registrar);

#ifdef TRELLION_STANDIN_REPORT

// Appends `line` and a line break to the report file, when there is one.
// Lines are words separated by single spaces; texts are quoted (see
// quoted()).
void report(const std::string& line);

// `text` between double quotes, each byte outside '!'..'~' and each '"'
// and '%' written as %XX (two upper-case hexadecimal digits).
std::string quoted(std::string_view text);

// quoted() of the UTF-8 form of `text`; a null text is "".
std::string quoted(const wchar_t* text);

// Whether NSC_STANDIN_FAULT names `step` ("engine" or "view").
bool faulted(std::string_view step);

// The DPI NSC_STANDIN_DPI gives, or 0 for the monitor's.
unsigned forcedDpi();

// The report of one step: the line is made only in the test build.
#define TRELLION_STANDIN_STEP(line) ::flutter::standin::report(line)

#else

inline bool faulted(std::string_view) { return false; }
inline unsigned forcedDpi() { return 0; }
#define TRELLION_STANDIN_STEP(line) static_cast<void>(0)

#endif  // TRELLION_STANDIN_REPORT

}  // namespace flutter::standin

#endif  // TRELLION_FLUTTER_STANDIN_WIN_H_
