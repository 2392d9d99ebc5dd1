/*
 * Simulates a pixel controller with two paths. A TcpServer hands each HTTP connection to serve(),
 * which may apply a queued fault before handle() answers from the stored state. A UDP thread in
 * receiveLoop() passes each datagram to record(), which decodes its DDP header and copies its
 * payload into channels_. Both paths share state_, faults_, channels_ and the request and datagram
 * records under mutex_. Any change the observer hears of takes observerMutex_ before mutex_, calls
 * back after releasing mutex_, then signals changed_ to wake the waits. start() binds through
 * bindAt(), and stop(), also run by the destructor, ends both paths.
 */
#include "sim/rig/rig_controller.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "sim/rig/loopback.h"

namespace nsc::sim {
namespace {

// Addresses tried before start() gives up.
constexpr int kBindAttempts = 50;
// Where rig addresses are shared: the one address every Winsock binds as
// asked, and how long a rig waits for another to let go of it.
constexpr char kSharedAddress[] = "127.0.0.1";
// With kRetryMs between tries, the shared-address wait allows roughly 60000 / 25 = 2400 bind
// attempts.
constexpr int kSharedAddressWaitMs = 60000;
constexpr int kRetryMs = 25;
// The spare port that finds out whether addresses are shared (neither the
// HTTP nor the DDP port, so the probe never stands in a rig's way).
constexpr std::uint16_t kProbePort = kRigDdpPort + 1;
// Each round whose first bind fails sleeps kRetryMs, so the probe gives up after about 40 × 25 =
// 1000 ms and reports addresses as not shared.
constexpr int kProbeRounds = 40;
// How often the DDP receiver looks at the stop flag.
constexpr int kReceivePollMs = 20;
// Room for any UDP datagram.
constexpr std::size_t kDatagramCapacity = 65536;
// The header record() decodes: flags, sequence, data type, destination, a 4-byte offset and a
// 2-byte length, with no timecode field.
constexpr std::size_t kDdpHeaderBytes = 10;

// Fixed bodies sent verbatim; none of them is built from the state.
constexpr char kStatusOkBody[] = R"({"status":"OK","message":""})";
constexpr char kNotFoundBody[] = R"({"status":"ERROR","message":"Not found"})";
constexpr char kUnauthorizedBody[] =
    R"({"status":"ERROR","message":"Unauthorized"})";
constexpr char kServerErrorBody[] =
    R"({"status":"ERROR","message":"Internal error"})";

// 24 characters hold any long long in decimal (at most 20 with the sign), so to_chars cannot run
// out of room and its error is not checked.
void appendInt(std::string& out, long long value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Texts of different lengths are unequal at once, so std::equal never reads past b; the cast to
// unsigned char keeps tolower defined for bytes above 127.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes standard Base64 with its padding; false on anything else.
bool decodeBase64(std::string_view text, std::string* out) {
  // Maps one Base64 character to its 6-bit value, or -1 for anything else, including '=' where it
  // is not taken as padding.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  // Padded Base64 always comes in groups of four characters; an empty text passes and decodes to
  // an empty string.
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    // Only the final group may carry padding: "==" leaves one output byte and "=" leaves two.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions count as 0 so the kept bits still land in place. An '=' anywhere else
      // reaches value() and fails, e.g. "AB=C" or an '=' in a group that is not the last.
      int v = k < 4 - padding ? value(text[i + k]) : 0;
      if (v < 0) return false;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // The 24 bits of a group are three bytes, high first. For values 16, 16 and two paddings the
    // group is 0x410000, and only its top byte 0x41 is kept.
    out->push_back(static_cast<char>(group >> 16));
    if (padding < 2) out->push_back(static_cast<char>(group >> 8));
    if (padding < 1) out->push_back(static_cast<char>(group));
  }
  return true;
}

}  // namespace

// One answer before it goes on the wire.
struct RigController::Answer {
  // The defaults are what kHold leaves in place; that answer is never sent.
  int status = 200;
  std::string body;
  bool changed = false;  // the request stored or removed something
};

std::string buildRigOutputConfig(const std::vector<RigPort>& ports,
                                 std::string_view type,
                                 std::string_view subType, int outputCount) {
  // The channel count is the furthest end over all ports, start plus channels per pixel times
  // (null nodes plus pixels). The default port, 100 RGB pixels from 0, gives 300; a four-letter
  // order such as RGBW counts 4 per pixel. No ports give 0.
  long long channelCount = 0;
  for (const RigPort& port : ports) {
    long long perPixel = port.colorOrder.size() == 4 ? 4 : 3;
    channelCount = std::max(
        channelCount,
        port.startChannel + perPixel * (port.nullNodes + port.pixelCount));
  }
  std::string out = R"({"channelOutputs":[{"type":)";
  appendJsonString(out, type);
  out += R"(,"subType":)";
  appendJsonString(out, subType);
  out += R"(,"enabled":1,"startChannel":0,"channelCount":)";
  appendInt(out, channelCount);
  out += R"(,"outputCount":)";
  // A negative outputCount falls back to the number of ports.
  appendInt(out, outputCount < 0 ? static_cast<long long>(ports.size())
                                 : outputCount);
  out += R"(,"outputs":[)";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const RigPort& port = ports[i];
    if (i > 0) out += ',';
    out += R"({"portNumber":)";
    appendInt(out, port.portNumber);
    out += R"(,"protocol":"ws2811","virtualStrings":[{"description":"",)";
    out += R"("startChannel":)";
    appendInt(out, port.startChannel);
    out += R"(,"pixelCount":)";
    appendInt(out, port.pixelCount);
    out += R"(,"groupCount":1,"reverse":0,"colorOrder":)";
    appendJsonString(out, port.colorOrder);
    out += R"(,"nullNodes":)";
    appendInt(out, port.nullNodes);
    out += R"(,"zigZag":0,"brightness":)";
    appendInt(out, port.brightness);
    out += R"(,"gamma":"1.0","endNulls":0}]})";
  }
  out += "]}]}";
  return out;
}

