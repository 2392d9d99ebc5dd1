// What the stand-in of the UI engine tells the tests about the host, and
// what the tests set for it. Everything here is the stand-in's own: the
// host's code knows none of it.
//
// Settings, from the environment:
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
// Private messages (RegisterWindowMessageW names):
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

// Appends `line` and a line break to the report file, when there is one.
// Lines are words separated by single spaces; texts are quoted (see
// quoted()).
void report(const std::string& line);

// The setting `name`, or the empty text.
std::string setting(const char* name);

// `text` between double quotes, each byte outside '!'..'~' and each '"'
// and '%' written as %XX (two upper-case hexadecimal digits).
std::string quoted(std::string_view text);

// quoted() of the UTF-8 form of `text`; a null text is "".
std::string quoted(const wchar_t* text);

// The plugin name of a registrar the stand-in made; empty for null.
std::string registrarName(FlutterDesktopPluginRegistrarRef registrar);

}  // namespace flutter::standin

#endif  // TRELLION_FLUTTER_STANDIN_WIN_H_
