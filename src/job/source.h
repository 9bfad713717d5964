// One source file to convert, as the walk found it or the command line
// named it, with what it takes to reach that same file again by
// descriptor and to tell whether it is still that file.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::job {

struct Source {
  std::string path;      // for the reports: the SOURCE joined with relative
  std::string relative;  // below the named SOURCE; a named file's own name
  std::int64_t size = 0;
  bool named = false;  // named on the command line, not found by a walk
  // The directory it is reached from (a named SOURCE directory, or a named
  // file's directory) by the path the user gave, and that directory's
  // identity as it was listed.
  std::string root;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  // Its directory below root ("" for root itself) and its own name there.
  std::string directory;
  std::string name;
  // The file's identity as it was listed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Symbolic links followed on the way below root and at the file.
  bool follow = false;
};

}  // namespace tessarin::job
