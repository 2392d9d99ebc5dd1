// Two kinds of child. A Windows program gets anonymous pipes and a process
// handle, as CreateProcess gives them. Under Wine a Unix program (an ELF
// file or a script) cannot: Wine starts it detached (forked twice, no
// process handle, no id, no exit code), hands it only its standard input
// and output, and only when they are handles with a Unix file behind them,
// which Wine's pipes are not. So a Unix child runs under a small /bin/sh
// script that starts the program with loopback sockets as its input and
// output, writes its process id and, when it ends, its exit status into a
// folder of ours, and is ended with the shell's kill.

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "sim/testing/subprocess.h"
#include "sim/testing/subprocess_reads.h"

namespace nsc::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a read looks whether a pipe holds bytes (pipes cannot be waited
// on), and how often wait() looks for a Unix child's status file.
constexpr DWORD kPipePollMs = 2;
constexpr auto kWaitPoll = std::chrono::milliseconds(5);

// The exit statuses of a Windows child ended by terminate() and kill():
// what the POSIX twin reports for SIGTERM and SIGKILL.
constexpr UINT kTerminatedStatus = 128 + 15;
constexpr UINT kKilledStatus = 128 + 9;

// How long start() waits for the shell to report a Unix child's process
// id; it forks at once, so only a stalled machine comes near.
constexpr double kUnixStartSeconds = 30.0;

// The shell that starts a Unix child: $1 the status folder, $2 where the
// errors go, then the program and its arguments. The program gets the
// shell's input through another descriptor (a background job's own input
// is /dev/null); the shell then lets go of its input and output, so the
// output closes when the program closes it, and of its errors (it would
// report "Killed"). Wine keeps its sockets non-blocking, which most
// programs do not expect of their input and output: perl (part of every
// Debian system) makes the child's ends blocking first. PATH, HOME, TEMP and
// TMP come to a Unix child from Wine's own environment, not from the block we
// give, so replacements of them travel under other names.
constexpr char kUnixStarter[] =
    R"(dir=$1; errors=$2; shift 2
for n in PATH HOME TEMP TMP; do
  if eval "[ -n \"\${NSC_CHILD_ENV_$n+x}\" ]"; then
    eval "$n=\$NSC_CHILD_ENV_$n; export $n; unset NSC_CHILD_ENV_$n"
  fi
done
perl -MFcntl -e 'for my $fd (0, 1) {
  open(my $h, $fd ? ">&=" : "<&=", $fd) or next;
  my $flags = fcntl($h, F_GETFL, 0) or next;
  fcntl($h, F_SETFL, $flags & ~O_NONBLOCK);
}' 2>/dev/null
case $errors in
  discard) exec 5>/dev/null ;;
  output) exec 5>&1 ;;
  *) exec 5>&2 ;;
esac
exec 3<&0
"$@" 0<&3 2>&5 3<&- 5>&- &
child=$!
exec 0<&- 1>&- 2>/dev/null 3<&- 5>&-
echo "$child" >"$dir/pid.new" && mv "$dir/pid.new" "$dir/pid"
wait "$child"
echo "$?" >"$dir/status.new" && mv "$dir/status.new" "$dir/status"
)";

// The names Wine takes from its Unix environment for a Unix child.
constexpr const char* kWineUnixVariables[] = {"PATH", "HOME", "TEMP", "TMP"};

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        wide.data(), n);
  return wide;
}

std::string lastErrorText(const char* what) {
  return std::string(what) + " failed (error " +
         std::to_string(::GetLastError()) + ")";
}

// Appends `arg` to a command line so that CommandLineToArgvW (and the
// MSVC run time) give it back unchanged: quoted when it is empty or holds
// white space or quotes; backslashes doubled only where they come before a
// quote.
void appendArgument(const std::wstring& arg, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(2 * backslashes, L'\\');
  line->push_back(L'"');
}

// Wine's conversions between its DOS and Unix file names; null on Windows.
using UnixNameFn = char*(WINAPI*)(LPCWSTR);
using DosNameFn = WCHAR*(WINAPI*)(LPCSTR);

