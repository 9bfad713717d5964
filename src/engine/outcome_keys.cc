/*
 * Turns an outcome into its published spellings, all looked up through outcome_row() so that they
 * cannot drift apart.
 */
#include "engine/outcome_keys.h"

namespace tessarin::engine {

namespace {

using Outcome = Comparison::Outcome;

}  // namespace

std::string_view side_key(Side side) {
  return side == Side::source ? "source" : "output";
}

std::string outcome_side_key(Outcome outcome) {
  const OutcomeKey& key = outcome_row(outcome);
  // "length" belongs to no single file and stays bare; "not_kova" belongs to the source and
  // becomes "source_not_kova".
  if (!key.of) return std::string(key.key);
  return std::string(side_key(*key.of)) + "_" + std::string(key.key);
}

std::string_view outcome_words(Outcome outcome) {
  return outcome_row(outcome).words;
}

std::string said_of(std::string_view subject, Outcome outcome) {
  return std::string(subject) + " is " + std::string(outcome_words(outcome));
}

}  // namespace tessarin::engine
