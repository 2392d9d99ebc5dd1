/*
 * Parses and formats the nsc_rig_camera command line, its view command and answer, and its ready
 * line, so the program and its starter read and write the same text. parseRigCameraArguments reads
 * name and value pairs into a local RigCameraOptions and copies it out only when every check
 * passes. rigCameraArguments writes the same pairs back, without the password. The view and ready
 * functions each pair a formatter with a strict reader of one line.
 */
#include "sim/rig/rig_camera_options.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace nsc::sim {
namespace {

// Takes only a whole decimal integer within [low, high]: from_chars allows no leading space or
// '+', so " 5", "+5", "5x" and "" all fail, as does "70000" against 65535. *out is left alone on
// failure.
bool parseInt(std::string_view text, int low, int high, int* out) {
  int value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Uses the same whole-text rule for a double. from_chars also reads exponents, so "1e3" passes as
// 1000; it also reads "inf" and "nan", which isfinite then refuses.
bool parseDouble(std::string_view text, double low, double high, double* out) {
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (!std::isfinite(value) || value < low || value > high) return false;
  *out = value;
  return true;
}

// Stream paths the ready line and the URL carry without quoting.
bool validPath(std::string_view path) {
  // Needs at least two characters, so "/" alone is refused, and the first must be '/': "/rig"
  // passes, "rig" and "/a b" do not.
  if (path.size() < 2 || path.front() != '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Gives the one spelling used by parsing, the argument list and error messages. kNone, and any
// value outside the three enumerators, give "none".
const char* authName(RigCameraAuth auth) {
  switch (auth) {
    case RigCameraAuth::kBasic:
      return "basic";
    case RigCameraAuth::kDigest:
      return "digest";
    case RigCameraAuth::kNone:
      break;
  }
  return "none";
}

std::string shortest(double v) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : "0";
}

}  // namespace

// Compares exactly with each mode's authName, so letter case counts: "Basic" is refused.
bool parseRigCameraAuth(std::string_view text, RigCameraAuth* auth) {
  for (RigCameraAuth a :
       {RigCameraAuth::kNone, RigCameraAuth::kBasic, RigCameraAuth::kDigest}) {
    if (text == authName(a)) {
      *auth = a;
      return true;
    }
  }
  return false;
}

bool parseRigCameraArguments(const std::vector<std::string>& arguments,
                             const char* environmentPassword,
                             RigCameraOptions* options, std::string* error) {
  auto fail = [error](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  RigCameraOptions o;
  bool passwordGiven = false;
  // Each option takes the next argument as its value, even one that starts with "--". A repeated
  // option keeps its last value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name.rfind("--", 0) != 0) return fail("unexpected argument " + name);
    if (i + 1 >= arguments.size()) return fail(name + ": missing value");
    const std::string& value = arguments[++i];
    if (name == "--scenario") {
      o.scenarioPath = value;
    } else if (name == "--port") {
      if (!parseInt(value, 0, 65535, &o.port)) {
        return fail("--port: expected a number from 0 to 65535");
      }
    } else if (name == "--path") {
      if (!validPath(value)) {
        return fail(
            "--path: expected '/' and letters, digits, '/', '-', '_' or '.'");
      }
      o.path = value;
    } else if (name == "--auth") {
      if (!parseRigCameraAuth(value, &o.auth)) {
        return fail("--auth: expected none, basic or digest");
      }
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
      passwordGiven = true;
    } else if (name == "--extra-latency-ms") {
      if (!parseDouble(value, 0.0, kRigCameraMaxExtraLatencyMs,
                       &o.extraLatencyMs)) {
        return fail("--extra-latency-ms: expected a number from 0 to 1000");
      }
    } else if (name == "--view") {
      if (!parseInt(value, 0, 1 << 20, &o.view)) {
        return fail("--view: expected a view index from 0");
      }
    } else {
      return fail("unknown option " + name);
    }
  }
  // Uses passwordGiven rather than a non-empty check, so --password "" still overrides the
  // environment; basic or digest then fail below for want of a password.
  if (!passwordGiven && environmentPassword != nullptr) {
    o.password = environmentPassword;
  }
  if (o.auth != RigCameraAuth::kNone) {
    if (o.user.empty() || o.password.empty()) {
      return fail(std::string("--auth ") + authName(o.auth) +
                  ": needs --user and a password (--password or " +
                  kRigCameraPasswordVariable + ")");
    }
    if (o.user.find(':') != std::string::npos) {
      return fail("--user: a user name cannot hold ':'");
    }
  }
  *options = std::move(o);
  return true;
}

// Always writes port, path, auth, latency and view, but writes scenario and user only when they
// are not empty, which parsing also reads as absent. Accepted options therefore parse back to the
// same values, except the password.
std::vector<std::string> rigCameraArguments(const RigCameraOptions& options) {
  std::vector<std::string> out;
  if (!options.scenarioPath.empty()) {
    out.insert(out.end(), {"--scenario", options.scenarioPath});
  }
  out.insert(out.end(), {"--port", std::to_string(options.port), "--path",
                         options.path, "--auth", authName(options.auth)});
  if (!options.user.empty()) out.insert(out.end(), {"--user", options.user});
  out.insert(out.end(), {"--extra-latency-ms", shortest(options.extraLatencyMs),
                         "--view", std::to_string(options.view)});
  return out;
}

std::string rigCameraViewCommand(int view) {
  return "view " + std::to_string(view);
}

std::string rigCameraViewAnswer(int view) {
  return "nsc_rig_camera-view " + std::to_string(view);
}

// Needs exactly "view " followed by a whole number from 0 to 1048576. "view 2" gives 2, while
// "view -1", "view  2" and "views 2" give false.
bool parseRigCameraViewCommand(std::string_view line, int* view) {
  constexpr std::string_view kHead = "view ";
  if (line.substr(0, kHead.size()) != kHead) return false;
  return parseInt(line.substr(kHead.size()), 0, 1 << 20, view);
}

std::string formatRigCameraReady(const RigCameraReady& ready) {
  return std::string(kRigCameraReadyWord) +
         " controller=" + ready.controllerHost + " url=" + ready.url;
}

bool parseRigCameraReady(std::string_view line, RigCameraReady* ready) {
  const std::string head = std::string(kRigCameraReadyWord) + " controller=";
  if (line.substr(0, head.size()) != head) return false;
  line.remove_prefix(head.size());
  const std::size_t space = line.find(" url=");
  if (space == std::string_view::npos || space == 0) return false;
  RigCameraReady r;
  r.controllerHost = std::string(line.substr(0, space));
  r.url = std::string(line.substr(space + 5));
  if (r.url.rfind("rtsp://", 0) != 0 ||
      r.controllerHost.find(' ') != std::string::npos ||
      r.url.find(' ') != std::string::npos) {
    return false;
  }
  *ready = std::move(r);
  return true;
}

}  // namespace nsc::sim
