#include "job/file_job.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "codec/record_layout.h"
#include "engine/compare.h"
#include "engine/fault_words.h"
#include "engine/framed_walker.h"
#include "engine/piece_reader.h"
#include "job/fault_text.h"
#include "job/output_name.h"
#include "job/temi_writer.h"
#include "job/temporary_lock.h"
#include "job/tree.h"
#include "text/shown_name.h"

namespace tessarin::batch {

namespace {

// Data copied by the system is never read here; --verify's digest needs
// the bytes, so it turns copying off. The read after such a copy serves
// the trailer and the next header, and is mostly the next record's data
// when that is long too: kept short. So is a read that ends inside a
// record too short to be copied: it takes the rest of that record and
// this much more.
constexpr std::size_t kAfterCopyBytes = 4 * 1024;
// The first read of a file is as short: when its first records are long,
// their data would be read (and the buffer's pages touched) only to be
// passed over. From a short read on, each read is twice the one before,
// up to a whole piece, while no data is copied: files of short records
// soon go in whole pieces.
constexpr std::size_t kFirstPieceBytes = kAfterCopyBytes;
// Files from this size on are split over the spare threads, when there
// are any; the ranges planned are copied whenever this many are waiting,
// so the plan takes a bounded room (40 bytes a range).
constexpr std::int64_t kSplitFileBytes = 16 << 20;
constexpr std::size_t kPlanRanges = 16384;
// The most helpers one file takes. Writes into one file take that file's
// lock in the system, so copies into it do not run side by side past the
// reads of their sources: on a RAM-backed file system with bench/run, two
// helpers did as well as seven, which burnt three times the processor
// time waiting on one another.
constexpr int kMostHelpers = 2;

// Helpers taken from the run's spare threads for one file, given back at
// the end of its conversion.
class Helpers {
 public:
  Helpers(const JobSettings& settings, bool wanted)
      : spare_(settings.spare_threads) {
    if (!wanted || spare_ == nullptr || settings.threads < 2) return;
    int free = spare_->load();
    while (free > 0) {
      int take = std::min({free, settings.threads - 1, kMostHelpers});
      if (spare_->compare_exchange_weak(free, free - take)) {
        count = take;
        break;
      }
    }
  }
  ~Helpers() {
    if (count > 0) *spare_ += count;
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  int count = 0;

 private:
  std::atomic<int>* spare_;
};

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
// as far as the system tells: identity, size, modification and change
// times.
bool unchanged(const NodeStatus& before, const NodeStatus& after) {
  return before.device == after.device && before.inode == after.inode &&
         before.size == after.size && before.modified_ns == after.modified_ns &&
         before.changed_ns == after.changed_ns;
}

constexpr char kChangedListed[] = "changed since it was listed";
constexpr char kChangedConverting[] = "changed while being converted";

}  // namespace

FileJob::FileJob(Platform& platform, const JobSettings& settings,
                 const std::atomic<bool>& cancel,
                 std::atomic<std::int64_t>& done_bytes)
    : platform_(platform),
      settings_(settings),
      cancel_(cancel),
      done_bytes_(done_bytes),
      out_root_(platform),
      in_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
      out_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
      token_(static_cast<std::uint64_t>(platform.monotonic_nanoseconds()) ^
             reinterpret_cast<std::uintptr_t>(this)) {}

FileJob::~FileJob() = default;

bool FileJob::cancelled() const {
  return cancel_.load(std::memory_order_relaxed) ||
         platform_.caught_signal() != 0;
}

// A failure with the system error behind it.
void fail_with(JobResult& result, Platform& platform, const std::string& what,
               int error) {
  result.outcome = Outcome::failed;
  result.error = what + ": " + platform.error_text(error);
  result.system_error = error;
}

void LeftBehind::note(const std::string& where, int number) noexcept {
  if (error != 0) return;
  error = number;
  try {
    path = where;
  } catch (...) {
    // No memory for the name: the error alone is told.
  }
}

JobResult FileJob::run(const Source& source) {
  left_ = LeftBehind();
  JobResult result = run_job(source);
  if (left_.error == 0) return result;
  // A temporary file that could not be removed fails its file, told after
  // whatever ended it, with the removal's system error.
  std::string left = "the temporary file " + text::shown_name(left_.path) +
                     " is left: " + platform_.error_text(left_.error);
  switch (result.outcome) {
    case Outcome::failed:
      result.error += "; " + left;
      break;
    case Outcome::converted:
      result.error = "converted, but " + left;
      break;
    case Outcome::output_exists:
      result.error = "the output exists, and " + left;
      break;
    case Outcome::interrupted:
      result.error = "interrupted, and " + left;
      break;
    default:
      result.error = left;
      break;
  }
  result.outcome = Outcome::failed;
  result.system_error = left_.error;
  return result;
}

namespace {

// The progress line counts every source whole at its end, whatever part
// of it was read.
struct TopUp {
  std::atomic<std::int64_t>& done;
  std::int64_t size;
  std::int64_t counted = 0;
  ~TopUp() { done += size - counted; }
};

}  // namespace

// One source in hand: what its stages found and what they hold open.
// Members are let go in the reverse of their order here: the helpers
// first, then the temporary file's descriptor, the file itself (unless
// published) and its lock, then the output's directory, the source and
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
  JobResult result;
  TopUp top_up;
  // The source's directory and the modes of the directories from the
  // walk's start down to it; the source opened, as it stood then.
  Descriptor source_dir;
  std::vector<unsigned> modes;
  Descriptor input;
  NodeStatus opened;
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
  // The spare threads taken for a large file, given back when the job is
  // done.
  std::optional<Helpers> helpers;
};

JobResult FileJob::run_job(const Source& source) {
  Job job(platform_, left_, source, done_bytes_);
  job.result.source_bytes = source.size;
  job.result.output = settings_.output_name.empty()
                          ? output_path(source.path, source.relative,
                                        settings_.out_dir, settings_.suffix)
                          : join_path(settings_.out_dir, settings_.output_name);
  using Stage = Step (FileJob::*)(Job&);
  static constexpr Stage kStages[] = {
      &FileJob::open_listed,     // the source, as it was listed
      &FileJob::read_lead_byte,  // KOVA or not
      &FileJob::enter_output_place,
      &FileJob::look_for_output,  // an output there already, a dry run
      &FileJob::make_temporary,
      &FileJob::convert_source,
      &FileJob::close_temporary,
      &FileJob::check_before_publishing,  // --verify, the source unchanged
      &FileJob::publish_output,
      &FileJob::settle_output,  // the entry synced, --remove-source
  };
  for (Stage stage : kStages) {
    if ((this->*stage)(job) == Step::done) break;
  }
  return std::move(job.result);
}

// The source's directory, reached again from the directory the walk
// started from, part by part, and the source opened from it: it must be
// the file that was listed.
FileJob::Step FileJob::open_listed(Job& job) {
  const Source& source = job.source;
  JobResult& result = job.result;
  if (result.output == source.path) {
    result.error = "the output name would be the source's own";
    return Step::done;
  }
  if (!open_source_directory(source, job.source_dir, job.modes, result)) {
    return Step::done;
  }
  int error = platform_.open_file_at(job.source_dir.fd, source.name.c_str(),
                                     source.follow, &job.input.fd);
  if (error == ELOOP && !source.follow) {
    result.error = std::string(kChangedListed) + " (now a symbolic link)";
    return Step::done;
  }
  if (error != 0) {
    fail_with(result, platform_, "cannot open", error);
    return Step::done;
  }
  if ((error = platform_.stat_open(job.input.fd, &job.opened)) != 0) {
    fail_with(result, platform_, "cannot examine the file opened", error);
    return Step::done;
  }
  const NodeStatus& opened = job.opened;
  if (opened.kind != NodeKind::regular || opened.device != source.device ||
      opened.inode != source.inode) {
    result.error =
        opened.kind == NodeKind::regular
            ? std::string(kChangedListed)
            : std::string(kChangedListed) + " (now not a regular file)";
    return Step::done;
  }
  return Step::go_on;
}

// The first byte decides whether the file is a source at all.
FileJob::Step FileJob::read_lead_byte(Job& job) {
  JobResult& result = job.result;
  unsigned char lead = 0;
  int error = 0;
  std::int64_t got = platform_.read_at(job.input.fd, &lead, 1, 0, &error);
  if (got < 0) {
    fail_with(result, platform_, "read failed at offset 0", error);
    return Step::done;
  }
  if (got != 0 && lead == kKovaLeadByte) return Step::go_on;
  if (!job.source.named) {
    result.outcome = Outcome::not_kova;
    return Step::done;
  }
  result.error = got == 0
                     ? "not KOVA: the file is empty"
                     : "not KOVA: the first byte is " + engine::hex_byte(lead) +
                           ", not " + engine::hex_byte(kKovaLeadByte);
  return Step::done;
}

// The output's directory: the source's own, or its place under
// --out-dir, made and entered part by part without following a link.
FileJob::Step FileJob::enter_output_place(Job& job) {
  job.directory = parent_directory(job.result.output);
  job.output_name = settings_.output_name.empty()
                        ? output_file_name(job.source.name, settings_.suffix)
                        : settings_.output_name;
  job.out_fd = job.source_dir.fd;
  if (settings_.out_dir.empty()) return Step::go_on;
  bool missing = false;
  if (!open_output_directory(job.source, job.modes, job.mirrored, &missing,
                             job.result)) {
    return Step::done;
  }
  if (missing) {  // a dry run: the directory, so the output, is not there
    job.result.outcome = Outcome::would_convert;
    return Step::done;
  }
  job.out_fd = job.mirrored.fd;
  return Step::go_on;
}

// An output already there is the job's end: checked for a complete
// conversion under --skip-existing, a failure otherwise. A dry run ends
// here too.
FileJob::Step FileJob::look_for_output(Job& job) {
  JobResult& result = job.result;
  NodeStatus there;
  int error =
      platform_.stat_at(job.out_fd, job.output_name.c_str(), false, &there);
  if (error == 0) {
    if (there.device == job.opened.device && there.inode == job.opened.inode) {
      result.error = "the output name would be the source's own";
      return Step::done;
    }
    if (settings_.skip_existing) {
      if (!check_existing(job.out_fd, job.output_name, there, job.input.fd,
                          job.opened, result)) {
        return Step::done;
      }
      result.outcome = Outcome::output_exists;
      if (settings_.remove_source && result.verified) {
        remove_source(job.source_dir.fd, job.source, job.opened, job.input.fd,
                      result);
      }
      return Step::done;
    }
    result.outcome = Outcome::output_exists;
    return Step::done;
  }
  if (error != ENOENT) {
    fail_with(result, platform_,
              "cannot use the output " + text::shown_name(result.output),
              error);
    return Step::done;
  }
  if (settings_.dry_run) {
    result.outcome = Outcome::would_convert;
    return Step::done;
  }
  return Step::go_on;
}

// The temporary file gets the source's read and write bits, less the
// umask, as a copy does: never more than the source allows. Its lock
// lives in a second descriptor of the same open, closed only after the
// file is published or removed, so that no other run takes it for the
// file of a run that has ended.
FileJob::Step FileJob::make_temporary(Job& job) {
  JobResult& result = job.result;
  TemporaryFile& temporary = job.temporary;
  temporary.directory_fd = job.out_fd;
  bool locked = false;
  int error = create_temporary(job.out_fd, job.opened.mode & 0666,
                               &temporary.name, &job.output.fd, &locked);
  if (error != 0) {
    fail_with(
        result, platform_,
        "cannot create a temporary file in " + text::shown_name(job.directory),
        error);
    return Step::done;
  }
  temporary.path = join_path(job.directory, temporary.name);
  if (locked &&
      (error = platform_.duplicate_fd(job.output.fd, &job.lock.fd)) != 0) {
    fail_with(result, platform_,
              "cannot keep the lock on " + text::shown_name(temporary.path),
              error);
    return Step::done;
  }
  if ((error = platform_.stat_open(job.output.fd, &job.made)) != 0) {
    fail_with(result, platform_,
              "cannot examine " + text::shown_name(temporary.path), error);
    return Step::done;
  }
  return Step::go_on;
}

// The conversion into the temporary file, to its last byte written.
FileJob::Step FileJob::convert_source(Job& job) {
  JobResult& result = job.result;
  Digest digest;
  TemiWriter writer(platform_, job.output.fd, out_.get(), kPieceBytes,
                    settings_.verify ? &digest : nullptr);
  writer.allow_copying(!settings_.verify);
  engine::KovaWalker<TemiWriter> walker(writer);
  take_helpers(job, writer);
  bool walked =
      convert(job.input.fd, walker, writer, result, &job.top_up.counted);
  if (!end_split(job, writer)) return Step::done;
  if (!walked || walker.fault().kind != engine::FaultKind::none) {
    tell_walk_failure(job, walker.fault(), writer);
    return Step::done;
  }
  if (!writer.flush()) {
    tell_write_failure(job, writer);
    return Step::done;
  }
  result.records = walker.tally().records;
  result.output_bytes = writer.size();
  result.digest = digest.value();
  return Step::go_on;
}

// A large file with spare threads about: the walk plans where the long
// data goes and the helpers copy it. (--verify copies nothing.)
void FileJob::take_helpers(Job& job, TemiWriter& writer) {
  job.helpers.emplace(settings_,
                      !settings_.verify && job.opened.size >= kSplitFileBytes);
  helpers_ = job.helpers->count;
  plan_.clear();
  split_failure_ = RangeFailure{};
  if (helpers_ > 0) writer.defer_copies(&plan_, job.opened.size);
}

// Once the walk has stopped: the ranges still planned copied by the
// helpers; false when a copy failed (told). The ranges planned lie before
// where the walk stopped: a failure among them comes first.
bool FileJob::end_split(Job& job, TemiWriter& writer) {
  if (helpers_ == 0) return true;
  if (split_failure_.kind == RangeFailure::Kind::none) {
    copy_planned(writer, job.input.fd, job.output.fd);
  }
  helpers_ = 0;
  if (split_failure_.kind == RangeFailure::Kind::none) return true;
  tell_split_failure(job.temporary.path, job.input.fd, job.opened, job.result);
  return false;
}

// A walk that stopped short: at a fault of the source, unless the source
// changed under it, or at a write that failed; else the result already
// says why (a read that failed, an interruption).
void FileJob::tell_walk_failure(Job& job, const engine::Fault& fault,
                                const TemiWriter& writer) {
  JobResult& result = job.result;
  if (fault.kind != engine::FaultKind::none) {
    result.fault = fault;
    result.error = fault_line(result.fault);
    // A fault in a file being written may be the writer's, not the
    // file's.
    if (!source_unchanged(job.input.fd, job.opened)) {
      result.error = kChangedConverting;
      result.fault = {};
    }
  } else if (writer.error() != 0) {
    tell_write_failure(job, writer);
  }
}

void FileJob::tell_write_failure(Job& job, const TemiWriter& writer) {
  job.result.error = "write failed at offset " +
                     std::to_string(writer.failed_at()) + " of " +
                     text::shown_name(job.temporary.path) + ": " +
                     platform_.error_text(writer.error());
  job.result.system_error = writer.error();
}

// The temporary file flushed to storage (unless told not to) and closed;
// an interruption seen by now ends the job before the output is checked.
FileJob::Step FileJob::close_temporary(Job& job) {
  JobResult& result = job.result;
  const std::string& path = job.temporary.path;
  int error = 0;
  if (settings_.sync && (error = flush_output(job.output.fd)) != 0) {
    fail_with(result, platform_,
              "cannot flush " + text::shown_name(path) + " to storage", error);
    return Step::done;
  }
  if ((error = job.output.close()) != 0) {
    fail_with(result, platform_, "cannot close " + text::shown_name(path),
              error);
    return Step::done;
  }
  if (cancelled()) {
    result.outcome = Outcome::interrupted;
    return Step::done;
  }
  return Step::go_on;
}

// With --verify the output read back; and what was read is the source as
// it stood only when the source still stands so after the last read.
FileJob::Step FileJob::check_before_publishing(Job& job) {
  JobResult& result = job.result;
  if (settings_.verify && !read_back(job.out_fd, job.temporary.name,
                                     job.temporary.path, job.made, result)) {
    return Step::done;
  }
  if (!source_unchanged(job.input.fd, job.opened)) {
    result.error = kChangedConverting;
    result.verified = false;
    return Step::done;
  }
  return Step::go_on;
}

// The temporary file moved to the output's name, which it never
// replaces.
FileJob::Step FileJob::publish_output(Job& job) {
  JobResult& result = job.result;
  if (publish(job.out_fd, job.temporary.name, job.output_name,
              job.temporary.path, result)) {
    job.temporary.keep();
    result.outcome = Outcome::converted;
    return Step::go_on;
  }
  if (result.outcome == Outcome::output_exists && settings_.skip_existing) {
    // Something took the name while this file was converted: under
    // --skip-existing it counts as done only if it is complete too.
    result.outcome = Outcome::failed;
    result.verified = false;
    NodeStatus now;
    int error =
        platform_.stat_at(job.out_fd, job.output_name.c_str(), false, &now);
    if (error != 0) {
      fail_with(result, platform_, "cannot use the output " + result.output,
                error);
    } else if (check_existing(job.out_fd, job.output_name, now, job.input.fd,
                              job.opened, result)) {
      result.outcome = Outcome::output_exists;
    }
  }
  return Step::done;
}

// The output's entry flushed to storage with its directory, and the
// source removed when asked and the output verified.
FileJob::Step FileJob::settle_output(Job& job) {
  JobResult& result = job.result;
  int error = 0;
  if (settings_.sync && (error = platform_.sync_fd(job.out_fd)) != 0) {
    // The output is complete under its name; only its entry may not have
    // reached storage yet.
    fail_with(result, platform_,
              "converted, but cannot flush the directory " +
                  text::shown_name(job.directory) + " to storage",
              error);
    return Step::done;
  }
  if (settings_.remove_source && result.verified) {
    remove_source(job.source_dir.fd, job.source, job.opened, job.input.fd,
                  result);
  }
  return Step::done;
}

bool FileJob::source_unchanged(int fd, const NodeStatus& opened) {
  NodeStatus now;
  return platform_.stat_open(fd, &now) == 0 && unchanged(opened, now);
}

bool FileJob::open_source_directory(const Source& source, Descriptor& dir,
                                    std::vector<unsigned>& modes,
                                    JobResult& result) {
  Descriptor root(platform_);
  int error = open_named_directory(platform_, source.root, &root.fd);
  if (error != 0) {
    fail_with(result, platform_,
              "cannot open the directory " + text::shown_name(source.root),
              error);
    return false;
  }
  NodeStatus node;
  if ((error = platform_.stat_open(root.fd, &node)) != 0) {
    fail_with(result, platform_,
              "cannot examine the directory " + text::shown_name(source.root),
              error);
    return false;
  }
  if (node.device != source.root_device || node.inode != source.root_inode) {
    result.error =
        "the directory " + text::shown_name(source.root) + " " + kChangedListed;
    return false;
  }
  if (source.directory.empty()) {
    dir.take(root);
    return true;
  }
  std::size_t reached = 0;
  // The directories' permission bits are wanted only for their mirrors.
  error =
      open_below(platform_, root.fd, source.directory, source.follow, &dir.fd,
                 &reached, settings_.out_dir.empty() ? nullptr : &modes);
  if (error != 0) {
    std::string where =
        join_path(source.root, first_parts(source.directory, reached + 1));
    if (error == ELOOP || error == ENOTDIR) {
      result.error =
          "the directory " + text::shown_name(where) + " " + kChangedListed;
    } else {
      fail_with(result, platform_,
                "cannot open the directory " + text::shown_name(where), error);
    }
    return false;
  }
  return true;
}

bool FileJob::open_output_directory(const Source& source,
                                    const std::vector<unsigned>& modes,
                                    Descriptor& dir, bool* missing,
                                    JobResult& result) {
  int error = 0;
  if (out_root_.fd < 0) {
    error = open_named_directory(platform_, settings_.out_dir, &out_root_.fd);
    if (error == ENOENT && settings_.dry_run) {
      *missing = true;  // a dry run makes no --out-dir
      return true;
    }
    if (error != 0) {
      fail_with(result, platform_,
                "cannot open the directory " + settings_.out_dir, error);
      return false;
    }
  }
  // Each part is made when missing, with its source directory's
  // permission bits (less the umask) and the owner's kept so that the run
  // can work in it, then entered without following a link: a link or a
  // file there, planted or swapped in, fails this file and nothing is
  // made or written through it.
  Descriptor here(platform_);
  int at = out_root_.fd;
  std::string where = settings_.out_dir;
  std::size_t index = 0;
  std::string part;
  for (std::string_view name : path_parts(source.directory)) {
    part.assign(name);
    where = join_path(where, part);
    unsigned mode = index < modes.size() ? (modes[index] & 0777) | 0700 : 0777;
    ++index;
    Descriptor next(platform_);
    if (!enter_output_part(at, part, where, mode, next, missing, result)) {
      return false;
    }
    if (*missing) return true;
    here.take(next);
    at = here.fd;
  }
  if (here.fd < 0) {
    error = platform_.open_directory_at(out_root_.fd, ".", true, &here.fd);
    if (error != 0) {
      fail_with(result, platform_,
                "cannot open the directory " + settings_.out_dir, error);
      return false;
    }
  }
  dir.take(here);
  return true;
}

bool FileJob::enter_output_part(int at, const std::string& part,
                                const std::string& where, unsigned mode,
                                Descriptor& next, bool* missing,
                                JobResult& result) {
  bool made = false;
  int error = 0;
  if (!settings_.dry_run) {
    error = platform_.make_directory_at(at, part.c_str(), mode);
    if (error != 0 && error != EEXIST) {
      fail_with(result, platform_,
                "cannot create the directory " + text::shown_name(where),
                error);
      return false;
    }
    made = error == 0;
  }
  error = platform_.open_directory_at(at, part.c_str(), false, &next.fd);
  if (error == ENOENT && settings_.dry_run) {
    *missing = true;
    return true;
  }
  if (error == ELOOP || error == ENOTDIR) {
    result.error = "cannot use the directory " + text::shown_name(where) +
                   ": not a directory (a symbolic link is never followed "
                   "in the output tree)";
    result.system_error = error;
    return false;
  }
  if (error != 0) {
    fail_with(result, platform_,
              "cannot open the directory " + text::shown_name(where), error);
    return false;
  }
  // A new directory's entry reaches storage with its parent.
  if (made && settings_.sync && (error = platform_.sync_fd(at)) != 0) {
    fail_with(
        result, platform_,
        "cannot flush the directory " + parent_directory(where) + " to storage",
        error);
    return false;
  }
  return true;
}

int FileJob::flush_output(int fd) {
  if (flushing != nullptr) ++*flushing;
  // A run on one thread redraws here, before the flush may block.
  if (between_pieces) between_pieces();
  int error = platform_.sync_fd(fd);
  if (flushing != nullptr) --*flushing;
  return error;
}

bool FileJob::may_go_on(JobResult& result) {
  if (between_pieces) between_pieces();
  if (!cancelled()) return true;
  result.outcome = Outcome::interrupted;
  return false;
}

bool FileJob::walked(const engine::StreamEnd& end, bool halted,
                     JobResult& result) {
  if (end.left) return false;
  if (end.error != 0) {
    result.error = "read failed at offset " + std::to_string(end.offset) +
                   ": " + platform_.error_text(end.error);
    result.system_error = end.error;
    return false;
  }
  return !halted;
}

// The job's side of the conversion's walk: between pieces and copy steps
// it redraws and sees an interruption, it counts the bytes for the
// progress line, sizes each read, and copies the ranges planned for the
// helpers whenever enough are waiting.
struct FileJob::ConvertSteering final : CopyHost {
  FileJob& job;
  TemiWriter& writer;
  JobResult& result;
  std::int64_t* counted;
  int fd;
  std::size_t piece = kFirstPieceBytes;

