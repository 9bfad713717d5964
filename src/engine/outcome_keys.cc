#include "engine/outcome_keys.h"

#include <array>

namespace tessarin::engine {

namespace {

using Outcome = Comparison::Outcome;

constexpr std::array<OutcomeKey, 7> kOutcomes{{
    {Outcome::match, "match", std::nullopt, ""},
    {Outcome::not_kova, "not_kova", Side::source, "not KOVA"},
    {Outcome::length, "length", std::nullopt, ""},
    {Outcome::data, "data", std::nullopt, ""},
    {Outcome::record_count, "record_count", std::nullopt, ""},
    {Outcome::fault, "fault", std::nullopt, ""},
    {Outcome::read_error, "read_error", std::nullopt, ""},
}};

const OutcomeKey& row(Outcome outcome) {
  for (const OutcomeKey& key : kOutcomes) {
    if (key.outcome == outcome) return key;
  }
  return kOutcomes.back();
}

}  // namespace

std::string_view side_key(Side side) {
  return side == Side::source ? "source" : "output";
}

std::string_view outcome_key(Outcome outcome) { return row(outcome).key; }

std::string outcome_side_key(Outcome outcome) {
  const OutcomeKey& key = row(outcome);
  if (!key.of) return std::string(key.key);
  return std::string(side_key(*key.of)) + "_" + std::string(key.key);
}

std::string_view outcome_words(Outcome outcome) { return row(outcome).words; }

std::string said_of(std::string_view subject, Outcome outcome) {
  return std::string(subject) + " is " + std::string(outcome_words(outcome));
}

}  // namespace tessarin::engine
