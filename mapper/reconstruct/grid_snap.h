// Grid snap: turns the decoded LED positions of one camera view into a
// rectangular grid model in which every LED id holds one cell.
//
// The grid size follows the LEDs' own spacing: cells a little under half the
// median nearest-neighbour distance, each axis limited by a cap that grows
// with the LED count and grown further while measured LEDs still share
// cells. LEDs that still share a cell are moved to the nearest free cell,
// and the grid is cropped to its occupied rows and columns. Row 0 holds the
// smallest vertical coordinate (the top of the camera image), column 0 the
// smallest horizontal one.
//
// Plain functions without state; safe to call from any thread.
#ifndef NSC_RECONSTRUCT_GRID_SNAP_H_
#define NSC_RECONSTRUCT_GRID_SNAP_H_

#include <cstddef>
#include <cstdint>

namespace nsc {

// One input LED; the caller owns the array.
struct GridSnapNode {
  // LED id, 1..N. 0 marks an empty cell and is never a valid id.
  std::uint32_t id;
  // Position divided by the larger side of the camera frame.
  float normX;
  float normY;
  // Position in frame pixels.
  double x;
  double y;
  // 0: measured (decoded from the images); otherwise filled in by the
  // decoder.
  std::uint32_t estimated;
};

// The grid; one malloc block, released with grid_snap_free.
struct GridSnapResult {
  std::uint32_t cols;   // at least 1
  std::uint32_t rows;   // at least 1
  std::uint32_t depth;  // always 1
  // depth * rows * cols LED ids, row-major: column c of row r is element
  // r * cols + c; 0 is an empty cell. Its own malloc block, never empty.
  std::uint32_t* cells;
};

// Snaps `count` nodes (not read when count is 0) to a grid. cols = rows = -1
// asks for automatic sizing, the mode the scan run uses; any request without
// both values positive is automatic. Positive cols and rows ask for a grid of
// exactly that size (each axis at most 600), filled without growth or
// cropping.
//
// Positions are the normalised pair when any node has a normX or normY other
// than 0.0 (NaN included), else the pixel pair. Nodes that cannot hold a cell
// are left out before sizing: id 0, a node whose chosen position is not
// finite, and every repeat of an id after the first measured occurrence (or
// the first occurrence when none is measured). An LED is also left out when
// every cell is taken before it is moved, so an LED is missing from the
// result only when the result has no empty cell.
//
// Returns null only when memory runs out; otherwise at least a 1 x 1 grid
// (empty input gives one empty cell).
GridSnapResult* grid_snap(const GridSnapNode* nodes, std::size_t count,
                          std::int32_t cols, std::int32_t rows) noexcept;

// Frees the result and its cells; null is ignored.
void grid_snap_free(GridSnapResult* result);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_GRID_SNAP_H_