  ConvertSteering(FileJob& of, TemiWriter& into, JobResult& told,
                  std::int64_t* total, int source)
      : job(of), writer(into), result(told), counted(total), fd(source) {}
  void count(std::int64_t bytes) {
    job.done_bytes_ += bytes;
    *counted += bytes;
  }
  bool go_on() { return job.may_go_on(result); }
  void read(const unsigned char*, std::size_t size) {
    count(static_cast<std::int64_t>(size));
  }
  // The rest of a piece after a long record's header, its data copied:
  // read, but not taken. Bytes read twice (after a copy the system
  // refused) are counted twice, and the count is set right when the
  // file is done.
  void dropped(std::size_t size) { count(-static_cast<std::int64_t>(size)); }
  std::size_t next_size(const engine::KovaWalker<TemiWriter>& walk,
                        bool skipped) {
    if (skipped) {
      piece = writer.copied_whole() ? kAfterCopyBytes : kPieceBytes;
    } else {
      piece = std::min(2 * piece, kPieceBytes);
    }
    // The piece ended inside the data of a record too short to be
    // copied, with much of it still to come: the next read takes its
    // rest and a little more, not the long data that may follow. (The
    // rest of a small record is left to the next read of growing size.)
    if (writer.copying() &&
        walk.data_left() >= static_cast<std::int64_t>(kAfterCopyBytes)) {
      piece = static_cast<std::size_t>(std::min<std::int64_t>(
          walk.data_left() + static_cast<std::int64_t>(kAfterCopyBytes),
          static_cast<std::int64_t>(kPieceBytes)));
    }
    return piece;
  }
  bool may_go_on() override { return job.may_go_on(result); }
  void copied(std::int64_t bytes) override {
    // Counted as it is copied, so that the progress line moves through
    // a long record.
    count(bytes);
  }
  bool after_copy() override {
    return job.helpers_ == 0 || job.plan_.size() < kPlanRanges ||
           job.copy_planned(writer, fd, writer.fd());
  }
};

// As pump, for the conversion, on the engine's loop: the writer has the
// system copy the data of a long record that a piece does not hold whole
// from the source to the output, and the walk skips it; the reads are
// sized around such data so that it is seldom read at all.
bool FileJob::convert(int fd, engine::KovaWalker<TemiWriter>& walker,
                      TemiWriter& writer, JobResult& result,
                      std::int64_t* counted) {
  ConvertSteering steering(*this, writer, result, counted, fd);
  writer.copy_from(fd, &steering);
  engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                             in_.get(), kFirstPieceBytes);
  engine::StreamEnd end = engine::walk_pieces(reader, walker, steering);
  writer.copy_from(-1, nullptr);
  return walked(end, walker.halted(), result);
}

