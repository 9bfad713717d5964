#include "batch/source_list.h"

#include <fnmatch.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "job/named_source.h"
#include "job/output_name.h"
#include "job/temporary_lock.h"
#include "job/tree.h"

namespace tessarin::batch {

namespace {

// A pattern with a slash is matched against the path below the SOURCE,
// any other against the file's name.
bool matches(const WalkRules& rules, const std::string& relative) {
  if (rules.matches.empty()) return true;
  std::string name(job::base_name(relative));
  for (const std::string& glob : rules.matches) {
    bool whole = glob.find('/') != std::string::npos;
    if (fnmatch(glob.c_str(), whole ? relative.c_str() : name.c_str(),
                whole ? FNM_PATHNAME | FNM_PERIOD : FNM_PERIOD) == 0) {
      return true;
    }
  }
  return false;
}

// The texts of the walk's skips.
constexpr char kSkipLink[] = "a symbolic link (-L follows links)";
constexpr char kSkipNotRegular[] = "not a regular file";
constexpr char kSkipUnmatched[] = "not matched by --match";
constexpr char kSkipSeen[] = "a directory already walked";
constexpr char kSkipGone[] = "gone since the listing";

}  // namespace

text::Failure cannot_remove(int error) {
  return text::Failure::of(text::FailureKind::left_behind, "cannot remove it")
      .with_error(error);
}

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// A named SOURCE directory: its descriptor and identity as opened.
struct Root {
  std::string path;
  DirectoryRef top;
  NodeStatus node;
  std::size_t order = 0;
  bool walked = false;  // its own walk, or inside another's, is done
};

// A named file, kept until the directory holding it is listed.
struct NamedFile {
  std::shared_ptr<const job::Source> source;
  Identity parent;
  std::size_t order = 0;
  bool placed = false;
};

// One SOURCE's side of a directory still to visit: which root, and the
// directory's identity as it was listed.
struct PendingMember {
  std::size_t root;
  Identity identity;
};
// A directory still to visit, at depth below the SOURCEs (0: the tops).
struct Pending {
  std::size_t depth = 0;
  std::string name;
  std::vector<PendingMember> members;
};

class Walk {
 public:
  Walk(Platform& platform, const WalkRules& rules, WalkSink& sink)
      : platform_(platform), rules_(rules), sink_(sink) {}

  void run(const std::vector<std::string>& named) {
    for (std::size_t i = 0; i < named.size(); ++i) take_named(named[i], i);
    if (rules_.one_output_tree) {
      std::vector<std::size_t> all;
      for (std::size_t r = 0; r < roots_.size(); ++r) all.push_back(r);
      walk_tree(all);
      return;
    }
    for (std::size_t r = 0; r < roots_.size(); ++r) {
      if (roots_[r].walked) continue;  // walked inside an earlier one
      walk_tree({r});
    }
    leftover_named();
  }

 private:
  void take_named(const std::string& path, std::size_t order) {
    // A path named twice is one source.
    if (!named_paths_.insert(path).second) return;
    if (job::names_only_a_directory(path)) {
      // Only a directory has such a name: opened whole.
      int fd = -1;
      int error = job::open_named_directory(
          platform_, job::without_trailing_slashes(path), &fd);
      if (error != 0) return problem(path, "", error);
      return add_root(path, fd, order);
    }
    // The path as named, links followed, as the user gave it: its
    // directory opened, then the last part looked at from there.
    job::NamedSource named(platform_);
    job::examine_named(platform_, path, job::TrailingSlash::dropped, named);
    if (named.error != 0) return problem(path, "", named.error);
    if (named.node.kind == NodeKind::regular) {
      Identity parent{named.source.root_device, named.source.root_inode};
      named_files_.push_back(
          {std::make_shared<job::Source>(std::move(named.source)), parent,
           order});
    } else if (named.node.kind == NodeKind::directory) {
      int fd = -1;
      int error = platform_.open_directory_at(
          named.directory.fd, named.source.name.c_str(), true, &fd);
      if (error != 0) return problem(path, "", error);
      add_root(path, fd, order);
    } else {
      sink_.problem({path, text::Failure::of(text::FailureKind::not_a_file,
                                             "not a regular file or a "
                                             "directory")});
    }
  }

