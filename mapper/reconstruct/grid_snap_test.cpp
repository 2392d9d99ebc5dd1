#include "reconstruct/grid_snap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reconstruct/grid_snap_internal.h"

namespace nsc {
namespace {

using namespace grid_detail;

using ResultPtr = std::unique_ptr<GridSnapResult, decltype(&grid_snap_free)>;
using Rows = std::vector<std::vector<std::uint32_t>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ResultPtr snap(const std::vector<GridSnapNode>& nodes, std::int32_t cols = -1,
               std::int32_t rows = -1) {
  return ResultPtr(grid_snap(nodes.data(), nodes.size(), cols, rows),
                   &grid_snap_free);
}

// A node in normalised units. Its pixel pair is the mirror image, so a grid
// built from the wrong pair shows.
GridSnapNode at(std::uint32_t id, float nx, float ny, bool estimated = false) {
  return {id, nx, ny, -1000.0 * nx, -1000.0 * ny, estimated ? 1u : 0u};
}

// A node with only the pixel pair filled in.
GridSnapNode pixelAt(std::uint32_t id, double x, double y,
                     bool estimated = false) {
  return {id, 0.0f, 0.0f, x, y, estimated ? 1u : 0u};
}

Rows rowsOf(const GridSnapResult& result) {
  Rows rows(result.rows, std::vector<std::uint32_t>(result.cols));
  for (std::uint32_t r = 0; r < result.rows; ++r) {
    for (std::uint32_t c = 0; c < result.cols; ++c) {
      rows[r][c] = result.cells[std::size_t{r} * result.cols + c];
    }
  }
  return rows;
}

// A single row of `cols` cells, empty but for the given (column, id) pairs.
Rows oneRow(std::uint32_t cols,
            std::vector<std::pair<std::uint32_t, std::uint32_t>> ids) {
  Rows rows(1, std::vector<std::uint32_t>(cols));
  for (const auto& [col, id] : ids) rows[0][col] = id;
  return rows;
}

std::string describe(const Rows& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += "[";
    for (std::size_t c = 0; c < row.size(); ++c) {
      text += (c ? " " : "") + std::to_string(row[c]);
    }
    text += "]";
  }
  return text;
}

// Whole results, from the public entry point.

struct SnapCase {
  const char* name;
  std::vector<GridSnapNode> nodes;
  Rows expected;
};

TEST(GridSnapTest, WorkedLayouts) {
  const std::vector<SnapCase> cases = {
      {"no nodes", {}, {{0}}},
      {"two LEDs: spacing a tenth of the span, 20 x 8 cropped to one row",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f)},
       oneRow(20, {{0, 1}, {19, 2}})},
      {"five LEDs at one point: settled around the contested cell",
       {at(1, 0.25f, 0.5f), at(2, 0.25f, 0.5f), at(3, 0.25f, 0.5f),
        at(4, 0.25f, 0.5f), at(5, 0.25f, 0.5f)},
       {{1, 4}, {2, 3}, {5, 0}}},
      {"input order does not matter",
       {at(5, 0.25f, 0.5f), at(3, 0.25f, 0.5f), at(1, 0.25f, 0.5f),
        at(4, 0.25f, 0.5f), at(2, 0.25f, 0.5f)},
       {{1, 4}, {2, 3}, {5, 0}}},
      {"every normalised value 0.0: the pixel pair is used",
       {pixelAt(1, 0.0, 0.0), pixelAt(2, 0.0, 480.0)},
       Rows{{1}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0},
            {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {2}}},
      {"fewer than 4 measured: the spacing comes from all LEDs (cell 0.1125)",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f), at(3, 0.25f, 0.0f, true),
        at(4, 0.5f, 0.0f, true), at(5, 0.75f, 0.0f, true)},
       oneRow(9, {{0, 1}, {2, 3}, {4, 4}, {6, 5}, {8, 2}})},
      {"a measured LED keeps its cell from an estimated one with a lower id",
       {at(1, 0.0f, 0.0f, true), at(9, 0.0f, 0.0f), at(2, 1.0f, 0.0f)},
       Rows{oneRow(20, {{0, 9}, {19, 2}})[0], oneRow(20, {{0, 1}})[0]}},
      {"ids above 2^31 sort as negative numbers and are placed first",
       {at(1, 0.0f, 0.0f), at(0x80000001u, 0.0f, 0.0f), at(2, 1.0f, 0.0f)},
       Rows{oneRow(20, {{0, 0x80000001u}, {19, 2}})[0],
            oneRow(20, {{0, 1}})[0]}},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultPtr result = snap(c.nodes);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->depth, 1u);
    const Rows rows = rowsOf(*result);
    EXPECT_EQ(rows, c.expected) << describe(rows);
  }
}