bool FileJob::copy_planned(TemiWriter& writer, int source_fd, int output_fd) {
  if (plan_.empty()) return true;
  RangeCopier copier(platform_, source_fd, output_fd, cancel_);
  split_failure_ = copier.copy(plan_, helpers_);
  if (split_failure_.kind == RangeFailure::Kind::refused) {
    // The system cannot copy between these files: the ranges from the
    // refused one on go through the buffer, and the rest of the file is
    // converted the plain way.
    std::size_t from = split_failure_.range;
    split_failure_ = RangeFailure{};
    writer.defer_copies(nullptr, 0);
    writer.allow_copying(false);
    for (std::size_t index = from; index < plan_.size(); ++index) {
      if (!copy_through_buffer(source_fd, output_fd, index)) return false;
    }
  }
  plan_.clear();
  return split_failure_.kind == RangeFailure::Kind::none;
}

bool FileJob::copy_through_buffer(int source_fd, int output_fd,
                                  std::size_t index) {
  const CopyRange& range = plan_[index];
  for (std::int64_t done = 0; done < range.length;) {
    if (cancelled()) {
      split_failure_.kind = RangeFailure::Kind::cancelled;
      return false;
    }
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(
        range.length - done, static_cast<std::int64_t>(kPieceBytes)));
    int error = 0;
    std::int64_t got = platform_.read_at(source_fd, in_.get(), count,
                                         range.from + done, &error);
    if (got < 0) {
      split_failure_ = {RangeFailure::Kind::read, index, range.from + done,
                        error};
      return false;
    }
    if (got == 0) {
      split_failure_ = {RangeFailure::Kind::source_ends, index,
                        range.from + done, 0};
      return false;
    }
    if (!write_piece(output_fd, index, got, range.to + done, error)) {
      return false;
    }
    done += got;
  }
  return true;
}

