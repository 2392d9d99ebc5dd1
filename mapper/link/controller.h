// The client of the Orvel controller's HTTP REST API: probes a controller
// and condenses its system information and output configuration into a
// controller summary, reads and writes the configuration of its pixel-string
// outputs and its universe (network) input, and rewrites an output
// configuration so that chosen ports take a scan.
//
// Every network call makes its own blocking HTTP request and keeps no state,
// so calls may run on any thread. Texts are NUL-terminated 8-bit (UTF-8)
// strings; a null host, user, password or body counts as empty. The user
// name and password go with every request (Basic authentication when either
// is non-empty). Heap texts are released by the caller with free(); they are
// null on failure. Every status out-parameter may be null.
#ifndef NSC_LINK_CONTROLLER_H_
#define NSC_LINK_CONTROLLER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nsc {

// The outcome of a controller call. Answers are classified in this order:
// transport failure, 401, (404 where a call says so), outside 200 to 299.
enum CtrlStatus : int32_t {
  kCtrlOk = 0,             // success (see each call for what 404 means)
  kCtrlNoResponse = 1,     // no connection, or no complete answer came back
  kCtrlAuthRequired = 2,   // the controller answered 401
  kCtrlHttpError = 3,      // any other status outside 200 to 299
  kCtrlNotController = 4,  // no non-empty "Platform" or "Version" text
  kCtrlBadJson = 5,        // the system information is not a JSON object
  // A 2xx answer to a request that changes the controller whose body is a
  // JSON object with a "status" text beginning with "ERROR": the
  // controller did not take the change.
  kCtrlRefused = 6,
};

// A short English text for a status, for error messages: "no answer",
// "authentication required", "error status", "not an Orvel controller",
// "bad controller info", "refused by the controller"; "ok" for kCtrlOk.
const char* ctrlStatusText(CtrlStatus status);

// One selected port as ctrl_build_scan_config takes it. Callers pass a flat
// array of these records, five numbers per port.
struct PortScanSpec {
  uint32_t portNumber;
  uint32_t startChannel;  // 1-based channel of the first scanned pixel
  uint32_t pixelCount;
  uint32_t channelsPerPixel;  // 3 or 4
  uint32_t nullNodes;
};
static_assert(sizeof(PortScanSpec) == 5 * sizeof(uint32_t),
              "PortScanSpec is five packed 32-bit numbers");

// Bounds on what the link reads from a controller, far above what a real
// one answers (tens to a few hundred ports, each of one to a few dozen
// strings: a few thousand JSON values in all, texts of a few dozen bytes).
// Every JSON answer is read within kCtrlJsonLimits; one beyond it counts as
// unreadable, with its reason ("more than 100000 JSON values", "a JSON text
// longer than 65536 bytes"). An output configuration whose first channel
// output lists more than kCtrlMaxOutputs outputs counts as unusable ("more
// than 1024 outputs"). So reading any answer, up to the HTTP client's
// kHttpMaxBodyBytes, costs a few tens of megabytes at most.
inline constexpr std::size_t kCtrlMaxJsonValues = 100000;
inline constexpr std::size_t kCtrlMaxTextBytes = 65536;
inline constexpr JsonLimits kCtrlJsonLimits = {kCtrlMaxJsonValues,
                                               kCtrlMaxTextBytes};
inline constexpr std::size_t kCtrlMaxOutputs = 1024;

// The controller's endpoints.
inline constexpr char kCtrlSystemInfoPath[] = "/api/system/info";
inline constexpr char kCtrlBbbStringsPath[] =
    "/api/channel/output/co-bbbStrings";
inline constexpr char kCtrlPixelStringsPath[] =
    "/api/channel/output/co-pixelStrings";
inline constexpr char kCtrlUniverseInputsPath[] =
    "/api/channel/output/universeInputs";
inline constexpr char kCtrlUniverseFilePath[] =
    "/api/configfile/ci-universes.json";

// The body that switches the universe input on, posted as it is (117 bytes).
inline constexpr char kCtrlUniverseInputBody[] =
    "{\"channelInputs\":[{\"type\":\"universes\",\"enabled\":1,"
    "\"timeout\":1000,\"startChannel\":1,\"channelCount\":-1,"
    "\"universes\":[]}]}";

