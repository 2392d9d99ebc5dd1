// The rig's controller: a stand-in for an Orvel pixel controller on a
// loopback address of its own. It answers the controller's REST API over
// HTTP/1.1 on TCP port 80 and receives DDP channel data on UDP port 4048,
// records everything it was sent, and can be told to misbehave.
//
// HTTP endpoints (anything else answers 404):
//   GET    /api/system/info                    the system information
//   GET    /api/channel/output/co-pixelStrings the output configuration, as
//   GET    /api/channel/output/co-bbbStrings   stored (404 when absent)
//   POST   /api/channel/output/co-pixelStrings stores the body verbatim as the
//   POST   /api/channel/output/co-bbbStrings   configuration of that form
//   POST   /api/channel/output/universeInputs  stores the body verbatim
//   GET    /api/configfile/ci-universes.json   the universe-input file
//   DELETE /api/configfile/ci-universes.json   removes it (404 when absent)
// A known path asked with another method answers 404 as well.
//
// The universe inputs and their file: the controller saves its universe
// input configuration to ci-universes.json, so a POST to universeInputs sets
// both `universeInputs` and `universeFile` to the body. Deleting the file
// leaves `universeInputs` alone; a later POST writes the file again.
//
// Every answer is "HTTP/1.1 <code> <reason>", Content-Type application/json,
// Content-Length (unless chunked) and "Connection: close", then the body;
// the connection is closed after each answer.
//
// With a user or a password set, every request must carry
// "Authorization: Basic <base64 of user:password>"; any other request is
// answered 401 (with a WWW-Authenticate header) and changes nothing.
//
// DDP: every datagram is recorded (decoded and raw) and, when well formed,
// its payload is written into the channel buffer at its data offset. As on
// a DDP display, the pixels show the buffer once a datagram with the push
// flag completes it (see RigObserver).
//
// All accessors may be called from any thread while the rig runs.
#ifndef NSC_SIM_RIG_RIG_CONTROLLER_H_
#define NSC_SIM_RIG_RIG_CONTROLLER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "sim/rig/tcp_server.h"

namespace nsc::sim {

// The controller's paths.
inline constexpr char kRigSystemInfoPath[] = "/api/system/info";
inline constexpr char kRigPixelStringsPath[] =
    "/api/channel/output/co-pixelStrings";
inline constexpr char kRigBbbStringsPath[] =
    "/api/channel/output/co-bbbStrings";
inline constexpr char kRigUniverseInputsPath[] =
    "/api/channel/output/universeInputs";
inline constexpr char kRigUniverseFilePath[] =
    "/api/configfile/ci-universes.json";

// The ports a real controller listens on.
inline constexpr std::uint16_t kRigHttpPort = 80;
inline constexpr std::uint16_t kRigDdpPort = 4048;

// The channel buffer never grows beyond this many channels; payload bytes
// beyond it are dropped.
inline constexpr std::size_t kRigMaxChannels = std::size_t{1} << 20;
// The newest this many requests and datagrams are kept; older records are
// dropped (the counts go on counting them).
inline constexpr std::size_t kRigMaxRequestRecords = 10000;
inline constexpr std::size_t kRigMaxDatagramRecords = 65536;

// The "capeInfo" member of the system information.
struct RigCapeInfo {
  std::string id;
  std::string name;
  std::string version;
};

// Everything the controller serves and stores. Texts are served and stored
// byte for byte; an absent optional text makes its GET answer 404.
struct RigControllerState {
  // System information members.
  std::string platform = "Orvel-P16";
  std::string version = "7.2";
  std::string hostName = "rig";
  std::string mode = "player";
  std::string variant;
  std::optional<RigCapeInfo> capeInfo;
  // When set, served as the system information instead of the document
  // built from the members above (for odd documents: not an object, no
  // "Platform", broken JSON...).
  std::optional<std::string> systemInfoText;

  // The output configuration in its two forms.
  std::optional<std::string> pixelStrings;
  std::optional<std::string> bbbStrings;

  // The body of the last POST to universeInputs (empty before the first).
  std::string universeInputs;
  // The universe-input file ci-universes.json.
  std::optional<std::string> universeFile;

