// The steps of grid snap, open to its tests. Callers outside the module use
// grid_snap.h.
//
// Every step works in double precision in the units grid_snap chose, on
// nodes with finite positions and distinct non-zero ids.
#ifndef NSC_RECONSTRUCT_GRID_SNAP_INTERNAL_H_
#define NSC_RECONSTRUCT_GRID_SNAP_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nsc::grid_detail {

// Smallest and largest number of cells per axis of an automatic grid.
inline constexpr std::uint32_t kGridMinAxis = 8;
inline constexpr std::uint32_t kGridMaxAxis = 600;
// Placements after the first at most, in the growth rounds.
inline constexpr int kGridMaxGrowthRounds = 30;

struct GridNode {
  std::uint32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  bool estimated = false;
};

// Extent of the nodes. width and height are the spans, at least 1e-9 so that
// a layout on one line or at one point still divides into cells.
struct GridBounds {
  double minX = 0.0;
  double maxX = 0.0;
  double minY = 0.0;
  double maxY = 0.0;
  double width = 1e-9;
  double height = 1e-9;
};

// One collision: movedId reached cell (col, row) after keptId took it.
struct GridRelocation {
  std::uint32_t keptId = 0;
  std::uint32_t movedId = 0;
  std::uint32_t col = 0;
  std::uint32_t row = 0;
};

struct GridCell {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
};

struct GridPlacement {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t depth = 1;
  // rows * cols ids, row-major, 0 = empty.
  std::vector<std::uint32_t> cells;
  // Per cell: whether the node the placement put there was measured. Moves
  // made while settling collisions do not change it.
  std::vector<std::uint8_t> measured;
  // In placement order. The cells named are those of the grid as placed,
  // also after cropping.
  std::vector<GridRelocation> collisions;
  // Collisions in which both LEDs were measured.
  std::uint32_t measuredCollisions = 0;
};

// Bounds over all nodes; the default record for none.
GridBounds grid_bounds(const std::vector<GridNode>& nodes);

// Median of every node's distance to its nearest other node (the upper
// middle value for an even count); -1.0 for fewer than 4 nodes. Compares all
// pairs.
double grid_median_spacing(const std::vector<GridNode>& nodes);

// Cap per axis of an automatic grid for n nodes, 20 to 600.
std::uint32_t grid_axis_cap(std::size_t n);

// Places the nodes on a cols x rows grid (both at least 1) spanning bounds:
// measured nodes first, each group by id read as signed 32-bit, and a node
// that reaches an occupied cell is recorded as a collision instead.
GridPlacement grid_place_nodes(const std::vector<GridNode>& nodes,
                               std::uint32_t cols, std::uint32_t rows,
                               const GridBounds& bounds);

// The settled and cropped grid for the nodes. cols and rows both positive
// ask for that fixed size (each axis at most kGridMaxAxis, no growth, no
// crop); otherwise the size is automatic. No nodes with automatic size give
// a 1 x 1 empty grid.
GridPlacement grid_snap_core(const std::vector<GridNode>& nodes,
                             std::int32_t cols, std::int32_t rows);

// Moves every collision's moved id, in record order, to the nearest cell
// still free; an id that finds none stays out of the grid.
GridPlacement grid_resolve_collisions(GridPlacement placement);

// The empty cell nearest to (col, row) by square rings, searched outwards up
// to max(cols, rows): first the rows above and below the ring's centre left
// to right, then the columns left and right of it top to bottom. None when
// every cell is taken. grid holds cols * rows ids, row-major.
std::optional<GridCell> grid_nearest_free_cell(
    const std::vector<std::uint32_t>& grid, std::uint32_t cols,
    std::uint32_t rows, std::uint32_t col, std::uint32_t row);

// Cuts the grid down to the rows and columns between its outermost occupied
// cells; an empty grid is returned unchanged.
GridPlacement grid_crop(GridPlacement placement);

}  // namespace nsc::grid_detail

#endif  // NSC_RECONSTRUCT_GRID_SNAP_INTERNAL_H_
