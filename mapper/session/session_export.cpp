// The model export of the scan session: picks the document, has the model
// writer produce it and stores it in the temporary folder.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "reconstruct/model_writer.h"
#include "session/session.h"
#include "session/session_impl.h"

namespace nsc {
namespace {

constexpr char kMsgNoScan[] = "no scan to write";
constexpr char kMsgNoSolve[] = "no 3D solve to write";
constexpr char kMsgNoGrid[] = "no grid to write";
constexpr char kMsgNoText[] = "gbmodel write failed";
constexpr char kMsgNoFile[] = "could not write model file";
constexpr char kMsgNoTemporaryFolder[] = "the system names no temporary folder";

// The model text of the session's results, or null with the error set.
HeapText modelDocument(const ScanSession::Impl& s, ModelKind kind,
                       std::string* error) {
  const char* name = s.modelName.c_str();
  HeapText text;
  switch (kind) {
    case kModelMultiPoint3D: {
      if (s.points3d.empty()) {
        setError(error, kMsgNoSolve);
        return nullptr;
      }
      std::vector<ModelPoint3D> points;
      points.reserve(s.points3d.size());
      for (const MappedPoint3D& p : s.points3d) {
        points.push_back({p.lightId, p.x, p.y, p.z, p.interpolated ? 1 : 0});
      }
      text.reset(xml_model_write_multipoint(
          name, s.positions.data(), s.positions.size(), points.data(),
          points.size(), kModelStringType, kModelSourceVersion));
      break;
    }
    case kModelMultiPoint2D:
      text.reset(xml_model_write_multipoint(
          name, s.positions.data(), s.positions.size(), nullptr, 0,
          kModelStringType, kModelSourceVersion));
      break;
    default:
      if (!s.grid) {
        setError(error, kMsgNoGrid);
        return nullptr;
      }
      text.reset(xml_model_write_custom(
          name, static_cast<std::int32_t>(s.grid->cols),
          static_cast<std::int32_t>(s.grid->rows), s.grid->cells,
          kModelStringType, kModelSourceVersion));
  }
  if (!text) setError(error, kMsgNoText);
  return text;
}

}  // namespace

std::string ScanSession::Impl::exportModel(ModelKind kind,
                                           std::string* error) const {
  if (modelName.empty()) return fail<std::string>(error, kMsgNoScan);
  try {
    const HeapText text = modelDocument(*this, kind, error);
    if (!text) return {};

    const std::filesystem::path folder = platform::temporaryFolder();
    if (folder.empty()) {
      return fail<std::string>(
          error, std::string(kMsgNoFile) + ": " + kMsgNoTemporaryFolder);
    }
    const std::filesystem::path path =
        folder / platform::pathFromUtf8(modelFileName(modelName));
    // The temporary folder is shared: whatever another user left at the
    // name (a link to a file of ours, say) is replaced, never written
    // through, and the host never sees half a document.
    std::string why;
    if (!platform::writeFileReplacing(path, text.get(), &why)) {
      return fail<std::string>(error, std::string(kMsgNoFile) + ": " +
                                          platform::pathToUtf8(path) + ": " +
                                          why);
    }
    return platform::pathToUtf8(path);
  } catch (const std::exception&) {
    // Only allocations throw here (the point copies, the path texts).
    return fail<std::string>(error, kMsgNoText);
  }
}

std::string ScanSession::exportModel(ModelKind kind, std::string* error) const {
  return impl_->exportModel(kind, error);
}

}  // namespace nsc
