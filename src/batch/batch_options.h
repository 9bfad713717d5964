// The command line of Tessarin-batch, read with CLI11.
#pragma once

#include <string>
#include <vector>

namespace tessarin::batch {

struct BatchOptions {
  std::vector<std::string> sources;
  std::vector<std::string> matches;
  std::string out_dir;
  std::string suffix = ".temi";
  int jobs = 0;  // 0: the processors there are, at most 8
  int shard_index = 0;
  int shard_count = 1;
  bool follow_links = false;
  bool skip_existing = false;
  bool no_sync = false;
  bool verify = false;
  bool remove_source = false;  // implies verify
  bool fail_fast = false;
  bool dry_run = false;
  bool quiet = false;
  bool progress = false;
  bool verbose = false;
  bool json = false;
};

struct ParsedCommand {
  BatchOptions options;
  bool help = false;     // show help_text and do nothing else
  bool version = false;  // show the version and do nothing else
  std::string help_text;
  std::string error;  // a usage error; empty when the line is usable
};

// Reads the arguments after the program's name.
ParsedCommand parse_command(const std::vector<std::string>& arguments);

inline constexpr char kUsageLine[] =
    "Usage: Tessarin-batch [OPTION]... SOURCE...\n";

}  // namespace tessarin::batch
