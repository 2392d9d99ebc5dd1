// Child programs behind the platform seam: start a program with arguments
// and extra environment entries, talk to it through its standard input and
// output, and make sure it is gone afterwards. The rig's test peers (the
// network camera program, FFmpeg's command-line tools) run this way.
//
// Both twins start programs. The Windows twin starts Windows programs with
// anonymous pipes; under Wine it also starts Unix programs (ELF files and
// scripts, or a bare name that no Windows program has, looked up on the
// Unix search path), so that the Windows build's tests reach the same
// native peers. Nothing of the library itself starts programs.
#ifndef NSC_SIM_TESTING_SUBPROCESS_H_
#define NSC_SIM_TESTING_SUBPROCESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nsc::platform {

// What a read from the child's standard output gave.
enum class ChildRead {
  kData,     // bytes (or a whole line) arrived
  kClosed,   // the child closed its output (it usually has ended)
  kTimeout,  // nothing (or no whole line) within the time given
  kError,    // not started, or the read failed
};

// A line longer than this ends readLine with kError: a peer that never
// sends a line end cannot grow the buffer without bound.
inline constexpr std::size_t kChildMaxLineBytes = 64 * 1024;

// Where the child's standard error goes.
enum class ChildErrors {
  kInherit,   // to ours
  kDiscard,   // nowhere
  kToOutput,  // into its standard output, for the caller to read
};

struct ChildOptions {
  // Entries added to (or replacing in) the child's environment, name and
  // value. Secrets go here rather than into the arguments, which other
  // users of the machine can read.
  std::vector<std::pair<std::string, std::string>> environment;
  ChildErrors errors = ChildErrors::kInherit;
};

// One child program. Not copyable; one thread at a time.
class ChildProcess {
 public:
  ChildProcess();
  // Ends the child when it still runs: kill() and wait().
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` (a path; not looked up on the search path unless it
  // has no folder part) with `arguments` (without the program name). Its
  // standard input and output are pipes to this object; its standard error
  // goes where options.errors says; it inherits no other open file
  // of this process. False with
  // `error` (may be null) set when a child already runs or the program
  // could not be started (a missing program is reported by the child's
  // exit status 127 and its output closing, as a shell reports it; on
  // Windows no process is made for it then, and id() stays 0).
  bool start(const std::string& program,
             const std::vector<std::string>& arguments,
             const ChildOptions& options, std::string* error);

  // The child's process id; 0 before start.
  std::uint32_t id() const;

  // Reads one line (without its line end; a CR before the LF is dropped)
  // from the child's output, waiting at most `timeoutSeconds`. kTimeout
  // keeps what arrived for the next call; kClosed gives any last partial
  // line as data first.
  ChildRead readLine(std::string* line, double timeoutSeconds);

  // Appends up to `maxBytes` bytes of the child's output to `out`, waiting
  // at most `timeoutSeconds` for the first of them; bytes left over by
  // readLine come first.
  ChildRead read(std::string* out, std::size_t maxBytes, double timeoutSeconds);

  // Writes `text` to the child's standard input. False when the input is
  // closed or the child no longer reads it (this process gets no SIGPIPE
  // for that).
  bool writeInput(const std::string& text);

  // Closes the child's standard input (it reads end of file).
  void closeInput();

  // Asks the child to end (SIGTERM), or ends it at once (SIGKILL). Windows
  // has no request to end: there both end a Windows child at once, with
  // the statuses a POSIX child would report (128 + 15, 128 + 9); a child
  // that ends on end of input can be asked by closeInput() first. A Unix
  // child under Wine gets the real signals.
  void terminate();
  void kill();

  // Waits at most `timeoutSeconds` for the child to end and reaps it. True
  // when it has ended (also when it had been reaped before); `exitCode`
  // (may be null) then receives its exit status, or 128 + the signal that
  // ended it.
  bool wait(double timeoutSeconds, int* exitCode);

  // Started and not yet reaped.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when a process with this id runs (on POSIX systems a child that
// ended and was not yet reaped counts as running). Under Wine the id may
// also be that of a Unix child a ChildProcess of this process started.
bool processExists(std::uint32_t id);

// `path` (UTF-8) as `program` sees it when ChildProcess starts it: the
// same, except under Wine for a Unix program, which gets the Unix name of
// the file (a temporary file of a Windows test is C:\users\..., which a
// Linux program cannot open).
std::string pathForProgram(const std::string& program, const std::string& path);

}  // namespace nsc::platform

#endif  // NSC_SIM_TESTING_SUBPROCESS_H_
