// A test case for evaluating model or agent output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace bw::evals {

struct TestCase {
  std::string input;
  std::string expected;
  std::vector<std::string> tags;  // in the order added; duplicates are kept
  double weight = 1.0;            // any value, not range-checked
  StringMap metadata;

  static TestCase make(std::string input, std::string expected) {
    return TestCase{std::move(input), std::move(expected), {}, 1.0, {}};
  }
  TestCase& tag(std::string t) {
    tags.push_back(std::move(t));
    return *this;
  }
  TestCase& set_metadata(std::string key, std::string value) {
    metadata.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
};

// Shows the first 20 characters (Unicode scalar values) of input and expected, each always
// followed by "...".
std::string repr(const TestCase& c);

}  // namespace bw::evals
