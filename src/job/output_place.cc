// The output's place: the source's own directory, the directory the walk
// made or found under --out-dir and handed over, or one made and entered
// here part by part without following a link; swept once a run of what
// ended runs left there.
#include "job/output_place.h"

#include <cerrno>
#include <string>
#include <vector>

#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/output_name.h"
#include "job/temporary_lock.h"
#include "job/tree.h"

namespace tessarin::job {

// The output's directory: the source's own, or its place under
// --out-dir, made and entered part by part without following a link.
FileJob::Step FileJob::enter_output_place(Job& job) {
  job.directory = parent_directory(job.result.output);
  job.output_name = settings_.output_name.empty()
                        ? output_file_name(job.source.name, settings_.suffix)
                        : settings_.output_name;
  job.out_fd = job.source_fd;
  if (!settings_.out_dir.empty()) {
    Step entered = job.handed != nullptr && job.handed->output != nullptr
                       ? enter_handed_place(job, *job.handed->output)
                       : enter_mirrored_place(job);
    if (entered == Step::done) return Step::done;
  }
  sweep_output_directory(job);
  return Step::go_on;
}

// The output's place under --out-dir, made and entered here.
FileJob::Step FileJob::enter_mirrored_place(Job& job) {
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

// A walked source's own directory is the walk's to sweep.
void FileJob::sweep_output_directory(Job& job) {
  if (settings_.swept == nullptr ||
      (settings_.out_dir.empty() && !job.source.named)) {
    return;
  }
  NodeStatus directory;
  if (platform_.stat_open(job.out_fd, &directory) != 0 ||
      !settings_.swept->first_visit(directory)) {
    return;
  }
  sweep_directory(platform_, job.out_fd, job.directory, &job.result.swept);
}

// The output's directory as the walk made or found it.
FileJob::Step FileJob::enter_handed_place(Job& job, const OutputPlace& place) {
  if (place.failure.failed()) {
    job.result.failure = place.failure;
    return Step::done;
  }
  if (place.missing) {  // a dry run: the directory, so the output, is not there
    job.result.outcome = Outcome::would_convert;
    return Step::done;
  }
  job.out_fd = place.fd;
  return Step::go_on;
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
      result.fail(
          Failure::of_system(kCannotOpenDirectory, error, {settings_.out_dir}));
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
    EnteredPart entered = enter_output_part(platform_, at, part, where, mode,
                                            settings_.dry_run, settings_.sync);
    if (entered.failure.failed()) {
      result.fail(std::move(entered.failure));
      return false;
    }
    if (entered.missing) {
      *missing = true;
      return true;
    }
    Descriptor next(platform_);
    next.fd = entered.fd;
    here.take(next);
    at = here.fd;
  }
  if (here.fd < 0) {
    error = platform_.open_directory_at(out_root_.fd, ".", true, &here.fd);
    if (error != 0) {
      result.fail(
          Failure::of_system(kCannotOpenDirectory, error, {settings_.out_dir}));
      return false;
    }
  }
  dir.take(here);
  return true;
}

EnteredPart enter_output_part(Platform& platform, int at,
                              const std::string& part, const std::string& where,
                              unsigned mode, bool dry_run, bool sync) {
  EnteredPart entered;
  bool made = false;
  int error = 0;
  if (!dry_run) {
    error = platform.make_directory_at(at, part.c_str(), mode);
    if (error != 0 && error != EEXIST) {
      entered.failure =
          Failure::of_system(kCannotCreateDirectory, error, {where});
      return entered;
    }
    made = error == 0;
  }
  error = platform.open_directory_at(at, part.c_str(), false, &entered.fd);
  if (error == ENOENT && dry_run) {
    entered.missing = true;
    return entered;
  }
  if (error == ELOOP || error == ENOTDIR) {
    entered.failure = not_a_directory(where, error);
    return entered;
  }
  if (error != 0) {
    entered.failure = Failure::of_system(kCannotOpenDirectory, error, {where});
    return entered;
  }
  // A new directory's entry reaches storage with its parent.
  if (made && sync && (error = platform.sync_fd(at)) != 0) {
    // Entered, and of no use: nothing is lost by a close that fails.
    (void)platform.close_fd(entered.fd);
    entered.fd = -1;
    entered.failure = Failure::of_system(kCannotFlushDirectory, error,
                                         {parent_directory(where)});
  }
  return entered;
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

}  // namespace tessarin::job
