/*
 * Turns the argument words into a ParsedCommand in two steps: CLI11 fills the options through
 * references, then a second check refuses values and combinations that parsed but cannot be used.
 * Failures come back as text in command.error rather than as exceptions or an exit, so the caller
 * decides what to print. Help and version requests return early, before the second check. The
 * shard text is kept apart as a string until that check splits it into its two numbers.
 */
#include "batch/batch_options.h"

#include <charconv>

#include <CLI/CLI.hpp>

#include "job/output_name.h"

namespace tessarin::batch {

namespace {

constexpr char kDescription[] =
    "Converts KOVA sequential-unformatted files, and every such file in the\n"
    "directories named, into TEMI files: in parallel, never leaving a partial\n"
    "file under a final name and never replacing a file, resumably.\n";

constexpr char kFooter[] =
    "Outputs go beside their sources, or under --out-dir mirroring the paths\n"
    "below each SOURCE; a trailing .kova is replaced by the suffix, else the\n"
    "suffix is appended.\n"
    "Exit status: 0 when every source was converted or skipped, 1 when a\n"
    "failure will not pass by running again, 3 when every failure may, 2 for\n"
    "a usage error or a run that cannot go on, 128 + N when signal N (SIGHUP,\n"
    "SIGINT, SIGTERM) ended it. Every text: Tessarin-batch(1).";

// "I/N" with 0 <= I < N.
bool read_shard(const std::string& text, int* index, int* count) {
  // The split is at the first slash. In "1/2/3" the second part is "2/3", where from_chars stops
  // at the next slash short of the end, so the text is refused.
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const char* begin = text.data();
  const char* middle = begin + slash;
  const char* end = begin + text.size();
  // from_chars stores straight into the caller's fields, so a refused text may already have
  // changed one of them; the result counts only when this returns true.
  auto first = std::from_chars(begin, middle, *index);
  auto second = std::from_chars(middle + 1, end, *count);
  // Both numbers must use up their whole part, which refuses "1x/4" and "/4". The range then takes
  // "0/4" to "3/4" and refuses "4/4" and "0/0".
  return first.ec == std::errc() && first.ptr == middle &&
         second.ec == std::errc() && second.ptr == end && *count >= 1 &&
         *index >= 0 && *index < *count;
}

// CLI11's help with the program's own usage line.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Both arguments are ignored, so the help shows the same usage line that command.help_text
  // starts with.
  std::string make_usage(const CLI::App*, std::string) const override {
    return kUsageLine;
  }
};

}  // namespace

namespace {

// Every option and its help line; --shard's text goes to shard.
void declare_options(CLI::App& app, ParsedCommand& command,
                     std::string& shard) {
  // CLI11 keeps references to these fields and writes them during parse, so command and shard must
  // outlive the app's parse call.
  BatchOptions& o = command.options;
  app.add_flag("--version", command.version,
               "show the version and do nothing else");
  app.add_option("-o,--out-dir", o.out_dir,
                 "write the outputs under DIR, mirroring the sources' paths")
      ->type_name("DIR");
  app.add_option("--suffix", o.suffix, "the outputs' suffix (default .temi)")
      ->type_name("SUFFIX");
  // Without allow_extra_args(false) one --match would also swallow the words after it, SOURCE
  // names included; take_all keeps the globs of repeated options instead of refusing them.
  app.add_option("--match", o.matches,
                 "walk only files whose name (or, with a slash, whose path "
                 "below SOURCE) matches GLOB; repeatable")
      ->type_name("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("-L,--follow-symlinks", o.follow_links,
               "follow symbolic links found by the walk");
  // The default 0 lies outside the checked range, so a typed 0 is refused and 0 in the options
  // means that no number was given. The empty description keeps the range out of the help text.
  app.add_option("-j,--jobs", o.jobs,
                 "convert N files at once (default: the processors, at most "
                 "8)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024).description(""));
  app.add_flag("--skip-existing", o.skip_existing,
               "count a source whose output exists as done");
  app.add_flag("--verify", o.verify,
               "read each output back and compare digests before naming it");
  app.add_flag("--remove-source", o.remove_source,
               "remove each source once its output is published and "
               "verified (implies --verify)");
  app.add_flag("--no-sync", o.no_sync,
               "do not flush outputs to stable storage");
  app.add_flag("--fail-fast", o.fail_fast,
               "start no further file after the first failure");
  app.add_option("--shard", shard,
                 "take only part I of N of the sources (I from 0 to N-1)")
      ->type_name("I/N");
  app.add_flag("-n,--dry-run", o.dry_run,
               "list what would be converted, convert nothing");
  app.add_flag("-q,--quiet", o.quiet, "show no progress line");
  app.add_flag("--progress", o.progress,
               "show the progress line even when standard error is no "
               "terminal");
  app.add_flag("-v,--verbose", o.verbose, "one line per file");
  app.add_flag("--json", o.json,
               "write one JSON object per file and one for the summary on "
               "standard output");
  // Not marked as required: a line without a SOURCE parses, and check_options words that error
  // itself.
  app.add_option("SOURCE", o.sources, "KOVA files and directories to convert")
      ->type_name("");
}

// The options that parsed but do not go together or do not hold: the
// first such told in command.error.
void check_options(ParsedCommand& command, const std::string& shard) {
  BatchOptions& o = command.options;
  // One chain, so the first fault found is the one reported. The shard branch also does work:
  // read_shard stores index and count while it is being tested, and without a shard text the
  // defaults 0 of 1 stay.
  if (o.quiet && o.progress) {
    command.error = "--quiet and --progress exclude each other";
  } else if (!shard.empty() &&
             !read_shard(shard, &o.shard_index, &o.shard_count)) {
    command.error = "--shard takes I/N with 0 <= I < N, not '" + shard + "'";
  } else if (o.suffix.empty() || o.suffix.find('/') != std::string::npos) {
    command.error = "--suffix takes a non-empty suffix without a slash";
  } else if (job::ends_with_suffix(job::kSourceSuffix, o.suffix) ||
             job::ends_with_suffix(o.suffix, job::kSourceSuffix)) {
    // The walk takes no name ending in the suffix, so every source would
    // be passed by; or TEMI files would get names that mean KOVA.
    command.error = "--suffix '" + o.suffix + "' would " +
                    (job::ends_with_suffix(job::kSourceSuffix, o.suffix)
                         ? "pass by every source, whose names end in it"
                         : "give outputs names ending in .kova");
  } else if (o.sources.empty()) {
    command.error = "no SOURCE named";
  }
}

}  // namespace

ParsedCommand parse_command(const std::vector<std::string>& arguments) {
  ParsedCommand command;
  BatchOptions& o = command.options;
  CLI::App app(kDescription, "Tessarin-batch");
  app.footer(kFooter);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "show this text and do nothing else");
  std::string shard;
  declare_options(app, command, shard);
  command.help_text = std::string(kUsageLine);

  // The words are copied because argv needs writable characters. The pointers are taken once the
  // vector is complete, since growing it could move the strings they point into.
  std::vector<std::string> words = {"Tessarin-batch"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  try {
    // CLI11 reports a help request by throwing CallForHelp, which derives from ParseError, so its
    // handler must stand first or help would come back as a usage error.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    command.help = true;
    command.help_text = app.help();
    return command;
  } catch (const CLI::ParseError& error) {
    command.error = error.what();
    return command;
  }
  // Returns before the checks, so --version works without a SOURCE.
  if (command.version) return command;
  // Set here so that later code has to test verify alone, whichever of the two options was given.
  if (o.remove_source) o.verify = true;
  check_options(command, shard);
  return command;
}

}  // namespace tessarin::batch
