// The copies behind Save to File… and Save Scan Data…, with the system's
// message for a copy that failed, so that both report failures the same
// way. Windows only.
#ifndef NSC_WIZARD_FILE_COPY_WIN_H_
#define NSC_WIZARD_FILE_COPY_WIN_H_

#include <windows.h>

#include <string>

namespace nscwin {

// The system's message for the error `code` (UTF-8), without the line end
// and full stop it ends with; "error " + the code when the system has no
// message for it.
std::string systemMessage(DWORD code);

// Copies the file `from` to `to`, replacing a file there. False with the
// system's message for the copy's error in `*message`.
bool copyFileReplacing(const std::wstring& from, const std::wstring& to,
                       std::string* message);

// Copies the folder `from` with everything below it to the folder `to`,
// made when missing, replacing files of the same names; links to other
// folders are not followed, and at most kMaxCopyDepth levels are copied.
// False with the system's message for the first step that failed in
// `*message`; what was copied before it stays.
inline constexpr int kMaxCopyDepth = 32;
bool copyFolderReplacing(const std::wstring& from, const std::wstring& to,
                         std::string* message);

}  // namespace nscwin

#endif  // NSC_WIZARD_FILE_COPY_WIN_H_
