#include <windows.h>

#include "utf8.h"

std::string utf16ToUtf8(const wchar_t* utf16) {
  if (utf16 == nullptr) return {};
  // With WC_ERR_INVALID_CHARS an unpaired surrogate fails the conversion
  // (0) instead of becoming U+FFFD. The length counts the closing NUL.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16,
                                           -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, -1,
                            utf8.data(), length, nullptr, nullptr) != length) {
    return {};
  }
  utf8.pop_back();
  return utf8;
}
