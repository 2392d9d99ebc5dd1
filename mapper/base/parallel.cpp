/*
 * Runs an indexed loop on the calling thread plus workers from a ThreadSource, each pulling the
 * next index from a shared atomic counter in Loop until it reaches n. When a body throws or a
 * worker cannot start, the first exception is stored and the counter jumps to n, so no new index
 * is handed out. All workers are joined before that exception is rethrown on the caller. A
 * thread-local flag makes nested calls run serially. ScopedWorker shares a heap State with its
 * thread's lambda, holding the thread and the body's exception.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nsc {
namespace {

// Set on the caller and on each worker while a loop runs; a call that sees it set runs serially
// instead of starting more threads.
thread_local bool insideParallelFor = false;

// The shared state of one parallel loop.
class Loop {
 public:
  Loop(std::int32_t n, const std::function<void(std::int32_t)>& body)
      : n_(n), body_(body) {}

  // Runs bodies until the indices run out or the loop is stopped.
  void run() {
    for (;;) {
      // Several threads may overshoot n here at once; each overshooting thread simply returns.
      const std::int32_t i = next_.fetch_add(1);
      if (i >= n_) return;
      try {
        body_(i);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  }

  // Records the first failure and hands out no further index.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::move(error);
    }
    // After this, every fetch_add returns at least n, so running bodies finish but no new one
    // starts.
    next_.store(n_);
  }

  void rethrowFailure() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const std::int32_t n_;
  // Held by reference, which is sound only because parallelFor joins every worker before it
  // returns.
  const std::function<void(std::int32_t)>& body_;
  std::atomic<std::int32_t> next_{0};
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace

std::int32_t ThreadSource::hardwareThreads() const {
  const unsigned reported = std::thread::hardware_concurrency();
  return reported == 0 ? 1 : static_cast<std::int32_t>(reported);
}

// Throws what the system throws when it refuses the thread.
std::thread ThreadSource::start(std::function<void()> body) {
  return std::thread(std::move(body));
}

ThreadSource& ThreadSource::machine() {
  static ThreadSource source;
  return source;
}

void parallelFor(std::int32_t n,
                 const std::function<void(std::int32_t)>& body) {
  parallelFor(ThreadSource::machine(), n, body);
}

void parallelFor(ThreadSource& source, std::int32_t n,
                 const std::function<void(std::int32_t)>& body) {
  if (n <= 0) return;
  // For example, 16 hardware threads and n = 3 gives 3 threads: the caller plus two workers.
  const std::int32_t threads = std::min(source.hardwareThreads(), n);
  if (n == 1 || threads < 2 || insideParallelFor) {
    for (std::int32_t i = 0; i < n; ++i) body(i);
    return;
  }
  Loop loop(n, body);
  insideParallelFor = true;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (std::int32_t t = 1; t < threads; ++t) {
      workers.push_back(source.start([&loop] {
        insideParallelFor = true;
        loop.run();
      }));
    }
  } catch (...) {
    // Once a start fails, the caller's run returns at once and only the workers already started
    // are joined.
    loop.fail(std::current_exception());
  }
  loop.run();
  for (std::thread& worker : workers) worker.join();
  insideParallelFor = false;
  loop.rethrowFailure();
}

struct ScopedWorker::State {
  std::thread thread;
  std::exception_ptr error;
};

ScopedWorker::ScopedWorker(std::function<void()> body)
    : ScopedWorker(ThreadSource::machine(), std::move(body)) {}

ScopedWorker::ScopedWorker(ThreadSource& threads, std::function<void()> body)
    : state_(new State) {
  try {
    // The lambda holds the raw State pointer; the destructor joins before deleting it.
    state_->thread = threads.start([state = state_, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        state->error = std::current_exception();
      }
    });
  } catch (...) {
    // The destructor will not run for a failed constructor, so State is freed here.
    delete state_;
    throw;
  }
}

ScopedWorker::~ScopedWorker() {
  if (state_->thread.joinable()) state_->thread.join();
  delete state_;
}

void ScopedWorker::join() {
  if (state_->thread.joinable()) state_->thread.join();
  // The exchange clears the stored error, so a second join does not rethrow it.
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, {}));
}

}  // namespace nsc
