// Each outcome of a comparison has one key; the spellings the programs
// publish are derived from it, and callers rely on each of them as it is:
// the module's Comparison.outcome, the checker's JSON "kind", and the
// words the checker, the batch converter and its jobs say of a source
// that is not KOVA.
#include "engine/outcome_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "text/failure.h"

namespace tessarin::testing {
namespace {

using engine::Comparison;
using Outcome = Comparison::Outcome;

TEST(OutcomeKeys, EachProgramsSpellingComesFromTheOneKey) {
  struct Case {
    Outcome outcome;
    const char* module_outcome;
    const char* checker_kind;
  };
  const Case cases[] = {
      {Outcome::match, "match", "match"},
      {Outcome::not_kova, "not_kova", "source_not_kova"},
      {Outcome::length, "length", "length"},
      {Outcome::data, "data", "data"},
      {Outcome::record_count, "record_count", "record_count"},
      {Outcome::fault, "fault", "fault"},
      {Outcome::read_error, "read_error", "read_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::outcome_key(c.outcome), c.module_outcome);
    EXPECT_EQ(engine::outcome_side_key(c.outcome), c.checker_kind);
  }
  // A job's failure on a source that is not KOVA is named by that key.
  EXPECT_EQ(text::failure_key(text::FailureKind::not_kova), "not_kova");
}

TEST(OutcomeKeys, OnlyAnOutcomeAboutOneFileHasWords) {
  EXPECT_EQ(engine::said_of("the source", Outcome::not_kova),
            "the source is not KOVA");
  EXPECT_EQ(engine::said_of("in.kova", Outcome::not_kova),
            "in.kova is not KOVA");
  EXPECT_EQ(engine::outcome_words(Outcome::not_kova), "not KOVA");
  for (Outcome other : {Outcome::match, Outcome::length, Outcome::data,
                        Outcome::record_count, Outcome::fault}) {
    EXPECT_TRUE(engine::outcome_words(other).empty());
  }
}

}  // namespace
}  // namespace tessarin::testing
