/*
 * Carries one run from start-up to the conversion. The arguments are joined into one raw line, cut
 * down to the command text and read as a request; a name still missing is asked for at the
 * console, and both names go to run_conversion. start_run comes first because it hands the ending
 * layer its closing steps.
 */
#include "main/run.h"

#include <string>
#include <vector>

#include "console/console.h"
#include "console/std_streams.h"
#include "convert/conversion.h"
#include "ending/ending.h"
#include "files/byte_file.h"
#include "main/command_line.h"
#include "platform/global_platform.h"

namespace tessarin {

namespace {

// Argument 0 is passed apart as the program name, so the loop begins at 1; with no further
// arguments the command text ends up all blank.
std::string raw_line_of(Platform& platform) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < platform.argument_count(); ++i) {
    arguments.push_back(platform.argument(i));
  }
  return raw_command_line(platform.argument(0), arguments.data(),
                          arguments.size());
}

}  // namespace

void start_run(Platform& platform) {
  set_platform(platform);
  reset_std_streams();
  reset_console();
  reset_files();
  start_ending({write_error_line,
                {close_console, [] { return write_out_file(kUnitInput); },
                 [] { return close_file(kUnitInput); },
                 [] { return write_out_file(kUnitOutput); },
                 [] { return close_file(kUnitOutput); }}});
}

void run_program(Platform& platform) {
  start_run(platform);
  platform.prepare_process();

  NameRequest request =
      examine_command_text(form_command_text(raw_line_of(platform)));
  // finish_run has to end the run here: a "?" leaves both names empty and no prompt flag set, so
  // going on would reach run_conversion without names.
  if (request.usage) finish_run(kUsageText);
  if (request.prompt_both) {
    write_console_line({"Please enter KOVA input-filename: "},
                       sites::kPromptInputName);
    read_console_name(request.input, sites::kReadInputName);
    write_console_line({"   and the TEMI output-filename: "},
                       sites::kPromptOutputNameAfter);
    read_console_name(request.output, sites::kReadOutputNameAfter);
  } else if (request.prompt_output) {
    write_console_line({"Please enter TEMI output-filename: "},
                       sites::kPromptOutputNameAlone);
    read_console_name(request.output, sites::kReadOutputNameAlone);
  }
  run_conversion(request.input, request.output);
}

}  // namespace tessarin