std::string buildRigUniverseFile(int enabled) {
  std::string out = R"({"channelInputs":[{"type":"universes","enabled":)";
  appendInt(out, enabled);
  out += R"(,"timeout":1000,"startChannel":1,"channelCount":512,"universes":[)"
         R"({"active":1,"description":"","id":1,"startChannel":1,)"
         R"("universeCount":1,"channelCount":512,"type":0,"address":"",)"
         R"("priority":0}]}]})";
  return out;
}

std::string buildRigSystemInfo(const RigControllerState& state) {
  if (state.systemInfoText) return *state.systemInfoText;
  std::string out = R"({"HostName":)";
  appendJsonString(out, state.hostName);
  out += R"(,"HostDescription":"","Platform":)";
  appendJsonString(out, state.platform);
  out += R"(,"Variant":)";
  appendJsonString(out, state.variant);
  out += R"(,"Mode":)";
  appendJsonString(out, state.mode);
  out += R"(,"Version":)";
  appendJsonString(out, state.version);
  // capeInfo is left out entirely when unset rather than written as null.
  if (state.capeInfo) {
    out += R"(,"capeInfo":{"id":)";
    appendJsonString(out, state.capeInfo->id);
    out += R"(,"name":)";
    appendJsonString(out, state.capeInfo->name);
    out += R"(,"version":)";
    appendJsonString(out, state.capeInfo->version);
    out += '}';
  }
  out += '}';
  return out;
}

// bbbStrings stays unset, so its GET answers 404 until something is posted.
RigControllerState defaultRigState() {
  RigControllerState state;
  RigPort port;
  port.pixelCount = 100;
  port.brightness = 50;
  state.pixelStrings = buildRigOutputConfig({port});
  state.universeFile = buildRigUniverseFile();
  return state;
}

// A linear scan that returns the first match; the pointer points into headers and is valid only
// while this request and its headers are unchanged.
const std::string* RigRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::uint8_t> RigDatagram::payload() const {
  // For a well-formed datagram the bytes after the header are exactly `length` bytes.
  if (malformed || raw.size() < kDdpHeaderBytes) return {};
  return std::vector<std::uint8_t>(raw.begin() + kDdpHeaderBytes, raw.end());
}

RigController::RigController(RigControllerState state)
    : state_(std::move(state)) {}

// Stopping joins udpThread_, which uses this object; destroying a still-joinable std::thread would
// call std::terminate.
RigController::~RigController() { stop(); }