// Probes the controller at `host`: reads its system information, then its
// output configuration from the co-bbbStrings endpoint first when the
// platform names a BeagleBone ("beagle" in any case), else from the
// co-pixelStrings endpoint first, taking the first answer that
// isValidOutputConfig accepts (the other endpoint is then not asked).
// Returns the controller summary (see buildControllerSummary) with status 0,
// also when neither endpoint gave a usable configuration. Null with status
// 1 (no answer, also from an output endpoint), 2 (401 on the system
// information), 3 (other error status there), 5 (not a JSON object) or 4
// (empty "Platform" or "Version").
//
// `why` (optional) is cleared, then tells what the controller's answers
// were, for messages. With status 1, 2, 3 or 5 it says what the failing
// answer was: the HTTP outcome ("answer cut short", "answer too large", see
// httpOutcomeText; "the controller at <host> could not be reached: " and
// the system's reason when the system information's connect failed),
// the status with its reason phrase for a status outside 2xx ("HTTP 301
// Moved Permanently", "HTTP 404 Not Found", see httpStatusText), "JSON nested
// too deeply" (beyond kJsonMaxDepth), a bound of kCtrlJsonLimits passed (see
// there) or "not a JSON object"; an output endpoint's is named first
// ("co-pixelStrings: no answer"). With status 0 and no configuration taken it
// lists, in the order asked, each output endpoint with why its answer did not
// count (the HTTP outcome or the status as above, the JSON's reason, "not an
// output configuration" or "more than 1024 outputs"), "; " between them
// ("co-pixelStrings: answer cut short; co-bbbStrings: HTTP 404 Not Found").
// Otherwise it stays empty.
char* ctrl_probe(const char* host, const char* user, const char* password,
                 CtrlStatus* status, std::string* why = nullptr);

// One port of a controller summary: its output's "portNumber" (-1 when
// absent) and what the output's first virtual string gives (these
// defaults without one).
struct CtrlPortSummary {
  int32_t portNumber = -1;
  int32_t pixelCount = 0;
  int32_t startChannel = 0;
  std::string colorOrder = "RGB";
  int32_t brightness = 100;
  int32_t nullNodes = 0;
};

// A controller summary as its members (see buildControllerSummary).
struct CtrlSummary {
  std::string platform;
  std::string version;
  std::string hostName;
  std::string mode;
  std::string variant;
  bool usesBBB = false;
  bool hasCape = false;
  std::string capeId;
  std::string capeName;
  std::string capeVersion;
  std::string outputType;
  std::string subType;
  int32_t outputCount = 0;
  std::string endpoint;
  std::vector<CtrlPortSummary> ports;
};

// ctrl_probe for callers of the library's own: the summary itself, or
// nullopt on failure, with the same statuses and the same `why`.
std::optional<CtrlSummary> probeController(const char* host, const char* user,
                                           const char* password,
                                           CtrlStatus* status,
                                           std::string* why = nullptr);

// Reads the output configuration from the co-bbbStrings endpoint (usesBBB
// non-zero) or the co-pixelStrings endpoint and returns the body unchanged
// and unparsed. Null on failure, with status 1, 2 or 3.
char* ctrl_get_output_config(const char* host, const char* user,
                             const char* password, int usesBBB,
                             CtrlStatus* status);

// Posts `json` to the output endpoint that usesBBB names. Returns 0 to 3,
// or 6 when a 2xx answer's body refuses the change (see kCtrlRefused).
// On failure `why` (may be null) receives the reason for messages: the
// answer's status with its reason phrase for status 3 ("HTTP 500 Internal
// Server Error", see httpStatusText), else ctrlStatusText. The other calls
// that change the controller report the same way.
CtrlStatus ctrl_post_output_config(const char* host, const char* user,
                                   const char* password, int usesBBB,
                                   const char* json,
                                   std::string* why = nullptr);

// Reads the universe-input file. `enabled` and `existed` (optional) are set
// to 0 first. A 2xx answer sets existed to 1 and returns the body, readable
// or not; enabled becomes 1 when the body is an object whose "channelInputs"
// is a non-empty array whose first element is an object with "enabled"
// equal to 1 (read like jsonInt). A 404 means the file is absent: null with
// status 0. Otherwise null with status 1, 2 or 3.
char* ctrl_get_universe_file(const char* host, const char* user,
                             const char* password, int* enabled, int* existed,
                             CtrlStatus* status);