bool FileJob::write_piece(int output_fd, std::size_t index, std::int64_t got,
                          std::int64_t at, int& error) {
  for (std::int64_t put = 0; put < got;) {
    std::int64_t wrote = platform_.write_at(output_fd, in_.get() + put,
                                            static_cast<std::size_t>(got - put),
                                            at + put, &error);
    if (wrote <= 0) {
      split_failure_ = {RangeFailure::Kind::write, index, at + put,
                        wrote < 0 ? error : EIO};
      return false;
    }
    put += wrote;
  }
  return true;
}

void FileJob::tell_split_failure(const std::string& temporary, int source_fd,
                                 const NodeStatus& opened, JobResult& result) {
  const RangeFailure& failure = split_failure_;
  switch (failure.kind) {
    case RangeFailure::Kind::none:
    case RangeFailure::Kind::refused:
      break;
    case RangeFailure::Kind::cancelled:
      result.outcome = Outcome::interrupted;
      break;
    case RangeFailure::Kind::read:
      fail_with(result, platform_,
                "read failed at offset " + std::to_string(failure.offset),
                failure.error);
      break;
    case RangeFailure::Kind::write:
      result.error = "write failed at offset " +
                     std::to_string(failure.offset) + " of " +
                     text::shown_name(temporary) + ": " +
                     platform_.error_text(failure.error);
      result.system_error = failure.error;
      break;
    case RangeFailure::Kind::source_ends: {
      // As a walk on one thread tells a source that ends inside the data
      // of a record.
      const CopyRange& range = plan_[failure.range];
      engine::Fault fault;
      fault.kind = engine::FaultKind::file_ends;
      fault.record = range.record;
      fault.record_offset = range.record_offset;
      fault.offset = failure.offset;
      fault.part = engine::Part::data;
      fault.missing = range.data_end - failure.offset;
      fault.sound_end = range.record_offset;
      result.fault = fault;
      result.error = fault_line(fault);
      if (!source_unchanged(source_fd, opened))
        result.error = kChangedConverting;
      break;
    }
  }
}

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

