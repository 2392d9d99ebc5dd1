#include "wizard/worker_gate.h"

#include <utility>

namespace nsc::wizard {

bool WorkerGate::tryStart() {
  if (busy_) return false;
  busy_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  return true;
}

bool WorkerGate::closeNowOrDefer() {
  if (!busy_) return true;
  closeDeferred_ = true;
  return false;
}

ResultStep WorkerGate::resultArrived() {
  busy_ = false;
  return closeDeferred_ ? ResultStep::kFinishDeferred : ResultStep::kApply;
}

void WorkerGate::parkResult(WorkerResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  parkedResult_ = std::move(result);
  parked_ = true;
}

bool WorkerGate::takeParkedResult(WorkerResult* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parked_) return false;
  *out = std::move(parkedResult_);
  parkedResult_ = WorkerResult{};
  parked_ = false;
  return true;
}

void WorkerGate::workerEnded() {
  // Notified under the lock: the waiter cannot return, and the last owner
  // cannot free the gate, before this thread has let go of it.
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  ended_.notify_all();
}

void WorkerGate::waitForWorkers() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return running_ <= 0; });
}

int WorkerGate::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace nsc::wizard
