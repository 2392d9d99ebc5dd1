// The wizard exports through the built library, loaded as the UI code
// loads it. This platform has no wizard window: each call's wizard ends as
// soon as it starts, on a thread of its own, and reports once with no
// model.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/nodescout.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/shared_library.h"

namespace nsc {
namespace {

using PresentLocal = void(const char*, const char*, ScanResultCallback, void*);
using PresentLocalHost = void(const char*, const char*, const char*,
                              const char*, ScanResultCallback, void*);
using PresentNetwork = void(const char*, const char*, const char*, const char*,
                            ScanResultCallback, void*);
using PresentNetworkHost = void(const char*, const char*, const char*,
                                const char*, const char*, const char*,
                                ScanResultCallback, void*);

// What the callback saw, for one export call.
struct Outcome {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  bool nullText = true;
  std::thread::id thread;

  static void record(const char* text, void* userData) {
    auto* self = static_cast<Outcome*>(userData);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    self->nullText = self->nullText && text == nullptr;
    self->thread = std::this_thread::get_id();
    self->called.notify_all();
  }
  bool waitForCalls(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(30),
                           [&] { return calls >= count; });
  }
  int callsNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

TEST(WizardExports, EveryCallReportsOnceWithNoModelOnTheWizardThread) {
  // Loaded for the whole process: a wizard thread may still be on its way
  // out when the test ends.
  static sim::SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.load(NSC_LIBRARY, &error))
      << NSC_LIBRARY << ": " << error;
  auto* local = library.function<PresentLocal>("nsc_present_scan_window");
  auto* localHost =
      library.function<PresentLocalHost>("nsc_present_scan_window_host");
  auto* network =
      library.function<PresentNetwork>("nsc_present_scan_window_rtsp");
  auto* networkHost =
      library.function<PresentNetworkHost>("nsc_present_scan_window_rtsp_host");
  ASSERT_TRUE(local && localHost && network && networkHost);

  // A controller that the wizard would reach if it connected: with no
  // window there is nothing to connect, so it hears nothing.
  sim::RigController rig(sim::defaultRigState());
  ASSERT_TRUE(rig.start()) << "no loopback address could be bound";
  const std::string host = rig.host();

  struct Case {
    const char* name;
    std::function<void(ScanResultCallback, void*)> call;
  };
  const Case cases[] = {
      {"local, null texts",
       [&](ScanResultCallback cb, void* u) { local(nullptr, nullptr, cb, u); }},
      {"local with host",
       [&](ScanResultCallback cb, void* u) {
         localHost("cam-0", "/tmp/none", host.c_str(), "Tree", cb, u);
       }},
      {"network, null texts",
       [&](ScanResultCallback cb, void* u) {
         network(nullptr, nullptr, nullptr, nullptr, cb, u);
       }},
      {"network with host",
       [&](ScanResultCallback cb, void* u) {
         networkHost("rtsp://127.0.0.1:1/x", "u", "p", "", host.c_str(), "", cb,
                     u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two calls open two wizards, each reporting once.
    Outcome first, second;
    c.call(&Outcome::record, &first);
    c.call(&Outcome::record, &second);
    ASSERT_TRUE(first.waitForCalls(1));
    ASSERT_TRUE(second.waitForCalls(1));
    // A null callback is allowed: that wizard just reports nothing.
    c.call(nullptr, nullptr);
    for (Outcome* outcome : {&first, &second}) {
      EXPECT_TRUE(outcome->nullText);
      EXPECT_NE(outcome->thread, std::this_thread::get_id());
    }
    // Never a second report: the first two still have one each once a
    // wizard opened after them (and the null-callback one) has reported.
    Outcome third;
    c.call(&Outcome::record, &third);
    ASSERT_TRUE(third.waitForCalls(1));
    EXPECT_EQ(first.callsNow(), 1);
    EXPECT_EQ(second.callsNow(), 1);
  }
  EXPECT_TRUE(rig.requests().empty());
}

}  // namespace
}  // namespace nsc
