#include "engine/readable.h"

#include <cerrno>

namespace tessarin::engine {

Readable open_readable(Platform& platform, const std::string& name) {
  Readable readable;
  NodeStatus listed;
  readable.error = platform.stat_path(name.c_str(), &listed);
  if (readable.error != 0) return readable;
  readable.kind = listed.kind;
  if (listed.kind != NodeKind::regular && listed.kind != NodeKind::fifo) {
    readable.refused = true;
    return readable;
  }
  int fd = -1;
  readable.error = platform.open_file_at(Platform::kCurrentDirectory,
                                         name.c_str(), true, &fd);
  if (readable.error != 0) return readable;
  NodeStatus opened;
  int error = platform.stat_open(fd, &opened);
  // Examined as a FIFO, the open node passes as anything but a regular
  // file or a directory (fstat tells no symbolic link).
  bool same_kind =
      listed.kind == NodeKind::regular
          ? opened.kind == NodeKind::regular
          : opened.kind == NodeKind::fifo || opened.kind == NodeKind::other;
  if (error == 0 && (opened.device != listed.device ||
                     opened.inode != listed.inode || !same_kind)) {
    error = ESTALE;
  }
  if (error != 0) {
    (void)platform.close_fd(fd);  // read only, and error is what to tell
    readable.error = error;
    return readable;
  }
  readable.fd = fd;
  readable.mode = opened.kind == NodeKind::regular ? ReadMode::positioned
                                                   : ReadMode::stream;
  readable.size = opened.kind == NodeKind::regular ? opened.size : 0;
  return readable;
}

}  // namespace tessarin::engine
