/*
 * Simulates an LED installation as a camera sees it. A scenario (controller ports, 3-D pixel
 * positions, a camera model and one or more views) is read from JSON by per-member reader
 * callbacks that report the first bad field by its dotted path, and scenarioJson writes it back in
 * the same shape. LedWorld holds the scenario, the port configuration under test and a
 * ChannelHistory of received channel buffers. Its render call asks the history for the levels the
 * sensor shows after latency and rise, works out an auto-exposure gain, then has renderFrame
 * project each driven pixel, paint its spot, add ambient flicker and seeded noise, and write BGRA.
 * All randomness is counter-based on seed, view and frame, so the same inputs paint the same
 * bytes.
 */
#include "sim/rig/led_world.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.h"

namespace nsc::sim {
namespace {

// A number in its shortest form that reads back the same.
std::string shortNumber(double v) {
  // The buffer leaves room for any double's shortest form, so the "0" fallback is reached only if
  // to_chars reports an error.
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : "0";
}

// ---------------------------------------------------------------------------
// Reading scenarios.

// Collects the first failure of a read as "<source>: <field>: <what>".
class FieldErrors {
 public:
  explicit FieldErrors(std::string_view source) : source_(source) {}

  // Overwrites any earlier message and returns false, so a reader can end with `return
  // errors.fail(...)`. Every reader stops at its first false, so the message kept is the first
  // failure met.
  bool fail(const std::string& field, const std::string& what) {
    message_ = source_ + ": " + field + ": " + what;
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  std::string source_;
  std::string message_;
};

// At the top level the path is empty and the name stands alone, giving "seed" rather than ".seed".
std::string member(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Appends an index, so "controller.ports" and 2 give "controller.ports[2]".
std::string element(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

using FieldReaderFn =
    std::function<bool(const JsonValue& value, const std::string& path)>;

// Reads the members of the object `value` at `path` through `fields`;
// refuses a value that is no object and a member that has no reader.
bool readObject(const JsonValue& value, const std::string& path,
                const std::map<std::string_view, FieldReaderFn>& fields,
                FieldErrors& errors) {
  if (value.kind != kObject) return errors.fail(path, "expected an object");
  // Every member is checked for a reader before any value is read, so an unknown name is reported
  // ahead of a bad value elsewhere in the same object.
  for (const auto& [name, _] : value.object) {
    if (fields.find(name) == fields.end()) {
      return errors.fail(member(path, name), "unknown field");
    }
  }
  // Readers run in the map's order, which is sorted by name. A member absent from the object is
  // skipped, leaving the target's default value in place.
  for (const auto& [name, read] : fields) {
    const JsonValue* field = jsonFind(value, name);
    if (field != nullptr && !read(*field, member(path, name))) return false;
  }
  return true;
}

bool readText(const JsonValue& value, const std::string& path, std::string* out,
              FieldErrors& errors) {
  // Only JSON strings pass; a number is not turned into text.
  if (value.kind != kString) return errors.fail(path, "expected a text");
  *out = value.string;
  return true;
}

bool readNumber(const JsonValue& value, const std::string& path, double* out,
                FieldErrors& errors) {
  // Non-finite values are refused along with non-numbers, so every later range test works on a
  // real number.
  if (value.kind != kNumber || !std::isfinite(value.number)) {
    return errors.fail(path, "expected a number");
  }
  *out = value.number;
  return true;
}

// Whether a number must be above 0 or may be 0 too.
enum class Sign { kPositive, kNotNegative };

bool readSignedNumber(const JsonValue& value, const std::string& path,
                      Sign sign, double* out, FieldErrors& errors) {
  double x = 0;
  if (!readNumber(value, path, &x, errors)) return false;
  // Written as !(x > 0) so that NaN would fail too; readNumber has already refused it.
  if (sign == Sign::kPositive && !(x > 0)) {
    return errors.fail(path, "expected a number above 0");
  }
  if (sign == Sign::kNotNegative && !(x >= 0)) {
    return errors.fail(path, "expected a number of at least 0");
  }
  *out = x;
  return true;
}

bool readInt(const JsonValue& value, const std::string& path, int min, int max,
             int* out, FieldErrors& errors) {
  // Fractions and out-of-range values are refused before the cast, so the static_cast never sees a
  // value outside int. For example, brightness 100.5 or 101 fails against 0 to 100.
  if (value.kind != kNumber || !std::isfinite(value.number) ||
      value.number != std::floor(value.number) || value.number < min ||
      value.number > max) {
    return errors.fail(path, "expected a whole number from " +
                                 std::to_string(min) + " to " +
                                 std::to_string(max));
  }
  *out = static_cast<int>(value.number);
  return true;
}

template <std::size_t N>
bool readNumbers(const JsonValue& value, const std::string& path,
                 std::array<double, N>* out, FieldErrors& errors) {
  // The array must hold exactly N entries. Each entry is read on its own so that an error names
  // the element, such as "views[0].t[1]".
  if (value.kind != kArray || value.array.size() != N) {
    return errors.fail(
        path, "expected an array of " + std::to_string(N) + " numbers");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!readNumber(value.array[i], element(path, i), &(*out)[i], errors)) {
      return false;
    }
  }
  return true;
}

// The physical orders a pixel can have: a permutation of R, G and B,
// optionally followed by W.
bool isColorOrder(std::string_view order) {
  // Example: "GRBW" has W last, and "GRB" sorts to "BGR", so it passes. "RRG" sorts to "GRR" and
  // fails, as does "RGBX".
  if (order.size() != 3 && order.size() != 4) return false;
  if (order.size() == 4 && order[3] != 'W') return false;
  std::string rgb(order.substr(0, 3));
  std::sort(rgb.begin(), rgb.end());
  return rgb == "BGR";
}

bool readPort(const JsonValue& value, const std::string& path, LedPort* port,
              FieldErrors& errors) {
  constexpr int kMaxChannel = std::numeric_limits<int>::max() / 2;
  // Makes a reader that stores a bounded int into `out`. The lambda copies min, max and out
  // because they are this helper's parameters and end when it returns.
  auto intField = [&](int min, int max, int* out) {
    return [&errors, min, max, out](const JsonValue& v, const std::string& p) {
      return readInt(v, p, min, max, out, errors);
    };
  };
  if (!readObject(
          value, path,
          {{"portNumber", intField(0, 65535, &port->portNumber)},
           {"pixelCount",
            intField(0, kScenarioMaxPortPixels, &port->pixelCount)},
           {"startChannel", intField(0, kMaxChannel, &port->startChannel)},
           {"nullNodes", intField(0, kScenarioMaxPortPixels, &port->nullNodes)},
           {"brightness", intField(0, 100, &port->brightness)},
           {"colorOrder",
            [&](const JsonValue& v, const std::string& p) {
              if (!readText(v, p, &port->colorOrder, errors)) return false;
              if (!isColorOrder(port->colorOrder)) {
                return errors.fail(p,
                                   "expected a colour order such as \"RGB\", "
                                   "\"GRB\" or \"RGBW\"");
              }
              return true;
            }}},
          errors)) {
    return false;
  }
  // Checked once every member is read, since the two may come in either order. A port whose
  // nullNodes equals its pixelCount drives no pixel.
  if (port->nullNodes > port->pixelCount) {
    return errors.fail(member(path, "nullNodes"),
                       "expected at most the port's pixelCount (" +
                           std::to_string(port->pixelCount) + ")");
  }
  return true;
}

bool readController(const JsonValue& value, const std::string& path,
                    ScenarioController* c, FieldErrors& errors) {
  auto text = [&](std::string* out) {
    return [&errors, out](const JsonValue& v, const std::string& p) {
      return readText(v, p, out, errors);
    };
  };
  // Ports are collected in a local list and replace c->ports only once every port has read, so a
  // failure leaves the earlier list untouched.
  auto readPorts = [&](const JsonValue& v, const std::string& p) {
    if (v.kind != kArray) return errors.fail(p, "expected an array of ports");
    std::vector<LedPort> ports;
    std::set<int> numbers;
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      LedPort port;
      // A port without "portNumber" takes its index in the array, so two entries without numbers
      // become ports 0 and 1.
      port.portNumber = static_cast<int>(i);
      if (!readPort(v.array[i], element(p, i), &port, errors)) return false;
      // Duplicates are refused because ports are matched by number in forEachDrivenPixel and in
      // select.
      if (!numbers.insert(port.portNumber).second) {
        return errors.fail(member(element(p, i), "portNumber"),
                           "expected a port number no other port has");
      }
      ports.push_back(std::move(port));
    }
    c->ports = std::move(ports);
    return true;
  };
  return readObject(
      value, path,
      {{"platform", text(&c->platform)},
       {"version", text(&c->version)},
       {"hostName", text(&c->hostName)},
       {"mode", text(&c->mode)},
       {"variant", text(&c->variant)},
       {"user", text(&c->user)},
       {"password", text(&c->password)},
       {"universeFile",
        [&](const JsonValue& v, const std::string& p) {
          if (!readText(v, p, &c->universeFile, errors)) return false;
          // Only these three texts are accepted; any other text is an error naming the field.
          if (c->universeFile != "present" && c->universeFile != "absent" &&
              c->universeFile != "fails") {
            return errors.fail(p,
                               "expected \"present\", \"absent\" or \"fails\"");
          }
          return true;
        }},
       {"ports", readPorts}},
      errors);
}

bool readCamera(const JsonValue& value, const std::string& path,
                ScenarioCamera* c, FieldErrors& errors) {
  // Each helper makes a reader for one kind of bound. The returned lambdas copy `out` and the
  // bounds because the helper's parameters end when it returns.
  auto side = [&](int* out) {
    return [&errors, out](const JsonValue& v, const std::string& p) {
      return readInt(v, p, 1, kScenarioMaxSensorSide, out, errors);
    };
  };
  auto any = [&](double* out) {
    return [&errors, out](const JsonValue& v, const std::string& p) {
      return readNumber(v, p, out, errors);
    };
  };
  auto positive = [&](double* out) {
    return [&errors, out](const JsonValue& v, const std::string& p) {
      return readSignedNumber(v, p, Sign::kPositive, out, errors);
    };
  };
  auto notNegative = [&](double* out) {
    return [&errors, out](const JsonValue& v, const std::string& p) {
      return readSignedNumber(v, p, Sign::kNotNegative, out, errors);
    };
  };
  // A closed range from 0 to max; the bound appears in the message in its shortest form, and NaN
  // already fails in readNumber.
  auto upTo = [&](double max, double* out) {
    return [&errors, max, out](const JsonValue& v, const std::string& p) {
      double x = 0;
      if (!readNumber(v, p, &x, errors)) return false;
      if (!(x >= 0 && x <= max)) {
        return errors.fail(p,
                           "expected a number from 0 to " + shortNumber(max));
      }
      *out = x;
      return true;
    };
  };
  // Three rows of three numbers. Row c holds the weights by which camera colour c picks up emitted
  // red, green and blue, as renderFrame and autoExposureGain use them.
  auto readCrosstalk = [&](const JsonValue& v, const std::string& p) {
    if (v.kind != kArray || v.array.size() != 3) {
      return errors.fail(p, "expected an array of 3 rows of 3 numbers");
    }
    for (std::size_t row = 0; row < 3; ++row) {
      if (!readNumbers(v.array[row], element(p, row), &c->crosstalk[row],
                       errors)) {
        return false;
      }
    }
    return true;
  };
  return readObject(value, path,
                    {{"width", side(&c->width)},
                     {"height", side(&c->height)},
                     {"fps", positive(&c->fps)},
                     {"fx", positive(&c->fx)},
                     {"fy", positive(&c->fy)},
                     {"cx", any(&c->cx)},
                     {"cy", any(&c->cy)},
                     {"latencyMs", notNegative(&c->latencyMs)},
                     {"riseMs", notNegative(&c->riseMs)},
                     {"noise", notNegative(&c->noise)},
                     {"background", any(&c->background)},
                     {"spotSigmaPx", positive(&c->spotSigmaPx)},
                     {"peak", notNegative(&c->peak)},
                     {"exposure", notNegative(&c->exposure)},
                     {"crosstalk", readCrosstalk},
                     {"brightnessSpread",
                      upTo(kScenarioMaxBrightnessSpread, &c->brightnessSpread)},
                     {"spotDiscRadiusPx",
                      upTo(kScenarioMaxSpotDiscRadiusPx, &c->spotDiscRadiusPx)},
                     {"flickerAmplitude", notNegative(&c->flickerAmplitude)},
                     {"flickerHz", positive(&c->flickerHz)},
                     {"exposureMs", notNegative(&c->exposureMs)},
                     {"autoExposureSec", notNegative(&c->autoExposureSec)}},
                    errors);
}

bool readView(const JsonValue& value, const std::string& path,
              ScenarioView* view, FieldErrors& errors) {
  // R is nine numbers used row by row as the rotation in projectPoint, and t is the translation.
  // driftPxPerSec and shakePx feed pictureShift.
  return readObject(value, path,
                    {{"R",
                      [&](const JsonValue& v, const std::string& p) {
                        return readNumbers(v, p, &view->R, errors);
                      }},
                     {"t",
                      [&](const JsonValue& v, const std::string& p) {
                        return readNumbers(v, p, &view->t, errors);
                      }},
                     {"driftPxPerSec",
                      [&](const JsonValue& v, const std::string& p) {
                        return readNumbers(v, p, &view->driftPxPerSec, errors);
                      }},
                     {"shakePx",
                      [&](const JsonValue& v, const std::string& p) {
                        return readSignedNumber(v, p, Sign::kNotNegative,
                                                &view->shakePx, errors);
                      }}},
                    errors);
}

bool readScenario(const JsonValue& root, Scenario* s, FieldErrors& errors) {
  bool haveSelect = false;
  bool havePixels = false;
  auto readSeed = [&](const JsonValue& v, const std::string& p) {
    // Seeds beyond 2^53 would not survive the trip through a double.
    constexpr double kMaxSeed = 9007199254740992.0;
    // !(v.number >= 0) fails NaN as well as negatives, and fractions are refused so that the cast
    // to uint64 is exact.
    if (v.kind != kNumber || !(v.number >= 0) || v.number > kMaxSeed ||
        v.number != std::floor(v.number)) {
      return errors.fail(p, "expected a whole number of at least 0");
    }
    s->seed = static_cast<std::uint64_t>(v.number);
    return true;
  };
  // A given "select" replaces the list entirely. haveSelect records that it came from the file so
  // that no default is built later.
  auto readSelect = [&](const JsonValue& v, const std::string& p) {
    if (v.kind != kArray) {
      return errors.fail(p, "expected an array of port numbers");
    }
    s->select.clear();
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      int port = 0;
      if (!readInt(v.array[i], element(p, i), 0, 65535, &port, errors)) {
        return false;
      }
      s->select.push_back(port);
    }
    haveSelect = true;
    return true;
  };
  // Positions are kept in the order given. Their count is checked against the ports only after all
  // members are read, because controller and pixels may come in either order.
  auto readPixels = [&](const JsonValue& v, const std::string& p) {
    if (v.kind != kArray)
      return errors.fail(p, "expected an array of [x, y, z]");
    s->pixels.clear();
    s->pixels.reserve(v.array.size());
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      std::array<double, 3> xyz{};
      if (!readNumbers(v.array[i], element(p, i), &xyz, errors)) return false;
      s->pixels.push_back({xyz[0], xyz[1], xyz[2]});
    }
    havePixels = true;
    return true;
  };
  auto readViews = [&](const JsonValue& v, const std::string& p) {
    if (v.kind != kArray || v.array.empty()) {
      return errors.fail(p, "expected an array of at least one view");
    }
    // Entries are reset to defaults first, so members missing from an entry keep ScenarioView's
    // values. An empty array is refused because rendering needs a view index.
    s->views.assign(v.array.size(), ScenarioView{});
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      if (!readView(v.array[i], element(p, i), &s->views[i], errors)) {
        return false;
      }
    }
    return true;
  };
  // The top-level path is empty, so member paths read "camera.fx" rather than ".camera.fx".
  if (!readObject(root, "",
                  {{"name",
                    [&](const JsonValue& v, const std::string& p) {
                      return readText(v, p, &s->name, errors);
                    }},
                   {"seed", readSeed},
                   {"controller",
                    [&](const JsonValue& v, const std::string& p) {
                      return readController(v, p, &s->controller, errors);
                    }},
                   {"select", readSelect},
                   {"pixels", readPixels},
                   {"camera",
                    [&](const JsonValue& v, const std::string& p) {
                      return readCamera(v, p, &s->camera, errors);
                    }},
                   {"views", readViews}},
                  errors)) {
    return false;
  }

