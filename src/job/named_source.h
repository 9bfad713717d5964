// A source named on the command line (or to the module's convert), as the
// job takes it: reached from the directory its path names, by the path the
// user gave, with the identities of that directory and of the file as
// examined from the directory's descriptor, links followed.
#pragma once

#include <string>

#include "job/output_name.h"
#include "job/source.h"
#include "job/tree.h"
#include "platform/platform.h"

namespace tessarin::job {

// How a name that ends in a slash is taken: as the name without it (the
// batch converter's "f/" is the file f), or as the system takes it, a
// name that only a directory answers to (the module's).
enum class TrailingSlash { dropped, kept };

struct NamedSource {
  explicit NamedSource(Platform& platform) : directory(platform) {}
  // The source as named: root the path's directory ("." for none, "/"
  // for a name at the top), name its last part, relative that name too;
  // the identities of whatever could be examined, the rest left 0.
  Source source;
  NodeStatus node;       // what the name leads to, when error is 0
  Descriptor directory;  // root, open, for a caller that goes on from there
  int error = 0;         // the first failure of the open or the examining, or 0
};

// True when a named path's last part is "", "." or "..": only a directory
// has such a name, and it is opened whole by the path.
bool names_only_a_directory(const std::string& path);

// Opens the directory path names its file in, examines the directory and
// the file from it, and fills the source with what it found. A failure is
// given back in error, the source filled as far as it came: a caller may
// still hand it to a job, whose open then tells why.
void examine_named(Platform& platform, const std::string& path,
                   TrailingSlash slash, NamedSource& named);

}  // namespace tessarin::job