// A function Wine's kernel32 exports (null on Windows).
template <typename Fn>
Fn wineFunction(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

UnixNameFn wineUnixName() {
  static const auto fn = wineFunction<UnixNameFn>("wine_get_unix_file_name");
  return fn;
}

DosNameFn wineDosName() {
  static const auto fn = wineFunction<DosNameFn>("wine_get_dos_file_name");
  return fn;
}

bool underWine() {
  return wineUnixName() != nullptr && wineDosName() != nullptr;
}

// Wine's answer, which lives on the process heap, as a string.
template <typename Text, typename Char>
Text takeWineName(Char* name) {
  if (name == nullptr) return {};
  Text text = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

std::string unixName(const std::wstring& path) {
  return takeWineName<std::string>(wineUnixName()(path.c_str()));
}

std::wstring dosName(const std::string& unixPath) {
  return takeWineName<std::wstring>(wineDosName()(unixPath.c_str()));
}

// A program path as Windows calls take it: under Wine a Unix path
// ("/usr/bin/ffmpeg") becomes its DOS name.
std::wstring windowsPath(const std::string& path) {
  if (underWine() && !path.empty() && path[0] == '/') {
    const std::wstring dos = dosName(path);
    if (!dos.empty()) return dos;
  }
  return widen(path);
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// True when the file starts as a Unix program does (ELF, or "#!").
bool looksLikeUnixProgram(const std::wstring& path) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char head[4] = {};
  DWORD n = 0;
  const bool read = ::ReadFile(file, head, sizeof head, &n, nullptr);
  ::CloseHandle(file);
  if (!read) return false;
  return (n >= 4 && std::memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0) ||
         (n >= 2 && head[0] == '#' && head[1] == '!');
}

// What start() found `program` to be.
struct Resolved {
  enum class Kind { kWindows, kUnix, kMissing } kind = Kind::kMissing;
  std::wstring path;        // kWindows: the file to start
  std::string unixProgram;  // kUnix: the path (or bare name) for the shell
};

Resolved resolve(const std::string& program) {
  Resolved r;
  const bool wine = underWine();
  std::wstring path;
  if (program.find_first_of("/\\:") == std::string::npos) {
    // Looked up on the search path as CreateProcess would; under Wine a
    // name that no Windows program has is left to the Unix search path.
    wchar_t found[MAX_PATH];
    const DWORD n = ::SearchPathW(nullptr, widen(program).c_str(), L".exe",
                                  MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) {
      if (wine) {
        r.kind = Resolved::Kind::kUnix;
        r.unixProgram = program;
      }
      return r;
    }
    path = found;
  } else {
    path = windowsPath(program);
    // CreateProcess adds ".exe" to a name without an extension.
    if (!isFile(path) && isFile(path + L".exe")) path += L".exe";
    if (!isFile(path)) return r;
  }
  if (wine && looksLikeUnixProgram(path)) {
    r.kind = Resolved::Kind::kUnix;
    r.unixProgram = unixName(path);
    if (r.unixProgram.empty()) r.kind = Resolved::Kind::kMissing;
    return r;
  }
  r.kind = Resolved::Kind::kWindows;
  r.path = path;
  return r;
}

// A case-insensitive match of an environment entry's name, as Windows
// compares them.
bool sameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `entries` added or replacing, as the
// double-NUL-terminated block CreateProcessW takes.
std::wstring environmentBlock(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : entries) {
    wide.emplace_back(widen(name), widen(value));
  }
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e && *e; e += std::wcslen(e) + 1) {
    const std::wstring entry = e;
    // Entries such as "=C:=C:\x" start with '='; their name runs to the
    // next one.
    const std::wstring name = entry.substr(0, entry.find(L'=', 1));
    bool replaced = false;
    for (const auto& [key, value] : wide) replaced |= sameName(key, name);
    if (replaced) continue;
    block += entry;
    block.push_back(L'\0');
  }
  if (strings) ::FreeEnvironmentStringsW(strings);
  for (const auto& [key, value] : wide) {
    block += key + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

void closeHandle(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) ::CloseHandle(*h);
  *h = nullptr;
}

void closeSocket(SOCKET* s) {
  if (*s != INVALID_SOCKET) ::closesocket(*s);
  *s = INVALID_SOCKET;
}

// Our and the child's ends of its input and output while it is started;
// what start() keeps is taken out, the rest closed.
template <typename End, End kNone, void (*kClose)(End*)>
struct ChildEnds {
  End ourInput = kNone;
  End childInput = kNone;
  End ourOutput = kNone;
  End childOutput = kNone;
  void closeAll() {
    for (End* end : {&ourInput, &childInput, &ourOutput, &childOutput}) {
      kClose(end);
    }
  }
};
using PipeEnds = ChildEnds<HANDLE, nullptr, closeHandle>;
using SocketEnds = ChildEnds<SOCKET, INVALID_SOCKET, closeSocket>;

// A connected pair of loopback TCP sockets, neither inheritable by Windows
// children. False when Winsock refuses.
bool socketPair(SOCKET* ours, SOCKET* theirs) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  auto make = [] {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
  };
  SOCKET listener = make();
  *ours = make();
  *theirs = INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bool ok = listener != INVALID_SOCKET && *ours != INVALID_SOCKET &&
            ::bind(listener, reinterpret_cast<sockaddr*>(&address),
                   sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address),
                          &length) == 0 &&
            ::connect(*ours, reinterpret_cast<sockaddr*>(&address),
                      sizeof address) == 0;
  if (ok) {
    // Another program of the machine could connect first: take only the
    // connection that comes from our own socket.
    sockaddr_in mine{};
    int mineLength = sizeof mine;
    ok = ::getsockname(*ours, reinterpret_cast<sockaddr*>(&mine),
                       &mineLength) == 0;
    for (int attempt = 0; ok && attempt < 8; ++attempt) {
      sockaddr_in peer{};
      int peerLength = sizeof peer;
      const SOCKET accepted =
          ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (accepted == INVALID_SOCKET) {
        ok = false;
      } else if (peer.sin_port == mine.sin_port &&
                 peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        *theirs = accepted;
        break;
      } else {
        ::closesocket(accepted);
      }
    }
    ok = ok && *theirs != INVALID_SOCKET;
  }
  closeSocket(&listener);
  if (!ok) {
    closeSocket(ours);
    closeSocket(theirs);
    return false;
  }
  // Lines written one at a time must not wait for more to fill a segment.
  const BOOL on = TRUE;
  for (SOCKET s : {*ours, *theirs}) {
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&on), sizeof on);
  }
  return true;
}

