// What the accuracy surveys (decode_accuracy, sfm_accuracy) share: their
// command line and the numbers of their tables.
#ifndef NSC_BENCH_ACCURACY_SURVEY_H_
#define NSC_BENCH_ACCURACY_SURVEY_H_

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace nsc::bench {

// `value` with `decimals` digits after the full stop, through to_chars so
// that it reads the same in any locale.
inline std::string number(double value, int decimals) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value,
                                    std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

inline std::string number(long long value) { return std::to_string(value); }

// The command line: words that pick the scenes or cases whose name holds
// one of them, and --details for the rows' details. A survey that throws
// ends with its reason and exit status 1.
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

#endif  // NSC_BENCH_ACCURACY_SURVEY_H_
