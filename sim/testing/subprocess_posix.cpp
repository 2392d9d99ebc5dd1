/*
 * Starts a child with fork and exec, joined to this object by two pipes on its standard input and
 * output, and keeps its state in Impl. Reads go through Impl::fill, which reads once into
 * `pending`; the shared takeLine and takeBytes cut lines or bytes from it. wait() polls waitpid
 * without blocking, and reap() turns the raw status into one number. start() must come first; the
 * destructor kills and reaps a child that still runs.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/testing/subprocess.h"
#include "sim/testing/subprocess_reads.h"

// Read to build the child's environment, and set in the child before exec, so execvp looks up a
// bare name on the merged PATH.
extern char** environ;

namespace nsc::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often wait() looks whether the child has ended.
constexpr auto kWaitPoll = std::chrono::milliseconds(5);

// Setting -1 makes a second close of the same member do nothing.
void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Milliseconds left until `deadline`, for poll (0 when past).
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  // Never negative: a past deadline gives 0, so poll only checks and a zero timeout never blocks.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// pid is -1 before start; exitCode stays -1 until reap(), or when the child neither exited nor was
// signalled.
struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int exitCode = -1;
  int input = -1;   // the child's standard input, our end
  int output = -1;  // the child's standard output, our end
  bool outputClosed = false;
  std::string pending;  // read and not yet handed out

  // Reads once from the child's output into `pending`, waiting until
  // `deadline` for bytes.
  ChildRead fill(Clock::time_point deadline) {
    // A closed descriptor means either end of file was seen (kClosed) or nothing was started
    // (kError).
    if (output < 0)
      return outputClosed ? ChildRead::kClosed : ChildRead::kError;
    for (;;) {
      pollfd p{output, POLLIN, 0};
      // The wait is recomputed after each EINTR, so retries stay within the one deadline.
      const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return ChildRead::kError;
      if (ready == 0) return ChildRead::kTimeout;
      char buffer[16384];
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ChildRead::kError;
      // End of file: the descriptor is dropped, so later calls answer kClosed without a system
      // call.
      if (n == 0) {
        closeFd(&output);
        outputClosed = true;
        return ChildRead::kClosed;
      }
      // At most one read of up to 16384 bytes per call; takeLine calls again until a line end
      // arrives.
      pending.append(buffer, static_cast<std::size_t>(n));
      return ChildRead::kData;
    }
  }

  void reap(int status) {
    reaped = true;
    // For example, a child ended by SIGKILL (9) gives 128 + 9 = 137.
    exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1;
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() {
  // kill() rather than terminate(), so a child that ignores SIGTERM cannot hold the destructor;
  // the pipes are closed either way.
  if (running()) {
    kill();
    wait(10.0, nullptr);
  }
  closeFd(&impl_->input);
  closeFd(&impl_->output);
}

bool ChildProcess::start(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const ChildOptions& options, std::string* error) {
  auto fail = [error](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  if (running()) return fail("a child program already runs");
  if (program.empty()) return fail("no program to start");

  // Everything the child needs is built before the fork: after it, only
  // calls that are safe in a copy of a threaded process may run.
  std::vector<std::string> environment;
  // The name runs to the first '='. An inherited entry whose name an option gives is dropped, and
  // each option is then appended in order.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.environment)
      replaced |= key == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [key, value] : options.environment) {
    environment.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  // envp and argv point into `environment` and `args`, which must not change from here on; the
  // child uses its forked copy.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of programs that other threads start; the copies dup2 makes on
  // 0 and 1 lose the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    return fail(std::string("pipe failed: ") + std::strerror(errno));
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return fail(std::string("pipe failed: ") + std::strerror(e));
  }
  const int devNull = options.errors == ChildErrors::kDiscard
                          ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                          : -1;
  const bool errorsToOutput = options.errors == ChildErrors::kToOutput;
  // Like the shell: a name without '/' is searched on PATH, any other is taken as a path.
  const bool searchPath = program.find('/') == std::string::npos;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: pipes onto 0 and 1, everything else of ours closed.
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    if (devNull >= 0) ::dup2(devNull, 2);
    // After descriptor 1 is the pipe, so standard error joins the output.
    if (errorsToOutput) ::dup2(1, 2);
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // Only the forked copy's environment changes; the parent keeps its own.
    environ = envp.data();
    if (searchPath) {
      ::execvp(argv[0], argv.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    ::_exit(127);
  }
  // Saved before the closes below can overwrite errno.
  const int forkErrno = errno;
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return fail(std::string("fork failed: ") + std::strerror(forkErrno));
  }
  // Leftovers of an earlier child are dropped, so its bytes never reach this child's readers.
  closeFd(&impl_->input);
  closeFd(&impl_->output);
  impl_->pid = pid;
  impl_->reaped = false;
  impl_->exitCode = -1;
  impl_->input = toChild[1];
  impl_->output = fromChild[0];
  impl_->outputClosed = false;
  impl_->pending.clear();
  return true;
}

std::uint32_t ChildProcess::id() const {
  // pid -1 before start reads as 0.
  return impl_->pid > 0 ? static_cast<std::uint32_t>(impl_->pid) : 0;
}

ChildRead ChildProcess::readLine(std::string* line, double timeoutSeconds) {
  // One deadline for the whole call, so any number of fills together wait at most timeoutSeconds.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
  return internal::takeLine(&impl_->pending, line,
                            [&] { return impl_->fill(deadline); });
}

ChildRead ChildProcess::read(std::string* out, std::size_t maxBytes,
                             double timeoutSeconds) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
  return internal::takeBytes(&impl_->pending, out, maxBytes,
                             [&] { return impl_->fill(deadline); });
}

bool ChildProcess::writeInput(const std::string& text) {
  if (impl_->input < 0) return false;
  // A child that closed its input makes the write fail with EPIPE and
  // raise SIGPIPE, which would end this process: the signal is blocked on
  // this thread for the write and a pending one taken away afterwards.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // The mask is per thread, so other threads keep their SIGPIPE handling.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  std::size_t sent = 0;
  bool broken = false;
  while (sent < text.size()) {
    const ssize_t n =
        ::write(impl_->input, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only EPIPE raises SIGPIPE; other failures leave nothing to take away.
      broken = errno == EPIPE;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (broken) {
    const timespec none{0, 0};
    // A zero timeout takes each pending SIGPIPE without waiting, so restoring the mask delivers
    // none.
    while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A partly written text also reports false.
  return sent == text.size();
}

void ChildProcess::closeInput() { closeFd(&impl_->input); }

void ChildProcess::terminate() {
  // Checked so that the id of a reaped child, which the system may reuse, is never signalled.
  if (running()) ::kill(impl_->pid, SIGTERM);
}

void ChildProcess::kill() {
  if (running()) ::kill(impl_->pid, SIGKILL);
}

bool ChildProcess::wait(double timeoutSeconds, int* exitCode) {
  // Never started: nothing to wait for.
  if (impl_->pid <= 0) return false;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
  while (!impl_->reaped) {
    int status = 0;
    // WNOHANG with 5 ms sleeps between tries until the deadline; a zero timeout still checks once.
    const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->reap(status);
      break;
    }
    // For example ECHILD when the child was already reaped.
    if (r < 0 && errno != EINTR) {
      // Reaped elsewhere (or never ours): it is gone either way.
      impl_->reaped = true;
      break;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitPoll);
  }
  // exitCode is kept after reaping, so a later wait gives the same status.
  if (exitCode) *exitCode = impl_->exitCode;
  return true;
}

bool ChildProcess::running() const { return impl_->pid > 0 && !impl_->reaped; }

bool processExists(std::uint32_t id) {
  if (id == 0) return false;
  // EPERM means the process exists but this one may not signal it.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::string pathForProgram(const std::string&, const std::string& path) {
  // No translation here: the child sees the same file names.
  return path;
}

}  // namespace nsc::platform