// Deletes the universe-input file. Returns 0 for 2xx and for 404 (already
// absent), 6 for a 2xx answer that refuses the change, else 1, 2 or 3.
CtrlStatus ctrl_delete_universe_file(const char* host, const char* user,
                                     const char* password,
                                     std::string* why = nullptr);

// Posts kCtrlUniverseInputBody to the universe-input endpoint. Returns 0 to
// 3, or 6 (see ctrl_post_output_config).
CtrlStatus ctrl_enable_universe_input(const char* host, const char* user,
                                      const char* password,
                                      std::string* why = nullptr);

// Posts `json` (a saved universe-input configuration) to the universe-input
// endpoint. Returns 0 to 3, or 6 (see ctrl_post_output_config).
CtrlStatus ctrl_post_universe_inputs(const char* host, const char* user,
                                     const char* password, const char* json,
                                     std::string* why = nullptr);

// Rewrites an output configuration so that the ports named in `portSpecs`
// (`count` records; none when count < 1 or portSpecs is null) take a scan.
// Every object output of the first channel output whose "portNumber" (read
// like jsonInt, -1 when absent) equals the first matching record's gets a
// single fresh string: that record's start channel, pixel count and null
// nodes, the old first string's colour order when it names R, G and B (and
// W for 4 channels per pixel) once each, else "RGBW" for 4 channels per
// pixel and "RGB" for 3 (so every port shows the scan's colours as they
// are, whatever its emitters' order), the old first string's brightness
// limited to 1..40 (40 when there is none), gamma
// the text "1.0", and every other member of the old first string kept.
// Everything else is carried over. Returns the document written compactly
// with sorted keys, or null when `originalConfig` is null, does not read as
// an object, or its "channelOutputs" is not a non-empty array whose first
// element is an object.
char* ctrl_build_scan_config(const char* originalConfig,
                             const PortScanSpec* portSpecs, int32_t count);

// ctrl_build_scan_config for callers of the library's own; `placed` (not
// null) receives, for each record, whether an output took it. Also nullopt
// when `originalConfig` does not read within kCtrlJsonLimits.
std::optional<std::string> buildScanConfig(std::string_view originalConfig,
                                           const PortScanSpec* portSpecs,
                                           int32_t count,
                                           std::vector<bool>* placed);

// Builds the controller summary, compact JSON with its members in this
// order: platform, version, hostName, mode, variant (texts of the system
// information), usesBBB, cape (only with an object "capeInfo": id, name,
// version), outputType, subType, outputCount (from the first channel output
// of `outputConfig`), endpoint, and ports (one object per element of its
// "outputs": portNumber, pixelCount, startChannel, colorOrder, brightness,
// nullNodes). Texts are written as JSON strings (appendJsonString), control
// bytes escaped, so that the summary always reads back as JSON. Returns the
// empty text with *ok false when `systemInfo` is not an object or has an empty
// "Platform" or "Version" text; otherwise *ok is true. `ok` may be null.
std::string buildControllerSummary(const JsonValue& systemInfo,
                                   const JsonValue& outputConfig,
                                   std::string_view endpoint, bool* ok);

// The members buildControllerSummary writes; false (and `out` left as it
// was) where it gives the empty text.
bool summarizeController(const JsonValue& systemInfo,
                         const JsonValue& outputConfig,
                         std::string_view endpoint, CtrlSummary* out);

// The summary's text, as buildControllerSummary writes it.
std::string writeControllerSummary(const CtrlSummary& summary);

// True when `document` is an object whose "status" text does not begin with
// "ERROR" and whose "channelOutputs" is an array of at least one element.
bool isValidOutputConfig(const JsonValue& document);

// Why an output configuration read within kCtrlJsonLimits cannot serve:
// "not an output configuration" (see isValidOutputConfig), "more than 1024
// outputs" (kCtrlMaxOutputs); empty when it can.
std::string outputConfigTrouble(const JsonValue& document);

// Why a JSON answer did not read, for messages: "not JSON", "JSON nested
// too deeply", "more than 100000 JSON values", "a JSON text longer than
// 65536 bytes" (the bounds of kCtrlJsonLimits).
std::string jsonFailureText(JsonFailure failure);

}  // namespace nsc

#endif  // NSC_LINK_CONTROLLER_H_