// The whole of a small file, or false when it is missing.
bool readSmallFile(const std::wstring& path, std::string* text) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[256];
  DWORD n = 0;
  const bool ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr);
  ::CloseHandle(file);
  if (!ok) return false;
  text->assign(buffer, n);
  return true;
}

// The number a status or id file holds; -1 when it holds none.
long numberIn(const std::string& text) {
  long value = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    any = true;
    if (value > 0x7fffffffL) return -1;
  }
  return any ? value : -1;
}

Clock::time_point deadlineIn(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// Milliseconds left until `deadline` (0 when past).
DWORD millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff
                                   : static_cast<DWORD>(left.count());
}

// The ids of the Unix children this process started under Wine: only those
// are looked up among the Unix processes, whose ids share the numbers of
// Windows ones.
std::mutex unixChildrenMutex;
std::set<std::uint32_t> unixChildren;

// Inheritable handles exist only while a child is created: one creation at
// a time, so that no other child of ours picks them up when the handle list
// is not supported.
std::mutex creationMutex;

}  // namespace

struct ChildProcess::Impl {
  enum class Kind { kNone, kWindows, kUnix, kMissing };
  Kind kind = Kind::kNone;
  std::uint32_t pid = 0;
  bool reaped = false;
  int exitCode = -1;
  // A Windows child.
  HANDLE process = nullptr;
  HANDLE input = nullptr;   // the write end of its standard input
  HANDLE output = nullptr;  // the read end of its standard output
  // A Unix child under Wine.
  SOCKET inputSocket = INVALID_SOCKET;
  SOCKET outputSocket = INVALID_SOCKET;
  std::wstring statusFolder;  // where its shell writes "pid" and "status"
  bool outputClosed = false;
  std::string pending;  // read and not yet handed out

  bool outputOpen() const {
    return output != nullptr || outputSocket != INVALID_SOCKET;
  }