bool rigAddressIsShared() {
  // The probe runs once per process; C++ makes the static's initialization run once even when
  // several threads reach it.
  static const bool shared = [] {
    for (int round = 0; round < kProbeRounds; ++round) {
      // A failed first bind of the probe port means another process holds it, so the round waits
      // and tries again.
      net::Socket first = net::bindUdp(nextLoopbackAddress(), kProbePort);
      if (first == net::kNoSocket) {
        // Another process probes right now.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
        continue;
      }
      // Up to three more binds of the same port on further addresses. If any succeeds, addresses
      // are separate; if none does, the first bind took the port on every address and sharing is
      // reported.
      bool second = false;
      for (int i = 0; i < 3 && !second; ++i) {
        net::Socket other = net::bindUdp(nextLoopbackAddress(), kProbePort);
        second = other != net::kNoSocket;
        net::closeSocket(other);
      }
      net::closeSocket(first);
      return !second;
    }
    // After every round failed its first bind, sharing is reported as absent.
    return false;
  }();
  return shared;
}

bool RigController::bindAt(const std::string& address, std::string* error) {
  // Read at once: the clean-up after a failed bind makes system calls too.
  auto bindFailed = [&](std::uint16_t port) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " +
             net::errorText(net::lastError());
    return false;
  };
  // UDP is bound before HTTP, so a failed HTTP start only has to close the datagram socket; host_
  // and udp_ are set only once both succeed.
  net::Socket udp = net::bindUdp(address, kRigDdpPort);
  if (udp == net::kNoSocket) return bindFailed(kRigDdpPort);
  if (!http_.start(address, kRigHttpPort,
                   [this](net::Socket client) { return serve(client); })) {
    bindFailed(kRigHttpPort);
    net::closeSocket(udp);
    return false;
  }
  host_ = address;
  udp_ = udp;
  // Reset before the thread starts so that an earlier stop() does not end the new receive loop at
  // once.
  stopping_ = false;
  udpThread_ = std::thread([this] { receiveLoop(); });
  return true;
}

bool RigController::start(std::string* error) {
  // Holds the "already runs" reason for the check below; each failed bindAt overwrites it, so a
  // later failure reports the last bind error.
  std::string why = "the rig already runs";
  auto failed = [&] {
    if (error) *error = why;
    return false;
  };
  // udp_ doubles as the running flag: only a successful bindAt sets it and stop() clears it.
  if (udp_ != net::kNoSocket) return failed();
  if (rigAddressIsShared()) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kSharedAddressWaitMs);
    // The deadline is checked only after a failed attempt, so at least one bind is always tried.
    while (!bindAt(kSharedAddress, &why)) {
      if (std::chrono::steady_clock::now() >= deadline) return failed();
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    return true;
  }
  // Without sharing, 50 successive addresses are tried with no pause between them.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (bindAt(nextLoopbackAddress(), &why)) return true;
  }
  return failed();
}

void RigController::stop() {
  // The flag comes first so receiveLoop leaves within one poll period. The socket is closed only
  // after the join, so the loop never polls a closed socket.
  stopping_ = true;
  http_.stop();
  if (udpThread_.joinable()) udpThread_.join();
  net::closeSocket(udp_);
  udp_ = net::kNoSocket;
}

RigControllerState RigController::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void RigController::setState(const RigControllerState& state) {
  updateState([&](RigControllerState& s) { s = state; });
}

// observerMutex_ spans the whole change, so callbacks arrive one at a time in change order. The
// copy is taken under mutex_ only when someone listens, and the callback runs after mutex_ is
// released so it may read the rig.
void RigController::updateState(
    const std::function<void(RigControllerState&)>& change) {
  std::lock_guard<std::mutex> notifying(observerMutex_);
  std::optional<RigControllerState> newState;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change(state_);
    if (observer_.stateChanged) newState = state_;
  }
  if (newState) observer_.stateChanged(*newState);
}

// Taking observerMutex_ keeps the observer from being swapped while a callback runs.
void RigController::setObserver(RigObserver observer) {
  std::lock_guard<std::mutex> notifying(observerMutex_);
  observer_ = std::move(observer);
}

void RigController::addFault(const RigFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void RigController::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<RigRequest> RigController::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<RigRequest>(requests_.begin(), requests_.end());
}

std::size_t RigController::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestCount_;
}

