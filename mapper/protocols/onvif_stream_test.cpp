// A profile's stream URI, as the lookup hands it out, opens the stream of
// the rig's network camera program: the ONVIF camera names the RTSP camera,
// and the RTSP client sets its H.264 stream up through that very URI.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocols/onvif.h"
#include "protocols/rtsp.h"
#include "sim/rig/rig_camera_process.h"
#include "sim/rig/rig_onvif.h"

namespace nsc {
namespace {

// Skips when the build has no camera program (the Windows build runs the
// native build's).
TEST(OnvifStreamTest, ProfileUriOpensTheRigCamerasStream) {
  if (!std::filesystem::exists(NSC_RIG_CAMERA_PROGRAM)) {
    GTEST_SKIP() << "no " << NSC_RIG_CAMERA_PROGRAM
                 << " (the native build makes it)";
  }
  sim::RigCameraProcess rtspCamera;
  sim::RigCameraOptions cameraOptions;
  cameraOptions.auth = sim::RigCameraAuth::kDigest;
  cameraOptions.user = "viewer";
  cameraOptions.password = "rtsp-pw";
  std::string error;
  ASSERT_TRUE(rtspCamera.start(NSC_RIG_CAMERA_PROGRAM, cameraOptions, &error))
      << error;

  sim::RigOnvifCamera onvifCamera;
  sim::RigOnvifOptions options;
  options.user = "viewer";
  options.password = "rtsp-pw";
  options.streamUriBase = rtspCamera.url();
  sim::RigOnvifProfile main;
  main.token = "main";
  main.name = "Main";
  options.profiles = {main};
  ASSERT_TRUE(onvifCamera.start(options, &error)) << error;

  OnvifProfile profiles[2];
  char message[128] = "";
  ASSERT_EQ(
      onvif_enumerate_profiles(onvifCamera.deviceUrl().c_str(), "viewer",
                               "rtsp-pw", profiles, 2, message, sizeof message),
      1)
      << message;
  ASSERT_EQ(std::string(profiles[0].uri).rfind(rtspCamera.url(), 0), 0u)
      << profiles[0].uri;

  RtspStreamInfo info;
  RtspClient* client = rtsp_open(profiles[0].uri, "viewer", "rtsp-pw", &info,
                                 message, sizeof message);
  ASSERT_NE(client, nullptr) << message;
  EXPECT_EQ(info.codec, kRtspCodecH264);
  rtsp_close(client);
}

}  // namespace
}  // namespace nsc
