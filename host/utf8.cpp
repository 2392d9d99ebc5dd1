/*
 * Converts every argument after the first to UTF-8, in order; a null array or a count below two
 * gives an empty list.
 */
#include "utf8.h"

std::vector<std::string> argumentsAfterProgramName(
    int count, const wchar_t* const* arguments) {
  std::vector<std::string> list;
  if (arguments == nullptr || count < 2) return list;
  list.reserve(static_cast<std::size_t>(count - 1));
  for (int i = 1; i < count; ++i) list.push_back(utf16ToUtf8(arguments[i]));
  return list;
}