// Inputs that cannot hold a cell are left out; everything else snaps as
// usual. None of these may crash or trip the sanitizers.
TEST(GridSnapTest, UnusableInputIsLeftOut) {
  const std::vector<SnapCase> cases = {
      {"id 0",
       {at(0, 0.5f, 0.0f), at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f)},
       oneRow(20, {{0, 1}, {19, 2}})},
      {"only id 0", {at(0, 0.5f, 0.5f)}, {{0}}},
      // The NaN still selects the normalised pair, in which ids 1 and 2
      // share a point; the pixel pair would have put them 20 columns apart.
      {"NaN normX",
       {{1, 0.0f, 0.0f, 0.0, 0.0, 0},
        {2, 0.0f, 0.0f, 100.0, 0.0, 0},
        {3, kNaN, 0.0f, 50.0, 0.0, 0}},
       {{1}, {2}}},
      {"NaN normY",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f), at(3, 0.5f, kNaN)},
       oneRow(20, {{0, 1}, {19, 2}})},
      {"infinite normX",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f),
        at(3, std::numeric_limits<float>::infinity(), 0.0f)},
       oneRow(20, {{0, 1}, {19, 2}})},
      {"infinite and NaN pixel positions",
       {pixelAt(1, 0.0, 0.0), pixelAt(2, 100.0, 0.0), pixelAt(3, kInf, 0.0),
        pixelAt(4, 0.0, -kInf), pixelAt(5, std::nan(""), 1.0)},
       oneRow(20, {{0, 1}, {19, 2}})},
      {"every position NaN", {at(1, kNaN, kNaN), at(2, kNaN, kNaN)}, {{0}}},
      {"a repeated id keeps its measured occurrence",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f), at(3, 0.25f, 0.0f, true),
        at(3, 0.75f, 0.0f)},
       oneRow(20, {{0, 1}, {15, 3}, {19, 2}})},
      {"a repeated measured id keeps its first occurrence",
       {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f), at(3, 0.75f, 0.0f),
        at(3, 0.25f, 0.0f)},
       oneRow(20, {{0, 1}, {15, 3}, {19, 2}})},
      {"one id five times at one point",
       std::vector<GridSnapNode>(5, at(7, 0.5f, 0.5f)),
       {{7}}},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultPtr result = snap(c.nodes);
    ASSERT_NE(result, nullptr);
    const Rows rows = rowsOf(*result);
    EXPECT_EQ(rows, c.expected) << describe(rows);
  }
}

// Spans too wide for a double overflow to infinity in the bounds, the
// spacing and the cell arithmetic; the result must still be a valid grid
// holding every LED.
TEST(GridSnapTest, SpansBeyondDoubleRangeStayValid) {
  const double big = std::numeric_limits<double>::max();
  const std::vector<std::vector<GridSnapNode>> layouts = {
      {pixelAt(1, -big, 0.0), pixelAt(2, big, 0.0), pixelAt(3, 0.0, 0.0),
       pixelAt(4, 1.0, 0.0), pixelAt(5, 2.0, 0.0)},
      {pixelAt(1, -big, -big), pixelAt(2, big, big), pixelAt(3, -big, big),
       pixelAt(4, big, -big), pixelAt(5, 0.0, 0.0), pixelAt(6, 1e-300, 0.0)},
      {pixelAt(1, 0.0, 0.0), pixelAt(2, 1e-300, 0.0), pixelAt(3, 2e-300, 0.0),
       pixelAt(4, 3e-300, 0.0), pixelAt(5, big, 0.0)},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(i);
    const ResultPtr result = snap(layouts[i]);
    ASSERT_NE(result, nullptr);
    EXPECT_GE(result->cols, 1u);
    EXPECT_GE(result->rows, 1u);
    EXPECT_LE(result->cols, kGridMaxAxis);
    EXPECT_LE(result->rows, kGridMaxAxis);
    std::multiset<std::uint32_t> ids;
    for (std::size_t k = 0; k < std::size_t{result->cols} * result->rows; ++k) {
      if (result->cells[k] != 0) ids.insert(result->cells[k]);
    }
    std::multiset<std::uint32_t> expected;
    for (const GridSnapNode& node : layouts[i]) expected.insert(node.id);
    EXPECT_EQ(ids, expected);
  }
}