// The count restarts at zero, so a later waitForRequests counts only requests after the clear.
void RigController::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  requestCount_ = 0;
}

// changed_ is shared with datagrams, so a wake for either re-checks this predicate under mutex_; n
// of 0 returns true at once.
bool RigController::waitForRequests(std::size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requestCount_ >= n; });
}

std::vector<std::uint8_t> RigController::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

std::vector<RigDatagram> RigController::datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<RigDatagram>(datagrams_.begin(), datagrams_.end());
}

std::size_t RigController::datagramCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagramCount_;
}

bool RigController::waitForDatagrams(std::size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return datagramCount_ >= n; });
}

// The observer hears an empty buffer, with the current time, even when nothing had been shown.
void RigController::clearDatagrams() {
  std::lock_guard<std::mutex> notifying(observerMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    datagrams_.clear();
    datagramCount_ = 0;
    channels_.clear();
  }
  if (observer_.channelsShown) {
    observer_.channelsShown(std::chrono::steady_clock::now(), {});
  }
}

// Called from handle() with mutex_ held. With neither user nor password every request passes. The
// scheme is compared case-insensitively, and the decoded text must equal "user:password" exactly,
// e.g. "a:b" for user a and password b.
bool RigController::authorized(const RigRequest& request) const {
  if (state_.user.empty() && state_.password.empty()) return true;
  const std::string* value = request.header("Authorization");
  if (value == nullptr) return false;
  std::string_view text(*value);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos ||
      !equalsIgnoreCase(text.substr(0, space), "Basic")) {
    return false;
  }
  // Removes the text up to the first space; the loop then strips any further spaces before the
  // Base64.
  text.remove_prefix(space);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::string credentials;
  return decodeBase64(text, &credentials) &&
         credentials == state_.user + ":" + state_.password;
}

// Caller holds mutex_. Faults are tried in insertion order, and a positive count drops by one,
// erasing the fault at zero. A count that is not positive is never decremented, so that fault
// stays until clearFaults(). The copy survives the erase.
std::optional<RigFault> RigController::takeFault(const RigRequest& request) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!it->path.empty() && it->path != request.path) continue;
    RigFault fault = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Caller holds mutex_. Authorization comes first, so a rejected request stores nothing; changed is
// set only where a POST or DELETE stored or removed something.
RigController::Answer RigController::handle(const RigRequest& request) {
  if (!authorized(request)) return {401, kUnauthorizedBody};
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (path == kRigSystemInfoPath && method == "GET") {
    return {200, buildRigSystemInfo(state_)};
  }
  if (path == kRigPixelStringsPath || path == kRigBbbStringsPath) {
    // Picks which of the two optionals to read or overwrite; a POST stores the body verbatim even
    // when it is not JSON.
    std::optional<std::string>& config =
        path == kRigPixelStringsPath ? state_.pixelStrings : state_.bbbStrings;
    if (method == "GET") {
      if (!config) return {404, kNotFoundBody};
      return {200, *config};
    }
    if (method == "POST") {
      config = request.body;
      return {200, kStatusOkBody, true};
    }
  }
  // Only POST is served here; a GET falls through to 404.
  if (path == kRigUniverseInputsPath && method == "POST") {
    state_.universeInputs = request.body;
    state_.universeFile = request.body;
    return {200, kStatusOkBody, true};
  }
  if (path == kRigUniverseFilePath) {
    if (method == "GET") {
      if (!state_.universeFile) return {404, kNotFoundBody};
      return {200, *state_.universeFile};
    }
    if (method == "DELETE") {
      if (!state_.universeFile) return {404, kNotFoundBody};
      state_.universeFile.reset();
      return {200, kStatusOkBody, true};
    }
  }
  return {404, kNotFoundBody};
}