  // Basic authentication is required when either is non-empty.
  std::string user;
  std::string password;
};

// One pixel port of an output configuration the builders write.
struct RigPort {
  int portNumber = 0;
  int pixelCount = 0;
  int startChannel = 0;
  std::string colorOrder = "RGB";
  int nullNodes = 0;
  int brightness = 100;
};

// The output type names the builders use by default.
inline constexpr char kRigPixelStringsType[] = "OrvelPixels";
inline constexpr char kRigPixelStringsSubType[] = "P16";
inline constexpr char kRigBbbStringsType[] = "OrvelBBB";
inline constexpr char kRigBbbStringsSubType[] = "B48";

// Builds an output configuration document (either form has the same shape):
//   {"channelOutputs":[{"type":T,"subType":S,"enabled":1,"startChannel":0,
//     "channelCount":C,"outputCount":N,"outputs":[{"portNumber":P,
//     "protocol":"ws2811","virtualStrings":[{"description":"",
//     "startChannel":..,"pixelCount":..,"groupCount":1,"reverse":0,
//     "colorOrder":..,"nullNodes":..,"zigZag":0,"brightness":..,
//     "gamma":"1.0","endNulls":0}]}, ...]}]}
// with one output per port, in the order given. `outputCount` negative
// means the number of ports; C is the end of the highest port's channels.
std::string buildRigOutputConfig(
    const std::vector<RigPort>& ports,
    std::string_view type = kRigPixelStringsType,
    std::string_view subType = kRigPixelStringsSubType, int outputCount = -1);

// A universe-input file holding one universe input (universe 1, 512
// channels from channel 1); `enabled` is the input's "enabled" number.
std::string buildRigUniverseFile(int enabled = 1);

// The system information document the state serves (its systemInfoText
// when set).
std::string buildRigSystemInfo(const RigControllerState& state);

// A typical controller: the defaults above, one co-pixelStrings port
// (port 0, 100 RGB pixels from channel 0, brightness 50), no co-bbbStrings,
// and the universe file of buildRigUniverseFile().
RigControllerState defaultRigState();

// What a fault does to a request it matches.
enum class RigFaultAction {
  kStatus401,      // answers 401; the request changes nothing
  kStatus404,      // answers 404; the request changes nothing
  kStatus500,      // answers 500; the request changes nothing
  kErrorStatus,    // answers 200 with a "status" text beginning with ERROR
                   // (`text`): the stored configuration of the path with
                   // "status" set, or {"status":...,"channelOutputs":[]}
                   // when there is none or it is not an object; changes
                   // nothing
  kDropMidAnswer,  // handles the request, sends the status line, the headers
                   // (with the full Content-Length) and half the body, then
                   // closes
  kChunked,        // handles the request and answers with Transfer-Encoding
                   // chunked, the body in chunks of `chunkSize` bytes
  kHold,           // never answers: holds the connection silently until the
                   // rig stops; changes nothing
  kSlow,           // handles the request normally after `delayMs`
  kAnswerText,     // answers 200 with `text` as the body (as a controller
                   // whose configuration changed an instant before);
                   // changes nothing
};

// A switchable fault. It matches a request when `method` (empty: any) and
// `path` (empty: any) equal the request's, for the next `count` matching
// requests (negative: until cleared). `delayMs` delays any action, not only
// kSlow. Faults are tried in the order they were added; the first that
// matches applies and uses up one of its count.
struct RigFault {
  RigFaultAction action = RigFaultAction::kStatus500;
  std::string method;
  std::string path;
  int count = -1;
  int delayMs = 0;
  std::size_t chunkSize = 7;
  std::string text = "ERROR: channel outputs unavailable";
};

// One request as the controller received it.
struct RigRequest {
  std::string method;
  std::string path;  // the request target, unchanged
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::chrono::steady_clock::time_point arrival;

  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// One received DDP datagram. The decoded fields are valid when `raw` holds
// at least the 10 header bytes.
struct RigDatagram {
  std::vector<std::uint8_t> raw;  // the datagram, every byte
  // Shorter than the header, or not exactly 10 + `length` bytes long (the
  // rig takes no timecode field); its payload is not applied.
  bool malformed = false;
  std::uint8_t flags = 0;        // byte 0 (0x40 version 1, 0x01 push)
  std::uint8_t sequence = 0;     // byte 1, low four bits
  std::uint8_t dataType = 0;     // byte 2
  std::uint8_t destination = 0;  // byte 3
  std::uint32_t offset = 0;      // bytes 4 to 7, big-endian
  std::uint16_t length = 0;      // bytes 8 and 9, big-endian
  std::chrono::steady_clock::time_point arrival;