TEST(GridSnapTest, NullNodesWithCountZero) {
  const ResultPtr result(grid_snap(nullptr, 0, -1, -1), &grid_snap_free);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->cols, 1u);
  EXPECT_EQ(result->rows, 1u);
  EXPECT_EQ(result->depth, 1u);
  ASSERT_NE(result->cells, nullptr);
  EXPECT_EQ(result->cells[0], 0u);
  grid_snap_free(nullptr);
}

// n LEDs on a line one unit apart: cells of 0.45 want about 2.2 n columns,
// so the cap decides the width. Beyond the cap the LEDs share columns, the
// rows grow and the settled LEDs fill further rows.
TEST(GridSnapTest, ColumnsStopAtTheCapForTheLedCount) {
  const struct {
    std::uint32_t n;
    std::uint32_t cap;
  } cases[] = {{20, 20},   {21, 40},   {50, 40},    {51, 60},
               {100, 60},  {101, 120}, {250, 120},  {251, 240},
               {500, 240}, {501, 400}, {1000, 400}, {1001, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<GridSnapNode> nodes;
    for (std::uint32_t i = 0; i < c.n; ++i) {
      nodes.push_back(pixelAt(i + 1, static_cast<double>(i), 0.0));
    }
    const ResultPtr result = snap(nodes);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->cols, c.cap);
    EXPECT_EQ(result->rows > 1, c.n > c.cap);
    std::set<std::uint32_t> ids;
    for (std::size_t k = 0; k < std::size_t{result->cols} * result->rows; ++k) {
      if (result->cells[k] != 0) ids.insert(result->cells[k]);
    }
    EXPECT_EQ(ids.size(), c.n);
    // Measured LEDs are placed by ascending id, so the leftmost LED keeps
    // the first cell.
    EXPECT_EQ(result->cells[0], 1u);
  }
}

TEST(GridSnapTest, AxisCapTable) {
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 20},     {20, 20},
      {21, 40},    {50, 40},
      {51, 60},    {100, 60},
      {101, 120},  {250, 120},
      {251, 240},  {500, 240},
      {501, 400},  {1000, 400},
      {1001, 600}, {std::numeric_limits<std::size_t>::max(), 600}};
  for (const auto& [n, cap] : cases) EXPECT_EQ(grid_axis_cap(n), cap) << n;
}

// Measured pairs that share a cell drive the growth rounds; the result is
// not cropped below its full size because LEDs sit in opposite corners.
// Sizes run 8, 10, 13, 17, 20 (the cap for up to 20 LEDs).
TEST(GridSnapTest, GrowthRounds) {
  // Spread measured LEDs whose median spacing 0.5 gives a first size of
  // 8 x 8; the two pairs are added per case.
  const std::vector<GridSnapNode> frame = {at(1, 0.0f, 0.0f), at(2, 1.0f, 1.0f),
                                           at(3, 1.0f, 0.0f), at(4, 0.5f, 0.5f),
                                           at(5, 1.0f, 0.5f)};
  const struct {
    const char* name;
    std::vector<GridSnapNode> pairs;
    std::uint32_t size;
  } cases[] = {
      {"no collision: first size kept", {}, 8},
      {"a pair 0.11 apart parts at 10 columns", {at(6, 0.11f, 0.0f)}, 10},
      {"a pair 0.08 apart parts at 13 columns", {at(6, 0.08f, 0.0f)}, 13},
      {"a pair at one point: two rounds without progress stop at 13",
       {at(6, 0.0f, 0.0f)},
       13},
      {"progress at 13 restarts the count: the second pair parts at 20",
       {at(6, 0.08f, 0.0f), at(7, 0.0f, 1.0f), at(8, 0.052f, 1.0f)},
       20},
      {"collisions with an estimated LED never drive growth",
       {at(6, 0.0f, 0.0f, true), at(7, 1.0f, 1.0f, true)},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GridSnapNode> nodes = frame;
    nodes.insert(nodes.end(), c.pairs.begin(), c.pairs.end());
    const ResultPtr result = snap(nodes);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->cols, c.size);
    EXPECT_EQ(result->rows, c.size);
  }
}