// Reads the closed temporary file back as TEMI, from the directory it was
// made in: it must be the file made, be sound and hold exactly the bytes
// written, by their digest.
bool FileJob::read_back(int dir_fd, const std::string& name,
                        const std::string& path, const NodeStatus& made,
                        JobResult& result) {
  Descriptor file(platform_);
  int error = platform_.open_file_at(dir_fd, name.c_str(), false, &file.fd);
  NodeStatus now;
  if (error == 0) error = platform_.stat_open(file.fd, &now);
  if (error != 0) {
    fail_with(result, platform_,
              "cannot open " + text::shown_name(path) + " to verify it", error);
    return false;
  }
  if (now.device != made.device || now.inode != made.inode) {
    result.error =
        "verify: " + text::shown_name(path) + " is no longer the file written";
    return false;
  }
  // The walker checks the framing; the digest is taken of the bytes as
  // read, the same way as when they were written.
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks, kTemiFraming);
  Digest digest;
  if (!pump(file.fd, walker, result, nullptr, &digest)) {
    if (result.outcome == Outcome::failed) {
      result.error = "verify: " + result.error;
    }
    return false;
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    result.error = "verify: the output written does not read back as TEMI: " +
                   fault_line(walker.fault());
    return false;
  }
  std::int64_t size = walker.offset();
  if (walker.tally().records != result.records || size != result.output_bytes ||
      digest.value() != result.digest) {
    result.error =
        "verify: the output read back differs from what was "
        "written (" +
        std::to_string(walker.tally().records) + " records, " +
        std::to_string(size) + " bytes read back; " +
        std::to_string(result.records) + " records, " +
        std::to_string(result.output_bytes) + " bytes written)";
    return false;
  }
  result.verified = true;
  return true;
}