  // Each port contributes its pixelCount less its nullNodes, the same positions forEachDrivenPixel
  // walks. Without "pixels" a centred grid of that size is generated; otherwise the count must
  // match exactly.
  const int expected = scenarioPixelCount(s->controller);
  if (!havePixels) {
    s->pixels = matrixLayout(expected);
  } else if (s->pixels.size() != static_cast<std::size_t>(expected)) {
    return errors.fail("pixels",
                       "expected " + std::to_string(expected) +
                           " positions (the ports' pixels less their null "
                           "pixels), found " +
                           std::to_string(s->pixels.size()));
  }
  // By default every port with pixels is selected, in port order.
  if (!haveSelect) {
    s->select.clear();
    for (const LedPort& port : s->controller.ports) {
      if (port.pixelCount > 0) s->select.push_back(port.portNumber);
    }
  }
  // Every selected number, given or defaulted, must name a configured physical port; repeated
  // numbers are not refused.
  for (std::size_t i = 0; i < s->select.size(); ++i) {
    const int number = s->select[i];
    const auto& ports = s->controller.ports;
    if (std::none_of(ports.begin(), ports.end(), [number](const LedPort& p) {
          return p.portNumber == number;
        })) {
      return errors.fail(element("select", i),
                         "expected the number of a port in controller.ports");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Seeded randomness: counter-based, so that each value depends only on
// what it is for, never on the order of the calls.

std::uint64_t mix64(std::uint64_t z) {
  // Mixes all 64 bits so that neighbouring inputs such as counters and pixel indices give
  // unrelated outputs. Unsigned arithmetic wraps by definition, so results match on every run.
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t kNoiseStream = 0x6e6f697365ULL;  // "noise"
constexpr std::uint64_t kShakeStream = 0x7368616b65ULL;  // "shake"

std::uint64_t streamKey(std::uint64_t seed, std::uint64_t stream, int view,
                        std::int64_t frameIndex) {
  // Folds seed, stream, view and frame through mix64 one after another, so changing any one gives
  // an unrelated key. Negative view or frame values convert to large unsigned ones, which is well
  // defined.
  std::uint64_t key = mix64(seed ^ stream);
  key = mix64(key ^ static_cast<std::uint64_t>(view));
  return mix64(key ^ static_cast<std::uint64_t>(frameIndex));
}

// The standard normal quantile (Acklam's rational approximation, relative
// error below 1.2e-9), for 0 < p < 1.
double normalQuantile(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  // Below kLow and above 1 - kLow the tail formula in q = sqrt(-2 ln p) is used. The upper tail
  // applies it to 1 - p and flips the sign, by symmetry.
  constexpr double kLow = 0.02425;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q +
            c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  };
  if (p < kLow) return tail(std::sqrt(-2 * std::log(p)));
  if (p > 1 - kLow) return -tail(std::sqrt(-2 * std::log(1 - p)));
  // Central region: a rational function of r = (p - 0.5)² times q.
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) *
         q / (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Standard normal values at the 65536 evenly spaced quantiles, so that
// every 16 random bits give one Gaussian value for the price of a look-up
// (a sensor's worth of noise per frame has to be cheap).
const std::vector<float>& normalTable() {
  // Built once, on first use; static initialisation is thread-safe in C++. Taking each quantile at
  // the middle of its slot, (i + 0.5) / 65536, keeps p strictly inside (0, 1), so normalQuantile
  // never sees 0 or 1. Index 0 gives the most negative value and index 65535 its mirror.
  static const std::vector<float> table = [] {
    std::vector<float> t(1 << 16);
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<float>(
          normalQuantile((static_cast<double>(i) + 0.5) / 65536.0));
    }
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Rendering.

// The channel of a configured colour letter, or -1.
int letterChannel(char letter) {
  // Offset of a letter within a pixel's channel group. The data are laid out R, G, B, then W,
  // whatever the configured order. Any other letter yields -1 and forEachEmitter skips it.
  switch (letter) {
    case 'R':
      return 0;
    case 'G':
      return 1;
    case 'B':
      return 2;
    case 'W':
      return 3;
    default:
      return -1;
  }
}

// The camera colours (red, green, blue) of a physical emitter letter.
std::array<double, 3> emitterColours(char letter) {
  // White lights all three camera colours; an unknown letter gives no light.
  switch (letter) {
    case 'R':
      return {1, 0, 0};
    case 'G':
      return {0, 1, 0};
    case 'B':
      return {0, 0, 1};
    case 'W':
      return {1, 1, 1};
    default:
      return {0, 0, 0};
  }
}

// Calls visit(channel, scale, letter) for every emitter of physical pixel
// `k` of `physical` under the configured port `configured` whose channel
// lies below `channelCount`: the channel it shows, the configured
// brightness and the physical emitter's letter.
template <typename Visit>
void forEachEmitter(const LedPort& physical, const LedPort& configured, int k,
                    std::size_t channelCount, Visit visit) {
  // Example: startChannel 1, order "GRB" (3 channels per pixel) and k = 2 give base 7. The letter
  // G, offset 1, then reads channel 8. The sum is 64-bit, so large channel numbers cannot
  // overflow.
  const std::int64_t base =
      static_cast<std::int64_t>(configured.startChannel) +
      static_cast<std::int64_t>(k) * channelsPerPixel(configured.colorOrder);
  // Brightness 40 scales every emitter to 0.4; values outside 0 to 100 are clamped first.
  const double scale = std::clamp(configured.brightness, 0, 100) / 100.0;
  const std::string& order = configured.colorOrder;
  // Emitter j shows the channel of the configured letter at position j. So a physical "GRB" strip
  // driven as "RGB" lights its green emitter with the red channel. The loop stops at the shorter
  // of the two orders, so a W present in only one of them is ignored.
  for (std::size_t j = 0; j < physical.colorOrder.size() && j < order.size();
       ++j) {
    const int offset = letterChannel(order[j]);
    if (offset < 0) continue;
    const std::int64_t channel = base + offset;
    // A channel beyond the buffer, or a negative sum, gives no light instead of reading out of
    // range.
    if (channel < 0 || channel >= static_cast<std::int64_t>(channelCount)) {
      continue;
    }
    visit(static_cast<std::size_t>(channel), scale, physical.colorOrder[j]);
  }
}

// Emitted red, green and blue of physical pixel `k` of `physical` under the
// configured port `configured`.
std::array<double, 3> emittedLight(const LedPort& physical,
                                   const LedPort& configured, int k,
                                   const std::vector<float>& levels) {
  // Sums level times brightness over the emitters, each adding to the camera colours its letter
  // lights. A W emitter at level 200 and brightness 50 adds 100 to each of red, green and blue.
  std::array<double, 3> rgb{};
  forEachEmitter(physical, configured, k, levels.size(),
                 [&](std::size_t channel, double scale, char letter) {
                   const double level = levels[channel] * scale;
                   const auto colours = emitterColours(letter);
                   for (int c = 0; c < 3; ++c) rgb[c] += level * colours[c];
                 });
  return rgb;
}

// Calls visit(pixel, physical, configured, k) for every physical pixel k of
// the scenario's ports that the configuration drives (a port of the same
// number, k below its pixel count and at or above its null pixels), with
// its index `pixel` into scenario.pixels.
template <typename Visit>
void forEachDrivenPixel(const Scenario& scenario,
                        const std::vector<LedPort>& configuration,
                        Visit visit) {
  // `pixel` advances over every physical pixel from nullNodes upward, driven or not. This keeps it
  // aligned with scenario.pixels, which lists positions in the same port-by-port order that
  // scenarioPixelCount counts.
  std::size_t pixel = 0;  // index into scenario.pixels
  for (const LedPort& physical : scenario.controller.ports) {
    // The first configured port with the same number is used; a physical port with none configured
    // stays dark.
    const auto configured = std::find_if(
        configuration.begin(), configuration.end(),
        [&](const LedPort& p) { return p.portNumber == physical.portNumber; });
    for (int k = std::max(0, physical.nullNodes);
         k < physical.pixelCount && pixel < scenario.pixels.size();
         ++k, ++pixel) {
      // Skipped pixels still use up their position. A configuration with fewer pixels, or more
      // null pixels, than the hardware leaves the rest unlit without shifting the others.
      if (configured == configuration.end() || k >= configured->pixelCount ||
          k < configured->nullNodes) {
        continue;
      }
      visit(pixel, physical, *configured, k);
    }
  }
}

constexpr std::uint64_t kSpreadStream = 0x737072656164ULL;  // "spread"
constexpr std::uint64_t kFlickerStream = 0x666c69636bULL;   // "flick"

// A uniform value in [0, 1) from 64 random bits.
double unitUniform(std::uint64_t bits) {
  // Keeps the top 53 bits and scales by 2^-53, so each result is an exact double in [0, 1).
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// The brightness factor 1 + s·u of scenario pixel `pixel`.
double brightnessFactor(const Scenario& scenario, std::size_t pixel) {
  // Depends only on the seed and the pixel index, so a pixel keeps its brightness across frames
  // and views. With spread 0.2 the factor lies in [0.8, 1.2).
  const double spread = scenario.camera.brightnessSpread;
  if (spread == 0) return 1;
  const std::uint64_t bits =
      mix64(mix64(scenario.seed ^ kSpreadStream) ^ pixel);
  return 1 + spread * (2 * unitUniform(bits) - 1);
}

// The light of a disc spot at `distance` from its centre, relative to its
// flat top.
double discProfile(double distance, double radius, double sigma) {
  // At the disc's edge (distance equal to radius) the value is 0.5. Well inside it tends to 1, and
  // outside it falls off with a Gaussian edge of width sigma.
  return 0.5 * std::erfc((distance - radius) / (sigma * std::sqrt(2.0)));
}

// A spot's whole light relative to its centre value (its volume).
double spotVolume(const ScenarioCamera& camera) {
  // With no disc, the Gaussian's exact integral 2πσ² is used; sigma 1.5 gives about 14.14.
  // Otherwise discProfile times the ring length 2πd is summed at 4096 radial midpoints out to
  // radius + 4σ.
  const double sigma = camera.spotSigmaPx;
  const double radius = camera.spotDiscRadiusPx;
  constexpr double kPi = 3.14159265358979323846;
  if (radius <= 0) return 2 * kPi * sigma * sigma;
  const double reach = radius + 4 * sigma;
  constexpr int kSteps = 4096;
  const double step = reach / kSteps;
  double volume = 0;
  for (int i = 0; i < kSteps; ++i) {
    const double d = (i + 0.5) * step;
    volume += discProfile(d, radius, sigma) * 2 * kPi * d * step;
  }
  return volume;
}

// Adds a Gaussian spot of centre value `colour` at (u, v) into the
// red-green-blue float image `acc`, within ±4 sigma.
void addSpot(std::vector<float>* acc, int width, int height, double u, double v,
             double sigma, const std::array<double, 3>& colour) {
  // Only pixels whose centres, at integer coordinates, lie within reach are touched, clipped to
  // the image. A spot entirely off the picture returns at once.
  const double reach = 4 * sigma;
  const int x0 = std::max(0, static_cast<int>(std::ceil(u - reach)));
  const int x1 = std::min(width - 1, static_cast<int>(std::floor(u + reach)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(v - reach)));
  const int y1 = std::min(height - 1, static_cast<int>(std::floor(v + reach)));
  if (x0 > x1 || y0 > y1) return;
  const double k = -1 / (2 * sigma * sigma);
  // The Gaussian splits into x and y factors. The column factors are computed once per spot, so
  // each row costs one exp.
  std::vector<double> ex(static_cast<std::size_t>(x1 - x0 + 1));
  for (int x = x0; x <= x1; ++x) ex[x - x0] = std::exp(k * (x - u) * (x - u));
  for (int y = y0; y <= y1; ++y) {
    const double ey = std::exp(k * (y - v) * (y - v));
    // The image holds red, green and blue floats per pixel, row after row, with width pixels per
    // row.
    float* row = acc->data() + (static_cast<std::size_t>(y) * width + x0) * 3;
    for (int x = x0; x <= x1; ++x, row += 3) {
      const double g = ey * ex[x - x0];
      for (int c = 0; c < 3; ++c) row[c] += static_cast<float>(colour[c] * g);
    }
  }
}

// Adds a disc spot of flat-top value `colour` and `radius` at (u, v), its
// edge blurred by `sigma`, into the red-green-blue float image `acc`,
// within radius + 4 sigma.
void addDiscSpot(std::vector<float>* acc, int width, int height, double u,
                 double v, double radius, double sigma,
                 const std::array<double, 3>& colour) {
  // Unlike addSpot, the profile is evaluated per pixel, and the distance test trims the square to
  // a circle. The loops simply do not run when the clipped square is empty.
  const double reach = radius + 4 * sigma;
  const int x0 = std::max(0, static_cast<int>(std::ceil(u - reach)));
  const int x1 = std::min(width - 1, static_cast<int>(std::floor(u + reach)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(v - reach)));
  const int y1 = std::min(height - 1, static_cast<int>(std::floor(v + reach)));
  for (int y = y0; y <= y1; ++y) {
    float* row = acc->data() + (static_cast<std::size_t>(y) * width + x0) * 3;
    for (int x = x0; x <= x1; ++x, row += 3) {
      const double d = std::hypot(x - u, y - v);
      if (d > reach) continue;
      const double g = discProfile(d, radius, sigma);
      for (int c = 0; c < 3; ++c) row[c] += static_cast<float>(colour[c] * g);
    }
  }
}

}  // namespace

int channelsPerPixel(std::string_view colorOrder) {
  // Any order of four or more letters takes four channels, the W form; shorter orders take three.
  // "GRBW" spans 4 channels and "GRB" spans 3.
  return colorOrder.size() >= 4 ? 4 : 3;
}

// Lays the points on a grid with the smallest square number of columns, rows filled left to right,
// centred on the origin in the z = 0 plane with 0.1 spacing. Count 10 gives 4 columns and 3 rows,
// with the first point at (-0.15, -0.1, 0). A count of zero or less gives no points.
std::vector<Vec3> matrixLayout(int count) {
  std::vector<Vec3> positions;
  if (count <= 0) return positions;
  int columns = 1;
  while (static_cast<std::int64_t>(columns) * columns < count) ++columns;
  const int rows = (count + columns - 1) / columns;
  constexpr double kSpacing = 0.1;
  positions.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int row = i / columns;
    const int column = i % columns;
    positions.push_back({(column - (columns - 1) / 2.0) * kSpacing,
                         (row - (rows - 1) / 2.0) * kSpacing, 0});
  }
  return positions;
}

// Negative pixel or null counts count as 0. The sum runs in 64 bits and is capped at int's
// maximum.
int scenarioPixelCount(const ScenarioController& controller) {
  std::int64_t total = 0;
  for (const LedPort& port : controller.ports) {
    total += std::max(0, port.pixelCount - std::max(0, port.nullNodes));
  }
  return static_cast<int>(
      std::min<std::int64_t>(total, std::numeric_limits<int>::max()));
}

Scenario defaultScenario() {
  Scenario s;
  // Pixels are laid out for the default controller's ports, which satisfies the count rule
  // readScenario enforces; only port 0 is selected.
  s.pixels = matrixLayout(scenarioPixelCount(s.controller));
  s.select = {0};
  return s;
}

// Builds one port of pixelCount pixels from channel 1 at 40 % brightness. It is seen by a 160 by
// 120 camera with focal length 600 and the principal point at the centre; other camera and view
// settings keep their defaults.
Scenario smallSessionScenario(int pixelCount, double peak, double noise) {
  Scenario s;
  s.name = "small";
  LedPort port;
  port.portNumber = 0;
  port.pixelCount = pixelCount;
  port.startChannel = 1;
  port.brightness = 40;
  s.controller.ports = {port};
  s.select = {0};
  s.pixels = matrixLayout(pixelCount);
  ScenarioCamera& c = s.camera;
  c.width = 160;
  c.height = 120;
  c.fx = c.fy = 600;
  c.cx = 80;
  c.cy = 60;
  c.peak = peak;
  c.noise = noise;
  c.background = 8;
  c.spotSigmaPx = 1.5;
  return s;
}

// `*scenario` changes only on success, because reading fills a fresh Scenario that is moved in at
// the end. `error` may be null. Messages start with sourceName, as in "a.json: camera.fx: expected
// a number above 0".
bool parseScenario(std::string_view text, Scenario* scenario,
                   std::string* error, std::string_view sourceName) {
  FieldErrors errors(sourceName);
  JsonValue root;
  if (!parseJson(text, root)) {
    if (error != nullptr) *error = std::string(sourceName) + ": not valid JSON";
    return false;
  }
  Scenario s;
  // Checked here so that the message does not carry an empty field path.
  if (root.kind != kObject) {
    if (error != nullptr) {
      *error = std::string(sourceName) + ": expected a JSON object";
    }
    return false;
  }
  if (!readScenario(root, &s, errors)) {
    if (error != nullptr) *error = errors.message();
    return false;
  }
  *scenario = std::move(s);
  return true;
}

bool loadScenario(const std::string& path, Scenario* scenario,
                  std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error != nullptr) *error = path + ": could not be opened";
    return false;
  }
  std::string text;
  char chunk[1 << 16];
  // read() returns false on the last partial chunk, so the gcount() test keeps that chunk. The
  // size limit is tested after each chunk, so at most one chunk past the limit is read before
  // refusing.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kScenarioMaxFileBytes) {
      if (error != nullptr) {
        *error = path + ": longer than " +
                 std::to_string(kScenarioMaxFileBytes) + " bytes";
      }
      return false;
    }
  }
  // bad() separates a failed read from reaching the end of the file, which only sets eof and fail.
  if (file.bad()) {
    if (error != nullptr) *error = path + ": could not be read";
    return false;
  }
  return parseScenario(text, scenario, error, path);
}

