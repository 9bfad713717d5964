// The source removed once its output is on storage and matches it.
#include <cerrno>
#include <string>

#include "job/file_job.h"
#include "job/job_in_hand.h"

namespace tessarin::batch {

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

}  // namespace tessarin::batch
