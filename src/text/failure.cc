#include "text/failure.h"

#include <array>
#include <cstddef>
#include <utility>

#include "engine/fault_words.h"
#include "engine/outcome_keys.h"
#include "text/shown_name.h"

namespace tessarin::text {

namespace {

struct KindEntry {
  FailureKind kind;
  std::string_view key;
  bool words_system_error;  // ": " and the system's words for its error
};

// Indexed by the kind. A kind whose system error is not worded may carry
// one all the same, for whether running again can help (a source opened
// for writing: EBUSY; out of memory: ENOMEM).
constexpr std::array<KindEntry, 18> kKinds = {{
    {FailureKind::none, "none", false},
    {FailureKind::system, "system", true},
    {FailureKind::source_fault, "source_fault", false},
    // The compare's key for the outcome: one key wherever it is named.
    {FailureKind::not_kova,
     engine::outcome_key(engine::Comparison::Outcome::not_kova), false},
    {FailureKind::changed, "changed", false},
    {FailureKind::same_file, "same_file", false},
    {FailureKind::through_link, "through_link", false},
    {FailureKind::not_a_directory, "not_a_directory", false},
    {FailureKind::not_a_file, "not_a_file", false},
    {FailureKind::not_complete, "not_complete", false},
    {FailureKind::not_verified, "not_verified", false},
    {FailureKind::collision, "collision", false},
    {FailureKind::left_behind, "left_behind", true},
    {FailureKind::out_of_memory, "out_of_memory", false},
    {FailureKind::neither_layout, "neither_layout", false},
    {FailureKind::framing_ambiguous, "framing_ambiguous", false},
    {FailureKind::interrupted, "interrupted", false},
    {FailureKind::bad_claim, "bad_claim", false},
}};

constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_in_order(), "kKinds is indexed by FailureKind");

const KindEntry& entry(FailureKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

constexpr std::string_view kName = "{}";
constexpr std::string_view kOffset = "{offset}";

// The words with each name shown and the offset in its place.
std::string filled(const Failure& failure) {
  const std::string& doing = failure.doing;
  std::string out;
  out.reserve(doing.size());
  std::size_t next_name = 0;
  for (std::size_t at = 0; at < doing.size();) {
    std::string_view rest = std::string_view(doing).substr(at);
    if (rest.starts_with(kName) && next_name < failure.names.size()) {
      out += shown_name(failure.names[next_name++]);
      at += kName.size();
    } else if (rest.starts_with(kOffset)) {
      out += std::to_string(failure.offset);
      at += kOffset.size();
    } else {
      out += doing[at++];
    }
  }
  return out;
}

}  // namespace

std::string_view failure_key(FailureKind kind) { return entry(kind).key; }

Failure Failure::of(FailureKind kind, std::string doing,
                    std::vector<std::string> names) {
  Failure failure;
  failure.kind = kind;
  failure.doing = std::move(doing);
  failure.names = std::move(names);
  return failure;
}

Failure Failure::of_system(std::string doing, int error,
                           std::vector<std::string> names) {
  return of(FailureKind::system, std::move(doing), std::move(names))
      .with_error(error);
}

Failure Failure::of_source_fault(const engine::Fault& fault) {
  return of(FailureKind::source_fault, "").with_fault(fault);
}

Failure& Failure::prefixed(std::string_view words) {
  doing.insert(0, words);
  return *this;
}

std::string failure_text(const Failure& failure, Platform& platform) {
  std::string text;
  for (const Failure& earlier : failure.before) {
    text += failure_text(earlier, platform) + "; ";
  }
  text += filled(failure);
  if (failure.fault.kind != engine::FaultKind::none) {
    text += fault_line(failure.fault);
  }
  if (entry(failure.kind).words_system_error && failure.system_error != 0) {
    // A failure that is nothing but the system's error is told by its
    // words alone.
    if (!failure.doing.empty()) text += ": ";
    text += platform.error_text(failure.system_error);
  }
  return text;
}

const engine::Fault* source_fault(const Failure& failure) {
  if (failure.kind == FailureKind::source_fault) return &failure.fault;
  for (const Failure& earlier : failure.before) {
    if (const engine::Fault* fault = source_fault(earlier)) return fault;
  }
  return nullptr;
}

std::string fault_line(const engine::Fault& fault) {
  return engine::describe_fault(fault) + "; sound prefix ends at offset " +
         std::to_string(fault.sound_end);
}

}  // namespace tessarin::text
