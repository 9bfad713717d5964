// The tree of outputs under --out-dir, entered as the walk goes: the
// output directory of each group of sources made (unless there) with its
// source directory's permission bits and entered part by part without
// following a link, from the descriptor of the directory above it, which
// stays held while the walk is below it (as many as a chain holds; one
// let go is reopened from the deepest one held above it). What a part met
// (a link or a file in the way, a failed make) is the answer for every
// directory below it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/dir_chain.h"
#include "job/output_place.h"
#include "platform/platform.h"

namespace tessarin::batch {

// An output directory as a job is handed it, with the descriptor kept
// open for as long as any job holds it.
struct HeldPlace {
  job::OutputPlace place;
  DirectoryRef fd;
};
using PlaceRef = std::shared_ptr<const HeldPlace>;

class OutputTree {
 public:
  OutputTree(Platform& platform, const std::string& out_dir, bool dry_run,
             bool sync, std::size_t most_held);

  // The output directory at parts below out_dir; modes are the source
  // directories' permission bits along the way.
  PlaceRef place(const std::vector<std::string>& parts,
                 const std::vector<unsigned>& modes);

 private:
  struct Level {
    std::string name;
    PlaceRef place;  // nullptr: let go, to be reopened
  };
  PlaceRef open_top();
  PlaceRef at(std::size_t depth, const std::vector<unsigned>& modes);
  PlaceRef enter_part(const HeldPlace& above, std::size_t depth, unsigned mode);
  std::string where(std::size_t depth) const;
  void hold(std::size_t depth, PlaceRef place);

  Platform& platform_;
  const std::string& out_dir_;
  bool dry_run_;
  bool sync_;
  std::size_t most_held_;
  std::size_t held_ = 0;
  std::vector<Level> levels_;
};

}  // namespace tessarin::batch
