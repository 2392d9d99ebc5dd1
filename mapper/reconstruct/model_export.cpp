// The model export of the scan session: picks the document, has the model
// writer produce it and stores it in the temporary folder.
#include "reconstruct/model_export.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.h"
#include "engine/session_impl.h"
#include "platform/paths.h"
#include "reconstruct/model_writer.h"

namespace nsc {
namespace {

constexpr char kMsgNoScan[] = "no scan to write";
constexpr char kMsgNoSolve[] = "no 3D solve to write";
constexpr char kMsgNoGrid[] = "no grid to write";
constexpr char kMsgNoText[] = "gbmodel write failed";
constexpr char kMsgNoFile[] = "could not write model file";

// A path component holds at most 255 bytes (or UTF-16 units, never more
// than the UTF-8 bytes of the same text). One byte stays free for the
// device-name mark.
constexpr std::size_t kMaxStemBytes =
    255 - (sizeof kModelFileExtension - 1) - 1;

// Names Windows opens as devices, whatever extension follows.
constexpr std::array<std::string_view, 6> kDeviceWords = {
    "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// COM and LPT are devices with a digit or a superscript one, two or three.
constexpr std::array<std::string_view, 2> kDevicePrefixes = {"COM", "LPT"};
constexpr std::array<std::string_view, 3> kSuperscriptDigits = {
    "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using HeapText = std::unique_ptr<char, FreeText>;

std::string failed(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return {};
}

bool sameLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    if (folded != upper[i]) return false;
  }
  return true;
}

bool isDeviceWord(std::string_view word) {
  for (const std::string_view device : kDeviceWords) {
    if (sameLetters(word, device)) return true;
  }
  if (word.size() < 4) return false;
  for (const std::string_view prefix : kDevicePrefixes) {
    if (!sameLetters(word.substr(0, 3), prefix)) continue;
    const std::string_view number = word.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') {
      return true;
    }
    for (const std::string_view digit : kSuperscriptDigits) {
      if (number == digit) return true;
    }
  }
  return false;
}

// The model text of the session's results, or null with the error set.
HeapText modelDocument(const ScanSession::Impl& s, ModelKind kind,
                       std::string* error) {
  const char* name = s.modelName.c_str();
  HeapText text;
  switch (kind) {
    case kModelMultiPoint3D: {
      if (s.points3d.empty()) {
        failed(error, kMsgNoSolve);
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
        failed(error, kMsgNoGrid);
        return nullptr;
      }
      text.reset(xml_model_write_custom(
          name, static_cast<std::int32_t>(s.grid->cols),
          static_cast<std::int32_t>(s.grid->rows), s.grid->cells,
          kModelStringType, kModelSourceVersion));
  }
  if (!text) failed(error, kMsgNoText);
  return text;
}

// Replaces the file at `path` by `text`. A file that was opened but not
// written whole is removed, so no half document is left for the host.
bool writeModelFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (file.fail()) {
    removeFileQuietly(path);
    return false;
  }
  return true;
}

}  // namespace

std::string modelFileName(std::string_view modelName) {
  std::string stem(modelName);
  for (char& c : stem) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20) c = '_';
  }

  if (stem.size() > kMaxStemBytes) {
    std::size_t cut = kMaxStemBytes;
    // Never keep the lead byte of a UTF-8 sequence without its tail.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    stem.resize(cut);
  }

  std::size_t wordEnd = stem.find('.');
  if (wordEnd == std::string::npos) wordEnd = stem.size();
  while (wordEnd > 0 && stem[wordEnd - 1] == ' ') --wordEnd;
  if (isDeviceWord(std::string_view(stem).substr(0, wordEnd))) {
    stem.insert(wordEnd, 1, '_');
  }
  return stem + kModelFileExtension;
}

std::string ScanSession::Impl::exportModel(ModelKind kind,
                                           std::string* error) const {
  if (modelName.empty()) return failed(error, kMsgNoScan);
  try {
    const HeapText text = modelDocument(*this, kind, error);
    if (!text) return {};

    const std::filesystem::path folder = platform::temporaryFolder();
    if (folder.empty()) return failed(error, kMsgNoFile);
    const std::filesystem::path path =
        folder / platform::pathFromUtf8(modelFileName(modelName));
    if (!writeModelFile(path, text.get())) return failed(error, kMsgNoFile);
    return platform::pathToUtf8(path);
  } catch (const std::exception&) {
    // Only allocations throw here (the point copies, the path texts).
    return failed(error, kMsgNoText);
  }
}

std::string ScanSession::exportModel(ModelKind kind, std::string* error) const {
  return impl_->exportModel(kind, error);
}

}  // namespace nsc
