/*
 * Tells the user how a run goes: a line or JSON object per file, a progress line that is redrawn
 * in place, and a closing summary. A job's result enters through file(), which counts it into the
 * totals and then words it as text or JSON; problems and skips from the walk have entries of their
 * own. Results go to standard output, failures, notes and progress to standard error, and both
 * paths first erase the progress line so that texts do not mix. The plan must be set before
 * progress or the summary can say what is left.
 */
#include "batch/batch_report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "batch/retry.h"
#include "engine/fault_words.h"
#include "engine/outcome_keys.h"
#include "text/failure.h"
#include "text/json_text.h"
#include "text/shown_name.h"

namespace tessarin::batch {

namespace {

using text::Json;
using text::put_name;
using text::shown_name;

constexpr std::int64_t kRedrawNs = 100000000;  // ten times a second

// A source skipped as not KOVA: the compare's words for that outcome.
std::string_view not_kova() {
  return engine::outcome_words(engine::Comparison::Outcome::not_kova);
}

std::string program_line(const std::string& text) {
  return "Tessarin-batch: " + text + "\n";
}

// 1536 -> "1.5 KiB".
std::string size_text(double bytes) {
  // Stops at the last unit, so larger sizes show as many PiB. The unit is chosen before rounding:
  // 1048575 bytes are just under 1024 KiB and show as "1024.0 KiB".
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
  }
  return "a signal";
}

// Rounds to the nearest second first, so the parts agree: 75.4 gives "1:15", 3725 gives "1:02:05",
// and 3599.5 already takes the form with hours.
std::string clock_text(double seconds) {
  auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// An output that is already there counts as a skip when the user asked for that with
// --skip-existing, and has a word of its own otherwise.
const char* status_word(job::Outcome outcome, bool skip_existing) {
  switch (outcome) {
    case job::Outcome::converted:
      return "converted";
    case job::Outcome::would_convert:
      return "would convert";
    case job::Outcome::not_kova:
      return "skipped";
    case job::Outcome::output_exists:
      return skip_existing ? "skipped" : "exists";
    case job::Outcome::failed:
      return "failed";
    case job::Outcome::interrupted:
      return "interrupted";
  }
  return "";
}

}  // namespace

// The clock starts at construction, so the rate and the summary's seconds include whatever the run
// does before the first file.
Reporter::Reporter(Platform& platform, const BatchOptions& options,
                   bool progress)
    : platform_(platform),
      options_(options),
      show_progress_(progress),
      started_ns_(platform.monotonic_nanoseconds()) {}

void Reporter::plan(std::int64_t files, std::int64_t bytes) {
  planned_files_ = files;
  planned_bytes_ = bytes;
}

// The first write error is kept and ends all further output here; a later success could otherwise
// hide that lines were lost.
void Reporter::out(const std::string& text) {
  clear_progress();
  if (output_error_ == 0) output_error_ = write_all(platform_, kStdOut, text);
}

// A failed write here has nowhere left to be told.
void Reporter::err(const std::string& text) {
  clear_progress();
  (void)write_all(platform_, kStdErr, text);
}

// Returns to the first column and erases to the end of the line. The flag makes this free of cost
// when no progress line stands on the terminal.
void Reporter::clear_progress() {
  if (!progress_shown_) return;
  progress_shown_ = false;
  // A standard error that cannot take the line gets no more of it; the
  // failures still go there, and the status tells them in any case.
  if (write_all(platform_, kStdErr, "\r\x1b[K") != 0) show_progress_ = false;
}

void Reporter::json_line(const std::string& text) { out(text + "\n"); }

void Reporter::file(const job::Source& source, const job::JobResult& result) {
  // Swept temporary files are told before the result is counted, because an interrupted job ends
  // this method early and its removals would go unreported.
  std::vector<std::string> removed;
  for (const job::SweptFile& swept : result.swept) {
    if (swept.error == 0) {
      removed.push_back(swept.path);
    } else {
      // A temporary file that could not be removed is reported as a skipped path with the error in
      // its reason, and is not added to the removed ones.
      skipped({swept.path, kSkipTemporary, cannot_remove(swept.error)});
    }
  }
  stale_removed(removed);
  // An interrupted job gets no line of its own; the summary shows it among the files not started.
  if (!count(result)) return;
  bool skip_existing = options_.skip_existing;
  // Failures are told on standard error in both forms of the report.
  if (result.outcome == job::Outcome::failed) {
    err(program_line(shown_name(source.path) + ": " +
                     text::failure_text(result.failure, platform_)));
  } else if (result.outcome == job::Outcome::output_exists && !skip_existing) {
    err(program_line(shown_name(source.path) + ": the output " +
                     shown_name(result.output) + " exists"));
  }
  // A source kept under --remove-source is told in both forms too, beside
  // the outcome it has: its output stands.
  if (result.source_kept.failed()) {
    // The outcome is named along with the failure to remove, so the reader can tell that the
    // conversion itself did not fail.
    err(program_line(
        shown_name(source.path) + ": " +
        (result.outcome == job::Outcome::converted ? "converted"
                                                   : "output exists") +
        "; source kept: " + text::failure_text(result.source_kept, platform_)));
  }
  if (options_.json) {
    file_json(source, result);
  } else {
    file_text(source, result);
  }
}

// Returns false for an interrupted job, which must leave every total as it was. Each other outcome
// counts the file as done, whether it succeeded or not.
bool Reporter::count(const job::JobResult& result) {
  ++files_done_;
  bool skip_existing = options_.skip_existing;
  switch (result.outcome) {
    case job::Outcome::converted:
      ++totals_.converted;
      totals_.bytes += result.source_bytes;
      if (result.verified) ++totals_.verified;
      break;
    case job::Outcome::would_convert:
      ++totals_.would_convert;
      totals_.bytes += result.source_bytes;
      break;
    case job::Outcome::not_kova:
      ++totals_.skipped;
      break;
    case job::Outcome::output_exists:
      // The conditional picks which of the two counters is incremented, matching the word
      // status_word gives for this outcome.
      ++(skip_existing ? totals_.skipped : totals_.exists);
      if (result.verified) ++totals_.verified;  // found complete and matching
      // An output in the way will still be there on the next run, so it counts as lasting, like a
      // failure that may_pass does not expect to go away.
      if (!skip_existing) ++totals_.lasting;
      break;
    case job::Outcome::failed:
      ++totals_.failed;
      if (!may_pass(result.failure.system_error)) ++totals_.lasting;
      break;
    case job::Outcome::interrupted:
      // Takes back the increment at the top, so the file falls into planned minus done, which is
      // how the summary finds the files not started.
      --files_done_;
      return false;
  }
  if (result.source_removed) ++totals_.removed;
  if (result.source_kept.failed()) ++totals_.kept;
  return true;
}

void Reporter::file_json(const job::Source& source,
                         const job::JobResult& result) {
  bool skip_existing = options_.skip_existing;
  Json object;
  object["type"] = "file";
  put_name(object, "source", source.path);
  put_name(object, "output", result.output);
  object["status"] = status_word(result.outcome, skip_existing);
  if (result.outcome == job::Outcome::not_kova) object["reason"] = not_kova();
  if (result.outcome == job::Outcome::output_exists && skip_existing) {
    object["reason"] = "output exists";
    if (result.verified) object["verified"] = true;
  }
  object["bytes"] = result.source_bytes;
  // These keys appear only under --remove-source, so a reader of the JSON can take their absence
  // to mean that removal was not asked for.
  if (options_.remove_source) {
    object["source_removed"] = result.source_removed;
    if (result.source_kept.failed()) {
      object["source_kept"] = text::failure_text(result.source_kept, platform_);
    }
    if (result.source_gone) object["source_gone"] = true;
  }
  if (result.outcome == job::Outcome::converted) {
    object["records"] = result.records;
    object["output_bytes"] = result.output_bytes;
    object["verified"] = result.verified;
  }
  if (result.outcome == job::Outcome::output_exists && !skip_existing) {
    // Always false here, in line with count(), which books this outcome as lasting.
    object["retry"] = false;
  }
  if (result.outcome == job::Outcome::failed) {
    object["error"] = text::failure_text(result.failure, platform_);
    object["retry"] = may_pass(result.failure.system_error);
    // A null pointer means the failure carries no fault in the source's own data, and the key is
    // then left out.
    if (const engine::Fault* fault = text::source_fault(result.failure)) {
      object["fault"] = text::fault_json(*fault);
    }
  }
  // The qualified call makes the text; the member of the same name adds the newline and sends it
  // to standard output.
  json_line(text::json_line(object));
}

namespace {

// After a -v line: why its source stays, or that another run removed it.
std::string removal_note(const job::JobResult& result, Platform& platform) {
  // A failed removal is told in preference to a source that is gone; with neither, the note is
  // empty and can be appended as it is.
  if (result.source_kept.failed()) {
    return "; source kept: " + text::failure_text(result.source_kept, platform);
  }
  if (result.source_gone) return "; source removed by another run";
  return "";
}

}  // namespace

void Reporter::file_text(const job::Source& source,
                         const job::JobResult& result) {
  bool skip_existing = options_.skip_existing;
  // Told without -v as well, since this list is what a dry run is for.
  if (result.outcome == job::Outcome::would_convert) {
    out("would convert: " + shown_name(source.path) + " -> " +
        shown_name(result.output) + "\n");
  }
  if (!options_.verbose) return;
  switch (result.outcome) {
    case job::Outcome::converted:
      out("converted: " + shown_name(source.path) + " -> " +
          shown_name(result.output) + " (" + std::to_string(result.records) +
          " records, " + std::to_string(result.source_bytes) + " bytes read, " +
          std::to_string(result.output_bytes) + " bytes written" +
          (result.verified ? ", verified" : "") +
          (result.source_removed ? ", source removed" : "") + ")" +
          removal_note(result, platform_) + "\n");
      break;
    case job::Outcome::not_kova:
      out("skipped: " + shown_name(source.path) + ": " +
          std::string(not_kova()) + "\n");
      break;
    case job::Outcome::output_exists:
      // Without --skip-existing, file() has already told this case on standard error, so nothing
      // is repeated here.
      if (skip_existing) {
        out("skipped: " + shown_name(source.path) + ": " +
            shown_name(result.output) + " exists" +
            (result.source_removed ? " (verified, source removed)" : "") +
            removal_note(result, platform_) + "\n");
      }
      break;
    // Failures were told on standard error and would-convert lines above; interrupted jobs do not
    // get this far.
    default:
      break;
  }
}

// Counts as a failure but not as a file done, so the number of files not started is unaffected.
// With --json it is told twice, as an object and on standard error, as file() does for failed
// jobs.
void Reporter::problem(const WalkProblem& problem) {
  ++totals_.failed;
  bool retry = may_pass(problem.failure.system_error);
  if (!retry) ++totals_.lasting;
  std::string said = text::failure_text(problem.failure, platform_);
  if (options_.json) {
    Json object;
    object["type"] = "file";
    put_name(object, "source", problem.path);
    object["status"] = "failed";
    object["error"] = said;
    object["retry"] = retry;
    json_line(text::json_line(object));
  }
  err(program_line(shown_name(problem.path) + ": " + said));
}

// Changes no total: the summary's skipped count comes from job results in count(). Without --json
// or -v the skip is silent.
void Reporter::skipped(const WalkSkip& skip) {
  std::string reason = skip.reason;
  if (skip.kept.failed()) {
    reason += " (" + text::failure_text(skip.kept, platform_) + ")";
  }
  if (options_.json) {
    Json object;
    object["type"] = "file";
    put_name(object, "source", skip.path);
    object["status"] = "skipped";
    object["reason"] = reason;
    json_line(text::json_line(object));
  } else if (options_.verbose) {
    out("skipped: " + shown_name(skip.path) + ": " + reason + "\n");
  }
}

void Reporter::stale_removed(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Counted even when neither --json nor -v shows the path, because the summary gives the number
    // in any case.
    ++totals_.stale_removed;
    if (options_.json) {
      Json object;
      object["type"] = "stale";
      put_name(object, "path", path);
      object["status"] = "removed";
      json_line(text::json_line(object));
    } else if (options_.verbose) {
      out("removed: " + shown_name(path) +
          ": a temporary file of a run that has ended\n");
    }
  }
}

