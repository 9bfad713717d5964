// Temporary files under duplicate execution and after killed runs, over the
// fake platform: a run's temporary file is locked while the run lives; a
// walk removes only the temporary files no live run holds, by their
// directory, after taking their lock; an output another copy of the run
// published meanwhile counts as done only when it is a complete
// conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "job/temporary_lock.h"
#include "support/batch_fake.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;
using batch::StaleOutcome;

class BatchStale : public BatchOverFake {
  // Public: the table cases below set the fake up through it.
 public:
  void SetUp() override {
    BatchOverFake::SetUp();
    fake.add_file("/t/a.kova", a_source);
  }

  // A temporary file some other run holds, as that run holds it: an open
  // of the file with the exclusive lock on it.
  void hold(const std::string& path) {
    int fd = -1;
    ASSERT_EQ(fake.open_path(path.c_str(), OpenMode::read_write, &fd), 0);
    ASSERT_EQ(fake.lock_open_file(fd, true), 0);
  }

  int directory(const std::string& path) {
    int fd = -1;
    EXPECT_EQ(fake.open_directory_at(Platform::kCurrentDirectory, path.c_str(),
                                     false, &fd),
              0);
    return fd;
  }

  const std::string a_source =
      kova_file({kova_record(pattern(3000, 7)), kova_record("xyz")});
  const std::string a_target =
      temi_record(pattern(3000, 7)) + temi_record("xyz");
  const std::string stale = batch::temporary_name(0xdead, 1);
};

// Only a file no open holds a lock on is removed; everything else stays,
// and a failed call is told.
TEST_F(BatchStale, OnlyATemporaryFileNoRunHoldsIsRemoved) {
  struct Case {
    const char* what;
    std::function<void(BatchStale&, const std::string& path)> set_up;
    StaleOutcome outcome;
    int error;
  };
  const Case cases[] = {
      {"left by a run that ended", [](BatchStale&, const std::string&) {},
       StaleOutcome::removed, 0},
      {"held by a live run",
       [](BatchStale& t, const std::string& path) { t.hold(path); },
       StaleOutcome::in_use, 0},
      {"on a file system without locks",
       [](BatchStale& t, const std::string&) { t.fake.locks_work = false; },
       StaleOutcome::kept, 0},
      {"a symbolic link of that name",
       [](BatchStale& t, const std::string& path) {
         t.fake.nodes.erase(path);
         t.fake.add_link(path, "/t/a.kova");
       },
       StaleOutcome::kept, 0},
      {"a directory of that name",
       [](BatchStale& t, const std::string& path) {
         t.fake.nodes.erase(path);
         t.fake.add_directory(path);
       },
       StaleOutcome::kept, 0},
      {"replaced by another file once locked",
       [](BatchStale& t, const std::string& path) {
         t.fake.before_call = [&t, path, done = false](Call call) mutable {
           if (call != Call::stat_at || done) return;
           done = true;
           t.fake.replace_node(path, FakePlatform::Node{});
         };
       },
       StaleOutcome::kept, 0},
      {"that cannot be removed",
       [](BatchStale& t, const std::string&) {
         t.fake.fail(Call::unlink_at, EACCES);
       },
       StaleOutcome::kept, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_directory("/t");
    fake.add_file("/t/a.kova", a_source);
    std::string path = "/t/" + stale;
    fake.add_file(path, "partial");
    c.set_up(*this, path);
    int dir = directory("/t");
    batch::StaleResult result = batch::remove_stale_temporary(fake, dir, stale);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(fake.nodes.count(path) != 0, c.outcome != StaleOutcome::removed);
    EXPECT_EQ(fake.nodes.count("/t/a.kova"), 1u);
    EXPECT_EQ(fake.nodes["/t/a.kova"].data, a_source);
    // The sweep's own open is closed: a removed file's lock is gone too.
    fake.close_fd(dir);
    int left = 0;
    for (const auto& [fd, name] : fake.open_files) left += name == path;
    EXPECT_EQ(left, c.outcome == StaleOutcome::in_use ? 1 : 0);
  }
}

// The job holds its temporary file's lock from its creation until it has
// its name, and lets go of every descriptor at the end; where the file
// system has no locks the job converts all the same.
TEST_F(BatchStale, ARunHoldsItsTemporaryFileLockedUntilPublished) {
  for (bool locks : {true, false}) {
    SCOPED_TRACE(locks ? "with locks" : "without locks");
    fake.nodes.erase("/t/a.temi");
    fake.locks_work = locks;
    std::vector<bool> locked_at;  // at each write, and at the publish
    fake.before_call = [&](Call call) {
      if (call != Call::write_at && call != Call::write_vector_at &&
          call != Call::rename_at_no_replace) {
        return;
      }
      std::vector<std::string> temporaries = temporary_files();
      ASSERT_EQ(temporaries.size(), 1u);
      locked_at.push_back(fake.locked(temporaries[0]));
    };
    EXPECT_EQ(run({"/t"}), batch::kBatchDone);
    fake.before_call = nullptr;
    ASSERT_GE(locked_at.size(), 2u);
    for (bool locked : locked_at) EXPECT_EQ(locked, locks);
    EXPECT_EQ(fake.nodes["/t/a.temi"].data, a_target);
    EXPECT_FALSE(fake.locked("/t/a.temi"));
    EXPECT_TRUE(fake.open_files.empty());
    EXPECT_TRUE(temporary_files().empty());
  }
}

// A new temporary file that a run removing stale files locked first is
// given up for another name; a lock that cannot be kept (no descriptor
// to hold it) fails the file, as one that may pass, and nothing is left
// either way.
TEST_F(BatchStale, ATemporaryFileLostToASweepIsGivenUp) {
  fake.fail(Call::lock_open_file, EAGAIN);
  EXPECT_EQ(run({"/t"}), batch::kBatchDone);
  EXPECT_EQ(fake.nodes["/t/a.temi"].data, a_target);
  EXPECT_EQ(fake.calls(Call::create_file_at), 2);
  EXPECT_TRUE(temporary_files().empty());

  fake.nodes.erase("/t/a.temi");
  fake.fail(Call::duplicate_fd, EMFILE);  // a failure that may pass
  EXPECT_EQ(run({"/t"}), batch::kBatchRetry);
  EXPECT_NE(
      fake.stderr_bytes.find("cannot keep the lock on /t/.Tessarin-batch."),
      std::string::npos)
      << fake.stderr_bytes;
  EXPECT_EQ(fake.nodes.count("/t/a.temi"), 0u);
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_TRUE(fake.open_files.empty());
}

// The walk removes what ended runs left and keeps what live runs hold,
// says how many it removed in the summary line and the JSON summary, and
// a dry run removes nothing.
TEST_F(BatchStale, TheWalkRemovesWhatEndedRunsLeftAndSaysHowMany) {
  fake.add_directory("/t/deep");
  fake.add_file("/t/" + stale, "partial");
  fake.add_file("/t/deep/" + batch::temporary_name(0xdead, 2), "partial");
  std::string live = "/t/deep/" + batch::temporary_name(0xbeef, 1);
  fake.add_file(live, "in flight");
  hold(live);

  EXPECT_EQ(run({"--dry-run", "--json", "/t"}), batch::kBatchDone);
  EXPECT_EQ(temporary_files().size(), 3u);
  EXPECT_EQ(fake.stdout_bytes.find("stale_removed"), std::string::npos)
      << fake.stdout_bytes;

  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"/t"}), batch::kBatchDone);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{live});
  EXPECT_NE(
      fake.stdout_bytes.find(", 2 temporary files of ended runs removed, "),
      std::string::npos)
      << fake.stdout_bytes;

  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"--json", "--skip-existing", "/t"}), batch::kBatchDone);
  EXPECT_NE(fake.stdout_bytes.find("\"stale_removed\":0"), std::string::npos)
      << fake.stdout_bytes;
  EXPECT_EQ(fake.stdout_bytes.find("temporary files of ended"),
            std::string::npos);
}