  void add_root(const std::string& path, int fd, std::size_t order) {
    Root root;
    root.path = path;
    root.top = std::make_shared<const SharedDirectory>(platform_, fd);
    root.order = order;
    int error = platform_.stat_open(fd, &root.node);
    if (error != 0) return problem(path, "", error);
    for (const Root& other : roots_) {
      // One directory named twice is walked once.
      if (same(other.node, root.node)) return;
    }
    roots_.push_back(std::move(root));
  }

  static bool same(const NodeStatus& a, const NodeStatus& b) {
    return a.device == b.device && a.inode == b.inode;
  }

  Candidate candidate_of(const NamedFile& file) const {
    Candidate candidate;
    candidate.name = file.source->name;
    candidate.size = file.source->size;
    candidate.device = file.source->device;
    candidate.inode = file.source->inode;
    candidate.order = file.order;
    candidate.named = true;
    candidate.source = file.source;
    return candidate;
  }

  // The named files whose directories no walk listed, one group for each
  // such directory, in the order they were named.
  void leftover_named() {
    std::vector<std::string> none;
    for (std::size_t i = 0; i < named_files_.size(); ++i) {
      if (named_files_[i].placed) continue;
      Group group;
      group.parts = &none;
      group.modes = &modes_;
      for (std::size_t j = i; j < named_files_.size(); ++j) {
        NamedFile& file = named_files_[j];
        if (file.placed || file.parent != named_files_[i].parent) continue;
        file.placed = true;
        group.candidates.push_back(candidate_of(file));
      }
      if (sink_.stopped() || platform_.caught_signal() != 0) return;
      sink_.group(group);
    }
  }

  // A call that failed: what was being done, or nothing but the system's
  // error.
  void problem(const std::string& path, const char* doing, int error) {
    sink_.problem({path, text::Failure::of_system(doing, error)});
  }
  void skip(const std::string& path, std::string reason) {
    sink_.skipped({path, std::move(reason), {}});
  }

  // A run's temporary file: removed when that run has ended, else passed
  // over.
  void temporary(int dir_fd, const std::string& name, const std::string& path) {
    if (rules_.remove_stale) {
      job::StaleResult stale =
          job::remove_stale_temporary(platform_, dir_fd, name);
      if (stale.outcome == job::StaleOutcome::removed) {
        sink_.stale_removed(path);
        return;
      }
      if (stale.error != 0) {
        sink_.skipped({path, kSkipTemporary, cannot_remove(stale.error)});
        return;
      }
    }
    skip(path, kSkipTemporary);
  }

  // The trees of these roots walked side by side, depth first with an
  // explicit stack of directories still to visit; each directory is
  // entered from its parent's descriptor on its root's chain.
  void walk_tree(const std::vector<std::size_t>& roots) {
    chains_.clear();
    chains_.resize(roots_.size());
    Pending top;
    for (std::size_t r : roots) {
      Root& root = roots_[r];
      root.walked = true;
      if (rules_.follow_links &&
          !seen_.insert({root.node.device, root.node.inode}).second) {
        continue;  // walked already, inside another SOURCE
      }
      chains_[r] = std::make_unique<DirectoryChain>(
          platform_, root.top, root.node.device, root.node.inode,
          rules_.follow_links,
          std::max<std::size_t>(2, rules_.most_held / roots.size()));
      top.members.push_back({r, {root.node.device, root.node.inode}});
    }
    if (top.members.empty() && !rules_.one_output_tree) return;
    std::vector<Pending> pending;
    pending.push_back(std::move(top));
    while (!pending.empty()) {
      // An interrupted run walks no further (and converts nothing more).
      if (sink_.stopped() || platform_.caught_signal() != 0) return;
      Pending here = std::move(pending.back());
      pending.pop_back();
      bool sibling_next =
          !pending.empty() && pending.back().depth == here.depth;
      visit(here, sibling_next, pending);
    }
  }