  void closeOutput() {
    closeHandle(&output);
    closeSocket(&outputSocket);
    outputClosed = true;
  }

  void closeInput() {
    closeHandle(&input);
    closeSocket(&inputSocket);
  }

  void removeStatusFolder() {
    if (statusFolder.empty()) return;
    for (const wchar_t* name :
         {L"\\pid", L"\\pid.new", L"\\status", L"\\status.new"}) {
      ::DeleteFileW((statusFolder + name).c_str());
    }
    ::RemoveDirectoryW(statusFolder.c_str());
    statusFolder.clear();
  }

  void release() {
    closeInput();
    closeHandle(&output);
    closeSocket(&outputSocket);
    closeHandle(&process);
    removeStatusFolder();
  }

  // Reads once from the child's output into `pending`, waiting until
  // `deadline` for bytes.
  ChildRead fill(Clock::time_point deadline) {
    if (!outputOpen()) {
      return outputClosed ? ChildRead::kClosed : ChildRead::kError;
    }
    char buffer[16384];
    if (outputSocket != INVALID_SOCKET) {
      for (;;) {
        WSAPOLLFD p{outputSocket, POLLRDNORM, 0};
        const int ready =
            ::WSAPoll(&p, 1, static_cast<INT>(millisecondsUntil(deadline)));
        if (ready < 0) return ChildRead::kError;
        if (ready == 0) return ChildRead::kTimeout;
        const int n = ::recv(outputSocket, buffer, sizeof buffer, 0);
        if (n > 0) {
          pending.append(buffer, static_cast<std::size_t>(n));
          return ChildRead::kData;
        }
        if (n == 0 || ::WSAGetLastError() == WSAECONNRESET) {
          closeOutput();
          return ChildRead::kClosed;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return ChildRead::kError;
      }
    }
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
          closeOutput();
          return ChildRead::kClosed;
        }
        return ChildRead::kError;
      }
      if (available > 0) {
        DWORD n = 0;
        if (!::ReadFile(output, buffer,
                        std::min<DWORD>(available, sizeof buffer), &n,
                        nullptr)) {
          if (::GetLastError() == ERROR_BROKEN_PIPE) {
            closeOutput();
            return ChildRead::kClosed;
          }
          return ChildRead::kError;
        }
        pending.append(buffer, n);
        return ChildRead::kData;
      }
      if (Clock::now() >= deadline) return ChildRead::kTimeout;
      ::Sleep(kPipePollMs);
    }
  }

  // A Unix child's status, once its shell has written it.
  bool takeUnixStatus() {
    std::string text;
    if (statusFolder.empty() ||
        !readSmallFile(statusFolder + L"\\status", &text)) {
      return false;
    }
    reaped = true;
    exitCode = static_cast<int>(numberIn(text));
    removeStatusFolder();
    return true;
  }

  // Sends `signalName` to a Unix child through the shell's kill (Wine
  // offers no way to signal a Unix process).
  void signalUnixChild(const char* signalName) {
    if (reaped || takeUnixStatus()) return;
    const std::wstring shell = dosName("/bin/sh");
    std::wstring line;
    appendArgument(shell, &line);
    appendArgument(L"-c", &line);
    appendArgument(L"kill -s " + widen(signalName) + L" " +
                       std::to_wstring(pid) + L" 2>/dev/null",
                   &line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                         nullptr, nullptr, &startup, &info)) {
      closeHandle(&info.hProcess);
      closeHandle(&info.hThread);
    }
  }

  // terminate() and kill(): the signal for a Unix child, the exit status
  // for a Windows one.
  void end(const char* signalName, UINT status) {
    if (reaped) return;
    if (kind == Kind::kUnix) {
      signalUnixChild(signalName);
    } else if (kind == Kind::kWindows) {
      ::TerminateProcess(process, status);
    }
  }

  bool startWindows(const Resolved& resolved, const std::wstring& commandLine,
                    std::wstring* environment, ChildErrors errors,
                    std::string* error);
  bool startUnix(const Resolved& resolved,
                 const std::vector<std::string>& arguments,
                 const ChildOptions& options, std::string* error);
};

