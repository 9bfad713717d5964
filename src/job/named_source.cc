#include "job/named_source.h"

#include "job/output_name.h"

namespace tessarin::job {

bool names_only_a_directory(const std::string& path) {
  // The trimmed name outlives the view of its last part.
  std::string trimmed = without_trailing_slashes(path);
  std::string_view leaf = base_name(trimmed);
  return leaf.empty() || leaf == "." || leaf == "..";
}

void examine_named(Platform& platform, const std::string& path,
                   TrailingSlash slash, NamedSource& named) {
  std::string trimmed = without_trailing_slashes(path);
  Source& source = named.source;
  source.path = path;
  source.root = parent_directory(trimmed);
  source.name = std::string(base_name(trimmed));
  source.relative = source.name;
  source.named = true;
  source.follow = true;
  named.error =
      open_named_directory(platform, source.root, &named.directory.fd);
  if (named.error != 0) return;
  // Examined as named: kept, the slashes go with the last part.
  std::string examined = slash == TrailingSlash::kept
                             ? source.name + path.substr(trimmed.size())
                             : source.name;
  named.error =
      platform.stat_at(named.directory.fd, examined.c_str(), true, &named.node);
  if (named.error == 0) {
    source.size = named.node.size;
    source.device = named.node.device;
    source.inode = named.node.inode;
  }
  // The directory's identity, even when the file could not be examined: a
  // job's open from it then tells what is wrong with the file.
  NodeStatus directory;
  int error = platform.stat_open(named.directory.fd, &directory);
  if (error == 0) {
    source.root_device = directory.device;
    source.root_inode = directory.inode;
  } else if (named.error == 0) {
    named.error = error;
  }
}

}  // namespace tessarin::job