namespace {

// Why a comparison of a source with its output is no match, in short.
std::string mismatch_text(const engine::Comparison& c) {
  using Outcome = engine::Comparison::Outcome;
  bool in_source = c.side == engine::Side::source;
  switch (c.outcome) {
    case Outcome::match:
      return "";
    case Outcome::not_kova:
      return "the source is not KOVA";
    case Outcome::length:
      return "record " + std::to_string(c.record) + " differs in length";
    case Outcome::data:
      if (c.output_byte < 0) {
        return "it ends inside a record's data at offset " +
               std::to_string(c.output_byte_offset);
      }
      if (c.source_byte < 0) {
        return "its source ends inside a record's data at offset " +
               std::to_string(c.source_byte_offset);
      }
      return "its data differs from its source's at offset " +
             std::to_string(c.output_byte_offset);
    case Outcome::record_count:
      return in_source ? "it holds more records than its source"
                       : "it ends after " + std::to_string(c.tally.records) +
                             " of its source's records";
    case Outcome::fault:
      return in_source ? "its source is faulty: " + fault_line(c.fault)
                       : "not sound TEMI: " + fault_line(c.fault);
    case Outcome::read_error:
      return "";
  }
  return "";
}

constexpr char kNotComplete[] = "exists but is not a complete conversion: ";

// Anything but a regular file there is never a complete conversion.
bool existing_is_regular(const NodeStatus& there, JobResult& result) {
  if (there.kind == NodeKind::regular) return true;
  result.error = std::string(kNotComplete) +
                 (there.kind == NodeKind::symlink     ? "a symbolic link"
                  : there.kind == NodeKind::directory ? "a directory"
                                                      : "not a regular file");
  return false;
}

// A comparison's verdict told in result: true on a match; else a read that
// failed, the source's own fault, or why the output is not complete.
bool comparison_matched(Platform& platform,
                        const engine::Comparison& comparison,
                        JobResult& result) {
  if (comparison.outcome == engine::Comparison::Outcome::read_error) {
    fail_with(
        result, platform,
        comparison.side == engine::Side::source
            ? "read failed at offset " + std::to_string(comparison.read_offset)
            : "cannot read the existing output at offset " +
                  std::to_string(comparison.read_offset),
        comparison.error);
    return false;
  }
  if (comparison.outcome == engine::Comparison::Outcome::fault &&
      comparison.side == engine::Side::source) {
    // The source's own fault: told as a conversion would tell it.
    result.fault = comparison.fault;
    result.error = fault_line(comparison.fault);
    return false;
  }
  if (comparison.outcome != engine::Comparison::Outcome::match) {
    result.error = kNotComplete + mismatch_text(comparison);
    return false;
  }
  return true;
}

}  // namespace

