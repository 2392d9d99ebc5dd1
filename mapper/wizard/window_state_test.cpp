#include "wizard/window_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/controller.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/virtual_camera.h"

namespace nscwin {
namespace {

using nsc::sim::RigController;
using nsc::sim::RigControllerState;
using nsc::sim::RigFault;
using nsc::sim::RigFaultAction;
namespace wizard = nsc::wizard;

std::unique_ptr<nsc::ScanSession> makeSession() {
  nsc::sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  return std::make_unique<nsc::ScanSession>(
      std::make_unique<nsc::sim::VirtualCamera>(options), "", "");
}

// One port of 30 pixels and a universe-input file, both of which the scan
// changes and teardown puts back.
RigControllerState rigState() {
  RigControllerState state = nsc::sim::defaultRigState();
  state.pixelStrings = nsc::sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 30, .startChannel = 1}});
  state.universeFile = nsc::sim::buildRigUniverseFile(1);
  state.universeInputs = *state.universeFile;
  return state;
}

// What the result function saw, and the controller's configuration at the
// moment it was called.
struct Results {
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> pixelStringsAtResult;
};

ResultFunction recorder(Results* results, const RigController* rig) {
  return [results, rig](const std::string& text) {
    results->texts.push_back(text);
    results->pixelStringsAtResult.push_back(
        rig != nullptr ? rig->state().pixelStrings : std::nullopt);
  };
}

TEST(ScanWindowState, StartsOnTheConnectPageWithTheViewDefaultsAndNoWindows) {
  Results results;
  ScanWindowState state(makeSession(), recorder(&results, nullptr), "10.0.0.7",
                        "Tree");
  EXPECT_EQ(state.page, wizard::kPageConnect);
  EXPECT_FALSE(state.finished.load());
  EXPECT_FALSE(state.review.show3d);
  EXPECT_DOUBLE_EQ(state.review.yaw, 0.6);
  EXPECT_DOUBLE_EQ(state.review.pitch, 0.4);
  EXPECT_DOUBLE_EQ(state.review.zoom, 1.0);
  EXPECT_EQ(state.initialHost, "10.0.0.7");
  EXPECT_EQ(state.modelName, "Tree");
  EXPECT_TRUE(state.modelPath.empty());
  for (int c = 0; c < wizard::kWizardControlCount; ++c)
    EXPECT_EQ(state.control(static_cast<wizard::WizardControl>(c)), nullptr);
  EXPECT_EQ(state.preview, nullptr);
  EXPECT_FALSE(state.frames.framePending.load());
  EXPECT_EQ(state.frames.lastFramePostTick, 0u);

  // Without a scan folder the review page leaves Save Scan Data… hidden.
  EXPECT_FALSE(state.hasScanData());
  state.page = wizard::kPageReview;
  EXPECT_TRUE(state.shows(wizard::kAddToLayoutButton));
  EXPECT_FALSE(state.shows(wizard::kSaveScanDataButton));
  EXPECT_TRUE(state.shows(wizard::kStatusLabel));
  EXPECT_TRUE(state.shows(wizard::kMainWindow));
  state.page = wizard::kPageScanning;
  EXPECT_FALSE(state.shows(wizard::kStartScanButton));
  EXPECT_TRUE(state.shows(wizard::kCameraPreview));
}

TEST(ScanWindowState, ModelKindFollowsThe3dViewThenTheComboBox) {
  struct Case {
    bool show3d;
    int selection;  // -1: nothing selected
    nsc::ModelKind kind;
  };
  const Case cases[] = {
      {true, 0, nsc::kModelMultiPoint3D},  {true, 1, nsc::kModelMultiPoint3D},
      {false, 1, nsc::kModelMultiPoint2D}, {false, 0, nsc::kModelCustom},
      {false, -1, nsc::kModelCustom},      {false, 2, nsc::kModelCustom},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wizard::modelKindFor(c.show3d, c.selection), c.kind)
        << c.show3d << " " << c.selection;
  }
}

