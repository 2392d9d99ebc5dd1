// A controller whose answers a test scripts, one per request target, for
// answers the rig's faults cannot give (a connection closed without a
// word, framing cut short, hostile bodies). It listens on port 80 of a
// fresh loopback address and records every request.
#ifndef NSC_SIM_RIG_SCRIPTED_CONTROLLER_H_
#define NSC_SIM_RIG_SCRIPTED_CONTROLLER_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/tcp_server.h"

namespace nsc::sim {

class ScriptedController {
 public:
  // Writes the whole answer to one request (or nothing); the connection
  // closes after it.
  using Answer = std::function<void(net::Socket client)>;

  // `answers` by request target; a target without one gets `otherwise`,
  // or, without that, a 404 with no body.
  explicit ScriptedController(std::map<std::string, Answer> answers,
                              Answer otherwise = nullptr)
      : answers_(std::move(answers)), otherwise_(std::move(otherwise)) {
    host_ = startOnFreshLoopback(
        &server_, kRigHttpPort,
        [this](net::Socket client) { return serve(client); });
  }

  // The loopback address; empty when no server could start.
  const std::string& host() const { return host_; }
  // "<method> <target>" of every request, in the order they came.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  AfterHandler serve(net::Socket client) {
    HttpRequestData request;
    if (!readHttpRequest(client, &request)) return AfterHandler::kClose;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request.method + " " + request.target);
    }
    const auto answer = answers_.find(request.target);
    if (answer != answers_.end()) {
      answer->second(client);
    } else if (otherwise_) {
      otherwise_(client);
    } else {
      const std::string notFound = httpAnswer(404, {}, "");
      net::sendAll(client, notFound.data(), notFound.size());
    }
    return AfterHandler::kClose;
  }

  const std::map<std::string, Answer> answers_;
  const Answer otherwise_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string host_;
  TcpServer server_;  // last: stops before the members it uses go
};

// An answer of `status` with `headers` and `body`, framed by its
// Content-Length.
inline ScriptedController::Answer scriptedAnswer(
    int status, std::vector<HttpHeader> headers, std::string body) {
  return [status, headers = std::move(headers),
          body = std::move(body)](net::Socket client) {
    const std::string answer = httpAnswer(status, headers, body);
    net::sendAll(client, answer.data(), answer.size());
  };
}

// The close without a word.
inline void closeWithoutAnswer(net::Socket) {}

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_SCRIPTED_CONTROLLER_H_