// When every cell is taken the LEDs still to be moved stay out, measured
// ones included: estimated LEDs placed in free cells keep them. Four
// measured corners and a fifth measured LED on one of them set a 13 x 13
// grid after two rounds; a 13 x 13 lattice of estimated LEDs fills it.
TEST(GridSnapTest, FullGridLeavesLedsOut) {
  std::vector<GridSnapNode> nodes = {at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f),
                                     at(3, 0.0f, 1.0f), at(4, 1.0f, 1.0f),
                                     at(5, 0.0f, 0.0f)};
  std::uint32_t id = 6;
  for (int r = 0; r <= 12; ++r) {
    for (int c = 0; c <= 12; ++c) {
      nodes.push_back(at(id++, c / 12.0f, r / 12.0f, true));
    }
  }
  const ResultPtr result = snap(nodes);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->cols, 13u);
  ASSERT_EQ(result->rows, 13u);
  std::set<std::uint32_t> ids;
  for (std::size_t k = 0; k < 13 * 13; ++k) {
    EXPECT_NE(result->cells[k], 0u);
    ids.insert(result->cells[k]);
  }
  EXPECT_EQ(ids.size(), 169u);
  EXPECT_EQ(ids.count(5), 0u);
  for (std::uint32_t corner = 1; corner <= 4; ++corner) {
    EXPECT_EQ(ids.count(corner), 1u);
  }
}

// A matrix with row 0 at the top of the image and ids row by row.
std::vector<GridSnapNode> matrix(int cols, int rows, float step, float jitter,
                                 std::uint32_t seed) {
  std::mt19937 gen(seed);
  const auto wobble = [&] {
    return jitter * step * static_cast<float>(gen() / 4294967296.0 * 2 - 1);
  };
  std::vector<GridSnapNode> nodes;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const auto id = static_cast<std::uint32_t>(r * cols + c + 1);
      nodes.push_back(
          at(id, 0.05f + c * step + wobble(), 0.1f + r * step + wobble()));
    }
  }
  return nodes;
}

// Cells are 0.45 of the spacing, so a matrix lands on a grid about 2.2
// times as fine; its rows and columns must keep their order, row 0 at the
// smallest y and column 0 at the smallest x.
TEST(GridSnapTest, MatrixKeepsItsOrder) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    const ResultPtr result = snap(matrix(10, 10, 0.08f, 0.05f, seed));
    ASSERT_NE(result, nullptr);
    std::vector<int> colOf(101, -1);
    std::vector<int> rowOf(101, -1);
    for (std::uint32_t r = 0; r < result->rows; ++r) {
      for (std::uint32_t c = 0; c < result->cols; ++c) {
        const std::uint32_t id = result->cells[r * result->cols + c];
        ASSERT_LE(id, 100u);
        if (id == 0) continue;
        ASSERT_EQ(colOf[id], -1) << "id twice: " << id;
        colOf[id] = static_cast<int>(c);
        rowOf[id] = static_cast<int>(r);
      }
    }
    for (std::uint32_t id = 1; id <= 100; ++id) ASSERT_NE(colOf[id], -1) << id;
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 10; ++c) {
        const int id = r * 10 + c + 1;
        if (c > 0) {
          EXPECT_GT(colOf[id], colOf[id - 1]) << id;
        }
        if (r > 0) {
          EXPECT_GT(rowOf[id], rowOf[id - 10]) << id;
        }
      }
    }
    EXPECT_EQ(colOf[1], 0);
    EXPECT_EQ(rowOf[1], 0);
    EXPECT_EQ(colOf[100], static_cast<int>(result->cols) - 1);
    EXPECT_EQ(rowOf[100], static_cast<int>(result->rows) - 1);
  }
}