namespace {

// A quoted JSON string, escaped by appendJsonString.
std::string jsonTextOf(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

template <std::size_t N>
std::string jsonNumbers(const std::array<double, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    out += (i ? ", " : "") + shortNumber(values[i]);
  }
  return out + "]";
}

}  // namespace

// Writes every member parseScenario reads, always including pixels and select, in a fixed layout.
// Numbers use shortNumber so they read back as the same doubles.
std::string scenarioJson(const Scenario& s) {
  const ScenarioController& c = s.controller;
  std::string j =
      "{\n  \"name\": " + jsonTextOf(s.name) +
      ",\n  \"seed\": " + std::to_string(s.seed) +
      ",\n  \"controller\": {\"platform\": " + jsonTextOf(c.platform) +
      ", \"version\": " + jsonTextOf(c.version) +
      ", \"hostName\": " + jsonTextOf(c.hostName) +
      ", \"mode\": " + jsonTextOf(c.mode) +
      ", \"variant\": " + jsonTextOf(c.variant) +
      ", \"user\": " + jsonTextOf(c.user) +
      ", \"password\": " + jsonTextOf(c.password) +
      ", \"universeFile\": " + jsonTextOf(c.universeFile) +
      ",\n    \"ports\": [";
  for (std::size_t i = 0; i < c.ports.size(); ++i) {
    const LedPort& p = c.ports[i];
    j += std::string(i ? ",\n      " : "\n      ") +
         "{\"portNumber\": " + std::to_string(p.portNumber) +
         ", \"pixelCount\": " + std::to_string(p.pixelCount) +
         ", \"startChannel\": " + std::to_string(p.startChannel) +
         ", \"colorOrder\": " + jsonTextOf(p.colorOrder) +
         ", \"nullNodes\": " + std::to_string(p.nullNodes) +
         ", \"brightness\": " + std::to_string(p.brightness) + "}";
  }
  j += "]},\n  \"select\": [";
  for (std::size_t i = 0; i < s.select.size(); ++i) {
    j += (i ? ", " : "") + std::to_string(s.select[i]);
  }
  j += "],\n  \"pixels\": [";
  for (std::size_t i = 0; i < s.pixels.size(); ++i) {
    const Vec3& x = s.pixels[i];
    j += (i ? ", " : "") + jsonNumbers<3>({x.x, x.y, x.z});
  }
  const ScenarioCamera& k = s.camera;
  j += "],\n  \"camera\": {\"width\": " + std::to_string(k.width) +
       ", \"height\": " + std::to_string(k.height) +
       ", \"fps\": " + shortNumber(k.fps) + ", \"fx\": " + shortNumber(k.fx) +
       ", \"fy\": " + shortNumber(k.fy) + ", \"cx\": " + shortNumber(k.cx) +
       ", \"cy\": " + shortNumber(k.cy) +
       ", \"latencyMs\": " + shortNumber(k.latencyMs) +
       ", \"riseMs\": " + shortNumber(k.riseMs) +
       ", \"noise\": " + shortNumber(k.noise) +
       ", \"background\": " + shortNumber(k.background) +
       ", \"spotSigmaPx\": " + shortNumber(k.spotSigmaPx) +
       ", \"peak\": " + shortNumber(k.peak) +
       ", \"exposure\": " + shortNumber(k.exposure) + ", \"crosstalk\": [" +
       jsonNumbers<3>(k.crosstalk[0]) + ", " + jsonNumbers<3>(k.crosstalk[1]) +
       ", " + jsonNumbers<3>(k.crosstalk[2]) +
       "],\n    \"brightnessSpread\": " + shortNumber(k.brightnessSpread) +
       ", \"spotDiscRadiusPx\": " + shortNumber(k.spotDiscRadiusPx) +
       ", \"flickerAmplitude\": " + shortNumber(k.flickerAmplitude) +
       ", \"flickerHz\": " + shortNumber(k.flickerHz) +
       ", \"exposureMs\": " + shortNumber(k.exposureMs) +
       ", \"autoExposureSec\": " + shortNumber(k.autoExposureSec) +
       "},\n  \"views\": [";
  for (std::size_t i = 0; i < s.views.size(); ++i) {
    const ScenarioView& v = s.views[i];
    j += std::string(i ? ",\n    " : "\n    ") +
         "{\"R\": " + jsonNumbers<9>(v.R) + ", \"t\": " + jsonNumbers<3>(v.t) +
         ", \"driftPxPerSec\": " + jsonNumbers<2>(v.driftPxPerSec) +
         ", \"shakePx\": " + shortNumber(v.shakePx) + "}";
  }
  return j + "]\n}\n";
}

