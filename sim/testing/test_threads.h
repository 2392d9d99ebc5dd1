// A thread source for tests: the machine's threads, with a hardware thread
// count of the test's choosing and a limit on how many more starts succeed
// before every further one fails as the system's refusal would. Hand it to
// parallelFor, ScopedWorker or a decode's options.
#ifndef NSC_SIM_TESTING_TEST_THREADS_H_
#define NSC_SIM_TESTING_TEST_THREADS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/parallel.h"

namespace nsc::sim {

class TestThreads final : public ThreadSource {
 public:
  // The count parallelFor assumes; 0 or less: the machine's.
  void setHardwareThreads(std::int32_t threads) {
    hardware_.store(threads > 0 ? threads : 0);
  }
  // After `starts` more successful starts (on any thread) every start
  // fails; a negative value lifts the limit.
  void setStartLimit(std::int32_t starts) {
    startsLeft_.store(starts < 0 ? -1 : starts);
  }

  std::int32_t hardwareThreads() const override {
    const std::int32_t forced = hardware_.load();
    return forced > 0 ? forced : ThreadSource::hardwareThreads();
  }
  std::thread start(std::function<void()> body) override {
    std::int32_t left = startsLeft_.load();
    while (left >= 0) {
      if (left == 0) {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again),
            "thread start refused");
      }
      if (startsLeft_.compare_exchange_weak(left, left - 1)) break;
    }
    return ThreadSource::start(std::move(body));
  }

 private:
  std::atomic<std::int32_t> hardware_{0};
  std::atomic<std::int32_t> startsLeft_{-1};
};

}  // namespace nsc::sim

#endif  // NSC_SIM_TESTING_TEST_THREADS_H_