bool ChildProcess::Impl::startWindows(const Resolved& resolved,
                                      const std::wstring& commandLine,
                                      std::wstring* environment,
                                      ChildErrors errors, std::string* error) {
  std::lock_guard<std::mutex> lock(creationMutex);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  PipeEnds ends;
  HANDLE& childInput = ends.childInput;
  HANDLE& childOutput = ends.childOutput;
  HANDLE& ourInput = ends.ourInput;
  HANDLE& ourOutput = ends.ourOutput;
  HANDLE childErrors = nullptr;
  auto fail = [&](std::string message) {
    ends.closeAll();
    if (errors != ChildErrors::kToOutput) closeHandle(&childErrors);
    *error = std::move(message);
    return false;
  };
  if (!::CreatePipe(&childInput, &ourInput, &inheritable, 0) ||
      !::CreatePipe(&ourOutput, &childOutput, &inheritable, 0)) {
    return fail(lastErrorText("CreatePipe"));
  }
  ::SetHandleInformation(ourInput, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(ourOutput, HANDLE_FLAG_INHERIT, 0);
  switch (errors) {
    case ChildErrors::kDiscard:
      childErrors = ::CreateFileW(L"NUL", GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);
      if (childErrors == INVALID_HANDLE_VALUE) {
        childErrors = nullptr;
        return fail(lastErrorText("opening NUL"));
      }
      break;
    case ChildErrors::kToOutput:
      childErrors = childOutput;
      break;
    case ChildErrors::kInherit: {
      // Our own standard error need not be inheritable: the child gets an
      // inheritable copy (none when we have no standard error).
      const HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE);
      if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
          !::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(),
                             &childErrors, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        childErrors = nullptr;
      }
      break;
    }
  }

  // Only the child's three ends are inherited, by name, where the handle
  // list is supported; otherwise every inheritable handle is, and the
  // creation mutex keeps those to the three.
  HANDLE inherited[3] = {childInput, childOutput, childErrors};
  const DWORD inheritedCount =
      (childErrors != nullptr && childErrors != childOutput) ? 3 : 2;
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBuffer(listSize);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  bool haveList = listSize > 0 &&
                  ::InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  if (haveList && !::UpdateProcThreadAttribute(
                      list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                      inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(list);
    haveList = false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childInput;
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = childErrors;
  std::wstring line = commandLine;
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  BOOL created = FALSE;
  if (haveList) {
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    created = ::CreateProcessW(
        resolved.path.c_str(), line.data(), nullptr, nullptr, TRUE,
        flags | EXTENDED_STARTUPINFO_PRESENT, environment->data(), nullptr,
        &startup.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(list);
    if (!created && ::GetLastError() == ERROR_INVALID_PARAMETER) {
      haveList = false;  // an older system: without the list
      startup.StartupInfo.cb = sizeof startup.StartupInfo;
      line = commandLine;
    }
  }
  if (!haveList) {
    created = ::CreateProcessW(resolved.path.c_str(), line.data(), nullptr,
                               nullptr, TRUE, flags, environment->data(),
                               nullptr, &startup.StartupInfo, &info);
  }
  if (!created) return fail(lastErrorText("CreateProcess"));
  closeHandle(&info.hThread);
  closeHandle(&childInput);
  closeHandle(&childOutput);
  if (errors != ChildErrors::kToOutput) closeHandle(&childErrors);
  kind = Kind::kWindows;
  process = info.hProcess;
  pid = info.dwProcessId;
  input = ourInput;
  output = ourOutput;
  return true;
}

bool ChildProcess::Impl::startUnix(const Resolved& resolved,
                                   const std::vector<std::string>& arguments,
                                   const ChildOptions& options,
                                   std::string* error) {
  const std::wstring shell = dosName("/bin/sh");
  if (shell.empty() || !isFile(shell)) {
    *error = "no /bin/sh to start a Unix program with";
    return false;
  }
  // The status folder, in our temporary folder, named by this process and
  // a counter.
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH + 1];
  const DWORD tempLength = ::GetTempPathW(MAX_PATH + 1, temp);
  if (tempLength == 0 || tempLength > MAX_PATH) {
    *error = lastErrorText("GetTempPath");
    return false;
  }
  std::wstring folder = temp;
  folder += L"nsc_child_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter++) + L"_" +
            std::to_wstring(::GetTickCount64());
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
    *error = lastErrorText("creating the status folder");
    return false;
  }
  statusFolder = folder;
  const std::string unixFolder = unixName(folder);

  SocketEnds ends;
  SOCKET& ourInput = ends.ourInput;
  SOCKET& childInput = ends.childInput;
  SOCKET& ourOutput = ends.ourOutput;
  SOCKET& childOutput = ends.childOutput;
  auto fail = [&](std::string message) {
    ends.closeAll();
    removeStatusFolder();
    *error = std::move(message);
    return false;
  };
  if (unixFolder.empty()) return fail("no Unix name for the status folder");
  if (!socketPair(&ourInput, &childInput) ||
      !socketPair(&ourOutput, &childOutput)) {
    return fail("could not connect loopback sockets for the child");
  }

  std::wstring line;
  appendArgument(shell, &line);
  appendArgument(L"-c", &line);
  appendArgument(widen(kUnixStarter), &line);
  appendArgument(L"nsc_child", &line);
  appendArgument(widen(unixFolder), &line);
  appendArgument(options.errors == ChildErrors::kDiscard    ? L"discard"
                 : options.errors == ChildErrors::kToOutput ? L"output"
                                                            : L"inherit",
                 &line);
  appendArgument(widen(resolved.unixProgram), &line);
  for (const std::string& arg : arguments) appendArgument(widen(arg), &line);

  std::vector<std::pair<std::string, std::string>> entries =
      options.environment;
  for (const auto& [key, value] : options.environment) {
    for (const char* name : kWineUnixVariables) {
      if (sameName(widen(key), widen(name))) {
        entries.emplace_back(std::string("NSC_CHILD_ENV_") + name, value);
      }
    }
  }
  std::wstring environment = environmentBlock(entries);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reinterpret_cast<HANDLE>(childInput);
  startup.hStdOutput = reinterpret_cast<HANDLE>(childOutput);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // No console flags: Wine hands a Unix child its input and output only
  // when it shares our console and process group.
  if (!::CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                        &startup, &info)) {
    return fail(lastErrorText("CreateProcess of /bin/sh"));
  }
  closeHandle(&info.hProcess);
  closeHandle(&info.hThread);
  closeSocket(&childInput);
  closeSocket(&childOutput);

  const auto deadline = deadlineIn(kUnixStartSeconds);
  std::string text;
  long id = -1;
  while ((id = readSmallFile(folder + L"\\pid", &text) ? numberIn(text) : -1) <=
         0) {
    if (Clock::now() >= deadline) {
      return fail("the shell did not start the Unix program");
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(ourInput, FIONBIO, &nonBlocking);
  kind = Kind::kUnix;
  pid = static_cast<std::uint32_t>(id);
  {
    std::lock_guard<std::mutex> lock(unixChildrenMutex);
    unixChildren.insert(pid);
  }
  inputSocket = ourInput;
  outputSocket = ourOutput;
  return true;
}

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill();
    wait(10.0, nullptr);
  }
  impl_->release();
}

