// nodescout: the light-mapping library's public C interface.
//
// Every function the library exports is declared here, with the records it
// exchanges. Text crosses this interface as NUL-terminated UTF-8; the library
// copies every input text before a call returns.
//
// The library does not export any function yet: the camera and wizard entry
// points are added here as they are built.
#ifndef NODESCOUT_H_
#define NODESCOUT_H_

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

#ifdef __cplusplus
}
#endif

#endif  // NODESCOUT_H_
