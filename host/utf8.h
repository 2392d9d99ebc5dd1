// Text conversions of the host: the wide texts of Windows (UTF-16) to the
// UTF-8 texts the UI code receives.
#ifndef TRELLION_UTF8_H_
#define TRELLION_UTF8_H_

#include <string>
#include <vector>

// `utf16` (NUL-terminated UTF-16 code units) as UTF-8. A null pointer, or
// a text that is not valid UTF-16 (an unpaired surrogate), gives the empty
// text: the UI code then sees an empty argument rather than a mangled one.
std::string utf16ToUtf8(const wchar_t* utf16);

// The arguments of a command line split into `count` wide texts (as
// CommandLineToArgvW gives them), without the program name in front, each
// converted with utf16ToUtf8, in order. Null or empty gives an empty list.
std::vector<std::string> argumentsAfterProgramName(
    int count, const wchar_t* const* arguments);

#endif  // TRELLION_UTF8_H_