void Reporter::note(const std::string& text) { err(program_line(text)); }

void Reporter::threads_short(std::size_t started, int wanted,
                             const text::Failure& why) {
  std::string said = text::failure_text(why, platform_);
  // With no thread started the work still goes on, on one thread, so this is a note and not a
  // failure.
  if (started == 0) {
    note("cannot start a thread (" + said + "): converting on one");
  } else {
    note("only " + std::to_string(started) + " of " + std::to_string(wanted) +
         " threads could be started (" + said + ")");
  }
}

void Reporter::progress(std::int64_t bytes_done, bool now) {
  if (!show_progress_) return;
  std::int64_t at = platform_.monotonic_nanoseconds();
  // Every byte read, and a job flushing: the final flush to storage, whose
  // time no rate foretells.
  bool syncing = flushing_ != nullptr && flushing_->load() > 0 &&
                 bytes_done >= planned_bytes_;
  // Redraws are held to the interval, except when the caller insists, when syncing starts or ends,
  // or when nothing has been drawn yet, which a zero time stands for.
  if (!now && syncing == drawn_syncing_ && last_drawn_ns_ != 0 &&
      at - last_drawn_ns_ < kRedrawNs) {
    return;
  }
  last_drawn_ns_ = at;
  drawn_syncing_ = syncing;
  double seconds = static_cast<double>(at - started_ns_) / 1e9;
  // The average since the start, not the current speed; at zero seconds it is 0, which avoids a
  // division by zero and leaves the time unknown.
  double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  std::string line =
      progress_line(bytes_done, rate, time_left(bytes_done, rate, syncing));
  // Overwrites the old line from the first column; the erase at the end removes what a longer
  // earlier line would leave behind.
  if (write_all(platform_, kStdErr, "\r" + line + "\x1b[K") != 0) {
    show_progress_ = false;  // as in clear_progress
    return;
  }
  // Tells clear_progress that there is a line to erase before the next text.
  progress_shown_ = true;
}

