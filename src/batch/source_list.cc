#include "batch/source_list.h"

#include <fnmatch.h>
#include <xxhash.h>

#include <algorithm>
#include <set>
#include <utility>

#include "job/output_name.h"

namespace tessarin::batch {

namespace {

using EntryKind = Platform::EntryKind;

// A pattern with a slash is matched against the path below the SOURCE,
// any other against the file's name.
bool matches(const WalkRules& rules, const std::string& relative) {
  if (rules.matches.empty()) return true;
  std::string name(base_name(relative));
  for (const std::string& glob : rules.matches) {
    bool whole = glob.find('/') != std::string::npos;
    if (fnmatch(glob.c_str(), whole ? relative.c_str() : name.c_str(),
                whole ? FNM_PATHNAME : 0) == 0) {
      return true;
    }
  }
  return false;
}

class Walk {
 public:
  Walk(Platform& platform, const WalkRules& rules, SourceList& list)
      : platform_(platform), rules_(rules), list_(list) {}

  void named(const std::string& path) {
    // A path named twice is one source.
    if (!named_.insert(path).second) return;
    Platform::NodeIdentity node;
    int error = platform_.identify_path(path.c_str(), true, &node);
    if (error != 0) {
      list_.problems.push_back({path, platform_.error_text(error), error});
    } else if (node.kind == EntryKind::regular) {
      list_.sources.push_back(
          {path, std::string(base_name(path)), node.size, true});
    } else if (node.kind == EntryKind::directory) {
      seen_.insert({node.device, node.inode});
      directory(path, "");
    } else {
      list_.problems.push_back({path, "not a regular file or a directory"});
    }
  }

 private:
  // Walks the directory at path, whose path below the SOURCE is relative
  // ("" for the SOURCE itself), depth first with an explicit stack of
  // directories still to visit.
  void directory(const std::string& path, const std::string& relative) {
    std::vector<std::pair<std::string, std::string>> pending = {
        {path, relative}};
    while (!pending.empty()) {
      // An interrupted run walks no further (and converts nothing more).
      if (platform_.caught_signal() != 0) return;
      auto [dir, below] = std::move(pending.back());
      pending.pop_back();
      std::vector<Platform::DirectoryEntry> entries;
      int error = platform_.list_directory(dir.c_str(), &entries);
      if (error != 0) {
        list_.problems.push_back({dir, platform_.error_text(error), error});
        continue;
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      std::vector<std::pair<std::string, std::string>> subdirectories;
      for (const Platform::DirectoryEntry& entry : entries) {
        std::string child = join_path(dir, entry.name);
        std::string child_relative =
            below.empty() ? entry.name : below + "/" + entry.name;
        EntryKind kind = entry.kind;
        Platform::NodeIdentity node;
        bool follow = kind == EntryKind::symlink && rules_.follow_links;
        if (kind == EntryKind::symlink && !follow) continue;
        if (platform_.identify_path(child.c_str(), follow, &node) != 0) {
          continue;  // gone since the listing
        }
        kind = node.kind;
        if (kind == EntryKind::directory) {
          if (seen_.insert({node.device, node.inode}).second) {
            subdirectories.emplace_back(child, child_relative);
          }
        } else if (kind == EntryKind::regular) {
          if (ends_with_suffix(entry.name, rules_.suffix) ||
              is_temporary_name(entry.name) ||
              !matches(rules_, child_relative)) {
            continue;
          }
          list_.sources.push_back({child, child_relative, node.size, false});
        }
      }
      // The stack takes the last first: push in reverse so that the walk
      // visits subdirectories in name order.
      for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) {
        pending.push_back(std::move(*it));
      }
    }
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
