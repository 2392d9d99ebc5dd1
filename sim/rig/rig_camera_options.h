// The rig's network camera program (nsc_rig_camera) as its users see it:
// its options, the command line that carries them, and the one line it
// prints once it serves. The program and the helper that starts it
// (sim/rig/rig_camera_process.h) both use these, so that the two always agree.
//
//   nsc_rig_camera [--scenario FILE] [--port N] [--path /NAME]
//                  [--auth none|basic|digest] [--user NAME]
//                  [--password TEXT] [--extra-latency-ms MS] [--view N]
//
// Once ready, it reads commands on its standard input, one a line:
//   view N   the stream shows view N from its next frame on; answered on
//            the standard output with "nsc_rig_camera-view N", or with
//            "nsc_rig_camera-refused view N" when there is no such view.
// Other lines are refused the same way; end of input ends the program.
//
// The password may also come from the environment variable
// NSC_RIG_CAMERA_PASSWORD (--password wins); the helper always passes it
// that way, so that it never shows in the process list.
#ifndef NSC_SIM_RIG_RIG_CAMERA_OPTIONS_H_
#define NSC_SIM_RIG_RIG_CAMERA_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

namespace nsc::sim {

enum class RigCameraAuth {
  kNone,    // every client may play the stream
  kBasic,   // RTSP Basic authentication with the user and password
  kDigest,  // RTSP Digest authentication (MD5) with the user and password
};

// The variable the password may come from.
inline constexpr char kRigCameraPasswordVariable[] = "NSC_RIG_CAMERA_PASSWORD";
// The most network latency the camera adds on top of the scenario's: real
// network cameras deliver their pictures up to about a second late.
inline constexpr double kRigCameraMaxExtraLatencyMs = 1000.0;
// The first word of the ready line.
inline constexpr char kRigCameraReadyWord[] = "nsc_rig_camera-ready";

struct RigCameraOptions {
  std::string scenarioPath;   // empty: the built-in default scenario
  int port = 0;               // RTSP port on 127.0.0.1; 0: a free one
  std::string path = "/rig";  // the stream's path, starting with '/'
  RigCameraAuth auth = RigCameraAuth::kNone;
  std::string user;
  std::string password;
  // Added to the scenario's camera latency: a frame the camera takes at t
  // reaches the client as if a network had held it until t + this.
  double extraLatencyMs = 0.0;
  int view = 0;  // index into the scenario's views
};

// "none", "basic" or "digest"; false for any other text.
bool parseRigCameraAuth(std::string_view text, RigCameraAuth* auth);

// Reads the program's arguments (without the program name). `password`
// from the environment may be null. False with `error` set ("--port:
// expected a number from 0 to 65535", ...) on an unknown option, a
// missing or malformed value, a path that does not start with '/' or holds
// characters other than letters, digits, '/', '-', '_' and '.', basic or
// digest without a user and password, or a user with ':' in it.
bool parseRigCameraArguments(const std::vector<std::string>& arguments,
                             const char* environmentPassword,
                             RigCameraOptions* options, std::string* error);

// The arguments that give a program `options`, without the password (pass
// that in kRigCameraPasswordVariable).
std::vector<std::string> rigCameraArguments(const RigCameraOptions& options);

// The view command and its answers (see above).
std::string rigCameraViewCommand(int view);
std::string rigCameraViewAnswer(int view);
// The view a command line asks for; false for any other line.
bool parseRigCameraViewCommand(std::string_view line, int* view);
inline constexpr char kRigCameraRefusedWord[] = "nsc_rig_camera-refused";

// What the ready line says.
struct RigCameraReady {
  std::string controllerHost;  // the rig controller's dotted address
  std::string url;             // rtsp://127.0.0.1:PORT/PATH, no credentials
};

// "nsc_rig_camera-ready controller=HOST url=URL", and its reading back
// (false for any other line).
std::string formatRigCameraReady(const RigCameraReady& ready);
bool parseRigCameraReady(std::string_view line, RigCameraReady* ready);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_CAMERA_OPTIONS_H_
