// Checks what the demo left after mapping a cone from three angles: ctest
// runs nsc_demo on sim/scenarios/cone-200-small.json into NSC_DEMO_OUT
// first (real controller, camera and scans on the rig; a small frame, so
// that the camera keeps its frame rate on a loaded machine and under the
// sanitizers), then these tests read its output folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "platform/paths.h"

namespace nsc {
namespace {

constexpr int kPixels = 200;
constexpr int kViews = 3;

std::filesystem::path outDir() { return platform::pathFromUtf8(NSC_DEMO_OUT); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DemoMultiViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = readFile(outDir() / "summary.json");
    ASSERT_FALSE(text.empty()) << "no summary.json in " << NSC_DEMO_OUT;
    ASSERT_TRUE(parseJson(text, summary_));
  }

  const JsonValue& member(const JsonValue& object, const char* key) {
    const JsonValue* value = jsonFind(object, key);
    static const JsonValue kMissing;
    EXPECT_NE(value, nullptr) << key;
    return value ? *value : kMissing;
  }

  JsonValue summary_;
};

TEST_F(DemoMultiViewTest, EveryViewMappedAndTheControllerWasRestored) {
  EXPECT_TRUE(member(summary_, "controllerRestored").boolean);
  const JsonValue& views = member(summary_, "views");
  ASSERT_EQ(views.array.size(), static_cast<std::size_t>(kViews));
  for (const JsonValue& view : views.array) {
    EXPECT_TRUE(member(view, "mapped").boolean);
    EXPECT_GE(jsonInt(view, "detected", 0), kPixels * 9 / 10);
  }
}

TEST_F(DemoMultiViewTest, SolvesTheConeInThreeDimensions) {
  const JsonValue& solve = member(summary_, "solve3d");
  ASSERT_TRUE(member(solve, "solved").boolean)
      << jsonString(summary_, "status3d", "");
  const int points = jsonInt(solve, "points", 0);
  const int triangulated = jsonInt(solve, "triangulated", 0);
  EXPECT_LE(points, kPixels);
  EXPECT_GE(triangulated, kPixels * 9 / 10);

  // The status line the wizard shows, with every view counted.
  char expected[96];
  std::snprintf(expected, sizeof expected,
                "%d points, %d triangulated from %d views (FOV ", points,
                triangulated, kViews);
  const std::string status = jsonString(summary_, "status3d", "");
  EXPECT_TRUE(status.starts_with(expected)) << status;
  EXPECT_TRUE(status.ends_with("\xC2\xB0)")) << status;

  // Shape against the ground truth, after the best similarity alignment:
  // the searched field of view costs a few percent of the extent.
  const JsonValue& error =
      member(member(solve, "errorOfExtent"), "triangulated");
  EXPECT_EQ(jsonInt(error, "count", 0), triangulated);
  EXPECT_LT(member(error, "median").number, 0.06);
  EXPECT_LT(member(error, "p95").number, 0.12);
}

TEST_F(DemoMultiViewTest, WritesThePointModelInThreeDimensions) {
  const std::string name = "cone-200-small-points3d.gbmodel";
  bool listed = false;
  for (const JsonValue& file : member(summary_, "modelFiles").array) {
    listed = listed || file.string == name;
  }
  EXPECT_TRUE(listed);
  const std::string model = readFile(outDir() / name);
  EXPECT_NE(model.find("<multipointmodel"), std::string::npos);
  const int points = jsonInt(member(summary_, "solve3d"), "points", 0);
  EXPECT_NE(model.find("NumPoints=\"" + std::to_string(points) + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace nsc