// With 300 MiB planned and 100 MiB done in 10 seconds, the rate is 10 MiB/s and the remaining 200
// MiB give "0:20 left". Dashes stand until there is a rate to reckon with.
std::string Reporter::time_left(std::int64_t bytes_done, double rate,
                                bool syncing) const {
  std::string left = "--:-- left";
  if (syncing) {
    left = "syncing";
  } else if (bytes_done >= planned_bytes_ && files_done_ < planned_files_) {
    // All bytes are read but some files are not yet counted as done, so a time taken from bytes
    // would wrongly say zero.
    left = "finishing";
  } else if (rate > 0 && bytes_done > 0) {
    left = clock_text(static_cast<double>(planned_bytes_ - bytes_done) / rate) +
           " left";
  }
  return left;
}

std::string Reporter::progress_line(std::int64_t bytes_done, double rate,
                                    const std::string& left) {
  std::string files = std::to_string(files_done_);
  std::string all_files = std::to_string(planned_files_);
  std::string done = size_text(static_cast<double>(bytes_done));
  std::string all = size_text(static_cast<double>(planned_bytes_));
  std::string per_second = size_text(rate) + "/s";
  // The widest form that fits, then narrower ones; the narrowest cut.
  const std::vector<std::string> forms = {
      files + " of " + all_files + " files, " + done + " of " + all + ", " +
          per_second + ", " + left,
      files + "/" + all_files + " files, " + done + "/" + all + ", " +
          per_second + ", " + left,
      files + "/" + all_files + ", " + done + ", " + per_second + ", " + left,
      files + "/" + all_files + ", " + done + ", " + left,
      files + "/" + all_files + ", " + left,
  };
  // Short of the last column, where a terminal would hold a pending wrap.
  int columns = platform_.terminal_columns(kStdErr);
  // A terminal of 80 columns gives 79 characters. When the width is not known, the same 79 are
  // assumed.
  std::size_t room = static_cast<std::size_t>(columns > 0 ? columns - 1 : 79);
  // The cut narrowest form is the fallback; the loop replaces it with the first form that fits
  // whole. The texts are plain ASCII, so their size in bytes is their width in columns.
  std::string line = forms.back().substr(0, room);
  for (const std::string& form : forms) {
    if (form.size() <= room) {
      line = form;
      break;
    }
  }
  return line;
}