// An output already there counts as done only when it is a regular file
// that walks as sound TEMI and, with --verify, matches its source record
// for record; then it is left as it is, as is anything else there, which
// fails the file.
bool FileJob::check_existing(int dir_fd, const std::string& name,
                             const NodeStatus& there, int source_fd,
                             const NodeStatus& opened, JobResult& result) {
  result.output_bytes = there.size;
  if (!existing_is_regular(there, result)) return false;
  Descriptor file(platform_);
  if (!open_existing(dir_fd, name, there, file, result)) return false;
  if (settings_.verify) {
    return verify_existing(file.fd, source_fd, opened, result);
  }
  return walk_existing(file.fd, opened, result);
}

// The output opened into file, still the regular file looked at as there.
bool FileJob::open_existing(int dir_fd, const std::string& name,
                            const NodeStatus& there, Descriptor& file,
                            JobResult& result) {
  int error = platform_.open_file_at(dir_fd, name.c_str(), false, &file.fd);
  NodeStatus now;
  if (error == 0) error = platform_.stat_open(file.fd, &now);
  if (error != 0) {
    fail_with(result, platform_, "cannot open the existing output", error);
    return false;
  }
  if (now.device != there.device || now.inode != there.inode ||
      now.kind != NodeKind::regular) {
    result.error = std::string(kNotComplete) + "it changed while being checked";
    return false;
  }
  return true;
}

// --verify: the output compared with its source record for record by the
// engine, and the source found unchanged after.
bool FileJob::verify_existing(int fd, int source_fd, const NodeStatus& opened,
                              JobResult& result) {
  engine::Comparison comparison = engine::compare_inputs(
      platform_, {source_fd, engine::ReadMode::positioned},
      {fd, engine::ReadMode::positioned}, {in_.get(), out_.get(), kPieceBytes});
  if (!comparison_matched(platform_, comparison, result)) return false;
  if (!source_unchanged(source_fd, opened)) {
    result.error = kChangedConverting;
    return false;
  }
  result.records = comparison.tally.records;
  result.verified = true;
  return true;
}

// Without --verify: the output walked as sound TEMI from its start, holding
// records unless its source holds none.
bool FileJob::walk_existing(int fd, const NodeStatus& opened,
                            JobResult& result) {
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks, kTemiFraming);
  if (!pump(fd, walker, result, nullptr, static_cast<Digest*>(nullptr))) {
    if (result.outcome == Outcome::failed) {
      result.error = "reading the existing output: " + result.error;
    }
    return false;
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    result.error =
        kNotComplete + ("not sound TEMI: " + fault_line(walker.fault()));
    return false;
  }
  // A KOVA file with more than its lead byte holds a record or a fault,
  // so its conversion is never empty.
  if (walker.tally().records == 0 && opened.size > 1) {
    result.error = std::string(kNotComplete) + "it holds no records";
    return false;
  }
  result.records = walker.tally().records;
  return true;
}

