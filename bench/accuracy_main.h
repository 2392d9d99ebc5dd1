// The command line of the accuracy surveys (decode_accuracy, sfm_accuracy):
// words that pick the scenes or cases whose name holds one of them, and
// --details for the rows' details. A survey that throws ends with its
// reason and exit status 1.
#ifndef NSC_BENCH_ACCURACY_MAIN_H_
#define NSC_BENCH_ACCURACY_MAIN_H_

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace nsc::bench {

using AccuracySurvey = int (*)(const std::vector<std::string>& words,
                               bool details);

inline int accuracyMain(const char* program, AccuracySurvey survey, int argc,
                        char** argv) {
  std::vector<std::string> words;
  bool details = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--details") {
      details = true;
    } else {
      words.emplace_back(arg);
    }
  }
  try {
    return survey(words, details);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace nsc::bench

#endif  // NSC_BENCH_ACCURACY_MAIN_H_
