// One source file to convert, as the walk found it or the command line
// named it.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::batch {

struct Source {
  std::string path;      // as the system is to be given it
  std::string relative;  // below the named SOURCE; a named file's own name
  std::int64_t size = 0;
  bool named = false;    // named on the command line, not found by a walk
};

}  // namespace tessarin::batch
