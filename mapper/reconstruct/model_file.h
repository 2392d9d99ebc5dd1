// The forms of an exported model file for the Glowbench sequencer, the
// writer settings of every export and the rule that names the file. The
// export itself is ScanSession::exportModel (session/session.h).
#ifndef NSC_RECONSTRUCT_MODEL_FILE_H_
#define NSC_RECONSTRUCT_MODEL_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nsc {

// The form of an exported model. Any other value counts as kModelCustom.
enum ModelKind : std::int32_t {
  kModelCustom = 0,        // grid model from the last grid snap
  kModelMultiPoint2D = 1,  // point model from the last scan's 2D positions
  kModelMultiPoint3D = 2,  // point model from the last 3D solve
};

// The writer settings of every export.
inline constexpr char kModelStringType[] = "RGB Nodes";
inline constexpr char kModelSourceVersion[] = "Lumatrace/1";

// The extension of a model file, full stop included.
inline constexpr char kModelFileExtension[] = ".gbmodel";

// The name of the file for the model `modelName` (UTF-8): the name with
// every byte Windows refuses in a file name (< > : " / \ | ? * and bytes
// below 0x20) replaced by "_", then kModelFileExtension. So the file always
// lies directly in its folder and every system can create it under exactly
// this name:
// - a name longer than 246 bytes is cut back to at most 246 at a character
//   boundary, so that the file name stays within the 255 bytes (or UTF-16
//   units) of a path component;
// - a name that Windows would open as a device (CON, PRN, AUX, NUL, COM0 to
//   COM9, LPT0 to LPT9 and the superscript COM and LPT names, CONIN$,
//   CONOUT$, in any case, up to the first "." and before trailing blanks)
//   gets a "_" after the device word, on every system alike: "nul" gives
//   "nul_.gbmodel".
// Every other name keeps its bytes: "Tree/Left" gives "Tree_Left.gbmodel",
// and ".." gives "...gbmodel", an ordinary file name, as the extension
// always joins the name's own component. For the same reason dots and
// blanks at the end of the name stay ("Tree. " gives "Tree. .gbmodel"):
// Windows drops them only at the end of a whole file name, which here is
// always the extension.
// The mapping is many to one: names that differ only in replaced bytes
// ("a/b", "a:b", "a_b") or only beyond the cut share one file, and the
// export of one replaces the file of the other.
// An empty name gives ".gbmodel"; the export never asks for one.
// Inside the file the name follows the writer's rule instead
// (model_writer.h): what XML does not allow is left out there, not
// replaced.
std::string modelFileName(std::string_view modelName);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_MODEL_FILE_H_
