// One source in hand, as the stages of a job share it across the job
// room's files: what the stages found and what they hold open, the
// temporary file removed unless kept, and the words and checks more than
// one stage uses.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/compare.h"
#include "engine/piece_reader.h"
#include "job/file_job.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::job {

// Removes a temporary file, from the directory it was made in, when it
// goes out of scope, unless kept. The directory's descriptor must outlive
// it.
class TemporaryFile {
 public:
  TemporaryFile(Platform& platform, LeftBehind& left)
      : platform_(platform), left_(left) {}
  ~TemporaryFile() {
    if (name.empty()) return;
    int error = platform_.unlink_at(directory_fd, name.c_str());
    // Gone already is as good as removed.
    if (error != 0 && error != ENOENT) left_.note(path, error);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { name.clear(); }
  int directory_fd = -1;
  std::string name;
  std::string path;  // for the reports

 private:
  Platform& platform_;
  LeftBehind& left_;
};

// True when two looks at a file see the same file with the same content
// as far as the system tells: identity, size and modification time. The
// change time is left out: it moves with the link count (another name of
// the file removed), the owner and the mode too, none of which is the
// content. Times never prove a source unchanged for its removal: that
// takes a compare of its bytes with the output's.
inline bool unchanged(const NodeStatus& before, const NodeStatus& after) {
  return before.device == after.device && before.inode == after.inode &&
         before.size == after.size && before.modified_ns == after.modified_ns;
}

inline constexpr char kChangedListed[] = "changed since it was listed";
inline constexpr char kChangedConverting[] = "changed while being converted";
inline constexpr char kNotComplete[] =
    "exists but is not a complete conversion: ";
inline constexpr char kSameFile[] = "the output name would be the source's own";
inline constexpr char kReadFailed[] = "read failed at offset {offset}";

using text::Failure;
using text::FailureKind;

// A comparison's verdict told in result: true on a match; else a read that
// failed, the source's own fault, or why the output is not complete.
bool comparison_matched(const engine::Comparison& comparison,
                        JobResult& result);

// The progress line counts every source whole at its end, whatever part
// of it was read.
struct TopUp {
  std::atomic<std::int64_t>& done;
  std::int64_t size;
  std::int64_t counted = 0;
  ~TopUp() { done += size - counted; }
};

// One source in hand: what its stages found and what they hold open.
// Members are let go in the reverse of their order here: the temporary
// file's descriptor first, then the file itself (unless published) and its
// lock, then the output's directory, the source and
// its directory.
struct FileJob::Job {
  Job(Platform& platform, LeftBehind& left, const Source& listed,
      std::atomic<std::int64_t>& done)
      : source(listed),
        top_up{done, listed.size},
        source_dir(platform),
        input(platform),
        mirrored(platform),
        lock(platform),
        temporary(platform, left),
        output(platform) {}

  const Source& source;
  const HandedPlaces* handed = nullptr;
  JobResult result;
  TopUp top_up;
  // The source's directory (source_fd: the walk's, or source_dir's) and
  // the modes of the directories from the
  // walk's start down to it; the source opened, as it stood then.
  Descriptor source_dir;
  int source_fd = -1;
  std::vector<unsigned> modes;
  Descriptor input;
  NodeStatus opened;
  // A read lease taken on input at its open: a writer's open of the
  // source from then on breaks it.
  bool leased = false;
  // The output's directory (its path for the reports, its descriptor:
  // source_dir's or mirrored's) and its own name there.
  std::string directory;
  std::string output_name;
  Descriptor mirrored;
  int out_fd = -1;
  // The temporary file, its lock and what it was when made.
  Descriptor lock;
  TemporaryFile temporary;
  Descriptor output;
  NodeStatus made;
};

// Defined here for the stages of every room that read a file through
// it.
template <class Walker, class DigestOrNone>
bool FileJob::pump(int fd, Walker& walker, JobResult& result,
                   std::int64_t* counted, DigestOrNone* digest) {
  struct Steering {
    FileJob& job;
    JobResult& result;
    std::int64_t* counted;
    DigestOrNone* digest;
    bool go_on() { return job.may_go_on(result); }
    void read(const unsigned char* bytes, std::size_t size) {
      if (digest != nullptr) digest->add(bytes, size);
      if (counted != nullptr) {
        auto got = static_cast<std::int64_t>(size);
        job.done_bytes_ += got;
        *counted += got;
      }
    }
  } steering{*this, result, counted, digest};
  engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                             in_.get(), kPieceBytes);
  engine::StreamEnd end = engine::walk_pieces(reader, walker, steering);
  return walked(end, walker.halted(), result);
}

}  // namespace tessarin::job