ImagePoint projectPoint(const ScenarioCamera& camera, const ScenarioView& view,
                        const Vec3& X, double shiftU, double shiftV) {
  // Pinhole projection: X goes into camera coordinates through R (row-major, nine numbers) and t,
  // then u = fx·x/z + cx + shiftU, and likewise for v.
  const auto& R = view.R;
  const double xc = R[0] * X.x + R[1] * X.y + R[2] * X.z + view.t[0];
  const double yc = R[3] * X.x + R[4] * X.y + R[5] * X.z + view.t[1];
  const double zc = R[6] * X.x + R[7] * X.y + R[8] * X.z + view.t[2];
  ImagePoint p;
  // A point at or behind the camera (z ≤ 0, or NaN) returns p as default-constructed.
  if (!(zc > 0)) return p;
  p.u = camera.fx * xc / zc + camera.cx + shiftU;
  p.v = camera.fy * yc / zc + camera.cy + shiftV;
  // Visible means inside the picture with half-pixel margins: for width 160, u from -0.5 up to but
  // not including 159.5.
  p.visible = p.u >= -0.5 && p.u < camera.width - 0.5 && p.v >= -0.5 &&
              p.v < camera.height - 0.5;
  return p;
}

std::array<double, 2> pictureShift(const Scenario& scenario, int viewIndex,
                                   std::int64_t frameIndex, double seconds) {
  assert(viewIndex >= 0 &&
         static_cast<std::size_t>(viewIndex) < scenario.views.size());
  const ScenarioView& view =
      scenario.views[static_cast<std::size_t>(viewIndex)];
  // Drift grows linearly with time: driftPxPerSec (2, 0) at 1.5 s gives a shift of (3, 0).
  std::array<double, 2> shift = {view.driftPxPerSec[0] * seconds,
                                 view.driftPxPerSec[1] * seconds};
  if (view.shakePx > 0) {
    // Shake is a fresh Gaussian offset per frame, taken from two 16-bit slices of one word keyed
    // by seed, view and frame, so repainting a frame gives the same offset.
    const std::uint64_t bits =
        mix64(streamKey(scenario.seed, kShakeStream, viewIndex, frameIndex));
    const std::vector<float>& normal = normalTable();
    shift[0] += view.shakePx * normal[bits & 0xffff];
    shift[1] += view.shakePx * normal[(bits >> 16) & 0xffff];
  }
  return shift;
}

