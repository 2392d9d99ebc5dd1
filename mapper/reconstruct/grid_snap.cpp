/*
 * Snaps scattered 2D nodes onto a rectangular grid of ids in which 0 marks an empty cell.
 * grid_snap filters the input with usableNodes, then grid_snap_core either uses the requested size
 * or derives a cell size from the median nearest-neighbour spacing and enlarges the grid while
 * measured nodes still share cells. grid_place_nodes places measured nodes first, so they win
 * contested cells. grid_resolve_collisions moves each loser to the nearest free cell, and
 * grid_crop trims the automatic grid to its occupied bounding box. The final grid is copied into a
 * malloc'd result that the caller must release with grid_snap_free.
 */
#include "reconstruct/grid_snap.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "reconstruct/grid_snap_internal.h"

namespace nsc {
namespace grid_detail {
namespace {

// Floors that keep spans, cell sizes and cell steps positive, so the divisions by them below never
// divide by zero.
constexpr double kMinSpan = 1e-9;
constexpr double kMinCellSize = 1e-9;
constexpr double kMinCellStep = 1e-12;
// A cell is 0.45 of the typical spacing, so two nodes at that spacing fall about 2.2 cells apart
// and rarely share a cell.
constexpr double kCellPerSpacing = 0.45;
constexpr double kGrowthFactor = 1.25;

// ceil(quotient) cells, at most cap, at least kGridMinAxis. The comparison
// comes before any conversion, so that a huge or NaN quotient (spans that
// overflowed to infinity) yields the cap instead of an undefined cast.
std::uint32_t axisSize(double quotient, std::uint32_t cap) {
  const double wanted = std::ceil(quotient);
  const std::uint32_t size =
      wanted < cap ? (wanted > 0.0 ? static_cast<std::uint32_t>(wanted) : 0)
                   : cap;
  return std::max(size, kGridMinAxis);
}

// trunc(offset), limited to 0..count - 1. The limits apply before the
// conversion, so a huge offset cannot overflow it; NaN (infinity over
// infinity, from spans too wide for a double) counts as 0.
std::uint32_t cellIndex(double offset, std::uint32_t count) {
  if (!(offset >= 0.0)) return 0;
  if (offset >= count) return count - 1;
  return static_cast<std::uint32_t>(offset);
}

// Grows an axis by 25 %, rounded up, and by at least one cell, never past cap. For example, 4
// gives 5, 10 gives 13 (ceil 12.5), and 1 gives 2. Once the axis is at cap it returns cap, which
// lets the growth loop detect that nothing can grow.
std::uint32_t grownAxis(std::uint32_t size, std::uint32_t cap) {
  const auto scaled =
      static_cast<std::uint32_t>(std::ceil(size * kGrowthFactor));
  return std::min(std::max(size + 1, scaled), cap);
}

}  // namespace

// With no nodes, the GridBounds defaults are returned. Otherwise width and height are at least
// kMinSpan, so a single node or a line of nodes still gives a non-zero span to divide.
GridBounds grid_bounds(const std::vector<GridNode>& nodes) {
  GridBounds bounds;
  if (nodes.empty()) return bounds;
  bounds.minX = bounds.maxX = nodes.front().x;
  bounds.minY = bounds.maxY = nodes.front().y;
  for (const GridNode& node : nodes) {
    bounds.minX = std::min(bounds.minX, node.x);
    bounds.maxX = std::max(bounds.maxX, node.x);
    bounds.minY = std::min(bounds.minY, node.y);
    bounds.maxY = std::max(bounds.maxY, node.y);
  }
  bounds.width = std::max(bounds.maxX - bounds.minX, kMinSpan);
  bounds.height = std::max(bounds.maxY - bounds.minY, kMinSpan);
  return bounds;
}

double grid_median_spacing(const std::vector<GridNode>& nodes) {
  const std::size_t n = nodes.size();
  // Returns -1 as a "too few nodes" signal when there are fewer than 4 nodes, which the caller
  // turns into a fallback. The pair loop below is quadratic in n.
  if (n < 4) return -1.0;
  // Squared distances until the end: the root is monotonic, so the nearest
  // neighbour is the same, and each pair is measured once for both nodes.
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = nodes[i].x - nodes[j].x;
      const double dy = nodes[i].y - nodes[j].y;
      const double squared = dx * dx + dy * dy;
      nearest[i] = std::min(nearest[i], squared);
      nearest[j] = std::min(nearest[j], squared);
    }
  }
  // Takes element n / 2 of the partly ordered values. For n = 4 this is the third smallest, the
  // upper of the two middle values. Nodes sharing a position make their distance 0.
  const auto middle = nearest.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(nearest.begin(), middle, nearest.end());
  return std::sqrt(*middle);
}