  bool push() const { return (flags & 0x01) != 0; }
  // The payload bytes behind the header (empty when malformed).
  std::vector<std::uint8_t> payload() const;
};

// Tells someone outside the rig (the LED world) what the pixels show and
// how the controller is configured. Each callback runs on the thread that
// made the change, outside the rig's lock, one call at a time and in the
// order of the changes. A callback may read the rig but must not change it
// (setState, updateState, clearDatagrams, setObserver): that deadlocks.
struct RigObserver {
  // The whole channel buffer once a well-formed datagram with the push flag
  // has been applied (its arrival time with it), and the emptied buffer
  // after clearDatagrams. Runs before the datagram is counted, so a
  // waitForDatagrams that sees it returns after the call.
  std::function<void(std::chrono::steady_clock::time_point arrival,
                     const std::vector<std::uint8_t>& channels)>
      channelsShown;
  // The state after every change: a request that stored or removed
  // something, setState and updateState. Runs before the request is
  // recorded and answered.
  std::function<void(const RigControllerState& state)> stateChanged;
};

// True where a datagram socket bound to a loopback address other than
// 127.0.0.1 takes the port on every address (Wine's Winsock binds such a
// socket to the wildcard address). There every rig listens on 127.0.0.1, so
// only one rig per machine runs at a time; tests that need two at once skip.
// Found out once per process with two binds of a spare port.
bool rigAddressIsShared();

class RigController {
 public:
  explicit RigController(RigControllerState state = defaultRigState());
  ~RigController();  // stops
  RigController(const RigController&) = delete;
  RigController& operator=(const RigController&) = delete;

  // Picks a loopback address with nextLoopbackAddress() and binds TCP 80 and
  // UDP 4048 on it, trying up to 50 addresses; then serves. Where rig
  // addresses are shared (see rigAddressIsShared) it binds 127.0.0.1 instead,
  // waiting up to 60 s for another rig to free it. False when no address
  // could be bound or the rig already runs; `error` (may be null) then
  // tells why, with the system's text of the last failed bind ("bind
  // 127.0.3.4:80: Permission denied").
  bool start(std::string* error = nullptr);

  // Stops serving (held and slow connections are closed at once) and joins
  // every thread. Prompt and idempotent; the records stay readable.
  void stop();

  // The dotted address the rig listens on (empty before start()): the host
  // to hand to the clients.
  const std::string& host() const { return host_; }

  // The state, as a copy, and its replacement. updateState runs `change`
  // on the state under the rig's lock.
  RigControllerState state() const;
  void setState(const RigControllerState& state);
  void updateState(const std::function<void(RigControllerState&)>& change);

  // Replaces the observer; empty callbacks are not called.
  void setObserver(RigObserver observer);

  // Faults (see RigFault).
  void addFault(const RigFault& fault);
  void clearFaults();

  // The recorded requests, oldest first; their number since the last clear
  // (counting dropped records); clearing; and a wait of at most `timeoutMs`
  // until at least `n` requests arrived since the last clear (true when
  // they did). A request is recorded, and its change applied, before it is
  // answered.
  std::vector<RigRequest> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  bool waitForRequests(std::size_t n, int timeoutMs) const;

  // The channel buffer the pixels show (as long as the furthest byte
  // written), the recorded datagrams, oldest first, their number since the
  // last clear, a bounded wait as for requests, and clearing (the records,
  // the count and the channel buffer).
  std::vector<std::uint8_t> channels() const;
  std::vector<RigDatagram> datagrams() const;
  std::size_t datagramCount() const;
  bool waitForDatagrams(std::size_t n, int timeoutMs) const;
  void clearDatagrams();

  // A controller switched off or cut from the network, and back on the
  // same address: while offline, every connection is closed unread and
  // every datagram dropped; going offline darkens the pixels (the observer
  // hears an empty channel buffer). The state and the records stay.
  void setOffline(bool offline);

 private:
  struct Answer;

  bool bindAt(const std::string& address, std::string* error);
  AfterHandler serve(net::Socket client);
  Answer handle(const RigRequest& request);
  bool authorized(const RigRequest& request) const;
  std::optional<RigFault> takeFault(const RigRequest& request);
  void receiveLoop();
  void record(RigDatagram datagram);

  // Taken before mutex_ by every change that the observer hears of, and
  // held over the call, so that calls come one at a time and in order.
  std::mutex observerMutex_;
  RigObserver observer_;  // guarded by observerMutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  RigControllerState state_;
  std::vector<RigFault> faults_;
  std::deque<RigRequest> requests_;
  std::size_t requestCount_ = 0;
  std::deque<RigDatagram> datagrams_;
  std::size_t datagramCount_ = 0;
  std::vector<std::uint8_t> channels_;

  std::string host_;
  TcpServer http_;
  net::Socket udp_ = net::kNoSocket;
  std::thread udpThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> offline_{false};
};

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_RIG_CONTROLLER_H_