std::vector<ImagePoint> groundTruth(const Scenario& scenario, int viewIndex,
                                    std::int64_t frameIndex, double seconds) {
  // Uses the same shift as renderFrame, so the points are where the rendered spots are centred.
  // There is one point per scenario pixel, in scenario order, including invisible ones.
  const auto shift = pictureShift(scenario, viewIndex, frameIndex, seconds);
  const ScenarioView& view =
      scenario.views[static_cast<std::size_t>(viewIndex)];
  std::vector<ImagePoint> points;
  points.reserve(scenario.pixels.size());
  for (const Vec3& X : scenario.pixels) {
    points.push_back(
        projectPoint(scenario.camera, view, X, shift[0], shift[1]));
  }
  return points;
}

// At least two entries are kept, whatever size is asked for.
ChannelHistory::ChannelHistory(std::size_t maxEntries)
    : maxEntries_(std::max<std::size_t>(maxEntries, 2)) {}

void ChannelHistory::push(double seconds, std::vector<std::uint8_t> channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entries_.empty()) {
    // An unchanged buffer adds nothing, so only changes are stored.
    if (entries_.back().channels == channels) return;
    // Times are forced to be non-decreasing so the entries stay sorted for the binary search in
    // levelsAt.
    seconds = std::max(seconds, entries_.back().seconds);
  }
  entries_.push_back({seconds, std::move(channels)});
  // Past the cap the oldest entry goes. droppedAny_ tells levelsAt that a dark start can no longer
  // be assumed.
  if (entries_.size() > maxEntries_) {
    entries_.pop_front();
    droppedAny_ = true;
  }
}

