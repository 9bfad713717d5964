#include "batch/source_list.h"

#include <fnmatch.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "job/output_name.h"
#include "job/temporary_lock.h"
#include "job/tree.h"

namespace tessarin::batch {

namespace {

// A pattern with a slash is matched against the path below the SOURCE,
// any other against the file's name.
bool matches(const WalkRules& rules, const std::string& relative) {
  if (rules.matches.empty()) return true;
  std::string name(base_name(relative));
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
constexpr char kSkipTemporary[] = "a temporary file of a run";
constexpr char kSkipUnmatched[] = "not matched by --match";
constexpr char kSkipSeen[] = "a directory already walked";
constexpr char kSkipGone[] = "gone since the listing";

bool same_node(const NodeStatus& status, std::uint64_t device,
               std::uint64_t inode) {
  return status.device == device && status.inode == inode;
}

class Walk {
 public:
  Walk(Platform& platform, const WalkRules& rules, SourceList& list)
      : platform_(platform), rules_(rules), list_(list) {}

  void named(const std::string& path) {
    // A path named twice is one source.
    if (!named_.insert(path).second) return;
    // The path as named, links followed, as the user gave it: its
    // directory opened, then the last part looked at from there.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : trimmed.substr(0, slash);
    std::string leaf =
        slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
      // Only a directory has such a name: opened whole.
      Descriptor top(platform_);
      int error = open_named_directory(platform_, trimmed, &top.fd);
      if (error != 0) return problem(path, "", error);
      return named_directory(path, path, top);
    }
    named_in_parent(path, parent, leaf);
  }

 private:
  // A named path whose last part, leaf, is looked at from its parent
  // directory.
  void named_in_parent(const std::string& path, const std::string& parent,
                       const std::string& leaf) {
    Descriptor parent_fd(platform_);
    int error = open_named_directory(platform_, parent, &parent_fd.fd);
    NodeStatus node;
    NodeStatus parent_node;
    if (error == 0)
      error = platform_.stat_at(parent_fd.fd, leaf.c_str(), true, &node);
    if (error == 0) error = platform_.stat_open(parent_fd.fd, &parent_node);
    if (error != 0) return problem(path, "", error);
    if (node.kind == NodeKind::regular) {
      named_file(path, parent, leaf, node, parent_node);
    } else if (node.kind == NodeKind::directory) {
      Descriptor top(platform_);
      error = platform_.open_directory_at(parent_fd.fd, leaf.c_str(), true,
                                          &top.fd);
      if (error != 0) return problem(path, "", error);
      named_directory(path, path, top);
    } else {
      list_.problems.push_back({path, "not a regular file or a directory"});
    }
  }

  // A named regular file: a source of its own, its links followed.
  void named_file(const std::string& path, const std::string& parent,
                  const std::string& leaf, const NodeStatus& node,
                  const NodeStatus& parent_node) {
    Source source;
    source.path = path;
    source.relative = leaf;
    source.size = node.size;
    source.named = true;
    source.root = parent;
    source.root_device = parent_node.device;
    source.root_inode = parent_node.inode;
    source.name = leaf;
    source.device = node.device;
    source.inode = node.inode;
    source.follow = true;
    list_.sources.push_back(std::move(source));
  }

  void problem(const std::string& path, const std::string& what, int error) {
    list_.problems.push_back({path, what + platform_.error_text(error), error});
  }
  void skip(const std::string& path, std::string reason) {
    list_.skipped.push_back({path, std::move(reason)});
  }

  // A run's temporary file: removed when that run has ended, else passed
  // over.
  void temporary(int dir_fd, const std::string& name, const std::string& path) {
    if (rules_.remove_stale) {
      StaleResult stale = remove_stale_temporary(platform_, dir_fd, name);
      if (stale.outcome == StaleOutcome::removed) {
        ++list_.stale_removed;
        return;
      }
      if (stale.error != 0) {
        skip(path, std::string(kSkipTemporary) + " (cannot remove it: " +
                       platform_.error_text(stale.error) + ")");
        return;
      }
    }
    skip(path, kSkipTemporary);
  }

  void named_directory(const std::string& path, const std::string& root,
                       Descriptor& top) {
    NodeStatus node;
    int error = platform_.stat_open(top.fd, &node);
    if (error != 0) return problem(path, "", error);
    if (!seen_.insert({node.device, node.inode}).second) return;
    directory(top.fd, root, node);
  }

  // A directory still to visit: its path below the SOURCE and the
  // directory it was when listed.
  struct Pending {
    std::string below;
    std::uint64_t device;
    std::uint64_t inode;
  };
  // A directory being walked: the SOURCE it lies in (its name and the
  // directory it was when named), its path below it and as told, and its
  // descriptor.
  struct Listed {
    const std::string& root;
    const NodeStatus& top_node;
    const std::string& below;
    const std::string& dir;
    int fd;
  };

  // Walks the directory open on top, the SOURCE named root, depth first
  // with an explicit stack of directories still to visit. Each is opened
  // again from top part by part when its turn comes, and must be the
  // directory that was listed; so the walk holds two directory
  // descriptors besides top, whatever the depth.
  void directory(int top, const std::string& root, const NodeStatus& top_node) {
    std::vector<Pending> pending = {{"", top_node.device, top_node.inode}};
    while (!pending.empty()) {
      // An interrupted run walks no further (and converts nothing more).
      if (platform_.caught_signal() != 0) return;
      Pending here = std::move(pending.back());
      pending.pop_back();
      std::string dir = here.below.empty() ? root : join_path(root, here.below);
      Descriptor fd(platform_);
      std::vector<Platform::DirectoryEntry> entries;
      if (!list_again(top, here, dir, fd, entries)) continue;
      Listed listed{root, top_node, here.below, dir, fd.fd};
      std::vector<Pending> subdirectories;
      for (const Platform::DirectoryEntry& entry : entries) {
        take_entry(listed, entry.name, subdirectories);
      }
      // The stack takes the last first: push in reverse so that the walk
      // visits subdirectories in name order.
      for (auto it = subdirectories.rbegin(); it != subdirectories.rend();
           ++it) {
        pending.push_back(std::move(*it));
      }
    }
  }

  // Opens the directory here from top, checks it is the one listed and
  // lists its entries in name order; false when a problem was told.
  bool list_again(int top, const Pending& here, const std::string& dir,
                  Descriptor& fd,
                  std::vector<Platform::DirectoryEntry>& entries) {
    std::size_t reached = 0;
    int error = open_below(platform_, top, here.below, rules_.follow_links,
                           &fd.fd, &reached);
    if (error != 0) {
      problem(dir, "cannot open the directory: ", error);
      return false;
    }
    NodeStatus now;
    error = platform_.stat_open(fd.fd, &now);
    if (error != 0) {
      problem(dir, "cannot examine the directory: ", error);
      return false;
    }
    if (!same_node(now, here.device, here.inode)) {
      list_.problems.push_back(
          {dir, "the directory changed since it was listed"});
      return false;
    }
    error = platform_.list_directory_at(fd.fd, &entries);
    if (error != 0) {
      problem(dir, "cannot list the directory: ", error);
      return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return true;
  }

  // One entry of a directory walked: a source, a subdirectory to visit, a
  // skip with its reason or a problem.
  void take_entry(const Listed& listed, const std::string& name,
                  std::vector<Pending>& subdirectories) {
    std::string child = join_path(listed.dir, name);
    std::string child_relative =
        listed.below.empty() ? name : listed.below + "/" + name;
    NodeStatus node;
    if (!examine(listed.fd, name, child, node)) return;
    if (node.kind == NodeKind::directory) {
      if (seen_.insert({node.device, node.inode}).second) {
        subdirectories.push_back({child_relative, node.device, node.inode});
      } else {
        skip(child, kSkipSeen);
      }
    } else if (node.kind != NodeKind::regular) {
      skip(child, kSkipNotRegular);
    } else if (ends_with_suffix(name, rules_.suffix)) {
      skip(child, "an output name (it ends in " + rules_.suffix + ")");
    } else if (is_temporary_name(name)) {
      temporary(listed.fd, name, child);
    } else if (!matches(rules_, child_relative)) {
      skip(child, kSkipUnmatched);
    } else {
      Source source;
      source.path = child;
      source.relative = child_relative;
      source.size = node.size;
      source.root = listed.root;
      source.root_device = listed.top_node.device;
      source.root_inode = listed.top_node.inode;
      source.directory = listed.below;
      source.name = name;
      source.device = node.device;
      source.inode = node.inode;
      source.follow = rules_.follow_links;
      list_.sources.push_back(std::move(source));
    }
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
      problem(child, "cannot examine: ", error);
      return false;
    }
    return true;
  }

  Platform& platform_;
  const WalkRules& rules_;
  SourceList& list_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
  std::set<std::string> named_;
};

}  // namespace

SourceList gather_sources(Platform& platform,
                          const std::vector<std::string>& named,
                          const WalkRules& rules) {
  SourceList list;
  Walk walk(platform, rules, list);
  for (const std::string& path : named) walk.named(path);
  return list;
}

bool in_shard(const std::string& relative, int index, int count) {
  XXH64_hash_t hash = XXH3_64bits(relative.data(), relative.size());
  return static_cast<int>(hash % static_cast<std::uint64_t>(count)) == index;
}

}  // namespace tessarin::batch
