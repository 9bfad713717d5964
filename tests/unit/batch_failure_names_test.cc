// The failures whose texts once showed a name as it was, hostile bytes and
// all: the output found in the way after a publish, the --out-dir that
// cannot be opened (by the walk's output tree and by a job that opens it
// itself, as the module's does), and the mirrored directory whose new
// entry cannot be flushed. Each hostile name is shown once, in the shell's
// form, and a terminal can act on nothing in the line.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "batch/batch_run.h"
#include "job/file_job.h"
#include "job/output_name.h"
#include "support/batch_fake.h"
#include "support/harness.h"
#include "support/shown_text.h"
#include "text/failure.h"
#include "text/shown_name.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

class BatchFailureNames : public BatchOverFake {
 protected:
  // From the kind's call on (the skip-th of them), the next call of kind
  // then fails with error, once.
  void fail_after(Call call, int skip, Call then, int error) {
    fake.before_call = [=, this, left = skip](Call c) mutable {
      if (c != call || left < 0) return;
      if (left-- == 0) fake.fail(then, error);
    };
  }

  // A run again over what the last one left, with none of its faults.
  void again() {
    fake.stderr_bytes.clear();
    fake.stdout_bytes.clear();
    fake.before_call = nullptr;
    fake.faults.clear();
  }

  // The one failure line the run wrote, with its name shown once and
  // nothing raw.
  void expect_line(const std::string& name, const std::string& line) {
    EXPECT_EQ(fake.stderr_bytes, "Tessarin-batch: " + line + "\n");
    expect_inert(fake.stderr_bytes);
    std::string shown = text::shown_name(name);
    std::size_t at = fake.stderr_bytes.find(shown);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(fake.stderr_bytes.find(shown, at + 1), std::string::npos);
  }

  // A source named as the module names one, converted by a job of its own
  // into out_dir, which it opens itself.
  std::string job_failure(const std::string& path, const std::string& out_dir,
                          const std::string& directory = "") {
    job::JobSettings settings;
    settings.out_dir = out_dir;
    settings.output_name = "x.temi";
    job::Source source;
    source.path = path;
    source.named = directory.empty();
    source.root = directory.empty() ? job::parent_directory(path) : "/t";
    source.directory = directory;
    source.name = std::string(job::base_name(path));
    NodeStatus node;
    EXPECT_EQ(fake.stat_path(source.root.c_str(), &node), 0);
    source.root_device = node.device;
    source.root_inode = node.inode;
    EXPECT_EQ(fake.stat_path(path.c_str(), &node), 0);
    source.size = node.size;
    source.device = node.device;
    source.inode = node.inode;
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> done{0};
    job::FileJob job(fake, settings, cancel, done);
    job::JobResult result = job.run(source);
    EXPECT_EQ(result.outcome, job::Outcome::failed);
    return text::failure_text(result.failure, fake);
  }

  const std::string kova = kova_file({kova_record(pattern(40, 3))});
  const std::string eacces = std::strerror(EACCES);
  const std::string eio = std::strerror(EIO);
};

TEST_F(BatchFailureNames, TheOutputInTheWayAfterThePublish) {
  for (const std::string& name : hostile_names()) {
    SCOPED_TRACE(text::shown_name(name));
    again();
    std::string path = "/t/" + name;
    std::string output = "/t/" + job::output_file_name(name, ".temi");
    fake.add_file(path, kova);
    // Another run's output takes the name as this one publishes, and
    // cannot be looked at then.
    fake.before_call = [&, done = false](Call c) mutable {
      if (c != publish_call() || done) return;
      done = true;
      fake.add_file(output, "theirs");
      fake.fail(Call::stat_at, EIO);
    };
    EXPECT_EQ(run({"--skip-existing", path}), batch::kBatchRetry);
    expect_line(output, text::shown_name(path) + ": cannot use the output " +
                            text::shown_name(output) + ": " + eio);
    EXPECT_EQ(fake.nodes[output].data, "theirs");
  }
}

TEST_F(BatchFailureNames, AnOutDirTheWalkCannotOpen) {
  fake.add_directory("/t/src");
  fake.add_file("/t/src/a.kova", kova);
  for (const std::string& name : hostile_names()) {
    SCOPED_TRACE(text::shown_name(name));
    again();
    std::string out = "/t/" + name;
    fake.add_directory(out);
    // The first open of a directory after the source's listing is the
    // output tree's of --out-dir.
    fail_after(Call::list_directory_at, 0, Call::open_directory_at, EACCES);
    EXPECT_EQ(run({"--out-dir", out, "/t/src"}), batch::kBatchFailed);
    expect_line(out, "/t/src/a.kova: cannot open the directory " +
                         text::shown_name(out) + ": " + eacces);
  }
}

TEST_F(BatchFailureNames, AMirroredDirectoryTheWalkCannotFlush) {
  fake.add_directory("/o");
  int round = 0;
  for (const std::string& name : hostile_names()) {
    SCOPED_TRACE(text::shown_name(name));
    again();
    // A SOURCE of its own each round, NAME/sub/x.kova in it.
    std::string top = "/t/" + std::to_string(++round);
    fake.add_directory(top);
    fake.add_directory(top + "/" + name);
    fake.add_directory(top + "/" + name + "/sub");
    std::string path = top + "/" + name + "/sub/x.kova";
    fake.add_file(path, kova);
    // The flush of /o/NAME after sub is made in it.
    fail_after(Call::make_directory_at, 1, Call::sync_fd, EIO);
    EXPECT_EQ(run({"--out-dir", "/o", top}), batch::kBatchRetry);
    expect_line("/o/" + name,
                text::shown_name(path) + ": cannot flush the directory " +
                    text::shown_name("/o/" + name) + " to storage: " + eio);
    EXPECT_FALSE(has("/o/" + name + "/sub/x.temi"));
  }
}

// A job that is handed no place opens --out-dir itself: by its name, then
// as "." below it for a source directly in it; and it makes the mirrored
// directories, each new entry flushed.
TEST_F(BatchFailureNames, AnOutDirAJobOpensItself) {
  fake.add_file("/t/a.kova", kova);
  for (const std::string& name : hostile_names()) {
    std::string out = "/t/" + name;
    std::string shown = text::shown_name(out);
    SCOPED_TRACE(shown);
    fake.add_directory(out);
    for (int skip : {1, 2}) {
      // The first open is of the source's directory.
      fake.fail(Call::open_directory_at, EACCES, skip);
      std::string said = job_failure("/t/a.kova", out);
      EXPECT_EQ(said, "cannot open the directory " + shown + ": " + eacces);
      fake.faults.clear();
    }
    fake.add_directory("/t/" + name + "/sub");
    fake.add_file("/t/" + name + "/sub/x.kova", kova);
    fake.add_directory("/o");
    fail_after(Call::make_directory_at, 1, Call::sync_fd, EIO);
    std::string said =
        job_failure("/t/" + name + "/sub/x.kova", "/o", name + "/sub");
    EXPECT_EQ(said, "cannot flush the directory " +
                        text::shown_name("/o/" + name) + " to storage: " + eio);
    expect_inert(said);
    fake.before_call = nullptr;
    fake.faults.clear();
    fake.nodes.erase("/o/" + name + "/sub");
    fake.nodes.erase("/o/" + name);
  }
}

}  // namespace
}  // namespace tessarin::testing