void ChannelHistory::forEachUntil(
    double until,
    const std::function<void(double, const std::vector<std::uint8_t>&)>& visit)
    const {
  // Visits under the lock, in time order, stopping at the first entry later than `until`. visit
  // must not call back into this history, because the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.seconds > until) break;
    visit(e.seconds, e.channels);
  }
}

std::size_t ChannelHistory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// Each change ramps linearly over riseSeconds from the level shown when it arrived. Example: rise
// 0.1 s and a channel going from 0 to 200 at 1.0 s read 100 at 1.05 s and 200 from 1.1 s. A new
// value arriving at 1.05 s would start its ramp from 100.
std::vector<float> ChannelHistory::levelsAt(double seconds,
                                            double riseSeconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // end counts the entries at or before `seconds`. A time before the first entry gives an empty
  // result.
  const auto end = static_cast<std::size_t>(
      std::upper_bound(entries_.begin(), entries_.end(), seconds,
                       [](double t, const Entry& e) { return t < e.seconds; }) -
      entries_.begin());
  if (end == 0) return {};

  // Start from the latest buffer that had fully arrived when the next one
  // came (every change before it is complete by then), to spare replaying
  // the whole history.
  const double rise = std::max(riseSeconds, 0.0);
  std::size_t first = 0;        // first buffer to replay
  const Entry* base = nullptr;  // settled levels before `first`; null: dark
  // Searches back for a gap of at least rise between neighbours. By entry i, every ramp toward
  // entry i-1's values has finished, so i-1 can stand as settled levels. With end equal to 1 the
  // loop does not run.
  for (std::size_t i = end - 1; i >= 1; --i) {
    if (entries_[i].seconds - entries_[i - 1].seconds >= rise) {
      first = i;
      base = &entries_[i - 1];
      break;
    }
  }
  // With no such gap but with older entries dropped, the oldest kept entry is taken as settled.
  // With nothing dropped, the replay starts from darkness at entry 0.
  if (base == nullptr && droppedAny_) {
    first = 1;
    base = &entries_[0];
  }

  // Buffers may differ in length. The widest sets the result's length, and channels missing from a
  // buffer count as 0.
  std::size_t length = base != nullptr ? base->channels.size() : 0;
  for (std::size_t i = first; i < end; ++i) {
    length = std::max(length, entries_[i].channels.size());
  }
  std::vector<float> from(length, 0.0f);
  if (base != nullptr) {
    std::copy(base->channels.begin(), base->channels.end(), from.begin());
  }
  std::vector<float> to = from;
  // -infinity marks a channel with no ramp under way, so levelAt returns its target.
  std::vector<double> since(length, -std::numeric_limits<double>::infinity());
  auto levelAt = [&](std::size_t c, double t) -> float {
    if (rise <= 0 || t - since[c] >= rise) return to[c];
    const double f = std::max(0.0, (t - since[c]) / rise);
    return static_cast<float>(from[c] + (to[c] - from[c]) * f);
  };
  for (std::size_t i = first; i < end; ++i) {
    const Entry& e = entries_[i];
    for (std::size_t c = 0; c < length; ++c) {
      const float value = c < e.channels.size() ? e.channels[c] : 0.0f;
      // A change interrupts any ramp in progress: the new ramp starts from the level reached at
      // that moment.
      if (value == to[c]) continue;
      from[c] = levelAt(c, e.seconds);
      to[c] = value;
      since[c] = e.seconds;
    }
  }
  std::vector<float> levels(length);
  for (std::size_t c = 0; c < length; ++c) levels[c] = levelAt(c, seconds);
  return levels;
}

