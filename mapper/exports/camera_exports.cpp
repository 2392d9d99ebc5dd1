// The camera exports: the local camera list, discovery of network cameras
// and their stream profiles, as plain C functions over the records of
// nodescout.h.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/text.h"
#include "capture/local_camera.h"
#include "include/nodescout.h"
#include "protocols/onvif.h"

// The list behind the opaque handle.
struct CameraList {
  std::vector<nscwin::CameraDeviceInfo> devices;
};

namespace {

// The text handed out for a missing list or entry; lives as long as the
// library.
constexpr char kNoText[] = "";

// The largest capacity honoured at once: a caller's array beyond it would
// only ask the library for a temporary array it cannot fill usefully.
constexpr int kMaxTemporaryRecords = 1 << 16;

// No exception crosses the interface: memory running out inside a call
// (the only exception the code below can raise) ends it as a failure.
constexpr char kMsgNoMemory[] = "out of memory";

// Handed out, empty, when no list can be allocated: the caller always gets
// a list, and freeing this one does nothing.
CameraList gNoMemoryList;

const nscwin::CameraDeviceInfo* entry(const CameraList* list, int32_t index) {
  if (list == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= list->devices.size()) {
    return nullptr;
  }
  return &list->devices[static_cast<std::size_t>(index)];
}

}  // namespace

extern "C" {

NSC_EXPORT CameraList* nsc_scan_camera_list(void) {
  // A list that cannot be read is an empty one; the caller cannot tell it
  // from a computer without cameras.
  auto* list = new (std::nothrow) CameraList;
  if (list == nullptr) return &gNoMemoryList;
  try {
    std::string ignored;
    nscwin::enumerateVideoDevices(&list->devices, &ignored);
  } catch (const std::bad_alloc&) {
    list->devices.clear();
  }
  return list;
}

NSC_EXPORT int64_t nsc_camera_list_count(const CameraList* list) {
  return list != nullptr ? static_cast<int64_t>(list->devices.size()) : 0;
}

NSC_EXPORT const char* nsc_camera_list_id(const CameraList* list,
                                          int32_t index) {
  const nscwin::CameraDeviceInfo* device = entry(list, index);
  return device != nullptr ? device->id.c_str() : kNoText;
}

NSC_EXPORT const char* nsc_camera_list_name(const CameraList* list,
                                            int32_t index) {
  const nscwin::CameraDeviceInfo* device = entry(list, index);
  return device != nullptr ? device->name.c_str() : kNoText;
}

NSC_EXPORT void nsc_camera_list_free(CameraList* list) {
  if (list != &gNoMemoryList) delete list;
}

NSC_EXPORT int32_t nsc_discover_network_cameras(DiscoveredCamera* out,
                                                int32_t capacity,
                                                int32_t timeoutMs) {
  if (out == nullptr || capacity < 1) return 0;
  const int slots =
      capacity < kMaxTemporaryRecords ? capacity : kMaxTemporaryRecords;
  std::unique_ptr<DiscoveredCamera[]> found(new (std::nothrow)
                                                DiscoveredCamera[slots]());
  if (found == nullptr) return 0;
  int n = 0;
  try {
    n = nsc::onvif_discover(found.get(), slots, timeoutMs);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (n >= 1) std::memcpy(out, found.get(), sizeof(DiscoveredCamera) * n);
  return n;
}

NSC_EXPORT int32_t nsc_enumerate_camera_profiles(
    const char* url, const char* user, const char* password, CameraProfile* out,
    int32_t capacity, char* error, int32_t errorSize) {
  if (url == nullptr || out == nullptr || capacity < 1) {
    nsc::writeCutText(error, errorSize, "bad arguments");
    return -1;
  }
  const int slots =
      capacity < kMaxTemporaryRecords ? capacity : kMaxTemporaryRecords;
  std::unique_ptr<nsc::OnvifProfile[]> found(new (std::nothrow)
                                                 nsc::OnvifProfile[slots]());
  if (found == nullptr) {
    nsc::writeCutText(error, errorSize, kMsgNoMemory);
    return -1;
  }
  int n = 0;
  try {
    n = nsc::onvif_enumerate_profiles(url, user, password, found.get(), slots,
                                      error, errorSize);
  } catch (const std::bad_alloc&) {
    nsc::writeCutText(error, errorSize, kMsgNoMemory);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    CameraProfile& record = out[i];
    std::memcpy(record.name, found[i].name, sizeof record.name);
    std::memcpy(record.uri, found[i].uri, sizeof record.uri);
    record.width = found[i].width;
    record.height = found[i].height;
    record.fps = found[i].fps;
  }
  return n;
}

NSC_EXPORT int32_t nsc_scan_backend_status(void) { return 0; }

}  // extern "C"
