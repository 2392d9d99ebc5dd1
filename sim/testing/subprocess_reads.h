// The part of ChildProcess::readLine and read that both twins share: how
// lines and bytes are taken from what was read. Each twin supplies `fill`,
// which reads once from the child's output into `pending`, waiting until
// the deadline it holds, and answers as a read does. Internal to the twins.
#ifndef NSC_SIM_TESTING_SUBPROCESS_READS_H_
#define NSC_SIM_TESTING_SUBPROCESS_READS_H_

#include <algorithm>
#include <cstddef>
#include <string>

#include "sim/testing/subprocess.h"

namespace nsc::platform::internal {

template <typename Fill>
ChildRead takeLine(std::string* pending, std::string* line, Fill fill) {
  for (;;) {
    const std::size_t end = pending->find('\n');
    if (end != std::string::npos) {
      std::size_t length = end;
      if (length > 0 && (*pending)[length - 1] == '\r') --length;
      line->assign(*pending, 0, length);
      pending->erase(0, end + 1);
      return ChildRead::kData;
    }
    if (pending->size() > kChildMaxLineBytes) return ChildRead::kError;
    const ChildRead r = fill();
    if (r == ChildRead::kClosed && !pending->empty()) {
      line->swap(*pending);
      pending->clear();
      return ChildRead::kData;
    }
    if (r != ChildRead::kData) return r;
  }
}

template <typename Fill>
ChildRead takeBytes(std::string* pending, std::string* out,
                    std::size_t maxBytes, Fill fill) {
  if (pending->empty()) {
    const ChildRead r = fill();
    if (r != ChildRead::kData) return r;
  }
  const std::size_t n = std::min(maxBytes, pending->size());
  out->append(*pending, 0, n);
  pending->erase(0, n);
  return ChildRead::kData;
}

}  // namespace nsc::platform::internal

#endif  // NSC_SIM_TESTING_SUBPROCESS_READS_H_