// Without jitter the fine grid is exact: a 10 x 10 matrix one unit apart
// gives cells of 0.45 units, 20 per axis, and matrix column c at grid
// column trunc(c / 0.45), the last one clamped.
TEST(GridSnapTest, CleanMatrixLandsOnFixedColumns) {
  std::vector<GridSnapNode> nodes;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      nodes.push_back(pixelAt(static_cast<std::uint32_t>(r * 10 + c + 1),
                              100.0 + c, 50.0 + r));
    }
  }
  const ResultPtr result = snap(nodes);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->cols, 20u);
  ASSERT_EQ(result->rows, 20u);
  const std::uint32_t place[10] = {0, 2, 4, 6, 8, 11, 13, 15, 17, 19};
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      EXPECT_EQ(result->cells[place[r] * 20 + place[c]],
                static_cast<std::uint32_t>(r * 10 + c + 1));
    }
  }
}

// A size asked for explicitly is used as it is, without growth or cropping.
TEST(GridSnapTest, FixedSizeRequest) {
  const ResultPtr exact = snap(matrix(10, 10, 0.08f, 0.05f, 7), 10, 10);
  ASSERT_NE(exact, nullptr);
  ASSERT_EQ(exact->cols, 10u);
  ASSERT_EQ(exact->rows, 10u);
  for (std::uint32_t k = 0; k < 100; ++k) EXPECT_EQ(exact->cells[k], k + 1);

  const ResultPtr empty = snap({}, 3, 2);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(rowsOf(*empty), (Rows{{0, 0, 0}, {0, 0, 0}}));

  // The axes are limited as for automatic sizing, so no product overflows.
  const ResultPtr huge = snap({at(1, 0.0f, 0.0f), at(2, 1.0f, 1.0f)},
                              std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int32_t>::max());
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->cols, kGridMaxAxis);
  EXPECT_EQ(huge->rows, kGridMaxAxis);
  EXPECT_EQ(huge->cells[0], 1u);
  EXPECT_EQ(huge->cells[std::size_t{kGridMaxAxis} * kGridMaxAxis - 1], 2u);

  // Only both values positive fix the size.
  const ResultPtr mixed = snap({at(1, 0.0f, 0.0f), at(2, 1.0f, 0.0f)}, 5, -1);
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(rowsOf(*mixed), oneRow(20, {{0, 1}, {19, 2}}));
}

// The inner steps.

TEST(GridSnapTest, MedianSpacing) {
  const auto nodesAt = [](std::vector<std::pair<double, double>> points) {
    std::vector<GridNode> nodes;
    std::uint32_t id = 1;
    for (const auto& [x, y] : points) nodes.push_back({id++, x, y, false});
    return nodes;
  };
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> points;
    double spacing;
  } cases[] = {
      {"three nodes", {{0, 0}, {1, 0}, {2, 0}}, -1.0},
      {"square of side 10", {{0, 0}, {10, 0}, {0, 10}, {10, 10}}, 10.0},
      {"even count takes the upper middle",
       {{0, 0}, {1, 0}, {10, 0}, {13, 0}},
       3.0},
      {"shared points are at distance 0",
       {{5, 5}, {5, 5}, {9, 5}, {12, 5}, {20, 5}},
       3.0},
      {"3-4-5 triangle and a far node",
       {{0, 0}, {3, 4}, {3, 40}, {6, 44}, {100, 100}},
       5.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(grid_median_spacing(nodesAt(c.points)), c.spacing)
        << c.name;
  }
}

