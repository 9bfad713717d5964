#include "batch/batch_run.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/conveyor.h"
#include "batch/retry.h"
#include "batch/source_list.h"
#include "job/file_job.h"
#include "job/output_place.h"
#include "text/failure.h"
#include "version.h"

namespace tessarin::batch {

namespace {

// Written from the signal handler when a second signal ends the run at
// once: the files in flight cannot remove named temporary files then.
constexpr std::string_view kFarewell =
    "\nTessarin-batch: a second signal: ending at once; the files in flight "
    "are not converted (a named temporary file, .Tessarin-batch.*, is left "
    "for a later run to remove)\n";

// The top of the outputs' tree, which the run cannot start without: made
// when missing (only looked at in a dry run). 0 or the error number.
int prepare_out_dir(Platform& platform, const BatchOptions& options) {
  if (options.out_dir.empty()) return 0;
  if (!options.dry_run) {
    return job::make_directories(platform, options.out_dir, !options.no_sync);
  }
  NodeStatus node;
  if (platform.stat_path(options.out_dir.c_str(), &node) != 0) {
    return 0;
  }
  return node.kind == NodeKind::directory ? 0 : ENOTDIR;
}

int status_of(const Reporter& reporter) {
  const Totals& totals = reporter.totals();
  int output_error = reporter.output_error();
  if (!totals.any_failure() && output_error == 0) return kBatchDone;
  bool lasting =
      totals.lasting > 0 || (output_error != 0 && !may_pass(output_error));
  return lasting ? kBatchFailed : kBatchRetry;
}

// --help, --version and a usage error end the run at once, with this
// status; a command that converts gives nothing.
std::optional<int> answer_at_once(Platform& platform,
                                  const ParsedCommand& command) {
  if (command.help) {
    return write_all(platform, kStdOut, command.help_text) == 0 ? kBatchDone
                                                                : kBatchTrouble;
  }
  if (command.version) {
    return write_all(platform, kStdOut,
                     std::string("Tessarin-batch ") + kVersion + "\n") == 0
               ? kBatchDone
               : kBatchTrouble;
  }
  if (!command.error.empty()) {
    // The usage error's own text says all there is; a failed write of it
    // leaves the status to tell.
    (void)write_all(platform, kStdErr,
                    "Tessarin-batch: " + command.error + "\n" + kUsageLine +
                        "Try 'Tessarin-batch --help' for more.\n");
    return kBatchTrouble;
  }
  return std::nullopt;
}

// The signals watched and the top of the outputs' tree ready; false, told,
// when the run cannot start.
bool ready_to_start(Platform& platform, const BatchOptions& options) {
  // Standard error is where a failure would be told, so a failure to write
  // these has nowhere to go; false tells the run it cannot start.
  if (int error = platform.watch_signals(kFarewell); error != 0) {
    text::Failure failure =
        text::Failure::of_system("cannot watch for signals", error);
    (void)write_all(
        platform, kStdErr,
        "Tessarin-batch: " + text::failure_text(failure, platform) + "\n");
    return false;
  }
  if (int error = prepare_out_dir(platform, options); error != 0) {
    text::Failure failure = text::Failure::of_system("cannot use --out-dir {}",
                                                     error, {options.out_dir});
    (void)write_all(
        platform, kStdErr,
        "Tessarin-batch: " + text::failure_text(failure, platform) + "\n");
    return false;
  }
  return true;
}

job::JobSettings settings_of(const BatchOptions& options) {
  job::JobSettings settings;
  settings.out_dir = options.out_dir;
  settings.suffix = options.suffix;
  settings.sync = !options.no_sync;
  settings.verify = options.verify;
  settings.skip_existing = options.skip_existing;
  settings.dry_run = options.dry_run;
  settings.remove_source = options.remove_source;
  return settings;
}

// The sources walked and converted as the walk goes; what ended the run
// early for want of resources, if anything.
text::Failure walk_and_convert(Platform& platform, const BatchOptions& options,
                               job::JobSettings& settings, Reporter& reporter) {
  WalkRules rules{options.matches, options.follow_links, options.suffix};
  rules.remove_stale = !options.dry_run;
  rules.one_output_tree = !options.out_dir.empty();
  Conveyor conveyor(platform, options, settings, reporter);
  rules.most_held = conveyor.most_held();
  walk_sources(platform, options.sources, rules, conveyor);
  conveyor.finish();
  return conveyor.trouble();
}

int run_command(Platform& platform) {
  std::vector<std::string> arguments;
  for (int i = 1; i < platform.argument_count(); ++i) {
    arguments.emplace_back(platform.argument(i));
  }
  ParsedCommand command = parse_command(arguments);
  if (std::optional<int> status = answer_at_once(platform, command)) {
    return *status;
  }
  const BatchOptions& options = command.options;
  if (!ready_to_start(platform, options)) return kBatchTrouble;
  job::JobSettings settings = settings_of(options);
  job::SweptDirectories swept;
  if (!options.dry_run) settings.swept = &swept;
  bool progress =
      !options.quiet && (options.progress || platform.is_terminal(kStdErr));
  Reporter reporter(platform, options, progress);
  text::Failure trouble;
  try {
    trouble = walk_and_convert(platform, options, settings, reporter);
  } catch (const std::bad_alloc&) {
    trouble =
        text::Failure::of(text::FailureKind::out_of_memory, "out of memory");
  }
  if (trouble.failed()) reporter.note(text::failure_text(trouble, platform));
  int signal = platform.caught_signal();
  reporter.summary(signal);
  if (signal != 0) return 128 + signal;
  if (trouble.failed()) return kBatchTrouble;
  return status_of(reporter);
}

}  // namespace

int run_batch(Platform& platform) {
  platform.prepare_process();
  try {
    return run_command(platform);
  } catch (const std::bad_alloc&) {
    // Not even the summary could be made: a fixed text, written as it can.
    static const char text[] = "Tessarin-batch: out of memory\n";
    // A failure to write it has nowhere to be told; the status tells it all.
    int error = 0;
    (void)platform.write_fd(kStdErr, text, sizeof text - 1, &error);
    return kBatchTrouble;
  }
}

}  // namespace tessarin::batch