TEST(ScanWindowState, Show3dSolvesOnlyFromTheSecondView) {
  struct Case {
    bool checked;
    std::size_t views;
    wizard::Show3dStep step;
  };
  const Case cases[] = {
      {false, 0, wizard::Show3dStep::kShow2d},
      {false, 3, wizard::Show3dStep::kShow2d},
      {true, 0, wizard::Show3dStep::kNeedMoreViews},
      {true, 1, wizard::Show3dStep::kNeedMoreViews},
      {true, 2, wizard::Show3dStep::kSolve},
      {true, 5, wizard::Show3dStep::kSolve},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wizard::show3dStepFor(c.checked, c.views), c.step)
        << c.checked << " " << c.views;
    EXPECT_EQ(wizard::show3dAvailable(c.views), c.views >= 2);
  }
  // Add to Layout falls back on the scan's own file when its export fails.
  EXPECT_EQ(wizard::layoutResultPath("C:\\T\\a.gbmodel", "C:\\T\\s.gbmodel"),
            "C:\\T\\a.gbmodel");
  EXPECT_EQ(wizard::layoutResultPath("", "C:\\T\\s.gbmodel"),
            "C:\\T\\s.gbmodel");
  EXPECT_EQ(wizard::layoutResultPath("", ""), "");
}

// The wizard's end on a controller that the scan changed: the controller
// is back as it was before the caller hears the outcome, the caller hears
// it once, and a controller that refuses its configuration is reported,
// never passed over.
TEST(ScanWindowState, FinishRestoresTheControllerThenReportsOnce) {
  struct Case {
    const char* name;
    bool prepare;        // the scan changed the controller
    bool refuseRestore;  // the controller refuses it back
    std::string text;    // what finish is given
  };
  const Case cases[] = {
      {"accepted model", true, false, "C:\\Temp\\B\xC3\xA4ume.gbmodel"},
      {"cancelled", true, false, ""},
      {"never connected", false, false, ""},
      {"restore refused", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RigControllerState before = rigState();
    RigController rig(before);
    ASSERT_TRUE(rig.start()) << "no loopback address could be bound";
    Results results;
    auto state = std::make_unique<ScanWindowState>(
        makeSession(), recorder(&results, &rig), "", "");
    if (c.prepare) {
      std::string error;
      ASSERT_TRUE(state->session->connect(rig.host(), "", "", &error)) << error;
      state->session->ports()[0].selected = true;
      ASSERT_TRUE(state->session->prepare(&error)) << error;
      ASSERT_NE(rig.state().pixelStrings, before.pixelStrings);
    }
    if (c.refuseRestore) {
      RigFault refuse;
      refuse.action = RigFaultAction::kStatus500;
      refuse.method = "POST";
      refuse.path = nsc::kCtrlPixelStringsPath;
      rig.addFault(refuse);
    }
    const std::string backup = state->session->backupPath();

    std::string restoreError;
    EXPECT_TRUE(state->finish(c.text, &restoreError));
    EXPECT_TRUE(state->finished.load());
    ASSERT_EQ(results.texts, std::vector<std::string>{c.text});
    if (c.refuseRestore) {
      EXPECT_EQ(
          restoreError.rfind("could not restore controller configuration: ", 0),
          0u)
          << restoreError;
      ASSERT_FALSE(backup.empty());
      EXPECT_NE(restoreError.find(backup), std::string::npos) << restoreError;
    } else {
      EXPECT_EQ(restoreError, "");
      EXPECT_EQ(results.pixelStringsAtResult[0], before.pixelStrings);
      EXPECT_EQ(rig.state().universeFile, before.universeFile);
    }

    // Later ends (a second Cancel, the loop's end) change nothing.
    std::string again;
    EXPECT_FALSE(state->finish("other", &again));
    EXPECT_EQ(again, "");
    EXPECT_EQ(results.texts.size(), 1u);

    // The state's end tears the session down again: a refused restore is
    // tried once more, and now gets through.
    rig.clearFaults();
    state.reset();
    EXPECT_EQ(rig.state().pixelStrings, before.pixelStrings);
    EXPECT_EQ(results.texts.size(), 1u);
  }
}

TEST(ScanWindowState, TwoThreadsFinishingAtOnceReportOnce) {
  std::atomic<int> calls{0};
  ScanWindowState state(
      makeSession(), [&](const std::string&) { calls.fetch_add(1); }, "", "");
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (state.finish("", nullptr)) winners.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace nscwin
