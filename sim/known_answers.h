// The third-party known-answer vectors (Base64, hashes, Basic and Digest
// authentication) as the tests read them. For test programs only: the
// path comes from their NSC_TESTDATA definition.
#ifndef NSC_SIM_KNOWN_ANSWERS_H_
#define NSC_SIM_KNOWN_ANSWERS_H_

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/link/json.h"

namespace nsc::sim {

// The "vectors" object of auth-vectors/known_answers.json; a test failure
// and an empty value when the file cannot be read.
inline JsonValue readKnownAnswers() {
  std::ifstream in(NSC_TESTDATA "/auth-vectors/known_answers.json",
                   std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  JsonValue document;
  EXPECT_TRUE(parseJson(text, document)) << "known_answers.json unreadable";
  const JsonValue* vectors = jsonFind(document, "vectors");
  return vectors != nullptr ? *vectors : JsonValue{};
}

}  // namespace nsc::sim

#endif  // NSC_SIM_KNOWN_ANSWERS_H_