// Removes the source, from its directory, once its output is published
// and verified and the source found unchanged: only while its name still
// leads to the file that was converted.
void FileJob::remove_source(int dir_fd, const Source& source,
                            const NodeStatus& opened, int source_fd,
                            JobResult& result) {
  const char* kept = "; the source was kept";
  if (!source_unchanged(source_fd, opened)) {
    result.outcome = Outcome::failed;
    result.error = std::string(kChangedConverting) + kept;
    return;
  }
  NodeStatus named;
  int error = platform_.stat_at(dir_fd, source.name.c_str(), false, &named);
  if (error != 0) {
    fail_with(
        result, platform_,
        std::string("cannot examine the source before removing it") + kept,
        error);
    return;
  }
  if (named.kind == NodeKind::symlink) {
    // A source named through a link: the link is not the file converted,
    // and the file it leads to is not removed through it.
    result.outcome = Outcome::failed;
    result.error = std::string("the source's name is a symbolic link") + kept;
    return;
  }
  if (named.device != opened.device || named.inode != opened.inode) {
    result.outcome = Outcome::failed;
    result.error = std::string(
                       "the source's name no longer leads to the "
                       "file converted") +
                   kept;
    return;
  }
  // The window left: between the look above and the removal below,
  // someone allowed to write in this directory can put another file under
  // the name, and that file goes instead; the system removes by name only.
  error = platform_.unlink_at(dir_fd, source.name.c_str());
  if (error != 0) {
    fail_with(result, platform_, "converted, but cannot remove the source",
              error);
    return;
  }
  result.source_removed = true;
  if (settings_.sync && (error = platform_.sync_fd(dir_fd)) != 0) {
    fail_with(result, platform_,
              "the source was removed, but its directory cannot be flushed "
              "to storage",
              error);
  }
}

// Gives the temporary file the output's name unless something has taken
// that name meanwhile; where the system cannot rename without replacing,
// a second link and the removal of the first do the same. Both names are
// in the directory open on dir_fd.
bool FileJob::publish(int dir_fd, const std::string& temporary,
                      const std::string& name, const std::string& path,
                      JobResult& result) {
  int error =
      platform_.rename_at_no_replace(dir_fd, temporary.c_str(), name.c_str());
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    error = platform_.link_at(dir_fd, temporary.c_str(), name.c_str());
    if (error == 0) {
      // Published; a first name that stays is a second link to the
      // finished output, which no run takes for a source: told all the
      // same.
      int left = platform_.unlink_at(dir_fd, temporary.c_str());
      if (left != 0 && left != ENOENT) left_.note(path, left);
    }
  }
  if (error == 0) return true;
  if (error == EEXIST) {
    result.outcome = Outcome::output_exists;
  } else {
    fail_with(result, platform_,
              "cannot give " + text::shown_name(path) + " the name " +
                  text::shown_name(result.output),
              error);
  }
  return false;
}

int FileJob::create_temporary(int dir_fd, unsigned mode, std::string* name,
                              int* fd, bool* locked) {
  for (int attempt = 0;; ++attempt) {
    *name = temporary_name(token_, serial_++);
    int error = platform_.create_file_at(dir_fd, name->c_str(), mode, fd);
    if (error == 0) {
      error = lock_new_temporary(platform_, dir_fd, name->c_str(), *fd, locked);
      if (error != 0) {
        (void)platform_.close_fd(*fd);  // nothing written to it yet
        *fd = -1;
        // Left, the empty file is unlocked: the next walk removes it, so a
        // failing removal is not this job's failure.
        if (error != EAGAIN) (void)platform_.unlink_at(dir_fd, name->c_str());
      }
    }
    // EAGAIN: the new file was taken by a run removing stale files.
    if ((error != EEXIST && error != EAGAIN) || attempt == 100) {
      if (error != 0) name->clear();
      return error;
    }
  }
}

int make_directories(Platform& platform, const std::string& directory,
                     bool sync) {
  // Part by part from the root or the working directory, so that a path
  // of any length works; the path is the user's own, so a link on the
  // way is followed as the system would follow it.
  Descriptor here(platform);
  int error = platform.open_directory_at(Platform::kCurrentDirectory,
                                         directory[0] == '/' ? "/" : ".", true,
                                         &here.fd);
  if (error != 0) return error;
  std::string part;
  for (std::string_view name : path_parts(directory)) {
    part.assign(name);
    Descriptor next(platform);
    error = platform.open_directory_at(here.fd, part.c_str(), true, &next.fd);
    if (error == ENOENT) {
      // Another job may make it meanwhile.
      error = platform.make_directory_at(here.fd, part.c_str(), 0777);
      if (error != 0 && error != EEXIST) return error;
      // A new directory's entry reaches storage with its parent.
      if (error == 0 && sync && (error = platform.sync_fd(here.fd)) != 0) {
        return error;
      }
      error = platform.open_directory_at(here.fd, part.c_str(), true, &next.fd);
    }
    if (error != 0) return error;
    here.take(next);
  }
  return 0;
}

}  // namespace tessarin::batch