void Reporter::summary(int signal) {
  double seconds =
      static_cast<double>(platform_.monotonic_nanoseconds() - started_ns_) /
      1e9;
  // With 10 files planned and 7 done this is 3, interrupted ones included. It is held at zero in
  // case more files were reported than planned.
  std::int64_t not_started =
      std::max<std::int64_t>(planned_files_ - files_done_, 0);
  std::string shard;
  // A run that is not sharded has a count of 1 and leaves the text empty, which both forms take as
  // a sign to leave the shard out.
  if (options_.shard_count > 1) {
    shard = std::to_string(options_.shard_index) + "/" +
            std::to_string(options_.shard_count);
  }
  if (options_.json) {
    summary_json(shard, not_started, seconds, signal);
    return;
  }
  summary_text(shard, not_started, seconds, signal);
}

void Reporter::summary_json(const std::string& shard, std::int64_t not_started,
                            double seconds, int signal) {
  Json object;
  object["type"] = "summary";
  if (!shard.empty()) object["shard"] = shard;
  // A dry run converts nothing, so it has its own key in place of the converted and verified
  // counts.
  if (options_.dry_run) {
    object["would_convert"] = totals_.would_convert;
  } else {
    object["converted"] = totals_.converted;
    object["verified"] = totals_.verified;
  }
  object["skipped"] = totals_.skipped;
  object["exists"] = totals_.exists;
  object["failed"] = totals_.failed;
  if (options_.remove_source) {
    object["removed"] = totals_.removed;
    object["kept"] = totals_.kept;
  }
  object["not_started"] = not_started;
  if (!options_.dry_run) object["stale_removed"] = totals_.stale_removed;
  object["bytes"] = totals_.bytes;
  object["seconds"] = seconds;
  // The signal's number goes into the JSON, while the text form gives its name.
  if (signal != 0) object["interrupted_by"] = signal;
  json_line(text::json_line(object));
}