AfterHandler RigController::serve(net::Socket client) {
  // While offline, the connection is closed without reading or recording the request.
  if (offline_) return AfterHandler::kClose;
  HttpRequestData data;
  if (!readHttpRequest(client, &data)) return AfterHandler::kClose;
  RigRequest request;
  request.method = std::move(data.method);
  request.path = std::move(data.target);
  request.headers = std::move(data.headers);
  request.body = std::move(data.body);
  request.arrival = std::chrono::steady_clock::now();

  // The fault is consumed before its delay, so it is used up even when the wait is cut short.
  std::optional<RigFault> fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault = takeFault(request);
  }
  // A true result from waitForStop closes the connection with the request neither answered nor
  // recorded.
  if (fault && fault->delayMs > 0 && http_.waitForStop(fault->delayMs)) {
    return AfterHandler::kClose;
  }

  // Without a fault a request is answered like a slow one whose delay is over.
  RigFaultAction action = fault ? fault->action : RigFaultAction::kSlow;
  Answer answer;
  // Held through handling so this request's stateChanged call keeps its order against other
  // changes; unique_lock lets it be released before the notify.
  std::unique_lock<std::mutex> notifying(observerMutex_);
  std::optional<RigControllerState> newState;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (action) {
      case RigFaultAction::kStatus401:
        answer = {401, kUnauthorizedBody};
        break;
      case RigFaultAction::kStatus404:
        answer = {404, kNotFoundBody};
        break;
      case RigFaultAction::kStatus500:
        answer = {500, kServerErrorBody};
        break;
      // Only a fault selects this action, so fault is set here. The path's stored configuration is
      // reused when it parses as an object; otherwise a bare object with an empty channelOutputs
      // array is used. Either way only "status" is set and the state is untouched.
      case RigFaultAction::kErrorStatus: {
        const std::optional<std::string>* config = nullptr;
        if (request.path == kRigPixelStringsPath) config = &state_.pixelStrings;
        if (request.path == kRigBbbStringsPath) config = &state_.bbbStrings;
        JsonValue document;
        if (config == nullptr || !*config || !parseJson(**config, document) ||
            document.kind != kObject) {
          document = JsonValue{};
          document.kind = kObject;
          document.object["channelOutputs"].kind = kArray;
        }
        setJsonString(document, "status", fault->text);
        answer.status = 200;
        serializeJson(document, answer.body);
        break;
      }
      case RigFaultAction::kHold:
        break;
      case RigFaultAction::kAnswerText:
        answer = {200, fault->text};
        break;
      // These three answer like a normal request and differ only in how the answer is sent below.
      case RigFaultAction::kDropMidAnswer:
      case RigFaultAction::kChunked:
      case RigFaultAction::kSlow:
        answer = handle(request);
        break;
    }
    // Fault answers never set changed, so only handle() can lead to a stateChanged call.
    if (answer.changed && observer_.stateChanged) newState = state_;
  }
  if (newState) observer_.stateChanged(*newState);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded after the observer call and before any byte is sent.
    requests_.push_back(std::move(request));
    if (requests_.size() > kRigMaxRequestRecords) requests_.pop_front();
    ++requestCount_;
  }
  // Released before the notify so waiting threads do not wake into a held lock.
  notifying.unlock();
  changed_.notify_all();
  if (action == RigFaultAction::kHold) return AfterHandler::kHold;

  std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}};
  if (answer.status == 401) {
    headers.push_back({"WWW-Authenticate", "Basic realm=\"Orvel\""});
  }
  const bool chunked = action == RigFaultAction::kChunked;
  if (chunked) headers.push_back({"Transfer-Encoding", "chunked"});
  headers.push_back({"Connection", "close"});
  // The body size goes in the head unless the answer is chunked.
  std::string head =
      httpAnswerHead(answer.status, headers,
                     chunked ? -1 : static_cast<long long>(answer.body.size()));

  const std::string& body = answer.body;
  // The head announces the full length but only half the body follows: an 11-byte body sends 5.
  if (action == RigFaultAction::kDropMidAnswer) {
    head.append(body, 0, body.size() / 2);
    net::sendAll(client, head.data(), head.size());
    return AfterHandler::kClose;
  }
  if (action != RigFaultAction::kChunked) {
    head += body;
    net::sendAll(client, head.data(), head.size());
    return AfterHandler::kClose;
  }
  // Each chunk in a send of its own, so that the client sees them apart.
  if (!net::sendAll(client, head.data(), head.size())) {
    return AfterHandler::kClose;
  }
  // A chunkSize of 0 counts as 1 so the loop advances. A 20-byte body with size 7 goes as chunks
  // of 7, 7 and 6, each prefixed by its size in hex.
  std::size_t size = std::max<std::size_t>(fault->chunkSize, 1);
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::size_t n = std::min(size, body.size() - at);
    char digits[20];
    // 20 characters hold any size_t in hex.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
    std::string chunk(digits, end);
    chunk += "\r\n";
    chunk.append(body, at, n);
    chunk += "\r\n";
    if (!net::sendAll(client, chunk.data(), chunk.size())) {
      return AfterHandler::kClose;
    }
  }
  // The zero-length chunk and empty trailer end the chunked body.
  net::sendAll(client, "0\r\n\r\n", 5);
  return AfterHandler::kClose;
}

