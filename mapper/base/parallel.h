// A bounded thread pool for one loop at a time: the decoder spreads its
// per-channel and per-pass work over the machine's cores with it.
#ifndef NSC_BASE_PARALLEL_H_
#define NSC_BASE_PARALLEL_H_

#include <cstdint>
#include <functional>

namespace nsc {

// Runs body(i) once for every i from 0 to n - 1 and returns when all have
// finished. Indices are handed out one at a time to the calling thread and
// up to min(hardware threads, n) - 1 workers, so bodies must not depend on
// each other's order. With n = 1, one hardware thread, or when called from
// inside a body (of any parallelFor on this thread), the bodies run in
// order on the calling thread and no thread is started. n <= 0 does nothing.
//
// When a worker cannot be started or a body throws, no further index is
// handed out, every started worker is joined, and the first exception is
// rethrown (std::system_error for a thread the system refused), so no
// thread of the call is left running.
void parallelFor(std::int32_t n, const std::function<void(std::int32_t)>& body);

// Starts a thread running `body` the way parallelFor starts its workers,
// including the refusal that setThreadStartLimitForTesting arranges; throws
// std::system_error when the thread cannot be started.
class ScopedWorker {
 public:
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

// Tests only: after `starts` more successful thread starts (by parallelFor
// or ScopedWorker, on any thread), every start fails as the system's
// refusal would; a negative value lifts the limit.
void setThreadStartLimitForTesting(std::int32_t starts);

// Tests only: the hardware thread count parallelFor assumes instead of the
// machine's; 0 or less restores the machine's.
void setHardwareThreadsForTesting(std::int32_t threads);

}  // namespace nsc

#endif  // NSC_BASE_PARALLEL_H_
