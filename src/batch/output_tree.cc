/*
 * Turns a list of path parts into an open output directory, reusing what the previous call
 * entered. The levels form one path, the top first: a call drops those past the prefix it shares
 * with the new path, appends the rest empty, then enters downward from the deepest level that
 * still has a place. Failures are stored in the levels like successes, so a later call through the
 * same prefix gets the same answer without a new attempt.
 */
#include "batch/output_tree.h"

#include <cerrno>
#include <utility>

#include "job/output_name.h"
#include "job/output_place.h"
#include "job/tree.h"

namespace tessarin::batch {

namespace {

// A call that failed at the directory where.
PlaceRef failed(const char* doing, const std::string& where, int error) {
  auto held = std::make_shared<HeldPlace>();
  held->place.failure = text::Failure::of_system(doing, error, {where});
  return held;
}

bool usable(const PlaceRef& place) {
  return !place->place.failure.failed() && !place->place.missing;
}

}  // namespace

// The out_dir string is kept by reference and must outlive the tree.
OutputTree::OutputTree(Platform& platform, const std::string& out_dir,
                       bool dry_run, bool sync, std::size_t most_held)
    : platform_(platform),
      out_dir_(out_dir),
      dry_run_(dry_run),
      sync_(sync),
      most_held_(most_held < 2 ? 2 : most_held) {}

PlaceRef OutputTree::open_top() {
  int fd = -1;
  int error = job::open_named_directory(platform_, out_dir_, &fd);
  auto held = std::make_shared<HeldPlace>();
  if (error == ENOENT && dry_run_) {
    held->place.missing = true;  // a dry run makes no --out-dir
    return held;
  }
  if (error != 0) {
    return failed(job::kCannotOpenDirectory, out_dir_, error);
  }
  held->fd = std::make_shared<const SharedDirectory>(platform_, fd);
  held->place.fd = fd;
  return held;
}

std::string OutputTree::where(std::size_t depth) const {
  std::string path = out_dir_;
  for (std::size_t i = 1; i <= depth; ++i) {
    path = job::join_path(path, levels_[i].name);
  }
  return path;
}

// Only places with a descriptor count towards the limit; failed and missing ones cost nothing and
// stay. A replaced place leaves the count first.
void OutputTree::hold(std::size_t depth, PlaceRef place) {
  bool counts = place->fd != nullptr;
  if (levels_[depth].place != nullptr && levels_[depth].place->fd != nullptr) {
    --held_;
  }
  levels_[depth].place = std::move(place);
  if (!counts) return;
  ++held_;
  if (held_ <= most_held_) return;
  // The upper levels are spared because more paths share them. With a limit of 8 the search starts
  // at level 5, so entering level 8 as the ninth descriptor lets level 5 go. A job that has the
  // dropped place keeps its descriptor open.
  for (std::size_t i = most_held_ / 2 + 1; i < depth; ++i) {
    if (levels_[i].place != nullptr && levels_[i].place->fd != nullptr) {
      levels_[i].place.reset();
      --held_;
      return;
    }
  }
}

// One part, below above (usable), entered as a job enters one
// (job::enter_output_part): what it met is the answer for every file
// below it.
PlaceRef OutputTree::enter_part(const HeldPlace& above, std::size_t depth,
                                unsigned mode) {
  job::EnteredPart entered =
      job::enter_output_part(platform_, above.place.fd, levels_[depth].name,
                             where(depth), mode, dry_run_, sync_);
  auto held = std::make_shared<HeldPlace>();
  if (entered.failure.failed()) {
    held->place.failure = std::move(entered.failure);
  } else if (entered.missing) {
    held->place.missing = true;
  } else {
    held->fd = std::make_shared<const SharedDirectory>(platform_, entered.fd);
    held->place.fd = entered.fd;
  }
  return held;
}

PlaceRef OutputTree::at(std::size_t depth, const std::vector<unsigned>& modes) {
  if (levels_[depth].place != nullptr) return levels_[depth].place;
  std::size_t from = depth;
  while (levels_[from].place == nullptr) --from;  // the top is always held
  PlaceRef here = levels_[from].place;
  // Levels reopened on the way down are stored only while there is room; otherwise each lives just
  // until the next part is entered from it.
  for (std::size_t i = from + 1; i <= depth; ++i) {
    if (usable(here)) {
      // The owner's bits are added so that files can be written below: a source directory of 0555
      // gives 0755.
      unsigned mode =
          i - 1 < modes.size() ? (modes[i - 1] & 0777) | 0700 : 0777;
      here = enter_part(*here, i, mode);
    }
    // A failed or missing part is the answer below it too.
    if (i == depth || here->fd == nullptr || held_ < most_held_) hold(i, here);
  }
  return here;
}

PlaceRef OutputTree::place(const std::vector<std::string>& parts,
                           const std::vector<unsigned>& modes) {
  if (levels_.empty()) {
    levels_.push_back({"", nullptr});
    hold(0, open_top());
  }
  // The levels this path shares with the one entered last are kept.
  std::size_t common = 0;
  // Level i + 1 stands for parts[i]. With a, b, c entered and a, x asked for, one level is shared,
  // b and c go, and x becomes level 2.
  while (common < parts.size() && common + 1 < levels_.size() &&
         levels_[common + 1].name == parts[common]) {
    ++common;
  }
  while (levels_.size() > common + 1) {
    if (levels_.back().place != nullptr &&
        levels_.back().place->fd != nullptr) {
      --held_;
    }
    levels_.pop_back();
  }
  for (std::size_t i = common; i < parts.size(); ++i) {
    levels_.push_back({parts[i], nullptr});
  }
  return at(parts.size(), modes);
}

}  // namespace tessarin::batch