bool ChildProcess::start(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const ChildOptions& options, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (running()) {
    *error = "a child program already runs";
    return false;
  }
  if (program.empty()) {
    *error = "no program to start";
    return false;
  }
  impl_->release();
  *impl_ = Impl{};
  const Resolved resolved = resolve(program);
  if (resolved.kind == Resolved::Kind::kMissing) {
    // As a shell reports it: no process, the output closed, status 127.
    impl_->kind = Impl::Kind::kMissing;
    impl_->reaped = true;
    impl_->exitCode = 127;
    impl_->outputClosed = true;
    return true;
  }
  if (resolved.kind == Resolved::Kind::kUnix) {
    return impl_->startUnix(resolved, arguments, options, error);
  }
  std::wstring commandLine;
  appendArgument(widen(program), &commandLine);
  for (const std::string& arg : arguments) {
    appendArgument(widen(arg), &commandLine);
  }
  std::wstring environment = environmentBlock(options.environment);
  return impl_->startWindows(resolved, commandLine, &environment,
                             options.errors, error);
}

std::uint32_t ChildProcess::id() const { return impl_->pid; }

ChildRead ChildProcess::readLine(std::string* line, double timeoutSeconds) {
  const auto deadline = deadlineIn(timeoutSeconds);
  return internal::takeLine(&impl_->pending, line,
                            [&] { return impl_->fill(deadline); });
}