TEST(GridSnapTest, PlacementOrderAndCollisionRecords) {
  const std::vector<GridNode> nodes = {{4, 0.0, 0.0, true},
                                       {7, 0.0, 0.0, false},
                                       {3, 0.0, 0.0, false},
                                       {9, 10.0, 10.0, false},
                                       {2, 10.0, 10.0, true}};
  const GridPlacement placement =
      grid_place_nodes(nodes, 8, 8, grid_bounds(nodes));
  ASSERT_EQ(placement.cells.size(), 64u);
  EXPECT_EQ(placement.cells[0], 3u);
  EXPECT_EQ(placement.cells[63], 9u);
  EXPECT_EQ(placement.measured[0], 1u);
  EXPECT_EQ(placement.measured[63], 1u);
  // Measured 7 after measured 3, then the estimated 2 and 4 by id.
  ASSERT_EQ(placement.collisions.size(), 3u);
  const std::uint32_t expected[3][4] = {
      {3, 7, 0, 0}, {9, 2, 7, 7}, {3, 4, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    const GridRelocation& got = placement.collisions[i];
    EXPECT_EQ(
        (std::vector<std::uint32_t>{got.keptId, got.movedId, got.col, got.row}),
        (std::vector<std::uint32_t>(expected[i], expected[i] + 4)))
        << i;
  }
  EXPECT_EQ(placement.measuredCollisions, 1u);
}

TEST(GridSnapTest, PlacementAtTheUpperBoundsTakesTheLastCell) {
  const std::vector<GridNode> nodes = {{1, 0.0, 0.0, false},
                                       {2, 3.0, 0.0, false},
                                       {3, 3.0, 2.0, false},
                                       {4, 1.5, 1.0, false}};
  const GridPlacement placement =
      grid_place_nodes(nodes, 3, 2, grid_bounds(nodes));
  EXPECT_EQ(placement.cells, (std::vector<std::uint32_t>{1, 0, 2, 0, 4, 3}));
  EXPECT_TRUE(placement.collisions.empty());
}

// Fills the free cells one by one from one start, recording the order in
// which the search hands them out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> fillOrder(
    std::uint32_t cols, std::uint32_t rows, std::uint32_t col,
    std::uint32_t row) {
  std::vector<std::uint32_t> grid(std::size_t{cols} * rows, 0);
  grid[row * cols + col] = 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  while (const std::optional<GridCell> cell =
             grid_nearest_free_cell(grid, cols, rows, col, row)) {
    order.emplace_back(cell->col, cell->row);
    grid[cell->row * cols + cell->col] = 2;
    if (order.size() > grid.size()) break;
  }
  return order;
}

TEST(GridSnapTest, NearestFreeCellRingOrder) {
  using Cells = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // (col, row) pairs. Ring r: row above, row below (left to right), then
  // the column left and the column right (top to bottom), inside the grid.
  const struct {
    const char* name;
    std::uint32_t cols, rows, col, row;
    Cells order;
  } cases[] = {
      {"centre of 5 x 5", 5, 5, 2, 2, {{1, 1}, {2, 1}, {3, 1}, {1, 3}, {2, 3},
                                       {3, 3}, {1, 2}, {3, 2}, {0, 0}, {1, 0},
                                       {2, 0}, {3, 0}, {4, 0}, {0, 4}, {1, 4},
                                       {2, 4}, {3, 4}, {4, 4}, {0, 1}, {0, 2},
                                       {0, 3}, {4, 1}, {4, 2}, {4, 3}}},
      {"corner of 3 x 2", 3, 2, 0, 0, {{0, 1}, {1, 1}, {1, 0}, {2, 0}, {2, 1}}},
      {"far end of a 4 x 1 row", 4, 1, 3, 0, {{2, 0}, {1, 0}, {0, 0}}},
      {"1 x 1", 1, 1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillOrder(c.cols, c.rows, c.col, c.row), c.order) << c.name;
  }
  const std::vector<std::uint32_t> open = {5, 0, 0, 0};
  const std::optional<GridCell> self = grid_nearest_free_cell(open, 2, 2, 1, 1);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->col, 1u);
  EXPECT_EQ(self->row, 1u);
}

