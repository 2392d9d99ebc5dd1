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

thread_local bool insideParallelFor = false;

std::atomic<std::int32_t> startsLeft{-1};
std::atomic<std::int32_t> hardwareOverride{0};

// Starts a thread, or throws what the system throws when it refuses one.
std::thread startThread(std::function<void()> body) {
  std::int32_t left = startsLeft.load();
  while (left >= 0) {
    if (left == 0) {
      throw std::system_error(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          "thread start refused");
    }
    if (startsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return std::thread(std::move(body));
}

std::int32_t hardwareThreads() {
  const std::int32_t forced = hardwareOverride.load();
  if (forced > 0) return forced;
  const unsigned reported = std::thread::hardware_concurrency();
  return reported == 0 ? 1 : static_cast<std::int32_t>(reported);
}

// The shared state of one parallel loop.
class Loop {
 public:
  Loop(std::int32_t n, const std::function<void(std::int32_t)>& body)
      : n_(n), body_(body) {}

  // Runs bodies until the indices run out or the loop is stopped.
  void run() {
    for (;;) {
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
    next_.store(n_);
  }

  void rethrowFailure() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const std::int32_t n_;
  const std::function<void(std::int32_t)>& body_;
  std::atomic<std::int32_t> next_{0};
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace

void parallelFor(std::int32_t n,
                 const std::function<void(std::int32_t)>& body) {
  if (n <= 0) return;
  const std::int32_t threads = std::min(hardwareThreads(), n);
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
      workers.push_back(startThread([&loop] {
        insideParallelFor = true;
        loop.run();
      }));
    }
  } catch (...) {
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

ScopedWorker::ScopedWorker(std::function<void()> body) : state_(new State) {
  try {
    state_->thread = startThread([state = state_, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        state->error = std::current_exception();
      }
    });
  } catch (...) {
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
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, {}));
}

void setThreadStartLimitForTesting(std::int32_t starts) {
  startsLeft.store(starts < 0 ? -1 : starts);
}

void setHardwareThreadsForTesting(std::int32_t threads) {
  hardwareOverride.store(threads > 0 ? threads : 0);
}

}  // namespace nsc
