// The wizard's rule of one worker at a time on its session, and the wait
// that keeps the session alive until the last worker is done with it.
//
// The wizard thread asks `tryStart` before it starts a worker and hears
// the worker's result as a posted message, on which it calls
// `resultArrived`; only then may the next worker start. The worker thread
// itself calls `workerEnded` as its very last act, after posting, when it
// no longer touches the session or the window: `waitForWorkers` returns
// only after that, so teardown never destroys the session under a worker.
// The gate is shared (std::shared_ptr) with the workers, so that their
// last act never touches freed memory.
//
// A close asked for while a worker runs is remembered rather than carried
// out: the wizard finishes when that worker's result arrives, without
// applying it.
//
// A worker whose result message cannot be posted (no memory for its text,
// or a queue that refuses the message) parks the result here instead; the
// wizard thread collects it on its next look (a timer while a worker
// runs, and before every command and close), so that no result is lost
// and the window never waits for a message that will not come.
#ifndef NSC_WIZARD_WORKER_GATE_H_
#define NSC_WIZARD_WORKER_GATE_H_

#include <condition_variable>
#include <mutex>
#include <string>

namespace nsc::wizard {

// What the wizard thread does with a worker's result message.
enum class ResultStep {
  kApply,           // show the result as usual
  kFinishDeferred,  // a close waited for this worker: finish, drop result
};

// A worker's result as it would have been posted.
struct WorkerResult {
  unsigned message = 0;  // the result message's id
  bool ok = false;
  std::string text;
};

class WorkerGate {
 public:
  WorkerGate() = default;
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  // Wizard thread. True when no worker is busy: the gate is then busy and
  // one more worker thread counts as running. False while one is busy.
  bool tryStart();
  // Wizard thread: whether a worker's result is still awaited.
  bool busy() const { return busy_; }
  // Wizard thread: whether a close waits for the busy worker's result.
  bool closing() const { return busy_ && closeDeferred_; }

  // Wizard thread: Cancel or a close of the window. True when the wizard
  // may finish now; false when a worker is busy, in which case the close
  // is remembered for its result.
  bool closeNowOrDefer();
  // Wizard thread: the busy worker's result message arrived. The next
  // worker may start from now on.
  ResultStep resultArrived();

  // Worker thread, instead of posting: keeps `result` (moved, so no
  // memory is needed) for the wizard thread. Only one result is ever
  // parked, as only one worker runs at a time.
  void parkResult(WorkerResult result);
  // Wizard thread: moves a parked result into `*out`; false when none.
  bool takeParkedResult(WorkerResult* out);

  // Worker thread, its last act; also the wizard thread's when the worker
  // thread could not be started.
  void workerEnded();
  // Any thread: blocks until every started worker has ended.
  void waitForWorkers();
  // Any thread: how many worker threads have not ended yet.
  int running() const;

 private:
  // Wizard thread only.
  bool busy_ = false;
  bool closeDeferred_ = false;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;            // guarded by mutex_
  bool parked_ = false;        // guarded by mutex_
  WorkerResult parkedResult_;  // guarded by mutex_
};

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_WORKER_GATE_H_