TEST(GridSnapTest, ResolveMovesInRecordOrderOnTheUpdatedGrid) {
  GridPlacement placement;
  placement.cols = 3;
  placement.rows = 1;
  placement.cells = {1, 0, 0};
  placement.measured = {1, 0, 0};
  placement.collisions = {{1, 2, 0, 0}, {1, 3, 0, 0}, {1, 4, 0, 0}};
  const GridPlacement settled = grid_resolve_collisions(placement);
  EXPECT_EQ(settled.cells, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(GridSnapTest, Crop) {
  GridPlacement placement;
  placement.cols = 4;
  placement.rows = 3;
  placement.cells = {0, 0, 0, 0,  //
                     0, 7, 0, 8,  //
                     0, 0, 9, 0};
  placement.measured.assign(12, 0);
  const GridPlacement cropped = grid_crop(placement);
  EXPECT_EQ(cropped.cols, 3u);
  EXPECT_EQ(cropped.rows, 2u);
  EXPECT_EQ(cropped.cells, (std::vector<std::uint32_t>{7, 0, 8, 0, 9, 0}));

  placement.cells.assign(12, 0);
  const GridPlacement untouched = grid_crop(placement);
  EXPECT_EQ(untouched.cols, 4u);
  EXPECT_EQ(untouched.rows, 3u);
  EXPECT_EQ(untouched.cells.size(), 12u);
}

// Random layouts, from fixed seeds.

struct Layout {
  std::vector<GridSnapNode> nodes;
  bool uniqueIds = true;
};

class LayoutMaker {
 public:
  explicit LayoutMaker(std::uint32_t seed) : gen_(seed) {}

  Layout make() {
    const std::uint32_t kind = below(5);
    std::vector<std::pair<double, double>> points;
    switch (kind) {
      case 0: {  // jittered matrix
        const std::uint32_t cols = 1 + below(30);
        const std::uint32_t rows = 1 + below(30);
        const double step = 0.002 + uniform() * 0.05;
        const double jitter = uniform() * 0.4 * step;
        for (std::uint32_t r = 0; r < rows; ++r) {
          for (std::uint32_t c = 0; c < cols; ++c) {
            points.emplace_back(c * step + jitter * (2 * uniform() - 1),
                                r * step + jitter * (2 * uniform() - 1));
          }
        }
        break;
      }
      case 1: {  // scatter
        const std::uint32_t n = below(700);
        for (std::uint32_t i = 0; i < n; ++i) {
          points.emplace_back(uniform(), uniform() * 0.6);
        }
        break;
      }
      case 2: {  // tight clusters, some at one point
        const std::uint32_t clusters = 1 + below(8);
        for (std::uint32_t k = 0; k < clusters; ++k) {
          const double cx = uniform();
          const double cy = uniform();
          const double radius = below(3) == 0 ? 0.0 : uniform() * 0.003;
          const std::uint32_t n = 1 + below(80);
          for (std::uint32_t i = 0; i < n; ++i) {
            points.emplace_back(cx + radius * uniform(),
                                cy + radius * uniform());
          }
        }
        break;
      }
      case 3: {  // a string along a line
        const std::uint32_t n = below(1300);
        const double angle = uniform() * 6.283;
        for (std::uint32_t i = 0; i < n; ++i) {
          const double t = i / 1300.0;
          points.emplace_back(0.5 + t * std::cos(angle) * 0.5,
                              0.5 + t * std::sin(angle) * 0.5);
        }
        break;
      }
      default: {  // scatter with many shared points
        const std::uint32_t n = below(400);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!points.empty() && below(3) == 0) {
            points.push_back(
                points[below(static_cast<std::uint32_t>(points.size()))]);
          } else {
            points.emplace_back(uniform(), uniform());
          }
        }
        break;
      }
    }

    const double estimatedShare =
        std::vector<double>{0.0, 0.1, 0.5, 1.0}[below(4)];
    const bool pixels = below(4) == 0;
    std::vector<std::uint32_t> ids(points.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ids[i] = static_cast<std::uint32_t>(i + 1);
    }
    shuffle(ids);

    Layout layout;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto [x, y] = points[i];
      const bool estimated = uniform() < estimatedShare;
      layout.nodes.push_back({ids[i], static_cast<float>(x),
                              static_cast<float>(y), x * 1920.0, y * 1920.0,
                              estimated ? 1u : 0u});
      if (pixels) layout.nodes.back().normX = layout.nodes.back().normY = 0.0f;
    }
    // Now and then the faults a decoder might hand over.
    if (!layout.nodes.empty() && below(4) == 0) {
      const std::uint32_t faults = 1 + below(6);
      for (std::uint32_t f = 0; f < faults; ++f) {
        GridSnapNode node =
            layout
                .nodes[below(static_cast<std::uint32_t>(layout.nodes.size()))];
        switch (below(3)) {
          case 0:  // repeated id elsewhere
            node.x = uniform() * 1920.0;
            if (!pixels) node.normX = static_cast<float>(node.x / 1920.0);
            node.estimated = below(2);
            layout.uniqueIds = false;
            break;
          case 1:  // id 0
            node.id = 0;
            break;
          default:  // no position
            node.id = static_cast<std::uint32_t>(points.size() + 1 + f);
            node.normX = kNaN;
            node.x = std::nan("");
            break;
        }
        layout.nodes.insert(
            layout.nodes.begin() +
                below(static_cast<std::uint32_t>(layout.nodes.size() + 1)),
            node);
      }
    }
    return layout;
  }

  template <typename T>
  void shuffle(std::vector<T>& values) {
    for (std::size_t i = values.size(); i > 1; --i) {
      std::swap(values[i - 1], values[below(static_cast<std::uint32_t>(i))]);
    }
  }

 private:
  double uniform() { return gen_() / 4294967296.0; }
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : gen_() % n; }

  std::mt19937 gen_;
};

