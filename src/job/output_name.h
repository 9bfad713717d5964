// Names: where each source's output goes, and the temporary files a run
// writes before an output gets its name. Pure text work, no system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::job {

inline constexpr std::string_view kDefaultSuffix = ".temi";
inline constexpr std::string_view kSourceSuffix = ".kova";

// The output file name for a source file name: a trailing ".kova" (any
// case) replaced by suffix, or suffix appended when there is none (or when
// ".kova" is the whole name).
std::string output_file_name(std::string_view name, std::string_view suffix);

// True when name ends in suffix, ASCII letters compared without case.
bool ends_with_suffix(std::string_view name, std::string_view suffix);

// The output path of a source: beside it when out_dir is empty, else
// out_dir joined with relative, the source's path below the SOURCE named
// on the command line. A source named with slashes at its end ("f/", taken
// as the file f) has its output beside f, as the job writes it.
std::string output_path(const std::string& source, const std::string& relative,
                        const std::string& out_dir, std::string_view suffix);

// The names of a temporary file of a run, where the output's file system
// cannot make one without a name: .Tessarin-batch.TOKEN.SERIAL.tmp, TOKEN
// 16 lowercase hexadecimal digits that tell runs apart and SERIAL the
// file's number in its run, in decimal. It is made under its fresh name
// (.new in place of .tmp), which sweeps pass over until it is an hour old,
// and takes the other once its run holds its lock. Short whatever the
// output's name, so that it fits wherever the output does.
std::string temporary_name(std::uint64_t token, std::uint64_t serial);
std::string fresh_temporary_name(std::uint64_t token, std::uint64_t serial);

enum class TemporaryForm {
  none,    // no run's temporary file
  fresh,   // just made, its lock perhaps not yet taken
  locked,  // named once its run held its lock
};
// Which of a run's names name is, in exactly that form: a name that only
// begins and ends as they do is none of them.
TemporaryForm temporary_form(std::string_view name);

// True for any run's temporary file name, this one's or another's.
bool is_temporary_name(std::string_view name);

// path without the slashes it ends in ("/" stays).
std::string without_trailing_slashes(const std::string& path);

// a/b/c -> a/b; c -> .; /c -> /.
std::string parent_directory(const std::string& path);
// a/b/c -> c.
std::string_view base_name(std::string_view path);
// a + b -> a/b, with one slash between.
std::string join_path(const std::string& directory, std::string_view name);

}  // namespace tessarin::job
