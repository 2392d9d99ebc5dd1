// A bounded thread pool for one loop at a time: the decoder spreads its
// per-channel and per-pass work over the machine's cores with it.
#ifndef NSC_BASE_PARALLEL_H_
#define NSC_BASE_PARALLEL_H_

#include <cstdint>
#include <functional>
#include <thread>

namespace nsc {

// Where parallelFor and ScopedWorker get their threads: how many the
// machine runs at once, and the start of one. The machine's is the
// default; a caller may give its own, with another count or starts that
// fail as the system's refusal would.
class ThreadSource {
 public:
  virtual ~ThreadSource() = default;
  // At least 1; the machine's hardware thread count.
  virtual std::int32_t hardwareThreads() const;
  // A running thread of `body`; throws std::system_error when the thread
  // cannot be started.
  virtual std::thread start(std::function<void()> body);

  // The machine's own.
  static ThreadSource& machine();
};

// Runs body(i) once for every i from 0 to n - 1 and returns when all have
// finished. Indices are handed out one at a time to the calling thread and
// up to min(threads.hardwareThreads(), n) - 1 workers started by
// `threads` (the machine's when not given), so bodies must not depend on
// each other's order. With n = 1,
// one hardware thread, or when called from inside a body (of any
// parallelFor on this thread), the bodies run in order on the calling
// thread and no thread is started. n <= 0 does nothing.
//
// When a worker cannot be started or a body throws, no further index is
// handed out, every started worker is joined, and the first exception is
// rethrown (std::system_error for a thread the system refused), so no
// thread of the call is left running.
void parallelFor(ThreadSource& threads, std::int32_t n,
                 const std::function<void(std::int32_t)>& body);
void parallelFor(std::int32_t n, const std::function<void(std::int32_t)>& body);

// Starts a thread running `body` from `threads` (the machine's when not
// given), as parallelFor starts its workers; throws std::system_error when
// the thread cannot be started.
class ScopedWorker {
 public:
  ScopedWorker(ThreadSource& threads, std::function<void()> body);
  explicit ScopedWorker(std::function<void()> body);
  ~ScopedWorker();  // joins
  ScopedWorker(const ScopedWorker&) = delete;
  ScopedWorker& operator=(const ScopedWorker&) = delete;

  // Joins the thread and rethrows what its body threw.
  void join();

 private:
  struct State;
  State* state_;
};

}  // namespace nsc

#endif  // NSC_BASE_PARALLEL_H_
