// nodescout: the light-mapping library's public C interface.
//
// Every function the library exports is declared here, with the records it
// exchanges. Text crosses this interface as NUL-terminated 8-bit strings
// (UTF-8 for local texts, the bytes a camera sent for network texts); the
// library copies every input text before a call returns. No export throws:
// failures are results and, for the profile lookup, a caller-supplied text
// buffer.
#ifndef NODESCOUT_H_
#define NODESCOUT_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(NSC_BUILDING_LIBRARY)
#define NSC_EXPORT __declspec(dllexport)
#else
#define NSC_EXPORT __declspec(dllimport)
#endif
#else
#define NSC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A network camera found by discovery (480 bytes, no padding: callers read
// it as raw memory). Every text is NUL-terminated and zero-filled after.
typedef struct DiscoveredCamera {
  char name[160];   // name and hardware scopes, or the host
  char host[64];    // host of the device service address (an IPv6
                    // literal in its brackets)
  char xaddr[256];  // the device service address, as announced, that the
                    // HTTP client can reach (see onvif_discover)
} DiscoveredCamera;

// One H.264 stream profile of a network camera (508 bytes, no padding).
typedef struct CameraProfile {
  char name[96];  // the profile's name
  char uri[400];  // its RTSP stream address (empty when the camera gave none)
  int32_t width;  // picture size of its video encoder configuration
  int32_t height;
  int32_t fps;  // its frame rate limit
} CameraProfile;

// The local cameras: an opaque list made by nsc_scan_camera_list.
typedef struct CameraList CameraList;

// Lists the local video cameras; never null (an empty list when none can
// be listed). Release it with nsc_camera_list_free.
NSC_EXPORT CameraList* nsc_scan_camera_list(void);
// The number of entries; 0 for a null list.
NSC_EXPORT int64_t nsc_camera_list_count(const CameraList* list);
// The entry's identifier and friendly name (UTF-8), valid until the list is
// freed; "" (never null) for a null list or an index outside 0..count-1.
NSC_EXPORT const char* nsc_camera_list_id(const CameraList* list,
                                          int32_t index);
NSC_EXPORT const char* nsc_camera_list_name(const CameraList* list,
                                            int32_t index);
// Releases a list; null is allowed.
NSC_EXPORT void nsc_camera_list_free(CameraList* list);

// Probes the local network for ONVIF cameras for `timeoutMs` milliseconds
// (3000 when below 1) and writes up to `capacity` of them. Returns the
// number found; 0 at once for a null array or a capacity below 1; -1 when
// the network cannot be used (nothing is written then).
NSC_EXPORT int32_t nsc_discover_network_cameras(DiscoveredCamera* out,
                                                int32_t capacity,
                                                int32_t timeoutMs);

// Lists the H.264 stream profiles of the camera whose device service
// address is `url`, largest picture first, logging in with `user` and
// `password` (null counts as empty). Returns the number written (at most
// `capacity`); 0 with "no H.264 video profiles found", -1 with "bad
// arguments", "GetProfiles failed (status N)" and the camera's reason, or
// "GetProfiles failed: malformed answer" (no profile could be read).
// Messages go into `error` (cut to errorSize - 1 bytes and terminated;
// nothing for a null buffer or a size below 1); on success it is not
// touched.
NSC_EXPORT int32_t nsc_enumerate_camera_profiles(
    const char* url, const char* user, const char* password, CameraProfile* out,
    int32_t capacity, char* error, int32_t errorSize);

// Always 0.
NSC_EXPORT int32_t nsc_scan_backend_status(void);

// The outcome of a mapping wizard: the UTF-8 path of the model file that
// the user accepted, or null when none was (Cancel, the window closed, no
// window or no wizard thread); then the caller's `userData` unchanged. The
// text is valid during the call only. Called once per wizard opened, on the
// wizard's own thread; when the wizard thread itself cannot be started,
// once with null on the caller's thread before the export returns. Never
// twice, never both.
typedef void (*ScanResultCallback)(const char* text, void* userData);

// Open the mapping wizard in a window of its own and return at once; the
// wizard runs on a thread of its own until it reports through `callback`
// (null allowed: then nothing is reported). Every text may be null, which
// counts as empty, and is copied before the call returns.
//
// With a local camera: `cameraId` as nsc_camera_list_id gives it (empty:
// the first camera), `debugDir` the folder for each scan's raw data (empty:
// none), `host` a controller to connect to at once (empty: the user types
// it), `modelName` the model's name (empty: a default).
NSC_EXPORT void nsc_present_scan_window(const char* cameraId,
                                        const char* debugDir,
                                        ScanResultCallback callback,
                                        void* userData);
NSC_EXPORT void nsc_present_scan_window_host(
    const char* cameraId, const char* debugDir, const char* host,
    const char* modelName, ScanResultCallback callback, void* userData);
// With a network camera: its RTSP stream address and credentials.
NSC_EXPORT void nsc_present_scan_window_rtsp(const char* url, const char* user,
                                             const char* password,
                                             const char* debugDir,
                                             ScanResultCallback callback,
                                             void* userData);
NSC_EXPORT void nsc_present_scan_window_rtsp_host(
    const char* url, const char* user, const char* password,
    const char* debugDir, const char* host, const char* modelName,
    ScanResultCallback callback, void* userData);

#ifdef __cplusplus
}
#endif

// The exported records' layout, checked wherever the header is compiled.
#if defined(__cplusplus)
#define NSC_LAYOUT_CHECK(condition, what) static_assert(condition, what)
#else
#define NSC_LAYOUT_CHECK(condition, what) _Static_assert(condition, what)
#endif
NSC_LAYOUT_CHECK(sizeof(DiscoveredCamera) == 480, "DiscoveredCamera size");
NSC_LAYOUT_CHECK(offsetof(DiscoveredCamera, host) == 160, "host offset");
NSC_LAYOUT_CHECK(offsetof(DiscoveredCamera, xaddr) == 224, "xaddr offset");
NSC_LAYOUT_CHECK(sizeof(CameraProfile) == 508, "CameraProfile size");
NSC_LAYOUT_CHECK(offsetof(CameraProfile, uri) == 96, "uri offset");
NSC_LAYOUT_CHECK(offsetof(CameraProfile, width) == 496, "width offset");
NSC_LAYOUT_CHECK(offsetof(CameraProfile, height) == 500, "height offset");
NSC_LAYOUT_CHECK(offsetof(CameraProfile, fps) == 504, "fps offset");
#undef NSC_LAYOUT_CHECK

#endif  // NODESCOUT_H_