std::uint32_t grid_axis_cap(std::size_t n) {
  struct Step {
    std::size_t upTo;
    std::uint32_t cap;
  };
  // Caps grow with the node count: up to 20 nodes allow 20 cells per axis, 21 to 50 nodes allow
  // 40, and above 1000 nodes the cap is kGridMaxAxis.
  static constexpr Step kSteps[] = {{20, 20},   {50, 40},   {100, 60},
                                    {250, 120}, {500, 240}, {1000, 400}};
  for (const Step& step : kSteps) {
    if (n <= step.upTo) return step.cap;
  }
  return kGridMaxAxis;
}

GridPlacement grid_place_nodes(const std::vector<GridNode>& nodes,
                               std::uint32_t cols, std::uint32_t rows,
                               const GridBounds& bounds) {
  assert(cols >= 1 && rows >= 1);
  std::vector<GridNode> order = nodes;
  // Stable, so that equal keys keep input order on every standard library.
  std::stable_sort(order.begin(), order.end(),
                   [](const GridNode& a, const GridNode& b) {
                     // Measured nodes (estimated false) sort before estimated ones, then by id
                     // read as a signed 32-bit value. Because all measured nodes are placed before
                     // any estimated node, a measured collision can only be a measured node
                     // landing on a measured occupant.
                     if (a.estimated != b.estimated) return b.estimated;
                     return static_cast<std::int32_t>(a.id) <
                            static_cast<std::int32_t>(b.id);
                   });

  GridPlacement placement;
  placement.cols = cols;
  placement.rows = rows;
  const std::size_t cellCount = std::size_t{cols} * rows;
  placement.cells.assign(cellCount, 0);
  placement.measured.assign(cellCount, 0);

  // For example, a width of 10 over 4 columns gives cells 2.5 wide. The node at maxX has offset 4
  // and is clamped into column 3, so the edge nodes stay inside the grid.
  const double cw = std::max(bounds.width / cols, kMinCellStep);
  const double ch = std::max(bounds.height / rows, kMinCellStep);
  for (const GridNode& node : order) {
    const std::uint32_t col = cellIndex((node.x - bounds.minX) / cw, cols);
    const std::uint32_t row = cellIndex((node.y - bounds.minY) / ch, rows);
    const std::size_t cell = std::size_t{row} * cols + col;
    // The first node to reach a cell owns it. Id 0 would read as empty here, which is why
    // usableNodes drops it.
    if (placement.cells[cell] == 0) {
      placement.cells[cell] = node.id;
      placement.measured[cell] = node.estimated ? 0 : 1;
      continue;
    }
    // Each later arrival is recorded with the occupant's id, its own id and the contested cell,
    // for relocation later. It does not take a cell yet.
    placement.collisions.push_back({placement.cells[cell], node.id, col, row});
    if (!node.estimated && placement.measured[cell] != 0) {
      ++placement.measuredCollisions;
    }
  }
  return placement;
}

