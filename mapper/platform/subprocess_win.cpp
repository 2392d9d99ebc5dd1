// Nothing of the Windows build starts programs: every operation reports
// that no child runs.
#include <windows.h>

#include "platform/subprocess.h"

namespace nsc::platform {

// Holds no state, since no child is ever started.
struct ChildProcess::Impl {};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() = default;

// Always fails and ignores its arguments, filling *error only when a pointer is given.
bool ChildProcess::start(const std::string&, const std::vector<std::string>&,
                         const ChildOptions&, std::string* error) {
  if (error) *error = "starting programs is not supported on Windows";
  return false;
}

// Returns 0 to mean no process, the one id that processExists always refuses.
std::uint32_t ChildProcess::id() const { return 0; }

ChildRead ChildProcess::readLine(std::string*, double) {
  return ChildRead::kError;
}

ChildRead ChildProcess::read(std::string*, std::size_t, double) {
  return ChildRead::kError;
}

bool ChildProcess::writeInput(const std::string&) { return false; }

void ChildProcess::closeInput() {}

void ChildProcess::terminate() {}

void ChildProcess::kill() {}

bool ChildProcess::wait(double, int*) { return false; }

bool ChildProcess::running() const { return false; }

// True only when the process can be opened for limited queries and reports STILL_ACTIVE as its
// exit code, so a process this one may not open reads as gone.
bool processExists(std::uint32_t id) {
  if (id == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool alive =
      ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return alive;
}

}  // namespace nsc::platform
