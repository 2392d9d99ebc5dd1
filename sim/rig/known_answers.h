// The third-party JSON test data (known-answer vectors for Base64, hashes,
// Basic and Digest; RTSP header values) as the tests read it. For test programs
// only: the path comes from their NSC_TESTDATA definition.
#ifndef NSC_SIM_RIG_KNOWN_ANSWERS_H_
#define NSC_SIM_RIG_KNOWN_ANSWERS_H_

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nsc::sim {

// The member `member` of the JSON document at `path` below the test data
// folder; a test failure and an empty value when the file cannot be read.
inline JsonValue readTestDataJson(const std::string& path,
                                  std::string_view member) {
  std::ifstream in(std::string(NSC_TESTDATA) + "/" + path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  JsonValue document;
  EXPECT_TRUE(parseJson(text, document)) << path << " unreadable";
  const JsonValue* value = jsonFind(document, member);
  return value != nullptr ? *value : JsonValue{};
}

// The "vectors" object of auth-vectors/known_answers.json.
inline JsonValue readKnownAnswers() {
  return readTestDataJson("auth-vectors/known_answers.json", "vectors");
}

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_KNOWN_ANSWERS_H_
