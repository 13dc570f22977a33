// TestCase, EvalResult, SuiteStats and SuiteResult.
#include "evals/case.h"
#include "evals/evaluators.h"
#include "evals/suite.h"
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using evals::EvalResult;
using evals::SuiteResult;
using evals::SuiteStats;
using evals::TestCase;

// Builders copy the receiver, so the Python object they were called on never changes.
template <class F>
TestCase with(const TestCase& c, F&& change) {
  // The change is applied to a copy, which is returned by value. For example, with_weight(2.0) on
  // a case of weight 1.0 returns a case of weight 2.0, while the original still has 1.0.
  TestCase copy = c;
  change(copy);
  return copy;
}

// None of these properties is given a setter, unlike ConversationConfig's. Changes therefore go
// through the with_ builders, and each builder returns a new TestCase.
PyObject* make_test_case_type() {
  using C = const TestCase&;
  return Define<TestCase>("TestCase",
                          "TestCase(input, expected)\n--\n\nTest case for evaluation.")
      .init<[](std::string input, std::string expected) {
        // Both strings are moved into TestCase::make; tags, weight and metadata start at whatever
        // make gives them.
        return TestCase::make(std::move(input), std::move(expected));
      }>()
      .prop<&TestCase::input>("input", "Get the input.")
      .prop<&TestCase::expected>("expected", "Get the expected output.")
      .prop<&TestCase::tags>("tags", "Get tags.")
      .prop<&TestCase::weight>("weight", "Get the weight.")
      .method<[](C c, std::string tag) { return with(c, [&](TestCase& x) { x.tag(std::move(tag)); }); }>(
          "with_tag($self, tag)\n--\n\nAdd a tag.")
      .method<[](C c, double w) { return with(c, [&](TestCase& x) { x.weight = w; }); }>(
          "with_weight($self, weight)\n--\n\nSet the weight.")
      .method<[](C c, std::string key, std::string value) {
        // The lambda captures key and value by reference. This holds because with() calls it at
        // once, before the enclosing lambda returns.
        return with(c, [&](TestCase& x) { x.set_metadata(std::move(key), std::move(value)); });
      }>("with_metadata($self, key, value)\n--\n\nAdd metadata.")
      .repr<[](C c) { return evals::repr(c); }>()
      .make();
}

// No init is defined, so results come only from the three factories: pass() scores 1.0, fail()
// scores 0.0, and partial takes its score as given.
PyObject* make_eval_result_type() {
  return Define<EvalResult>("EvalResult", "Result of a single evaluation.")
      .method<[] { return EvalResult::pass(); }>(
          "pass_result()\n--\n\nCreate a passed result (score = 1.0).")
      .method<[](std::string reason) { return EvalResult::fail(std::move(reason)); }>(
          "fail_result(reason)\n--\n\nCreate a failed result (score = 0.0).")
      .method<[](double score, std::string reason) {
        // The Python order is (score, reason), but EvalResult::partial takes (reason, score). The
        // arguments are swapped here, so partial(0.5, "close") passes "close" and 0.5.
        return EvalResult::partial(std::move(reason), score);
      }>("partial(score, reason)\n--\n\nCreate a partial result with a custom score.")
      .method<[](const EvalResult& r) { return r.passed; }>(
          "is_passed($self)\n--\n\nCheck if passed.")
      .prop<&EvalResult::score>("score", "Get the score.")
      .prop<&EvalResult::reason>("reason", "Get the reason (if failed).")
      .repr<[](const EvalResult& r) { return evals::repr(r); }>()
      .make();
}

// pass_rate is a field but is exposed as a method; the other counters are properties.
PyObject* make_suite_stats_type() {
  return Define<SuiteStats>("SuiteStats", "Suite statistics.")
      .prop<&SuiteStats::total>("total", "Total test cases.")
      .prop<&SuiteStats::passed>("passed", "Passed test cases.")
      .prop<&SuiteStats::failed>("failed", "Failed test cases.")
      .prop<&SuiteStats::avg_score>("avg_score", "Average score.")
      .prop<&SuiteStats::duration_ms>("duration_ms", "Duration in milliseconds.")
      .method<[](const SuiteStats& s) { return s.pass_rate; }>(
          "pass_rate($self)\n--\n\nPass rate (0.0 - 1.0).")
      .repr<[](const SuiteStats& s) { return evals::repr(s); }>()
      .make();
}

// stats is returned through a property, and all_passed() is computed by SuiteResult itself.
PyObject* make_suite_result_type() {
  return Define<SuiteResult>("SuiteResult", "Result of running an eval suite.")
      .prop<&SuiteResult::stats>("stats", "Get suite statistics.")
      .method<[](const SuiteResult& r) { return r.all_passed(); }>(
          "all_passed($self)\n--\n\nCheck if all tests passed.")
      .repr<[](const SuiteResult& r) { return evals::repr(r); }>()
      .make();
}

// Registers the four evaluation classes under their Python names.
Registrar reg_test_case("TestCase", make_test_case_type);
Registrar reg_eval_result("EvalResult", make_eval_result_type);
Registrar reg_suite_stats("SuiteStats", make_suite_stats_type);
Registrar reg_suite_result("SuiteResult", make_suite_result_type);

}  // namespace
}  // namespace bw::py