ChildRead ChildProcess::read(std::string* out, std::size_t maxBytes,
                             double timeoutSeconds) {
  const auto deadline = deadlineIn(timeoutSeconds);
  return internal::takeBytes(&impl_->pending, out, maxBytes,
                             [&] { return impl_->fill(deadline); });
}

bool ChildProcess::writeInput(const std::string& text) {
  std::size_t sent = 0;
  if (impl_->inputSocket != INVALID_SOCKET) {
    // The socket is non-blocking: a blocking send under Wine never
    // returns once the child has closed its input, where the connection
    // is reset and a send or the wait for room fails.
    while (sent < text.size()) {
      const int chunk =
          static_cast<int>(std::min<std::size_t>(text.size() - sent, 1 << 16));
      const int n = ::send(impl_->inputSocket, text.data() + sent, chunk, 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) break;
      WSAPOLLFD p{impl_->inputSocket, POLLWRNORM, 0};
      if (::WSAPoll(&p, 1, -1) < 0 || (p.revents & (POLLERR | POLLHUP))) {
        break;
      }
    }
    return sent == text.size();
  }
  if (impl_->input == nullptr) return false;
  // A child that closed its input makes WriteFile fail (ERROR_NO_DATA);
  // Windows raises no signal for it.
  while (sent < text.size()) {
    DWORD n = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(text.size() - sent, 1 << 20));
    if (!::WriteFile(impl_->input, text.data() + sent, chunk, &n, nullptr) ||
        n == 0) {
      break;
    }
    sent += n;
  }
  return sent == text.size();
}

void ChildProcess::closeInput() { impl_->closeInput(); }

// Windows has no request to end: a Windows child is ended at once with
// status 128 + 15, what the POSIX twin reports for SIGTERM, so that callers
// see the same status on both. A Unix child under Wine gets a real SIGTERM.
// Callers whose child ends on end of input close it first.
void ChildProcess::terminate() { impl_->end("TERM", kTerminatedStatus); }

void ChildProcess::kill() { impl_->end("KILL", kKilledStatus); }

bool ChildProcess::wait(double timeoutSeconds, int* exitCode) {
  if (impl_->kind == Impl::Kind::kNone) return false;
  const auto deadline = deadlineIn(timeoutSeconds);
  if (!impl_->reaped && impl_->kind == Impl::Kind::kWindows) {
    if (::WaitForSingleObject(impl_->process, millisecondsUntil(deadline)) !=
        WAIT_OBJECT_0) {
      return false;
    }
    DWORD code = 0;
    impl_->exitCode = ::GetExitCodeProcess(impl_->process, &code)
                          ? static_cast<int>(code)
                          : -1;
    impl_->reaped = true;
    closeHandle(&impl_->process);
  }
  while (!impl_->reaped && !impl_->takeUnixStatus()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitPoll);
  }
  if (exitCode) *exitCode = impl_->exitCode;
  return true;
}

bool ChildProcess::running() const {
  return (impl_->kind == Impl::Kind::kWindows ||
          impl_->kind == Impl::Kind::kUnix) &&
         !impl_->reaped;
}

bool processExists(std::uint32_t id) {
  if (id == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process != nullptr) {
    DWORD code = 0;
    const bool alive =
        ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    if (alive) return true;
  }
  {
    std::lock_guard<std::mutex> lock(unixChildrenMutex);
    if (unixChildren.count(id) == 0) return false;
  }
  // A Unix child under Wine: its /proc entry, unless it is a zombie.
  std::string stat;
  const std::wstring path = dosName("/proc/" + std::to_string(id) + "/stat");
  if (path.empty() || !readSmallFile(path, &stat)) return false;
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() &&
         stat[end + 2] != 'Z';
}

std::string pathForProgram(const std::string& program,
                           const std::string& path) {
  if (path.empty()) return path;
  if (resolve(program).kind != Resolved::Kind::kUnix) return path;
  const std::string translated = unixName(widen(path));
  return translated.empty() ? path : translated;
}

}  // namespace nsc::platform
