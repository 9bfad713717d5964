// The conversion's walk of one source into its temporary file, with the
// reads sized around long data the system copies.
#include <algorithm>
#include <string>

#include "engine/fault_words.h"
#include "engine/piece_reader.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/temi_writer.h"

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

}  // namespace

// The conversion into the temporary file, to its last byte written.
FileJob::Step FileJob::convert_source(Job& job) {
  JobResult& result = job.result;
  Digest digest;
  TemiWriter writer(platform_, job.output.fd, out_.get(), kPieceBytes,
                    settings_.verify ? &digest : nullptr);
  writer.allow_copying(!settings_.verify);
  engine::KovaWalker<TemiWriter> walker(writer);
  bool walked =
      convert(job.input.fd, walker, writer, result, &job.top_up.counted);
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

// A walk that stopped short: at a fault of the source, unless the source
// changed under it, or at a write that failed; else the result already
// says why (a read that failed, an interruption).
void FileJob::tell_walk_failure(Job& job, const engine::Fault& fault,
                                const TemiWriter& writer) {
  JobResult& result = job.result;
  if (fault.kind != engine::FaultKind::none) {
    // A fault in a file being written may be the writer's, not the
    // file's.
    result.failure =
        source_unchanged(job.input.fd, job.opened)
            ? Failure::of_source_fault(fault)
            : Failure::of(FailureKind::changed, kChangedConverting);
  } else if (writer.error() != 0) {
    tell_write_failure(job, writer);
  }
}

void FileJob::tell_write_failure(Job& job, const TemiWriter& writer) {
  job.result.failure =
      Failure::of_system("write failed at offset {offset} of {}",
                         writer.error(), {job.temporary.path})
          .at(writer.failed_at());
}

// The job's side of the conversion's walk: between pieces and copy steps
// it redraws and sees an interruption, it counts the bytes for the
// progress line, and sizes each read.
struct FileJob::ConvertSteering final : CopyHost {
  FileJob& job;
  TemiWriter& writer;
  JobResult& result;
  std::int64_t* counted;
  std::size_t piece = kFirstPieceBytes;

  ConvertSteering(FileJob& of, TemiWriter& into, JobResult& told,
                  std::int64_t* total)
      : job(of), writer(into), result(told), counted(total) {}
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
};

// As pump, for the conversion, on the engine's loop: the writer has the
// system copy the data of a long record that a piece does not hold whole
// from the source to the output, and the walk skips it; the reads are
// sized around such data so that it is seldom read at all.
bool FileJob::convert(int fd, engine::KovaWalker<TemiWriter>& walker,
                      TemiWriter& writer, JobResult& result,
                      std::int64_t* counted) {
  ConvertSteering steering(*this, writer, result, counted);
  writer.copy_from(fd, &steering);
  engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                             in_.get(), kFirstPieceBytes);
  engine::StreamEnd end = engine::walk_pieces(reader, walker, steering);
  writer.copy_from(-1, nullptr);
  return walked(end, walker.halted(), result);
}

}  // namespace tessarin::job
