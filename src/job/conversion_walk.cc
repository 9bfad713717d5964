// The conversion's walk of one source into its temporary file: the reads
// sized around long data the system copies, and a large file's long data
// planned as ranges and copied by helper threads.
#include <algorithm>
#include <string>

#include "engine/fault_words.h"
#include "engine/piece_reader.h"
#include "job/fault_text.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/temi_writer.h"
#include "text/shown_name.h"

namespace tessarin::job {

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

}  // namespace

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

}  // namespace tessarin::job