  // One directory of the walk, as each of its members reaches it: listed,
  // handed over as one group, its subdirectories put on the stack.
  void visit(const Pending& here, bool sibling_next,
             std::vector<Pending>& pending) {
    if (here.depth > 0) {
      parts_.resize(here.depth - 1);
      modes_.resize(here.depth - 1);
      parts_.push_back(here.name);
    }
    std::string below;
    for (const std::string& part : parts_) {
      if (!below.empty()) below += '/';
      below += part;
    }
    Group group;
    group.parts = &parts_;
    group.modes = &modes_;
    std::map<std::string, std::vector<PendingMember>> subdirectories;
    for (const PendingMember& member : here.members) {
      list_member(here, member, below, sibling_next, group, subdirectories);
    }
    if (here.depth > 0 && modes_.size() < parts_.size()) modes_.push_back(0777);
    attach_named(here.depth, group);
    if (!group.members.empty() || !group.candidates.empty()) sink_.group(group);
    // The stack takes the last first: pushed in reverse so that the walk
    // visits subdirectories in name order.
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) {
      pending.push_back({here.depth + 1, it->first, std::move(it->second)});
    }
  }

  // The named files that the group's directories hold (with --out-dir:
  // every named file, at the top).
  void attach_named(std::size_t depth, Group& group) {
    for (NamedFile& file : named_files_) {
      if (file.placed) continue;
      bool here = false;
      if (rules_.one_output_tree) {
        here = depth == 0;
      } else {
        for (const Member& member : group.members) {
          here = here || Identity{member.device, member.inode} == file.parent;
        }
      }
      if (!here) continue;
      file.placed = true;
      group.candidates.push_back(candidate_of(file));
    }
  }

  // The directory of one root at here: entered, checked, listed.
  void list_member(const Pending& here, const PendingMember& pending_member,
                   const std::string& below, bool sibling_next, Group& group,
                   std::map<std::string, std::vector<PendingMember>>& subdirs) {
    const Root& root = roots_[pending_member.root];
    std::string dir =
        below.empty() ? root.path : job::join_path(root.path, below);
    DirectoryRef fd;
    NodeStatus node = root.node;
    if (here.depth == 0) {
      fd = root.top;
    } else {
      DirectoryChain::Failure failure;
      fd = chains_[pending_member.root]->enter(
          here.depth, here.name, pending_member.identity.first,
          pending_member.identity.second, sibling_next, &node, &failure);
      if (fd == nullptr) return entry_failure(dir, failure);
      if (modes_.size() < parts_.size()) modes_.push_back(node.mode);
    }
    std::vector<Platform::DirectoryEntry> entries;
    int error = platform_.list_directory_at(fd->fd(), &entries);
    if (error != 0) return problem(dir, "cannot list the directory", error);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    Member member{root.path,  root.node.device,   root.node.inode, below,
                  dir,        node.device,        node.inode,      fd,
                  root.order, rules_.follow_links};
    group.members.push_back(std::move(member));
    std::size_t index = group.members.size() - 1;
    for (const Platform::DirectoryEntry& entry : entries) {
      take_entry(group, index, pending_member.root, entry.name, subdirs);
    }
  }

  void entry_failure(const std::string& dir,
                     const DirectoryChain::Failure& failure) {
    switch (failure.step) {
      case DirectoryChain::Failure::Step::open:
        return problem(dir, "cannot open the directory", failure.error);
      case DirectoryChain::Failure::Step::examine:
        return problem(dir, "cannot examine the directory", failure.error);
      default:
        sink_.problem(
            {dir, text::Failure::of(text::FailureKind::changed,
                                    "the directory changed since it was "
                                    "listed")});
    }
  }

