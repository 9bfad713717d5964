/*
 * Splits paths into parts and opens directories by walking those parts, each from the descriptor
 * of the one before. A path too long for one call gets its starting point opened first, and
 * open_below walks the rest. first_parts splits as open_below does, so a count from reached gives
 * the prefix that was opened.
 */
#include "job/tree.h"

namespace tessarin::job {

namespace {

// The longest path the system takes in one call, its final NUL aside.
constexpr std::size_t kLongestPath = 4095;

}  // namespace

// The views point into below's text, which must outlive them; "a//./b/" gives a, b, while ".."
// stays a part.
std::vector<std::string_view> path_parts(std::string_view below) {
  std::vector<std::string_view> parts;
  while (!below.empty()) {
    std::size_t slash = below.find('/');
    std::string_view part = below.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    below.remove_prefix(slash + 1);
  }
  return parts;
}

std::string first_parts(std::string_view below, std::size_t count) {
  std::string out;
  std::vector<std::string_view> parts = path_parts(below);
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

int open_named_directory(Platform& platform, const std::string& path, int* fd) {
  if (path.size() <= kLongestPath) {
    return platform.open_directory_at(Platform::kCurrentDirectory, path.c_str(),
                                      true, fd);
  }
  Descriptor start(platform);
  // Only a path over kLongestPath gets here, so path[0] exists; its leading slash becomes an empty
  // part, which path_parts drops.
  bool absolute = path[0] == '/';
  int error = platform.open_directory_at(Platform::kCurrentDirectory,
                                         absolute ? "/" : ".", true, &start.fd);
  if (error != 0) return error;
  std::size_t reached = 0;
  return open_below(platform, start.fd, path, true, fd, &reached);
}

int open_below(Platform& platform, int from_fd, std::string_view below,
               bool follow, int* fd, std::size_t* reached,
               std::vector<unsigned>* modes) {
  *reached = 0;
  Descriptor here(platform);
  int at = from_fd;
  std::string part;
  for (std::string_view name : path_parts(below)) {
    // The view has no NUL at its end, which c_str() needs.
    part.assign(name);
    Descriptor next(platform);
    int error = platform.open_directory_at(at, part.c_str(), follow, &next.fd);
    if (error != 0) return error;
    if (modes != nullptr) {
      NodeStatus status;
      error = platform.stat_open(next.fd, &status);
      if (error != 0) return error;
      modes->push_back(status.mode);
    }
    // Closes the previous part's descriptor, never from_fd, which here does not own.
    here.take(next);
    at = here.fd;
    ++*reached;
  }
  if (here.fd < 0) {
    // below names from_fd itself: a descriptor of its own, for the caller
    // to close.
    return platform.open_directory_at(from_fd, ".", true, fd);
  }
  *fd = here.fd;
  // Without this, here's destructor would close the descriptor just given to the caller.
  here.fd = -1;
  return 0;
}

}  // namespace tessarin::job