GridPlacement grid_snap_core(const std::vector<GridNode>& nodes,
                             std::int32_t cols, std::int32_t rows) {
  const GridBounds bounds = grid_bounds(nodes);
  // When both counts are positive, the grid has a fixed size: each axis is capped at kGridMaxAxis,
  // and there is no growth and no cropping.
  if (cols > 0 && rows > 0) {
    const auto fixedCols =
        std::min(static_cast<std::uint32_t>(cols), kGridMaxAxis);
    const auto fixedRows =
        std::min(static_cast<std::uint32_t>(rows), kGridMaxAxis);
    return grid_resolve_collisions(
        grid_place_nodes(nodes, fixedCols, fixedRows, bounds));
  }

  // In the automatic mode with no nodes, the result is a single empty 1 x 1 cell.
  if (nodes.empty()) {
    GridPlacement empty;
    empty.cols = 1;
    empty.rows = 1;
    empty.cells.assign(1, 0);
    empty.measured.assign(1, 0);
    return empty;
  }

  std::vector<GridNode> measured;
  for (const GridNode& node : nodes) {
    if (!node.estimated) measured.push_back(node);
  }
  // Spacing comes from measured nodes, then from all nodes, then from a tenth of the larger span.
  // For example, a spacing of 2.0 gives cells 0.9 wide, and a width of 9 then asks for 10 columns.
  double spacing = grid_median_spacing(measured);
  if (spacing < 0.0) spacing = grid_median_spacing(nodes);
  if (spacing < 0.0) spacing = std::max(bounds.height, bounds.width) / 10.0;
  const double cell = std::max(kMinCellSize, kCellPerSpacing * spacing);

  const std::uint32_t cap = grid_axis_cap(nodes.size());
  std::uint32_t gridCols = axisSize(bounds.width / cell, cap);
  std::uint32_t gridRows = axisSize(bounds.height / cell, cap);

  GridPlacement placement = grid_place_nodes(nodes, gridCols, gridRows, bounds);
  std::uint32_t previous = placement.measuredCollisions;
  int streak = 0;
  // Rounds continue while measured nodes collide, for at most kGridMaxGrowthRounds rounds. The
  // loop stops early when both axes are at their cap, or after two rounds in a row that do not
  // lower the count.
  for (int round = 0; previous > 0 && round < kGridMaxGrowthRounds; ++round) {
    const std::uint32_t newCols = grownAxis(gridCols, cap);
    const std::uint32_t newRows = grownAxis(gridRows, cap);
    if (newCols == gridCols && newRows == gridRows) break;
    // The new placement replaces the old one even when it collides more.
    placement = grid_place_nodes(nodes, newCols, newRows, bounds);
    if (placement.measuredCollisions >= previous) {
      if (++streak == 2) break;
    } else {
      streak = 0;
    }
    gridCols = newCols;
    gridRows = newRows;
    previous = placement.measuredCollisions;
  }
  // Only the automatic size is cropped. A fixed-size grid keeps the requested dimensions.
  return grid_crop(grid_resolve_collisions(std::move(placement)));
}

GridPlacement grid_resolve_collisions(GridPlacement placement) {
  if (placement.collisions.empty()) return placement;
  // Once every cell is taken no search can succeed, so the remaining moved
  // ids are left out without scanning the grid for each of them.
  auto freeCells = static_cast<std::size_t>(
      std::count(placement.cells.begin(), placement.cells.end(), 0u));
  // Collisions are handled in placement order, so measured losers are relocated before estimated
  // ones. A moved id takes the free cell nearest to the cell it lost. If no cell is free, the id
  // is left out of the grid.
  for (const GridRelocation& collision : placement.collisions) {
    if (freeCells == 0) break;
    const std::optional<GridCell> target =
        grid_nearest_free_cell(placement.cells, placement.cols, placement.rows,
                               collision.col, collision.row);
    if (!target) continue;
    placement.cells[std::size_t{target->row} * placement.cols + target->col] =
        collision.movedId;
    --freeCells;
  }
  return placement;
}