  // A subdirectory met: visited unless it was walked already (with -L,
  // anywhere; without, a loop back up its own chain or another SOURCE's
  // top, which a later SOURCE's walk then leaves out).
  bool first_visit(std::size_t root, const NodeStatus& node) {
    if (rules_.follow_links)
      return seen_.insert({node.device, node.inode}).second;
    if (chains_[root]->holds_identity(node.device, node.inode)) return false;
    for (std::size_t r = 0; r < roots_.size(); ++r) {
      if (!same(roots_[r].node, node)) continue;
      if (roots_[r].walked || rules_.one_output_tree) return false;
      roots_[r].walked = true;
    }
    return true;
  }

  // One entry of a directory walked: a candidate, a subdirectory to visit,
  // a skip with its reason or a problem.
  void take_entry(Group& group, std::size_t index, std::size_t root,
                  const std::string& name,
                  std::map<std::string, std::vector<PendingMember>>& subdirs) {
    const Member& member = group.members[index];
    std::string child = job::join_path(member.dir, name);
    NodeStatus node;
    if (!examine(member.fd->fd(), name, child, node)) return;
    if (node.kind == NodeKind::directory) {
      if (first_visit(root, node)) {
        subdirs[name].push_back({root, {node.device, node.inode}});
      } else {
        skip(child, kSkipSeen);
      }
      return;
    }
    if (node.kind != NodeKind::regular) return skip(child, kSkipNotRegular);
    if (job::ends_with_suffix(name, rules_.suffix)) {
      return skip(child, "an output name (it ends in " + rules_.suffix + ")");
    }
    if (job::is_temporary_name(name))
      return temporary(member.fd->fd(), name, child);
    if (!rules_.matches.empty() &&
        !matches(rules_,
                 member.below.empty() ? name : member.below + "/" + name)) {
      return skip(child, kSkipUnmatched);
    }
    Candidate candidate;
    candidate.member = index;
    candidate.name = name;
    candidate.size = node.size;
    candidate.device = node.device;
    candidate.inode = node.inode;
    candidate.order = member.order;
    group.candidates.push_back(std::move(candidate));
  }

  // The entry name of the directory open on dir_fd looked at, through a
  // link only with -L; false when it is skipped or a problem was told.
  bool examine(int dir_fd, const std::string& name, const std::string& child,
               NodeStatus& node) {
    int error = platform_.stat_at(dir_fd, name.c_str(), false, &node);
    if (error == ENOENT) {
      // Removed or renamed since the listing (another run's temporary
      // file given its name, say): nothing is there to convert.
      skip(child, kSkipGone);
      return false;
    }
    if (error == 0 && node.kind == NodeKind::symlink) {
      if (!rules_.follow_links) {
        skip(child, kSkipLink);
        return false;
      }
      error = platform_.stat_at(dir_fd, name.c_str(), true, &node);
    }
    if (error != 0) {
      problem(child, "cannot examine", error);
      return false;
    }
    return true;
  }

  Platform& platform_;
  const WalkRules& rules_;
  WalkSink& sink_;
  std::vector<Root> roots_;
  std::vector<NamedFile> named_files_;
  std::vector<std::unique_ptr<DirectoryChain>> chains_;
  std::vector<std::string> parts_;
  std::vector<unsigned> modes_;
  // With -L, every directory entered (links may lead anywhere).
  std::set<Identity> seen_;
  std::set<std::string> named_paths_;
};

}  // namespace

void walk_sources(Platform& platform, const std::vector<std::string>& named,
                  const WalkRules& rules, WalkSink& sink) {
  Walk walk(platform, rules, sink);
  walk.run(named);
}

bool in_shard(const std::string& relative, int index, int count) {
  XXH64_hash_t hash = XXH3_64bits(relative.data(), relative.size());
  return static_cast<int>(hash % static_cast<std::uint64_t>(count)) == index;
}

}  // namespace tessarin::batch
