/*
 * Talks to a lighting controller over HTTP. It probes the controller's system info and output
 * configuration into a summary, reads and writes the output and universe-input configuration, and
 * rewrites an output configuration so that chosen ports scan with fresh strings. Every request
 * goes through httpRequest, with null texts taken as empty. classify sorts each answer before its
 * body is read, and change decides whether a write was taken, including a 2xx body whose status
 * begins with ERROR. The C-style entry points return text made by toMallocString, or null on
 * failure, and write status and reason only through non-null out pointers.
 */
#include "link/controller.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "link/http.h"

namespace nsc {
namespace {

constexpr char kJsonContentType[] = "application/json";

// Turns the null host, user, password or body of a C caller into an empty string before it reaches
// httpRequest.
std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Every status out-pointer in this file may be null; writes go through here so a caller can ignore
// the status.
void report(CtrlStatus* status, CtrlStatus value) {
  if (status != nullptr) *status = value;
}

// How an answer counts, before its body is looked at. A 404 is only told
// apart for the calls to which it means "absent".
enum class AnswerClass { kOk, kNoResponse, kAuth, kNotFound, kError };

// The order of checks matters: a transport failure wins over any status, then 401 and 404 are told
// apart before the 2xx range test. For example, 302 gives kError and 204 gives kOk.
AnswerClass classify(const HttpResponse& response) {
  if (!response.transportOk) return AnswerClass::kNoResponse;
  if (response.status == 401) return AnswerClass::kAuth;
  if (response.status == 404) return AnswerClass::kNotFound;
  if (response.status < 200 || response.status > 299) {
    return AnswerClass::kError;
  }
  return AnswerClass::kOk;
}

// A failed request in which the controller did begin an answer, only one
// that proved unusable (cut short, malformed, too large or in a transfer
// coding the client cannot undo), as opposed to no connection or no answer.
bool answerBegan(const HttpResponse& response) {
  // kConnectFailed and any other outcome not listed count as no answer at all, which
  // probeController treats as fatal instead of trying the other endpoint.
  switch (response.outcome) {
    case HttpOutcome::kCutShort:
    case HttpOutcome::kMalformed:
    case HttpOutcome::kTooLarge:
    case HttpOutcome::kUnsupportedCoding:
      return true;
    default:
      return false;
  }
}

// What became of an answer that does not count, for messages (see
// ctrl_probe); empty for a 2xx answer.
std::string answerTrouble(const HttpResponse& response) {
  // Transport failures are named by their outcome; any status outside 200..299 is named by
  // httpStatusText, so a 2xx answer yields the empty string.
  if (!response.transportOk) return httpOutcomeText(response.outcome);
  const std::string code = std::to_string(response.status);
  if (response.status < 200 || response.status > 299) {
    return httpStatusText(response.status);
  }
  return std::string();
}

void tell(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// An output endpoint as messages name it: its path's last part.
std::string_view endpointName(std::string_view path) {
  // When the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is
  // returned; "/a/b/strings" gives "strings".
  return path.substr(path.rfind('/') + 1);
}

// The status of an answer for a call to which 404 is an error like another.
CtrlStatus statusOf(AnswerClass answer) {
  // Only for calls to which a 404 does not mean "absent"; ctrl_get_universe_file and
  // ctrl_delete_universe_file check for kNotFound themselves before calling this.
  switch (answer) {
    case AnswerClass::kOk:
      return kCtrlOk;
    case AnswerClass::kNoResponse:
      return kCtrlNoResponse;
    case AnswerClass::kAuth:
      return kCtrlAuthRequired;
    case AnswerClass::kNotFound:
    case AnswerClass::kError:
      return kCtrlHttpError;
  }
  // Reached only for a value outside the enum.
  return kCtrlHttpError;
}

// A GET or DELETE: no body, no content type.
HttpResponse request(const char* host, const char* method, const char* path,
                     const char* user, const char* password) {
  return httpRequest(orEmpty(host), method, path, "", "", orEmpty(user),
                     orEmpty(password));
}

// A body that says the controller did not take a change: a JSON object
// whose "status" text begins with "ERROR".
bool refusesChange(std::string_view body) {
  // A body that is not JSON, or not an object, counts as accepting the change, so any 2xx answer
  // without an ERROR status is success.
  JsonValue document;
  JsonFailure failure = JsonFailure::kNone;
  return parseJson(body, document, kCtrlJsonLimits, &failure) &&
         document.kind == kObject &&
         jsonString(document, "status", "").starts_with("ERROR");
}

// A request that changes the controller: accepted only with a 2xx answer
// that does not refuse the change. `why` (may be null) receives the
// failure's reason (see ctrl_post_output_config).
CtrlStatus change(const HttpResponse& answer, std::string* why) {
  // A 2xx answer can still become kCtrlRefused here, e.g. a body of {"status":"ERROR: bad port"}.
  // For an HTTP error the reason is the status text (404 included); for the others it is the short
  // status text, such as "no answer".
  CtrlStatus status = statusOf(classify(answer));
  if (status == kCtrlOk && refusesChange(answer.body)) status = kCtrlRefused;
  if (status != kCtrlOk && why != nullptr) {
    *why = status == kCtrlHttpError ? httpStatusText(answer.status)
                                    : ctrlStatusText(status);
  }
  return status;
}

CtrlStatus post(const char* host, const char* user, const char* password,
                const char* path, const char* json, std::string* why) {
  return change(httpRequest(orEmpty(host), "POST", path, orEmpty(json),
                            kJsonContentType, orEmpty(user), orEmpty(password)),
                why);
}

// A BeagleBone controller keeps its strings at kCtrlBbbStringsPath; every other platform uses
// kCtrlPixelStringsPath.
const char* outputPath(bool usesBBB) {
  return usesBBB ? kCtrlBbbStringsPath : kCtrlPixelStringsPath;
}

// The platform names a BeagleBone: "beagle" in any letter case.
bool isBeaglePlatform(std::string_view platform) {
  // Lowercases ASCII letters only, so "BeagleBone Black" becomes "beaglebone black" and matches.
  std::string lower(platform);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("beagle") != std::string::npos;
}

// The first element of `owner`'s `key` array when that array is non-empty
// and its first element is an object; null otherwise.
const JsonValue* firstObjectOf(const JsonValue& owner, std::string_view key) {
  const JsonValue* array = jsonFind(owner, key);
  if (array == nullptr || array->kind != kArray || array->array.empty()) {
    return nullptr;
  }
  const JsonValue& first = array->array.front();
  return first.kind == kObject ? &first : nullptr;
}

void appendInt(std::string& out, int32_t value) {
  // 16 bytes hold the longest int32 text, "-2147483648" (11 characters), so to_chars cannot run
  // out of room here.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Each member is written with a leading comma, so callers must write a first member themselves;
// writeControllerSummary and appendPort open their objects that way.
void appendMember(std::string& out, std::string_view name,
                  std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(out, text);
}

void appendMember(std::string& out, std::string_view name, int32_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  appendInt(out, value);
}

CtrlPortSummary portOf(const JsonValue& output) {
  // Ports without a usable first string are listed with the defaults; an
  // empty value answers every lookup with its default.
  static const JsonValue kNothing;
  const JsonValue* first = firstObjectOf(output, "virtualStrings");
  const JsonValue& string = first != nullptr ? *first : kNothing;
  CtrlPortSummary port;
  // A missing portNumber shows as -1; the string defaults (0 pixels, RGB, brightness 100) apply
  // member by member.
  port.portNumber = jsonInt(output, "portNumber", -1);
  port.pixelCount = jsonInt(string, "pixelCount", 0);
  port.startChannel = jsonInt(string, "startChannel", 0);
  port.colorOrder = jsonString(string, "colorOrder", "RGB");
  port.brightness = jsonInt(string, "brightness", 100);
  port.nullNodes = jsonInt(string, "nullNodes", 0);
  return port;
}

void appendPort(std::string& out, const CtrlPortSummary& port) {
  // portNumber is written first without a comma so that every later appendMember can prefix one.
  out += "{\"portNumber\":";
  appendInt(out, port.portNumber);
  appendMember(out, "pixelCount", port.pixelCount);
  appendMember(out, "startChannel", port.startChannel);
  appendMember(out, "colorOrder", port.colorOrder);
  appendMember(out, "brightness", port.brightness);
  appendMember(out, "nullNodes", port.nullNodes);
  out += '}';
}

// The outputs array of the first channel output, or null.
const JsonValue* outputsOf(const JsonValue& config) {
  // Only the first channel output is looked at, both here and in buildScanConfig; an "outputs"
  // member that is not an array counts as absent.
  const JsonValue* channelOutputs = jsonFind(config, "channelOutputs");
  if (channelOutputs == nullptr || channelOutputs->kind != kArray ||
      channelOutputs->array.empty()) {
    return nullptr;
  }
  const JsonValue* outputs = jsonFind(channelOutputs->array.front(), "outputs");
  return outputs != nullptr && outputs->kind == kArray ? outputs : nullptr;
}

// The colour order a scanned string keeps: the old string's own when it
// names one emitter per channel (R, G and B once each, plus W for four
// channels, in any order and letter case), so that the controller keeps
// turning the scan's red, green and blue into the same colours on every
// port whatever its emitters' order; else "RGB" or "RGBW".
std::string scanColorOrder(const PortScanSpec& spec, const JsonValue* old) {
  // Example with three channels: old "grb" uppercases to "GRB", each of R, G and B occurs once,
  // and "grb" is kept in its own case. "RRB" lacks G and "RGBW" has the wrong length, so both give
  // "RGB".
  const bool four = spec.channelsPerPixel == 4;
  const std::string fallback = four ? "RGBW" : "RGB";
  if (old == nullptr) return fallback;
  const std::string order = jsonString(*old, "colorOrder", "");
  if (order.size() != (four ? 4u : 3u)) return fallback;
  std::string letters;
  for (const char c : order) {
    letters += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const char emitter : fallback) {
    if (std::count(letters.begin(), letters.end(), emitter) != 1) {
      return fallback;
    }
  }
  return order;
}

// The fresh string that a matched output scans with; `old` is the output's
// old first string (or null), whose other members are kept.
JsonValue scanString(const PortScanSpec& spec, const JsonValue* old) {
  // Brightness is clamped to 1..40: an absent value or no old string gives 40, an old 100 gives
  // 40, and an old 0 gives 1.
  int32_t brightness = old != nullptr ? jsonInt(*old, "brightness", 40) : 40;
  if (brightness < 1) brightness = 1;
  if (brightness > 40) brightness = 40;

  JsonValue string;
  string.kind = kObject;
  setJsonString(string, "description", "");
  setJsonNumber(string, "startChannel", spec.startChannel);
  setJsonNumber(string, "pixelCount", spec.pixelCount);
  setJsonNumber(string, "nullNodes", spec.nullNodes);
  setJsonNumber(string, "groupCount", 1);
  setJsonNumber(string, "reverse", 0);
  setJsonString(string, "colorOrder", scanColorOrder(spec, old));
  setJsonNumber(string, "endNulls", 0);
  setJsonNumber(string, "zigZag", 0);
  setJsonNumber(string, "brightness", brightness);
  setJsonString(string, "gamma", "1.0");
  // insert() leaves members of names already set alone.
  if (old != nullptr)
    string.object.insert(old->object.begin(), old->object.end());
  return string;
}

// Returns the first matching record, so a later record with a duplicate port number is never
// chosen, and its placed flag stays false.
const PortScanSpec* findSpec(int32_t portNumber, const PortScanSpec* specs,
                             int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // Compared wide, so that an absent port number (-1) matches no record.
    if (static_cast<int64_t>(specs[i].portNumber) == portNumber) {
      return &specs[i];
    }
  }
  return nullptr;
}

}  // namespace

char* ctrl_probe(const char* host, const char* user, const char* password,
                 CtrlStatus* status, std::string* why) {
  // Null on any failure; status and why are left as probeController set them.
  const std::optional<CtrlSummary> summary =
      probeController(host, user, password, status, why);
  return summary ? toMallocString(writeControllerSummary(*summary)) : nullptr;
}

std::optional<CtrlSummary> probeController(const char* host, const char* user,
                                           const char* password,
                                           CtrlStatus* status,
                                           std::string* why) {
  // why is cleared first so that a success leaves it empty, unless an output endpoint failed
  // before another one answered.
  tell(why, std::string());
  const HttpResponse info =
      request(host, "GET", kCtrlSystemInfoPath, user, password);
  const AnswerClass infoClass = classify(info);
  if (infoClass != AnswerClass::kOk) {
    // A connect that failed names the controller it could not reach.
    tell(why, info.outcome == HttpOutcome::kConnectFailed
                  ? "the controller at " + orEmpty(host) +
                        " could not be reached: " + info.connectError
                  : answerTrouble(info));
    report(status, statusOf(infoClass));
    return std::nullopt;
  }
  JsonValue systemInfo;
  JsonFailure infoFailure = JsonFailure::kNone;
  const bool infoRead =
      parseJson(info.body, systemInfo, kCtrlJsonLimits, &infoFailure);
  if (!infoRead || systemInfo.kind != kObject) {
    // kNone here means the text parsed but was not an object; both that case and a syntax error
    // read "not a JSON object", while limit failures keep their own text.
    tell(why, infoFailure == JsonFailure::kNone ||
                      infoFailure == JsonFailure::kSyntax
                  ? std::string("not a JSON object")
                  : jsonFailureText(infoFailure));
    report(status, kCtrlBadJson);
    return std::nullopt;
  }
  const std::string platform = jsonString(systemInfo, "Platform", "");
  // Both Platform and Version must be non-empty texts, or the device does not count as a
  // controller.
  if (platform.empty() || jsonString(systemInfo, "Version", "").empty()) {
    report(status, kCtrlNotController);
    return std::nullopt;
  }

  const bool beagle = isBeaglePlatform(platform);
  // The endpoint matching the platform is asked first and the other one second. For a BeagleBone
  // that is the BBB strings path, then the pixel strings path.
  const char* const order[2] = {outputPath(beagle), outputPath(!beagle)};
  JsonValue outputConfig;
  const char* endpoint = nullptr;
  // Why each endpoint asked gave no configuration.
  std::string troubles;
  for (const char* path : order) {
    endpoint = path;
    const HttpResponse answer = request(host, "GET", path, user, password);
    const AnswerClass answerClass = classify(answer);
    std::string trouble(endpointName(path));
    trouble += ": ";
    // An unusable answer counts like an unusable configuration: the other
    // endpoint is asked.
    if (answerClass == AnswerClass::kNoResponse && !answerBegan(answer)) {
      tell(why, trouble + answerTrouble(answer));
      report(status, kCtrlNoResponse);
      return std::nullopt;
    }
    if (answerClass != AnswerClass::kOk) {
      trouble += answerTrouble(answer);
    } else {
      JsonValue config;
      JsonFailure failure = JsonFailure::kNone;
      const bool read =
          parseJson(answer.body, config, kCtrlJsonLimits, &failure);
      const std::string unusable =
          read ? outputConfigTrouble(config) : jsonFailureText(failure);
      if (unusable.empty()) {
        outputConfig = std::move(config);
        // Troubles from a first endpoint that failed are dropped once the second one gives a
        // usable configuration, so why ends empty on success.
        troubles.clear();
        break;
      }
      trouble += unusable;
    }
    if (!troubles.empty()) troubles += "; ";
    troubles += trouble;
  }
  // When neither endpoint gave a usable configuration, why lists both troubles joined by "; ",
  // e.g. "a: not JSON; b: error text". The summary is still made from the default outputConfig,
  // with endpoint naming the last path tried.
  tell(why, std::move(troubles));

  CtrlSummary summary;
  // The system info already passed the same object, Platform and Version checks above, so this
  // branch is the summary's own guard.
  if (!summarizeController(systemInfo, outputConfig, endpoint, &summary)) {
    report(status, kCtrlNotController);
    return std::nullopt;
  }
  report(status, kCtrlOk);
  return summary;
}

const char* ctrlStatusText(CtrlStatus status) {
  switch (status) {
    case kCtrlOk:
      return "ok";
    case kCtrlNoResponse:
      return "no answer";
    case kCtrlAuthRequired:
      return "authentication required";
    case kCtrlHttpError:
      return "error status";
    case kCtrlNotController:
      return "not an Orvel controller";
    case kCtrlBadJson:
      return "bad controller info";
    case kCtrlRefused:
      return "refused by the controller";
  }
  return "error status";
}

char* ctrl_get_output_config(const char* host, const char* user,
                             const char* password, int usesBBB,
                             CtrlStatus* status) {
  // usesBBB picks the endpoint exactly as outputPath does; any non-zero value means BeagleBone.
  const HttpResponse answer =
      request(host, "GET", outputPath(usesBBB != 0), user, password);
  const CtrlStatus result = statusOf(classify(answer));
  report(status, result);
  // The body is returned unparsed; it is not checked as JSON or for an ERROR status.
  return result == kCtrlOk ? toMallocString(answer.body) : nullptr;
}

CtrlStatus ctrl_post_output_config(const char* host, const char* user,
                                   const char* password, int usesBBB,
                                   const char* json, std::string* why) {
  return post(host, user, password, outputPath(usesBBB != 0), json, why);
}

char* ctrl_get_universe_file(const char* host, const char* user,
                             const char* password, int* enabled, int* existed,
                             CtrlStatus* status) {
  // Both flags start at 0, so every early return below reports "no file" and "not enabled".
  if (enabled != nullptr) *enabled = 0;
  if (existed != nullptr) *existed = 0;
  const HttpResponse answer =
      request(host, "GET", kCtrlUniverseFilePath, user, password);
  const AnswerClass answerClass = classify(answer);
  // A 404 means no universe file exists; that counts as success with a null result and existed
  // left at 0.
  if (answerClass == AnswerClass::kNotFound) {
    report(status, kCtrlOk);
    return nullptr;
  }
  if (answerClass != AnswerClass::kOk) {
    report(status, statusOf(answerClass));
    return nullptr;
  }
  if (existed != nullptr) *existed = 1;
  if (enabled != nullptr) {
    JsonValue file;
    JsonFailure failure = JsonFailure::kNone;
    // A body that fails to parse still counts as existing and is returned; only enabled stays 0.
    // It becomes 1 only when the first channelInputs object has enabled equal to 1.
    if (parseJson(answer.body, file, kCtrlJsonLimits, &failure)) {
      const JsonValue* input = firstObjectOf(file, "channelInputs");
      *enabled = input != nullptr && jsonInt(*input, "enabled", 0) == 1 ? 1 : 0;
    }
  }
  report(status, kCtrlOk);
  return toMallocString(answer.body);
}

CtrlStatus ctrl_delete_universe_file(const char* host, const char* user,
                                     const char* password, std::string* why) {
  const HttpResponse answer =
      request(host, "DELETE", kCtrlUniverseFilePath, user, password);
  // Deleting a file that is already absent (404) counts as success and leaves why untouched; every
  // other answer goes through change.
  return classify(answer) == AnswerClass::kNotFound ? kCtrlOk
                                                    : change(answer, why);
}

CtrlStatus ctrl_enable_universe_input(const char* host, const char* user,
                                      const char* password, std::string* why) {
  // Posts the fixed kCtrlUniverseInputBody to the same endpoint that ctrl_post_universe_inputs
  // writes to with caller-supplied JSON.
  return post(host, user, password, kCtrlUniverseInputsPath,
              kCtrlUniverseInputBody, why);
}

CtrlStatus ctrl_post_universe_inputs(const char* host, const char* user,
                                     const char* password, const char* json,
                                     std::string* why) {
  return post(host, user, password, kCtrlUniverseInputsPath, json, why);
}

char* ctrl_build_scan_config(const char* originalConfig,
                             const PortScanSpec* portSpecs, int32_t count) {
  // The placed flags are computed but not returned through this entry point; only buildScanConfig
  // hands them out.
  if (originalConfig == nullptr) return nullptr;
  std::vector<bool> placed;
  const std::optional<std::string> text =
      buildScanConfig(originalConfig, portSpecs, count, &placed);
  return text ? toMallocString(*text) : nullptr;
}

std::optional<std::string> buildScanConfig(std::string_view originalConfig,
                                           const PortScanSpec* portSpecs,
                                           int32_t count,
                                           std::vector<bool>* placed) {
  // A null array or a negative count is treated as no records. The document is then re-serialized
  // with no output changed, and placed is empty.
  if (portSpecs == nullptr || count < 0) count = 0;
  placed->assign(static_cast<std::size_t>(count), false);
  JsonValue root;
  JsonFailure failure = JsonFailure::kNone;
  if (!parseJson(originalConfig, root, kCtrlJsonLimits, &failure) ||
      root.kind != kObject) {
    return std::nullopt;
  }
  JsonValue* channelOutputs = jsonFind(root, "channelOutputs");
  // Fails unless channelOutputs is a non-empty array whose first element is an object; only that
  // first channel output is rewritten.
  if (channelOutputs == nullptr || channelOutputs->kind != kArray ||
      channelOutputs->array.empty() ||
      channelOutputs->array.front().kind != kObject) {
    return std::nullopt;
  }

  JsonValue* outputs = jsonFind(channelOutputs->array.front(), "outputs");
  if (outputs != nullptr && outputs->kind == kArray) {
    for (JsonValue& output : outputs->array) {
      // An output is replaced only when its port number matches a record. Its virtualStrings
      // becomes a one-element array built from the record and the old first string, and outputs
      // without a match keep theirs unchanged.
      if (output.kind != kObject) continue;
      const PortScanSpec* spec =
          findSpec(jsonInt(output, "portNumber", -1), portSpecs, count);
      if (spec == nullptr) continue;
      (*placed)[static_cast<std::size_t>(spec - portSpecs)] = true;
      JsonValue strings;
      strings.kind = kArray;
      strings.array.push_back(
          scanString(*spec, firstObjectOf(output, "virtualStrings")));
      output.object["virtualStrings"] = std::move(strings);
    }
  }

  std::string text;
  // The whole document is written back, so members this code does not touch survive in the result.
  serializeJson(root, text);
  return text;
}

std::string buildControllerSummary(const JsonValue& systemInfo,
                                   const JsonValue& outputConfig,
                                   std::string_view endpoint, bool* ok) {
  CtrlSummary summary;
  const bool made =
      summarizeController(systemInfo, outputConfig, endpoint, &summary);
  // On failure the result is an empty string and ok (if given) is false.
  if (ok != nullptr) *ok = made;
  return made ? writeControllerSummary(summary) : std::string();
}

bool summarizeController(const JsonValue& systemInfo,
                         const JsonValue& outputConfig,
                         std::string_view endpoint, CtrlSummary* out) {
  if (systemInfo.kind != kObject) return false;
  CtrlSummary summary;
  summary.platform = jsonString(systemInfo, "Platform", "");
  summary.version = jsonString(systemInfo, "Version", "");
  if (summary.platform.empty() || summary.version.empty()) return false;
  summary.hostName = jsonString(systemInfo, "HostName", "");
  summary.mode = jsonString(systemInfo, "Mode", "");
  summary.variant = jsonString(systemInfo, "Variant", "");
  // usesBBB is derived from the platform text, using the same test that probeController uses to
  // pick its endpoint order.
  summary.usesBBB = isBeaglePlatform(summary.platform);

  const JsonValue* cape = jsonFind(systemInfo, "capeInfo");
  if (cape != nullptr && cape->kind == kObject) {
    // hasCape is set whenever capeInfo is an object, even when its id, name and version are all
    // absent; writeControllerSummary then writes a cape member with empty texts.
    summary.hasCape = true;
    summary.capeId = jsonString(*cape, "id", "");
    summary.capeName = jsonString(*cape, "name", "");
    summary.capeVersion = jsonString(*cape, "version", "");
  }

  // Output type, subtype and count come from the first channel output only; a missing array leaves
  // them empty and 0.
  const JsonValue* channelOutputs = jsonFind(outputConfig, "channelOutputs");
  if (channelOutputs != nullptr && channelOutputs->kind == kArray &&
      !channelOutputs->array.empty()) {
    const JsonValue& first = channelOutputs->array.front();
    summary.outputType = jsonString(first, "type", "");
    summary.subType = jsonString(first, "subType", "");
    summary.outputCount = jsonInt(first, "outputCount", 0);
  }
  // endpoint records which path the configuration came from, or the last path tried when none was
  // usable.
  summary.endpoint = endpoint;
  if (const JsonValue* outputs = outputsOf(outputConfig)) {
    summary.ports.reserve(outputs->array.size());
    for (const JsonValue& output : outputs->array) {
      summary.ports.push_back(portOf(output));
    }
  }
  *out = std::move(summary);
  return true;
}

std::string writeControllerSummary(const CtrlSummary& summary) {
  // Members follow a fixed order, and cape appears only when hasCape is set; ports become an array
  // of port objects in the configuration's order.
  std::string out = "{\"platform\":";
  appendJsonString(out, summary.platform);
  appendMember(out, "version", summary.version);
  appendMember(out, "hostName", summary.hostName);
  appendMember(out, "mode", summary.mode);
  appendMember(out, "variant", summary.variant);
  out += ",\"usesBBB\":";
  out += summary.usesBBB ? "true" : "false";
  if (summary.hasCape) {
    out += ",\"cape\":{\"id\":";
    appendJsonString(out, summary.capeId);
    appendMember(out, "name", summary.capeName);
    appendMember(out, "version", summary.capeVersion);
    out += '}';
  }
  appendMember(out, "outputType", summary.outputType);
  appendMember(out, "subType", summary.subType);
  appendMember(out, "outputCount", summary.outputCount);
  appendMember(out, "endpoint", summary.endpoint);
  out += ",\"ports\":[";
  bool firstPort = true;
  for (const CtrlPortSummary& port : summary.ports) {
    if (!firstPort) out += ',';
    firstPort = false;
    appendPort(out, port);
  }
  out += "]}";
  return out;
}

bool isValidOutputConfig(const JsonValue& document) {
  if (document.kind != kObject) return false;
  // A 2xx answer carrying an ERROR status is rejected here, in the same way refusesChange treats
  // it for writes.
  if (jsonString(document, "status", "").starts_with("ERROR")) return false;
  const JsonValue* channelOutputs = jsonFind(document, "channelOutputs");
  return channelOutputs != nullptr && channelOutputs->kind == kArray &&
         !channelOutputs->array.empty();
}

std::string outputConfigTrouble(const JsonValue& document) {
  if (!isValidOutputConfig(document)) return "not an output configuration";
  const JsonValue* outputs = outputsOf(document);
  // A configuration with more than kCtrlMaxOutputs outputs counts as unusable, which makes
  // probeController try the other endpoint.
  if (outputs != nullptr && outputs->array.size() > kCtrlMaxOutputs) {
    return "more than " + std::to_string(kCtrlMaxOutputs) + " outputs";
  }
  return std::string();
}

std::string jsonFailureText(JsonFailure failure) {
  switch (failure) {
    case JsonFailure::kTooDeep:
      return "JSON nested too deeply";
    case JsonFailure::kTooManyValues:
      return "more than " + std::to_string(kCtrlMaxJsonValues) + " JSON values";
    case JsonFailure::kStringTooLong:
      return "a JSON text longer than " + std::to_string(kCtrlMaxTextBytes) +
             " bytes";
    // A successful parse and a syntax error both fall through to the generic "not JSON".
    case JsonFailure::kNone:
    case JsonFailure::kSyntax:
      break;
  }
  return "not JSON";
}

}  // namespace nsc