// Searches square rings of growing radius around (col, row). In each ring it scans the top row,
// then the bottom row, each left to right, then the left column and the right column without their
// corners. For example, from (2, 2) ring 1 visits (1,1), (2,1), (3,1), then (1,3), (2,3), (3,3),
// then (1,2) and (3,2). Of equally distant free cells, the first in this order wins.
std::optional<GridCell> grid_nearest_free_cell(
    const std::vector<std::uint32_t>& grid, std::uint32_t cols,
    std::uint32_t rows, std::uint32_t col, std::uint32_t row) {
  assert(col < cols && row < rows);
  assert(grid.size() == std::size_t{cols} * rows);
  // Signed, so that ring positions left of or above the grid compare as such.
  const std::int64_t c0 = col;
  const std::int64_t r0 = row;
  const std::int64_t lastCol = std::int64_t{cols} - 1;
  const std::int64_t lastRow = std::int64_t{rows} - 1;
  const auto isFree = [&](std::int64_t c, std::int64_t r) {
    return grid[static_cast<std::size_t>(r * cols + c)] == 0;
  };
  const auto cellAt = [](std::int64_t c, std::int64_t r) {
    return GridCell{static_cast<std::uint32_t>(c),
                    static_cast<std::uint32_t>(r)};
  };

  if (isFree(c0, r0)) return cellAt(c0, r0);
  // Every cell lies within max(cols, rows) - 1 rings of any start, so ending the search after this
  // many rings returns nullopt only when the grid is full.
  const std::int64_t maxRing = std::max(cols, rows);
  for (std::int64_t ring = 1; ring <= maxRing; ++ring) {
    for (const std::int64_t r : {r0 - ring, r0 + ring}) {
      if (r < 0 || r > lastRow) continue;
      const std::int64_t last = std::min(c0 + ring, lastCol);
      for (std::int64_t c = std::max<std::int64_t>(c0 - ring, 0); c <= last;
           ++c) {
        if (isFree(c, r)) return cellAt(c, r);
      }
    }
    for (const std::int64_t c : {c0 - ring, c0 + ring}) {
      if (c < 0 || c > lastCol) continue;
      const std::int64_t last = std::min(r0 + ring - 1, lastRow);
      for (std::int64_t r = std::max<std::int64_t>(r0 - ring + 1, 0); r <= last;
           ++r) {
        if (isFree(c, r)) return cellAt(c, r);
      }
    }
  }
  return std::nullopt;
}

// Shrinks the grid to the bounding box of its non-zero cells and sets depth to 1. For example,
// with occupied columns 1 to 3 of 5 and only row 2 occupied, the result is 3 x 1. An all-empty
// grid is returned unchanged.
GridPlacement grid_crop(GridPlacement placement) {
  std::uint32_t minCol = placement.cols;
  std::uint32_t maxCol = 0;
  std::uint32_t minRow = placement.rows;
  std::uint32_t maxRow = 0;
  bool any = false;
  for (std::uint32_t r = 0; r < placement.rows; ++r) {
    for (std::uint32_t c = 0; c < placement.cols; ++c) {
      if (placement.cells[std::size_t{r} * placement.cols + c] == 0) continue;
      any = true;
      minCol = std::min(minCol, c);
      maxCol = std::max(maxCol, c);
      minRow = std::min(minRow, r);
      maxRow = std::max(maxRow, r);
    }
  }
  if (!any) return placement;

  const std::uint32_t cols = maxCol - minCol + 1;
  const std::uint32_t rows = maxRow - minRow + 1;
  std::vector<std::uint32_t> cells(std::size_t{cols} * rows);
  std::vector<std::uint8_t> measured(cells.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::size_t from = std::size_t{r + minRow} * placement.cols + minCol;
    const std::size_t to = std::size_t{r} * cols;
    std::copy_n(placement.cells.begin() + from, cols, cells.begin() + to);
    std::copy_n(placement.measured.begin() + from, cols, measured.begin() + to);
  }
  placement.cols = cols;
  placement.rows = rows;
  placement.depth = 1;
  placement.cells = std::move(cells);
  placement.measured = std::move(measured);
  return placement;
}

}  // namespace grid_detail

