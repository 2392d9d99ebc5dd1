// The description of the UI engine's project: where its bundle lies and
// how its entry point is called.
#ifndef TRELLION_FLUTTER_ENGINE_PROJECT_H_
#define TRELLION_FLUTTER_ENGINE_PROJECT_H_

#include <string>
#include <vector>

namespace flutter {

class EngineProject {
 public:
  // The bundle in `folder` (a relative path is taken from the
  // executable's folder): "flutter_assets", "icudtl.dat" and "app.so"
  // inside it.
  explicit EngineProject(const std::wstring& folder);

  const std::wstring& assetsPath() const { return assetsPath_; }
  const std::wstring& icuDataPath() const { return icuDataPath_; }
  const std::wstring& aotLibraryPath() const { return aotLibraryPath_; }

  // The entry point's name; empty for the bundle's default entry point.
  const std::string& entryPoint() const { return entryPoint_; }

  // The UTF-8 texts the entry point receives as its arguments.
  const std::vector<std::string>& entryPointArguments() const {
    return entryPointArguments_;
  }
  void setEntryPointArguments(std::vector<std::string> arguments) {
    entryPointArguments_ = std::move(arguments);
  }

 private:
  std::wstring assetsPath_;
  std::wstring icuDataPath_;
  std::wstring aotLibraryPath_;
  std::string entryPoint_;
  std::vector<std::string> entryPointArguments_;
};

}  // namespace flutter

#endif  // TRELLION_FLUTTER_ENGINE_PROJECT_H_
