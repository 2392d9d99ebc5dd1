/*
 * Joins the folder and three fixed file names with backslashes to form the bundle's paths.
 */
#include "flutter/engine_project.h"

namespace flutter {

EngineProject::EngineProject(const std::wstring& folder)
    : assetsPath_(folder + L"\\flutter_assets"),
      icuDataPath_(folder + L"\\icudtl.dat"),
      aotLibraryPath_(folder + L"\\app.so") {}

}  // namespace flutter