void renderFrame(const Scenario& scenario, int viewIndex,
                 const std::vector<LedPort>& configuration,
                 const std::vector<float>& channelLevels,
                 std::int64_t frameIndex, double seconds,
                 nscwin::BgraFrame* frame, double exposureGain) {
  assert(frame != nullptr);
  assert(viewIndex >= 0 &&
         static_cast<std::size_t>(viewIndex) < scenario.views.size());
  const ScenarioCamera& camera = scenario.camera;
  // A frame already holding a consistent BGRA buffer is painted at its own size. Otherwise it is
  // resized to the camera's size and zeroed.
  const bool sized =
      frame->width > 0 && frame->height > 0 &&
      frame->stride == frame->width * 4 &&
      frame->pixels.size() == static_cast<std::size_t>(frame->height) *
                                  static_cast<std::size_t>(frame->stride);
  if (!sized) {
    frame->width = camera.width;
    frame->height = camera.height;
    frame->stride = camera.width * 4;
    frame->pixels.assign(static_cast<std::size_t>(frame->height) *
                             static_cast<std::size_t>(frame->stride),
                         0);
  }
  const int width = frame->width;
  const int height = frame->height;
  const std::size_t count =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

  // Light is accumulated as red, green and blue floats; ambient, gain and noise are applied
  // afterwards.
  std::vector<float> light(count * 3, 0.0f);
  const ScenarioView& view =
      scenario.views[static_cast<std::size_t>(viewIndex)];
  const auto shift = pictureShift(scenario, viewIndex, frameIndex, seconds);
  // Level 255 at full brightness with identity crosstalk gives a spot centre of peak·exposure. For
  // example, peak 200, exposure 1 and level 128 give about 100.4.
  const double gain = camera.peak * camera.exposure / 255.0;
  forEachDrivenPixel(
      scenario, configuration,
      [&](std::size_t pixel, const LedPort& physical, const LedPort& configured,
          int k) {
        const auto emitted =
            emittedLight(physical, configured, k, channelLevels);
        std::array<double, 3> colour{};
        for (int c = 0; c < 3; ++c) {
          for (int e = 0; e < 3; ++e) {
            // crosstalk[c][e] is how much emitted colour e reaches camera colour c.
            colour[c] += camera.crosstalk[c][e] * emitted[e] * gain;
          }
        }
        // Dark pixels are skipped before projection, so unlit strips cost little.
        if (colour[0] == 0 && colour[1] == 0 && colour[2] == 0) return;
        const ImagePoint at = projectPoint(camera, view, scenario.pixels[pixel],
                                           shift[0], shift[1]);
        if (!at.visible) return;
        const double factor = brightnessFactor(scenario, pixel);
        for (double& c : colour) c *= factor;
        // A positive disc radius selects the flat-topped spot; otherwise a Gaussian of spotSigmaPx
        // is painted.
        if (camera.spotDiscRadiusPx > 0) {
          addDiscSpot(&light, width, height, at.u, at.v,
                      camera.spotDiscRadiusPx, camera.spotSigmaPx, colour);
        } else {
          addSpot(&light, width, height, at.u, at.v, camera.spotSigmaPx,
                  colour);
        }
      });

  // Light, ambient and noise into blue, green, red, 255. Every 64 random
  // bits give the noise of four consecutive values.
  const std::vector<float>& normal = normalTable();
  // One key per seed, view and frame, so the noise differs between frames but repeats for any
  // given frame.
  const std::uint64_t key =
      streamKey(scenario.seed, kNoiseStream, viewIndex, frameIndex);
  const bool noisy = camera.noise > 0;
  const float sigma = static_cast<float>(camera.noise);
  const float ambient = static_cast<float>(ambientLevel(scenario, seconds));
  // A gain of exactly 1 skips the multiply; the gain scales light and ambient alike, before noise
  // is added.
  const bool gained = exposureGain != 1.0;
  const float lightGain = static_cast<float>(exposureGain);
  std::uint64_t bits = 0;
  std::uint8_t* out = frame->pixels.data();
  for (std::size_t q = 0; q < count * 3; ++q) {
    float value = light[q] + ambient;
    if (gained) value *= lightGain;
    if (noisy) {
      // A new 64-bit word is drawn every fourth value, keyed by the word index times an odd
      // constant. Its four 16-bit slices then index the normal table.
      if (q % 4 == 0) bits = mix64(key ^ (q / 4) * 0xd1b54a32d192ed03ULL);
      value += sigma * normal[(bits >> (16 * (q % 4))) & 0xffff];
    }
    const std::size_t p = q / 3;
    const std::size_t c = q % 3;  // red, green, blue
    // Value q is colour c of pixel p, written in B, G, R, A byte order (red at byte 2), rounded to
    // nearest and clamped to 0..255. Alpha is set to 255 once the pixel's blue is written.
    out[p * 4 + (2 - c)] =
        value <= 0
            ? 0
            : (value >= 255 ? 255 : static_cast<std::uint8_t>(value + 0.5f));
    if (c == 2) out[p * 4 + 3] = 255;
  }
}

