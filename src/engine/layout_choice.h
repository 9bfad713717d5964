// Which layout a file is in, from what walks in both layouts have shown:
// the rule the checker decides by, and that any other reader of "either
// layout" follows.
//
// A file whose first byte is the KOVA lead byte is KOVA, unless it reads
// further as TEMI: sound as TEMI but not as KOVA, or more sound records as
// TEMI before its first fault. Any other file is TEMI when at least its
// first record is sound as TEMI, and in neither layout otherwise. (A file
// of no bytes is empty, which the caller tells before asking.)
#pragma once

#include <cstdint>

namespace tessarin::engine {

// What a walk in one layout has shown so far: done once it has found a
// fault or read the whole file, sound when done without a fault, records
// the sound records so far.
struct WalkVerdict {
  bool done = false;
  bool sound = false;
  std::int64_t records = 0;
};

// A file's layout, the one type every reader of "either layout" names it
// by: the checker, the module's reader and writer, and the rule below.
// empty is a file of no bytes; undecided is the rule's answer while the
// walks so far do not settle it.
enum class Layout { kova, temi, neither, empty, undecided };

// The layout, once the walks so far settle it whatever the rest of the
// file holds; undecided while they do not. With both walks done it is
// never undecided; it is never empty. lead is whether the first byte is
// the lead byte.
constexpr Layout choose_layout(bool lead, WalkVerdict kova, WalkVerdict temi) {
  if (!lead) {
    if (temi.records > 0 || (temi.done && temi.sound)) return Layout::temi;
    return temi.done ? Layout::neither : Layout::undecided;
  }
  if (kova.done && kova.sound) return Layout::kova;
  if (kova.done) {
    // Faulty as KOVA: TEMI wins once it reads further, and records only
    // grow.
    if (temi.records > kova.records || (temi.done && temi.sound)) {
      return Layout::temi;
    }
    return temi.done ? Layout::kova : Layout::undecided;
  }
  // KOVA still going: a faulty TEMI walk that KOVA has caught up with can
  // no longer read further.
  if (temi.done && !temi.sound && kova.records >= temi.records) {
    return Layout::kova;
  }
  return Layout::undecided;
}

}  // namespace tessarin::engine