// An output that appears while the file converts (another copy of the
// same task, run twice, published it) is done under --skip-existing when
// it is a complete conversion, a failure when it is not, and "exists"
// without the option; it is never touched, and the temporary file goes.
TEST_F(BatchStale, AnOutputPublishedMeanwhileCountsOnlyWhenComplete) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string there;
    int status;
    const char* told;
  };
  const Case cases[] = {
      {"complete, --skip-existing",
       {"--skip-existing", "--json"},
       a_target,
       batch::kBatchDone,
       "\"status\":\"skipped\",\"reason\":\"output exists\""},
      {"complete, --skip-existing --verify",
       {"--skip-existing", "--verify", "--json"},
       a_target,
       batch::kBatchDone,
       "\"verified\":1"},
      {"cut short, --skip-existing",
       {"--skip-existing"},
       a_target.substr(0, 100),
       batch::kBatchFailed,
       "exists but is not a complete conversion"},
      {"complete, no option",
       {},
       a_target,
       batch::kBatchFailed,
       "/t/a.temi exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.nodes.erase("/t/a.temi");
    fake.stdout_bytes.clear();
    fake.stderr_bytes.clear();
    fake.before_call = [&, done = false](Call call) mutable {
      if (call != Call::rename_at_no_replace || done) return;
      done = true;
      fake.add_file("/t/a.temi", c.there);
    };
    std::vector<std::string> arguments = c.options;
    arguments.push_back("/t");
    EXPECT_EQ(run(arguments), c.status);
    EXPECT_NE((fake.stdout_bytes + fake.stderr_bytes).find(c.told),
              std::string::npos)
        << fake.stdout_bytes << fake.stderr_bytes;
    EXPECT_EQ(fake.nodes["/t/a.temi"].data, c.there);
    EXPECT_TRUE(temporary_files().empty());
  }
}

}  // namespace
}  // namespace tessarin::testing
