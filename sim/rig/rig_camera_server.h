// The rig's network camera: a simulated rig whose camera view is served
// over RTSP by gst-rtsp-server on 127.0.0.1, as an H.264 network camera
// serves its picture. The program nsc_rig_camera (rig_camera_main.cpp) is
// this class and a main loop; tests and the demo start that program (see
// sim/rig/rig_camera_process.h) rather than this class, so that GStreamer's
// threads and state stay out of their processes.
//
// The stream: appsrc fed with frames the LED world renders at the
// scenario's frame rate and sensor size, each rendered at the moment it is
// pushed and stamped with that moment; videoconvert, x264enc (zerolatency,
// ultrafast, a key frame about every second), rtph264pay with the
// parameter sets before every key frame. One pipeline is shared by every
// client; it is built when the first client asks for the stream and runs
// while any client plays it.
//
// Timing: a frame pushed at t on the rig's clock shows the world at
// t - extra latency, which the world paints with the scenario's latency
// and rise time; so a client sees a DDP frame about latencyMs + extra
// latency after the controller received it, plus the encoding, the
// transport and its own decoding.
#ifndef NSC_SIM_RIG_RIG_CAMERA_SERVER_H_
#define NSC_SIM_RIG_RIG_CAMERA_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "sim/rig/led_world.h"
#include "sim/rig/rig_camera_options.h"

namespace nsc::sim {

class RigCameraServer {
 public:
  RigCameraServer();
  // Stops serving (see stop()).
  ~RigCameraServer();
  RigCameraServer(const RigCameraServer&) = delete;
  RigCameraServer& operator=(const RigCameraServer&) = delete;

  // Starts the rig's controller (its own loopback address, HTTP 80 and DDP
  // 4048) and the RTSP server on 127.0.0.1 at options.port (0: a free
  // port), with the authentication the options ask for. Needs gst_init to
  // have run. False with `error` set when the view does not exist, the
  // controller cannot bind an address, or the RTSP port cannot be bound.
  bool start(const Scenario& scenario, const RigCameraOptions& options,
             std::string* error);

  // Where the controller and the stream are (after a successful start).
  RigCameraReady ready() const;

  // The view every stream shows from its next frame on; false when the
  // scenario has no such view or the server is not serving. Call it where
  // run() and stop() are called (from `poll`, for instance).
  bool setView(int view);

  // Runs GLib's default main context (which serves RTSP) until `poll`
  // returns false; it is called on this thread every 20 ms.
  void run(const std::function<bool()>& poll);

  // Ends every stream (their pipelines see end of stream), disconnects the
  // clients, closes the RTSP port and stops the controller. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_CAMERA_SERVER_H_
