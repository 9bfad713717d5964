// The file model of the fake platform: named nodes (files, directories,
// symbolic links), the descriptors open on them and the locks each open
// holds, with no faults. Every node has an id, given when it is placed
// under a name and kept through a rename or a link, and every stat of it
// gives that id as its inode; a name leads through one symbolic link
// wherever a call follows links, and to the link itself where it does not.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessarin {

class FakeFiles {
 public:
  // A file, a directory or a symbolic link. A large file keeps only its
  // bytes from base on: below base, reads come from fill (zeros when unset)
  // and writes are counted but dropped.
  struct Node {
    NodeKind kind = NodeKind::regular;
    // Tells this node from every other; stat calls give it as the inode.
    std::uint64_t id = 0;
    // When set, the node is a symbolic link to this path: calls by name
    // that follow links act on that path instead.
    std::string link_to;
    std::string data;  // the bytes at [base, base + data.size())
    std::int64_t base = 0;
    std::int64_t size = 0;  // for nodes with base > 0; else data.size()
    std::function<void(std::int64_t offset, unsigned char* dest,
                       std::size_t count)>
        fill;
    bool readable = true;
    bool writable = true;
    // A directory that can be listed (readable) but not searched: nothing
    // inside it can be examined, opened, made or removed (EACCES).
    bool searchable = true;
    unsigned mode = 0644;  // permission bits; add_directory gives 0755
    // Times as stat_at gives them; writes through a descriptor move both.
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t length() const;
  };

  // The nodes by path.
  std::map<std::string, Node> nodes;
  void add_file(const std::string& path, std::string bytes);
  void add_directory(const std::string& path);
  void add_link(const std::string& path, const std::string& target);
  // Puts node under path in place of what was there. A file replaced while
  // a descriptor is open on it lives on, nameless, for that descriptor.
  void replace_node(const std::string& path, Node node);

  // Descriptors open on nodes, by number, with the name each was opened
  // by. A directory descriptor stands for the path it was opened by; a
  // name in it is that path joined with the name.
  std::map<int, std::string> open_files;

  unsigned umask_bits = 022;  // taken from the modes of new nodes

  // Whether any open holds a lock on the file at path, and how many
  // descriptors are open on it.
  bool locked(const std::string& path) const;
  int open_count(const std::string& path) const;
  // The files made without a name that a descriptor holds open.
  std::vector<Node*> unnamed_open();

 protected:
  // The node a name leads to, through one symbolic link when follow;
  // nullptr when there is none.
  Node* node_named(const std::string& path, bool follow);
  // The node a descriptor is open on, named or not; nullptr when fd is
  // not open.
  Node* node_of(int fd);
  // A node as every stat call describes it: the one place its kind, size,
  // permission bits, identity and times are told.
  static void describe(const Node& node, NodeStatus* status);
  // The node's kind as a stat or a listing tells it: a symbolic link as one.
  static NodeKind kind_of(const Node& node);
  // The path a name in the directory open on dir_fd stands for, after
  // checking that directory may be searched: 0, EBADF or EACCES.
  int path_at(int dir_fd, const char* name, std::string* path);
  static std::string parent_of(const std::string& path);

  // A new open of node under path, with a descriptor of its own.
  int open_node(const std::string& path, const Node& node, int* fd);
  // A new open of a file without a name, made in directory.
  int open_unnamed(const std::string& directory, Node node, int* fd);
  // The file open on fd, made without a name, given path as its name: 0,
  // EBADF, or EINVAL for a file that has a name already.
  int name_unnamed(int fd, const std::string& path);
  // A descriptor closed; its open's locks go with the last of its
  // descriptors.
  void close_descriptor(int fd);
  // Another descriptor of fd's open: 0 or EBADF.
  int duplicate_descriptor(int fd, int* copy);
  // A lock of fd's open: 0, EBADF or EAGAIN.
  int lock_descriptor(int fd, bool exclusive);
  // Gives every descriptor open on the node at it its own nameless copy,
  // before the name is taken away.
  void keep_for_open_descriptors(const Node& node);

  // The transfers on a node.
  static std::int64_t read_node(Node& node, void* dest, std::size_t count,
                                std::int64_t offset);
  static void write_node(Node& node, const void* src, std::int64_t size,
                         std::int64_t offset, std::int64_t now_ns);
  // The position of the next read_fd on a stream, per descriptor.
  std::map<int, std::size_t> stream_next_;

 private:
  std::map<int, std::uint64_t> open_ids_;
  // The open each descriptor belongs to, and the locks each open holds,
  // by node: true for an exclusive one.
  std::map<int, std::uint64_t> opens_;
  std::uint64_t next_open_ = 1;
  std::map<std::uint64_t, std::map<std::uint64_t, bool>> locks_;
  std::map<std::uint64_t, Node> nameless_;
  std::uint64_t next_id_ = 1;
  int next_fd_ = 3;
};

}  // namespace tessarin
