// A failure as a value, from where it happens to the one place in each
// program that words it: what kind it is, the words of what was being
// done, the names involved as their raw bytes, the system error, the
// offset and the engine's fault. Names are shown once, when it is worded,
// through shown_name: no site quotes a name itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/walk_types.h"
#include "platform/platform.h"

namespace tessarin::text {

// One kind per outcome, whichever program meets it. The table in
// failure.cc gives each its key and whether its system error is worded.
enum class FailureKind : unsigned char {
  none,
  system,           // a call to the system failed
  source_fault,     // the source's framing is faulty: the fault says where
  not_kova,         // the source is not KOVA at all
  changed,          // a file or a directory changed under the run
  same_file,        // the output would be the source itself
  through_link,     // a symbolic link where none may be followed
  not_a_directory,  // a link or a file where a directory must be
  not_a_file,       // neither a regular file nor a directory
  not_complete,     // an output found there is not a complete conversion
  not_verified,     // the output written does not read back as written
  collision,        // another source claims the same output
  left_behind,      // a temporary file that could not be removed
  out_of_memory,
  neither_layout,     // a file read in neither layout
  framing_ambiguous,  // more than one framing reads the file soundly
  interrupted,        // a reading broken off inside a record, its data lost
  bad_claim,  // a file object claimed bytes outside the buffer it was given
};

// The kind's key, as a program writes it where it names the outcome
// ("source_fault", "not_kova", ...).
std::string_view failure_key(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::none;
  // What was being done, as it is told: each "{}" stands for the next of
  // names, shown through shown_name, and "{offset}" for offset. For the
  // kinds whose system error is worded, its words follow after ": ".
  std::string doing;
  std::vector<std::string> names;
  int system_error = 0;      // the system's error number, or 0: none
  std::int64_t offset = -1;  // -1: none
  // A fault the engine found, told after the words (with where the sound
  // prefix ends): the source's own when kind is source_fault, else the
  // fault of the file the words name.
  engine::Fault fault;
  // Failures told before this one, each followed by "; ": what had gone
  // wrong before this failure came on top of it.
  std::vector<Failure> before;

  bool failed() const { return kind != FailureKind::none; }

  // A failure of kind, told by doing with names.
  static Failure of(FailureKind kind, std::string doing,
                    std::vector<std::string> names = {});
  // A call to the system that failed with error, while doing with names.
  static Failure of_system(std::string doing, int error,
                           std::vector<std::string> names = {});
  // The source's own fault.
  static Failure of_source_fault(const engine::Fault& fault);

  // The words put before what was being done ("verify: ").
  Failure& prefixed(std::string_view words);
  Failure& at(std::int64_t where) {
    offset = where;
    return *this;
  }
  Failure& with_error(int error) {
    system_error = error;
    return *this;
  }
  Failure& with_fault(const engine::Fault& found) {
    fault = found;
    return *this;
  }
};

// The failure as a line of text says it.
std::string failure_text(const Failure& failure, Platform& platform);

// The source's fault told in failure or a failure before it; nullptr when
// there is none.
const engine::Fault* source_fault(const Failure& failure);

// "record R at offset O: DETAIL; sound prefix ends at offset P": the
// engine's words for a fault and where the sound prefix ends.
std::string fault_line(const engine::Fault& fault);

}  // namespace tessarin::text
