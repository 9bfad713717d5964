// The one key of each outcome of a comparison, from which every program
// derives its own published spelling of it: the module's `outcome` is the
// key itself, the checker's JSON `kind` names the file an outcome belongs
// to when it is one file's alone ("source_not_kova"), and the words of an
// outcome about one file ("not KOVA") follow that file's name in the
// checker's line, "the source" in the batch converter's, or stand alone
// as its reason. The text room's failure kind of a source that is not
// KOVA has the same key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/compare.h"

namespace tessarin::engine {

struct OutcomeKey {
  Comparison::Outcome outcome;
  std::string_view key;
  // The file the outcome is about, when it can only be that one.
  std::optional<Side> of;
  // What that file is found to be, for an outcome about one file.
  std::string_view words;
};

inline constexpr std::array<OutcomeKey, 7> kOutcomeKeys{{
    {Comparison::Outcome::match, "match", std::nullopt, ""},
    {Comparison::Outcome::not_kova, "not_kova", Side::source, "not KOVA"},
    {Comparison::Outcome::length, "length", std::nullopt, ""},
    {Comparison::Outcome::data, "data", std::nullopt, ""},
    {Comparison::Outcome::record_count, "record_count", std::nullopt, ""},
    {Comparison::Outcome::fault, "fault", std::nullopt, ""},
    {Comparison::Outcome::read_error, "read_error", std::nullopt, ""},
}};

constexpr const OutcomeKey& outcome_row(Comparison::Outcome outcome) {
  for (const OutcomeKey& row : kOutcomeKeys) {
    if (row.outcome == outcome) return row;
  }
  return kOutcomeKeys.back();
}

// "not_kova", "length", ...: the row's key.
constexpr std::string_view outcome_key(Comparison::Outcome outcome) {
  return outcome_row(outcome).key;
}
// The key led by the file it is about: "source_not_kova", "length", ...
std::string outcome_side_key(Comparison::Outcome outcome);
// "not KOVA" for an outcome about one file; empty for the others.
std::string_view outcome_words(Comparison::Outcome outcome);
// "SUBJECT is not KOVA": the outcome's words said of the file named by
// subject (a name as shown, or "the source").
std::string said_of(std::string_view subject, Comparison::Outcome outcome);

// "source", "output".
std::string_view side_key(Side side);

}  // namespace tessarin::engine