double ambientLevel(const Scenario& scenario, double seconds) {
  const ScenarioCamera& camera = scenario.camera;
  // Without flicker the ambient level is just the background, and the phase is never drawn.
  if (camera.flickerAmplitude == 0) return camera.background;
  constexpr double kTwoPi = 6.28318530717958647692;
  // The phase is fixed per seed, so every frame of a scenario sees the same flicker waveform.
  const double phase =
      kTwoPi * unitUniform(mix64(scenario.seed ^ kFlickerStream));
  const double a = kTwoPi * camera.flickerHz * seconds + phase;
  const double span = kTwoPi * camera.flickerHz * camera.exposureMs / 1000.0;
  // The mean of sin over [a, a + span]; sin(a) itself for a span near 0.
  const double mean =
      span < 1e-9 ? std::sin(a) : (std::cos(a) - std::cos(a + span)) / span;
  return camera.background + camera.flickerAmplitude * mean;
}

double autoExposureGain(const Scenario& scenario, int viewIndex,
                        const std::vector<LedPort>& configuration,
                        const ChannelHistory& history, double seconds) {
  const ScenarioCamera& camera = scenario.camera;
  const double tau = camera.autoExposureSec;
  // Models an exposure control that pulls the picture's mean toward the background level. A
  // non-positive or NaN time constant turns it off with gain 1.
  if (!(tau > 0)) return 1;
  assert(viewIndex >= 0 &&
         static_cast<std::size_t>(viewIndex) < scenario.views.size());
  const ScenarioView& view =
      scenario.views[static_cast<std::size_t>(viewIndex)];

  // The picture's mean at gain 1 is the background plus a weighted sum of
  // the channel levels: each channel's weight is the light its emitters
  // spread over the sensor's values per level.
  const double perLevel = camera.peak * camera.exposure / 255.0 *
                          spotVolume(camera) /
                          (3.0 * camera.width * camera.height);
  std::size_t length = 0;  // of the longest buffer to meter
  // The widest buffer up to `seconds` sets how many channels get weights, so the weights cover
  // every channel that wanted() reads.
  history.forEachUntil(seconds,
                       [&](double, const std::vector<std::uint8_t>& channels) {
                         length = std::max(length, channels.size());
                       });
  std::vector<double> weights(length, 0.0);
  forEachDrivenPixel(
      scenario, configuration,
      [&](std::size_t pixel, const LedPort& physical, const LedPort& configured,
          int k) {
        // Visibility is judged by projectPoint without this frame's drift or shake.
        if (!projectPoint(camera, view, scenario.pixels[pixel]).visible) return;
        const double factor = brightnessFactor(scenario, pixel) * perLevel;
        forEachEmitter(physical, configured, k, length,
                       [&](std::size_t channel, double scale, char letter) {
                         const auto colours = emitterColours(letter);
                         double seen = 0;
                         for (int c = 0; c < 3; ++c) {
                           for (int e = 0; e < 3; ++e) {
                             seen += camera.crosstalk[c][e] * colours[e];
                           }
                         }
                         weights[channel] += seen * scale * factor;
                       });
      });
  // Each buffer's target gain is the background over the predicted mean, clamped to [0.5, 2].
  // Background 8 and a mean of 16 give 0.5; a mean of 2 would ask for 4 but is clamped to 2.
  auto wanted = [&](const std::vector<std::uint8_t>& channels) {
    double mean = camera.background;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      mean += weights[c] * channels[c];
    }
    if (!(mean > 0)) return 1.0;
    return std::clamp(camera.background / mean, 0.5, 2.0);
  };

  // Buffers older than 30 time constants set the gain directly; what an exponential keeps of a gap
  // after that long is about e^-30.
  const double start = seconds - 30 * tau;  // older buffers are not followed
  double gain = 1;
  double since = -std::numeric_limits<double>::infinity();
  double target = 1;
  history.forEachUntil(
      seconds, [&](double at, const std::vector<std::uint8_t>& channels) {
        if (at <= start) {
          target = wanted(channels);
          gain = target;
          since = start;
          return;
        }
        // Before each new target takes over, the gain decays toward the previous target over the
        // time since that target was set.
        if (since > -std::numeric_limits<double>::infinity()) {
          gain = target + (gain - target) * std::exp(-(at - since) / tau);
        }
        target = wanted(channels);
        since = at;
      });
  // Finally the last target is followed up to `seconds`. With no buffers the gain stays 1.
  if (since > -std::numeric_limits<double>::infinity()) {
    gain = target + (gain - target) * std::exp(-(seconds - since) / tau);
  }
  return gain;
}

namespace {

// Buffers the world keeps: every change of a whole mapping session (a scan
// changes the light a few dozen times), and at least every change the
// controller can show within the camera's latency and rise time at one
// change per 10 ms, so that any recorded moment can be painted again.
std::size_t historyLength(const ScenarioCamera& camera) {
  // With latency 100 ms and rise 50 ms the window allows 15 changes, so the floor of 4096 applies.
  // The cap of a million keeps extreme settings from sizing the history without bound.
  const double window =
      std::max(camera.latencyMs, 0.0) + std::max(camera.riseMs, 0.0);
  const double changes = std::min(window / 10.0, 1e6);
  return std::max<std::size_t>(4096, static_cast<std::size_t>(changes) + 16);
}

}  // namespace

// The configuration starts as the physical ports, so an unconfigured world lights as the hardware
// is wired. The initialisers read scenario_, so scenario_ must be declared before history_ and
// configuration_.
LedWorld::LedWorld(Scenario scenario)
    : scenario_(std::move(scenario)),
      history_(historyLength(scenario_.camera)),
      configuration_(scenario_.controller.ports) {}

void LedWorld::setConfiguration(std::vector<LedPort> ports) {
  // Guarded by mutex_ so that render may run on another thread.
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_ = std::move(ports);
}

std::vector<LedPort> LedWorld::configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

void LedWorld::render(int viewIndex, std::int64_t frameIndex, double seconds,
                      nscwin::BgraFrame* frame) const {
  const ScenarioCamera& camera = scenario_.camera;
  // The sensor sees the channels latencyMs late, so levels and gain are taken at seconds minus the
  // latency. Drift, shake, flicker and noise use the frame's own time.
  const std::vector<float> levels = history_.levelsAt(
      seconds - camera.latencyMs / 1000.0, camera.riseMs / 1000.0);
  // One copy of the configuration serves both the gain and the painting, so a concurrent
  // setConfiguration cannot mix two configurations within one frame.
  const std::vector<LedPort> ports = configuration();
  const double gain = autoExposureGain(scenario_, viewIndex, ports, history_,
                                       seconds - camera.latencyMs / 1000.0);
  renderFrame(scenario_, viewIndex, ports, levels, frameIndex, seconds, frame,
              gain);
}

}  // namespace nsc::sim