std::vector<std::uint32_t> cellsOf(const GridSnapResult& result) {
  return std::vector<std::uint32_t>(
      result.cells, result.cells + std::size_t{result.cols} * result.rows);
}

TEST(GridSnapTest, RandomLayoutProperties) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LayoutMaker maker(seed);
    Layout layout = maker.make();

    // Ids that can hold a cell: non-zero with a finite position (the faults
    // above put NaN into both pairs, so the pair chosen does not matter).
    std::set<std::uint32_t> usable;
    for (const GridSnapNode& node : layout.nodes) {
      if (node.id != 0 && std::isfinite(node.x)) usable.insert(node.id);
    }

    const ResultPtr result = snap(layout.nodes);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->depth, 1u);
    ASSERT_GE(result->cols, 1u);
    ASSERT_GE(result->rows, 1u);
    ASSERT_LE(result->cols, kGridMaxAxis);
    ASSERT_LE(result->rows, kGridMaxAxis);
    const std::vector<std::uint32_t> cells = cellsOf(*result);

    std::set<std::uint32_t> placed;
    std::size_t empty = 0;
    for (const std::uint32_t id : cells) {
      if (id == 0) {
        ++empty;
        continue;
      }
      EXPECT_TRUE(usable.count(id)) << "unknown id " << id;
      EXPECT_TRUE(placed.insert(id).second) << "id twice: " << id;
    }
    // An LED goes missing only when no cell was left for it.
    if (placed.size() < usable.size()) {
      EXPECT_EQ(empty, 0u);
    }

    // Cropped: every border row and column holds an LED.
    if (!placed.empty()) {
      const std::uint32_t cols = result->cols;
      const std::uint32_t rows = result->rows;
      bool top = false, bottom = false, left = false, right = false;
      for (std::uint32_t c = 0; c < cols; ++c) {
        top |= cells[c] != 0;
        bottom |= cells[std::size_t{rows - 1} * cols + c] != 0;
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        left |= cells[std::size_t{r} * cols] != 0;
        right |= cells[std::size_t{r} * cols + cols - 1] != 0;
      }
      EXPECT_TRUE(top && bottom && left && right);
    } else {
      EXPECT_EQ(cells.size(), 1u);
    }

    // Deterministic, and with distinct ids independent of input order.
    if (layout.uniqueIds) maker.shuffle(layout.nodes);
    const ResultPtr again = snap(layout.nodes);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->cols, result->cols);
    EXPECT_EQ(again->rows, result->rows);
    EXPECT_EQ(cellsOf(*again), cells);
  }
}

}  // namespace
}  // namespace nsc