// Polls in 20 ms steps so stopping_ is seen promptly; after a wait error it sleeps as well, so it
// does not spin.
void RigController::receiveLoop() {
  std::vector<std::uint8_t> buffer(kDatagramCapacity);
  while (!stopping_) {
    net::WaitResult wait = net::waitReadable(udp_, kReceivePollMs);
    if (wait == net::WaitResult::kError) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReceivePollMs));
    }
    if (wait != net::WaitResult::kReady) continue;
    std::size_t received = 0;
    // An error here is a port-unreachable report on Winsock: not ours.
    if (net::receiveFrom(udp_, buffer.data(), buffer.size(), &received,
                         nullptr) != net::ReadResult::kData) {
      continue;
    }
    // The datagram is still read while offline, so it is dropped rather than left queued.
    if (offline_) continue;
    RigDatagram datagram;
    datagram.arrival = std::chrono::steady_clock::now();
    datagram.raw.assign(buffer.begin(), buffer.begin() + received);
    record(std::move(datagram));
  }
}

// Decodes outside the lock and marks the datagram malformed unless its size is exactly 10 plus its
// length; for example, length 300 needs 310 bytes.
void RigController::record(RigDatagram datagram) {
  const std::vector<std::uint8_t>& raw = datagram.raw;
  if (raw.size() < kDdpHeaderBytes) {
    datagram.malformed = true;
  } else {
    datagram.flags = raw[0];
    // Only the low four bits of byte 1 are kept as the sequence.
    datagram.sequence = raw[1] & 0x0F;
    datagram.dataType = raw[2];
    datagram.destination = raw[3];
    datagram.offset = std::uint32_t{raw[4]} << 24 |
                      std::uint32_t{raw[5]} << 16 | std::uint32_t{raw[6]} << 8 |
                      raw[7];
    datagram.length = static_cast<std::uint16_t>(raw[8] << 8 | raw[9]);
    datagram.malformed = raw.size() != kDdpHeaderBytes + datagram.length;
  }
  std::lock_guard<std::mutex> notifying(observerMutex_);
  std::optional<std::vector<std::uint8_t>> shown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!datagram.malformed) {
      // The end is computed in 64 bits so offset plus length cannot overflow, then clipped. Offset
      // 1048570 with length 12 stops at 1048576, so only 6 bytes are written; an offset past the
      // limit writes nothing. The buffer only grows here.
      std::uint64_t end = std::uint64_t{datagram.offset} + datagram.length;
      std::size_t stop = static_cast<std::size_t>(
          std::min<std::uint64_t>(end, kRigMaxChannels));
      if (stop > channels_.size()) channels_.resize(stop);
      for (std::size_t i = datagram.offset; i < stop; ++i) {
        channels_[i] = raw[kDdpHeaderBytes + (i - datagram.offset)];
      }
      // A snapshot is taken only for a push datagram with a listener.
      if (datagram.push() && observer_.channelsShown) shown = channels_;
    }
  }
  // The callback runs outside mutex_ but under observerMutex_, and before the datagram is counted.
  if (shown) observer_.channelsShown(datagram.arrival, *shown);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    datagrams_.push_back(std::move(datagram));
    if (datagrams_.size() > kRigMaxDatagramRecords) datagrams_.pop_front();
    ++datagramCount_;
  }
  changed_.notify_all();
}

// The flag is set first so serve() and receiveLoop() start dropping at once. Going back online
// returns without touching the buffer; going offline clears it and reports it empty, leaving state
// and records alone.
void RigController::setOffline(bool offline) {
  offline_ = offline;
  if (!offline) return;
  std::lock_guard<std::mutex> notifying(observerMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.clear();
  }
  if (observer_.channelsShown) {
    observer_.channelsShown(std::chrono::steady_clock::now(), {});
  }
}

}  // namespace nsc::sim
