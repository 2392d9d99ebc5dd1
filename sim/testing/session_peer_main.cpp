// A program that holds one scan session on one controller, for the tests
// of two programs on one controller (mapper/session/session_claim_test.cpp):
//
//   nsc_session_peer HOST connect|prepare
//
// Connects a session with a small virtual camera to the controller at
// HOST (no user, no password) and, with "prepare", selects the first port
// and prepares the scan. It reports one line each on its standard output:
// "connect failed: <error>" or "connected"; "notice: <notice>" when the
// connect has one; "prepare failed: <error>" or "prepared: <backup file>";
// then "ready". It holds the session until it reads "close" or the end of
// its input, then tears the session down, reports "closed" or "close
// failed: <error>", and ends with status 0 (2 for wrong arguments).
#include <iostream>
#include <memory>
#include <string>

#include "session/session.h"
#include "sim/rig/virtual_camera.h"

namespace {

int run(const std::string& host, bool prepare) {
  nsc::sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  auto session = std::make_unique<nsc::ScanSession>(
      std::make_unique<nsc::sim::VirtualCamera>(options), "cam", "");
  std::string error;
  if (!session->connect(host, "", "", &error)) {
    std::cout << "connect failed: " << error << std::endl;
  } else {
    std::cout << "connected" << std::endl;
    if (!session->connectNotice().empty()) {
      std::cout << "notice: " << session->connectNotice() << std::endl;
    }
    if (prepare && !session->ports().empty()) {
      session->ports()[0].selected = true;
      if (session->prepare(&error)) {
        std::cout << "prepared: " << session->backupPath() << std::endl;
      } else {
        std::cout << "prepare failed: " << error << std::endl;
      }
    }
  }
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "close") break;
  }
  if (session->shutdown(&error)) {
    std::cout << "closed" << std::endl;
  } else {
    std::cout << "close failed: " << error << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "connect" && mode != "prepare") {
    std::cerr << "usage: nsc_session_peer HOST connect|prepare\n";
    return 2;
  }
  return run(argv[1], mode == "prepare");
}
