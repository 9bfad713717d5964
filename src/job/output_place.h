// The output's place: the directory an output goes in, as the walk of
// Tessarin-batch made or found it and hands it to a job, or as the job
// makes and enters it under --out-dir; and the failures met on the way,
// which the job and the walk's output tree tell alike.
#pragma once

#include <string>

#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::job {

// What the walk hands a job, so that it opens no directory the walk has
// open already: the source's directory, and the output's directory as the
// walk made or found it (or why it could not).
struct OutputPlace {
  int fd = -1;            // open, unless missing or failed
  bool missing = false;   // a dry run: it is not there yet
  text::Failure failure;  // it could not be made or entered: why
};
struct HandedPlaces {
  int source_dir = -1;  // -1: reached again from the source's root
  const OutputPlace* output = nullptr;  // nullptr: found from out_dir
};

// A directory of the output tree that could not be opened, made, or its
// new entry flushed: the directory's name is the failure's one name.
inline constexpr char kCannotOpenDirectory[] = "cannot open the directory {}";
inline constexpr char kCannotCreateDirectory[] =
    "cannot create the directory {}";
inline constexpr char kCannotFlushDirectory[] =
    "cannot flush the directory {} to storage";

// mkdir -p, part by part by descriptor: creates directory and whatever it
// lacks above it, with sync flushing each new one's entry in its parent to
// storage; 0, or the error number (ENOTDIR when a part is no directory).
int make_directories(Platform& platform, const std::string& directory,
                     bool sync);

// One part of the output tree, part below at (open) and where as its path:
// made unless there (not in a dry run) with mode, then opened without
// following a link, so that a link or a file there, planted or swapped in,
// fails it and nothing is made or written through it; a new part's entry
// flushed to storage with at when sync.
struct EnteredPart {
  int fd = -1;  // open, the caller's to close; unless missing or failed
  bool missing = false;   // a dry run: it is not there yet
  text::Failure failure;  // it could not be made or entered: why
};
EnteredPart enter_output_part(Platform& platform, int at,
                              const std::string& part, const std::string& where,
                              unsigned mode, bool dry_run, bool sync);

// A link or a file where a part of the output tree must be a directory
// (error: ELOOP or ENOTDIR, kept for whether running again can help).
inline text::Failure not_a_directory(const std::string& where, int error) {
  return text::Failure::of(text::FailureKind::not_a_directory,
                           "cannot use the directory {}: not a directory (a "
                           "symbolic link is never followed in the output "
                           "tree)",
                           {where})
      .with_error(error);
}

}  // namespace tessarin::job
