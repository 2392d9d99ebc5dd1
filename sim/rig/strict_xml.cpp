/*
 * Runs xmllint as a child with the document on its standard input, collects its merged output and
 * errors until the stream ends, and lets the exit status decide; failing to start, to finish in
 * time or to pass gives false with the reason.
 */
#include "sim/rig/strict_xml.h"

#include <chrono>

#include "sim/testing/subprocess.h"

namespace nsc::sim {

bool strictXmlReads(const std::string& document, std::string* complaint) {
  std::string said;
  auto refuse = [&](const std::string& why) {
    if (complaint != nullptr) *complaint = why;
    return false;
  };
  platform::ChildOptions options;
  options.errors = platform::ChildErrors::kToOutput;
  platform::ChildProcess reader;
  std::string error;
  // --nonet: the document is read alone, never with anything it names.
  if (!reader.start("xmllint", {"--noout", "--nonet", "-"}, options, &error)) {
    return refuse("xmllint did not start: " + error);
  }
  reader.writeInput(document);
  reader.closeInput();
  // Generous bounds: a loaded machine, or Wine starting a Unix program.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  platform::ChildRead read = platform::ChildRead::kData;
  // Timeouts and data keep the loop going and anything else ends it; the 60-second deadline bounds
  // the whole read even when every 5-second read times out.
  while (read == platform::ChildRead::kData ||
         read == platform::ChildRead::kTimeout) {
    if (std::chrono::steady_clock::now() > deadline) {
      return refuse("xmllint did not end");
    }
    read = reader.read(&said, 64 * 1024, 5.0);
  }
  int exitCode = -1;
  if (!reader.wait(30.0, &exitCode)) return refuse("xmllint did not end");
  if (exitCode == 127) return refuse("xmllint is not installed");
  if (exitCode != 0) {
    return refuse("xmllint exit " + std::to_string(exitCode) + ": " + said);
  }
  return true;
}

}  // namespace nsc::sim
