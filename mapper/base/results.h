// The records in which a scan session keeps the outcome of calibration, of
// every scan and of the 3D solve. They are plain values without locks: they
// are written on one thread (the scan worker, or the wizard thread for the
// 3D solve) and read after the writing operation has returned.
#ifndef NSC_BASE_RESULTS_H_
#define NSC_BASE_RESULTS_H_

#include <cstdint>
#include <vector>

namespace nsc {

// Camera noise measured from dark frames. Channels in the order red, green,
// blue.
struct NoiseStats {
  // Per channel: the 95th percentile over all pixel positions of the range
  // (largest minus smallest value) a position shows across the dark frames.
  double spread[3] = {0.0, 0.0, 0.0};
  double spreadMax = 0.0;  // the largest of the three spreads
  // Per channel: the mean value over all positions and dark frames.
  double mean[3] = {0.0, 0.0, 0.0};
  std::int32_t frameCount = 0;  // dark frames used
};

// What calibration found; a session's starts invalid.
struct CalibrationResult {
  bool valid = false;             // a calibration measured the noise
  NoiseStats noise;               // read by the scan run when valid
  std::uint32_t chosenLevel = 0;  // the level byte calibration left in the plan
  bool usedDefaultLevel = false;  // no level qualified; the plan's was kept
  // Per channel the light of the dimmest lit spots at the plan's level, or
  // at the brightest measured level below it, as the decoder's
  // max-difference image shows them; 0 where none was measured. With the
  // noise it sets the scans' peak thresholds.
  double litSpots[3] = {0.0, 0.0, 0.0};
};

// The outcome of the last scan; all zero until a scan got as far as a grid.
struct ScanSummary {
  std::uint32_t gridCols = 0;  // size of the snapped grid
  std::uint32_t gridRows = 0;
  std::uint32_t detectedCount = 0;  // decoded pixels measured, not estimated
  std::uint32_t totalCount = 0;     // the session's pixel count
  bool valid = false;               // the scan got as far as a grid
};

// One decoded pixel of the last scan, for the review view.
struct PreviewPoint {
  std::int32_t id = 0;  // the pixel's id, 1 to N
  // Frame position divided by the larger frame side.
  float normX = 0.0f;
  float normY = 0.0f;
  bool estimated = false;  // filled in rather than measured
};

// One pixel's 2D input of the point model.
struct ModelPoint2D {
  std::int32_t node = 0;  // the pixel's id
  // Normalised as in PreviewPoint; y grows downwards.
  float x = 0.0f;
  float y = 0.0f;
};

// One decoded pixel as one camera saw it.
struct ViewObservation {
  std::int32_t lightId = 0;  // the pixel's id
  float x = 0.0f;            // position in frame pixels
  float y = 0.0f;
  // Filled in rather than measured; the 3D solve uses only measured
  // observations.
  bool estimated = false;
};

// One camera angle: the pixels one scan decoded.
struct CapturedView {
  std::vector<ViewObservation> observations;  // in decoder order
  float imageWidth = 0.0f;  // size of the decoded frames in pixels
  float imageHeight = 0.0f;
};

// One pixel placed by the 3D solve.
struct MappedPoint3D {
  std::int32_t lightId = 0;  // the pixel's id
  float x = 0.0f;            // normalised position
  float y = 0.0f;
  float z = 0.0f;
  bool interpolated = false;  // filled in along the id order, not triangulated
};

}  // namespace nsc

#endif  // NSC_BASE_RESULTS_H_
