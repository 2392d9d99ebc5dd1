// Media Foundation twin of the local camera: the device list.
#include <windows.h>
// After windows.h, which they build on.
#include <mfapi.h>
#include <mfidl.h>

#include "capture/local_camera.h"
#include "capture/recording_extractor.h"
#include "engine/text.h"
#include "platform/media.h"

namespace nscwin {
namespace {

// The UTF-8 form of a UTF-16 text; empty when it cannot be converted.
std::string utf8Of(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text,
                                        -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(),
                          bytes, nullptr, nullptr) != bytes) {
    return {};
  }
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

// An attribute's text as UTF-8; empty when it cannot be read or converted.
std::string stringAttribute(IMFAttributes* attributes, const GUID& key) {
  wchar_t* value = nullptr;
  UINT32 length = 0;
  if (FAILED(attributes->GetAllocatedString(key, &value, &length))) return {};
  std::string out = utf8Of(value);
  CoTaskMemFree(value);
  return out;
}

}  // namespace

bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* error) {
  out->clear();
  nsc::platform::ComInitGuard com(
      nsc::platform::ComApartment::kApartmentThreaded);
  if (!nsc::platform::acquireMediaFoundation()) {
    return nsc::fail(error, kMsgMfStartupFailed);
  }
  IMFAttributes* attributes = nullptr;
  if (FAILED(MFCreateAttributes(&attributes, 1))) {
    nsc::platform::releaseMediaFoundation();
    return nsc::fail(error, kMsgCreateAttributes);
  }
  attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                      MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  IMFActivate** devices = nullptr;
  UINT32 count = 0;
  if (FAILED(MFEnumDeviceSources(attributes, &devices, &count))) {
    attributes->Release();
    nsc::platform::releaseMediaFoundation();
    return nsc::fail(error, kMsgEnumDeviceSources);
  }
  for (UINT32 i = 0; i < count; ++i) {
    CameraDeviceInfo info;
    info.id = stringAttribute(
        devices[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    info.name = stringAttribute(devices[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
    if (!info.id.empty()) out->push_back(std::move(info));
    devices[i]->Release();
  }
  CoTaskMemFree(devices);
  attributes->Release();
  nsc::platform::releaseMediaFoundation();
  return true;
}

}  // namespace nscwin