namespace {

using grid_detail::GridNode;

// The nodes that can hold a cell, in input order: a non-zero id, a finite
// position, and one node per id, the first measured one where there is one.
std::vector<GridNode> usableNodes(const GridSnapNode* nodes,
                                  std::size_t count) {
  // A single choice holds for the whole batch. If any node has a non-zero normalised coordinate,
  // every node uses normX and normY, even nodes whose own pair is zero.
  bool normalised = false;
  for (std::size_t i = 0; i < count && !normalised; ++i) {
    // NaN compares unequal to 0.0 and so selects the normalised pair too.
    normalised = nodes[i].normX != 0.0f || nodes[i].normY != 0.0f;
  }

  std::vector<GridNode> candidates;
  candidates.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const GridSnapNode& in = nodes[i];
    GridNode node;
    node.id = in.id;
    node.x = normalised ? static_cast<double>(in.normX) : in.x;
    node.y = normalised ? static_cast<double>(in.normY) : in.y;
    node.estimated = in.estimated != 0;
    // Id 0 is the empty-cell marker, and non-finite positions would break the bounds and cell
    // arithmetic, so such nodes are dropped.
    if (node.id == 0 || !std::isfinite(node.x) || !std::isfinite(node.y)) {
      continue;
    }
    candidates.push_back(node);
  }

  // By id, measured first, then input position: the first of each id wins.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const GridNode& na = candidates[a];
    const GridNode& nb = candidates[b];
    if (na.id != nb.id) return na.id < nb.id;
    if (na.estimated != nb.estimated) return nb.estimated;
    return a < b;
  });
  // After the sort, the first index of each id run is its measured node, or its earliest estimated
  // one if it has none. Only that index is marked to keep, and the final pass keeps input order.
  std::vector<std::uint8_t> keep(candidates.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || candidates[order[k]].id != candidates[order[k - 1]].id) {
      keep[order[k]] = 1;
    }
  }

  std::vector<GridNode> usable;
  usable.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (keep[i] != 0) usable.push_back(candidates[i]);
  }
  return usable;
}

}  // namespace

// Returns nullptr if allocation fails. Otherwise the caller owns the result and must pass it to
// grid_snap_free.
GridSnapResult* grid_snap(const GridSnapNode* nodes, std::size_t count,
                          std::int32_t cols, std::int32_t rows) noexcept {
  assert(nodes != nullptr || count == 0);
  grid_detail::GridPlacement grid;
  try {
    grid = grid_detail::grid_snap_core(usableNodes(nodes, count), cols, rows);
  } catch (const std::bad_alloc&) {
    // The working vectors are the only thing that can throw.
    return nullptr;
  }

  auto* result =
      static_cast<GridSnapResult*>(std::malloc(sizeof(GridSnapResult)));
  if (result == nullptr) return nullptr;
  // The cells hold depth layers of rows x cols ids, copied as laid out in the placement.
  const std::size_t cellCount = std::size_t{grid.depth} * grid.rows * grid.cols;
  result->cells = static_cast<std::uint32_t*>(
      std::calloc(std::max<std::size_t>(cellCount, 1), sizeof(std::uint32_t)));
  if (result->cells == nullptr) {
    std::free(result);
    return nullptr;
  }
  result->cols = grid.cols;
  result->rows = grid.rows;
  result->depth = grid.depth;
  if (cellCount > 0) {
    std::memcpy(result->cells, grid.cells.data(),
                cellCount * sizeof(std::uint32_t));
  }
  return result;
}

// A null result is ignored. The cells array is freed before the struct that points to it.
void grid_snap_free(GridSnapResult* result) {
  if (result == nullptr) return;
  std::free(result->cells);
  std::free(result);
}

}  // namespace nsc