void Reporter::summary_text(const std::string& shard, std::int64_t not_started,
                            double seconds, int signal) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  std::string line = shard.empty() ? "" : "shard " + shard + ": ";
  // The counts end in a comma and a blank, so the size can follow directly.
  line += summary_counts(not_started);
  line +=
      size_text(static_cast<double>(totals_.bytes)) + " of sources, " + time;
  if (signal != 0)
    line += std::string(", interrupted by ") + signal_name(signal);
  out(program_line(line));
}

// A verifying run might give "3 converted (3 verified), 1 skipped, 0 exists, 0 failed, ". Those
// counts stand even at zero, while sources kept, files not started and temporary files removed
// show only when there are some.
std::string Reporter::summary_counts(std::int64_t not_started) const {
  std::string line =
      options_.dry_run
          ? std::to_string(totals_.would_convert) + " to convert"
          : std::to_string(totals_.converted) + " converted" +
                (options_.verify
                     ? " (" + std::to_string(totals_.verified) + " verified)"
                     : "");
  line += ", " + std::to_string(totals_.skipped) + " skipped, " +
          std::to_string(totals_.exists) + " exists, " +
          std::to_string(totals_.failed) + " failed, ";
  if (options_.remove_source) {
    line += std::to_string(totals_.removed) + " sources removed, ";
    if (totals_.kept > 0) {
      line += std::to_string(totals_.kept) + " sources kept, ";
    }
  }
  if (not_started > 0) line += std::to_string(not_started) + " not started, ";
  if (totals_.stale_removed > 0) {
    line +=
        std::to_string(totals_.stale_removed) +
        (totals_.stale_removed == 1 ? " temporary file" : " temporary files") +
        " of ended runs removed, ";
  }
  return line;
}

}  // namespace tessarin::batch
