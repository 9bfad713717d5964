// Temporary files under duplicate execution and after killed runs, over the
// fake platform: a run's temporary file is locked while the run lives; a
// walk removes only the temporary files no live run holds, by their
// directory, after taking their lock; an output another copy of the run
// published meanwhile counts as done only when it is a complete
// conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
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
using job::StaleOutcome;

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
  const std::string stale = job::temporary_name(0xdead, 1);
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
      {"whose lock fails with ENOLCK",
       [](BatchStale& t, const std::string&) {
         t.fake.locks_work = false;
         t.fake.lock_failure = ENOLCK;
       },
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
    job::StaleResult result = job::remove_stale_temporary(fake, dir, stale);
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

// How a job makes its temporary file, by what the output's file system
// can do: without a name where it can, so nothing has a name before the
// output; else under a fresh name, locked, then its sweepable name, held
// locked up to the publish; where no lock can be had, under its fresh
// name to the end. Whatever the case, the output is published and every
// descriptor let go.
TEST_F(BatchStale, ATemporaryFileIsMadeAsItsFileSystemAllows) {
  using job::TemporaryForm;
  struct Case {
    const char* what;
    bool unnamed;
    bool locks;
    int lock_failure;
    TemporaryForm form;  // of the one named temporary file, at each write
    bool locked;
  };
  const Case cases[] = {
      {"files without a name", true, true, 0, TemporaryForm::none, false},
      {"named files, with locks", false, true, 0, TemporaryForm::locked, true},
      {"named files, no locks", false, false, EINVAL, TemporaryForm::fresh,
       false},
      {"named files, locks fail with ENOLCK", false, false, ENOLCK,
       TemporaryForm::fresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.nodes.erase("/t/a.temi");
    fake.unnamed_files_work = c.unnamed;
    fake.locks_work = c.locks;
    fake.lock_failure = c.lock_failure;
    int writes = 0;
    fake.before_call = [&](Call call) {
      if (call != Call::write_at && call != Call::write_vector_at &&
          call != publish_call()) {
        return;
      }
      std::vector<std::string> named = temporary_files();
      // A named file's first rename is the one to its locked name.
      if (call == publish_call() && !c.unnamed && named.size() == 1 &&
          job::temporary_form(named[0].substr(3)) == TemporaryForm::fresh &&
          c.form == TemporaryForm::locked) {
        return;
      }
      ++writes;
      if (c.form == TemporaryForm::none) {
        EXPECT_TRUE(named.empty());
        EXPECT_EQ(fake.unnamed_open().size(), 1u);
        return;
      }
      ASSERT_EQ(named.size(), 1u);
      EXPECT_EQ(job::temporary_form(named[0].substr(3)), c.form);
      EXPECT_EQ(fake.locked(named[0]), c.locked);
    };
    EXPECT_EQ(run({"/t"}), batch::kBatchDone) << fake.stderr_bytes;
    fake.before_call = nullptr;
    EXPECT_GE(writes, 2);
    EXPECT_EQ(fake.nodes["/t/a.temi"].data, a_target);
    EXPECT_FALSE(fake.locked("/t/a.temi"));
    EXPECT_TRUE(fake.open_files.empty());
    EXPECT_TRUE(temporary_files().empty());
  }
}

// A new temporary file that a sweep locked first is given up for another
// name; a file that cannot be kept (no descriptor to hold it) fails the
// file, as one that may pass, and nothing is left either way.
TEST_F(BatchStale, ATemporaryFileLostToASweepIsGivenUp) {
  fake.unnamed_files_work = false;
  fake.fail(Call::lock_open_file, EAGAIN);
  EXPECT_EQ(run({"/t"}), batch::kBatchDone);
  EXPECT_EQ(fake.nodes["/t/a.temi"].data, a_target);
  EXPECT_EQ(fake.calls(Call::create_file_at), 2);
  EXPECT_TRUE(temporary_files().empty());

  for (bool unnamed : {false, true}) {
    fake.unnamed_files_work = unnamed;
    fake.nodes.erase("/t/a.temi");
    fake.stderr_bytes.clear();
    fake.fail(Call::duplicate_fd, EMFILE);  // a failure that may pass
    EXPECT_EQ(run({"/t"}), batch::kBatchRetry);
    EXPECT_NE(fake.stderr_bytes.find(unnamed ? "cannot keep open /t/a.temi: "
                                             : "cannot keep the lock on "
                                               "/t/.Tessarin-batch."),
              std::string::npos)
        << fake.stderr_bytes;
    EXPECT_EQ(fake.nodes.count("/t/a.temi"), 0u);
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_TRUE(fake.open_files.empty());
  }
}

// The walk removes what ended runs left and keeps what live runs hold,
// says how many it removed in the summary line and the JSON summary, and
// a dry run removes nothing.
TEST_F(BatchStale, TheWalkRemovesWhatEndedRunsLeftAndSaysHowMany) {
  fake.add_directory("/t/deep");
  fake.add_file("/t/" + stale, "partial");
  fake.add_file("/t/deep/" + job::temporary_name(0xdead, 2), "partial");
  std::string live = "/t/deep/" + job::temporary_name(0xbeef, 1);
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

// A run stopped between creating its named temporary file and locking it
// (a task held on a node whose daemon died) keeps it: a sweep then, by
// another run, passes the fresh name over, so the file is the one the run
// converts into and publishes, not one made again.
TEST_F(BatchStale, ASweepBeforeTheLockPassesTheNewFileOver) {
  fake.unnamed_files_work = false;
  std::vector<job::StaleOutcome> swept;
  bool sweeping = false;  // the sweep's own calls pass by
  fake.before_call = [&](Call call) {
    if (call != Call::lock_open_file || sweeping || !swept.empty()) return;
    sweeping = true;
    std::vector<std::string> made = temporary_files();
    ASSERT_EQ(made.size(), 1u);
    int dir = directory("/t");
    swept.push_back(
        job::remove_stale_temporary(fake, dir, made[0].substr(3)).outcome);
    fake.close_fd(dir);
    sweeping = false;
  };
  EXPECT_EQ(run({"/t"}), batch::kBatchDone) << fake.stderr_bytes;
  EXPECT_EQ(swept, std::vector<job::StaleOutcome>{StaleOutcome::in_use});
  EXPECT_EQ(fake.calls(Call::create_file_at), 1);
  EXPECT_EQ(bytes("/t/a.temi"), a_target);
  EXPECT_TRUE(temporary_files().empty());
}

// A fresh name is a live run's until it is an hour old, locked or not;
// then it goes as any other once its lock is had.
TEST_F(BatchStale, AFreshNameIsPassedOverUntilItIsAnHourOld) {
  const std::int64_t minute = 60LL * 1000000000;
  struct Case {
    const char* what;
    std::int64_t age_ns;
    bool held;
    StaleOutcome outcome;
  };
  const Case cases[] = {
      {"just made, its lock not yet taken", 0, false, StaleOutcome::in_use},
      {"a minute short of an hour", job::kFreshNameNs - minute, false,
       StaleOutcome::in_use},
      {"an hour old", job::kFreshNameNs, false, StaleOutcome::removed},
      {"an hour old, held by a live run", job::kFreshNameNs, true,
       StaleOutcome::in_use},
  };
  const std::string fresh = job::fresh_temporary_name(0xdead, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_directory("/t");
    std::string path = "/t/" + fresh;
    fake.add_file(path, "");
    fake.nodes[path].modified_ns = 5;
    fake.clock_ns = 5 + c.age_ns;
    if (c.held) hold(path);
    int dir = directory("/t");
    job::StaleResult result = job::remove_stale_temporary(fake, dir, fresh);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(fake.nodes.count(path) != 0, c.outcome != StaleOutcome::removed);
  }
}

// Each removal is a line of its own with -v and an object of its own in
// JSON; a name that only looks like a temporary file's is a user's file
// and never touched.
TEST_F(BatchStale, EachRemovalIsToldAndOnlyExactNamesAreTaken) {
  const std::string users = "/t/.Tessarin-batch.notes.tmp";
  fake.add_file(users, "my notes");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    fake.nodes.erase("/t/a.temi");
    fake.add_file("/t/" + stale, "partial");
    fake.stdout_bytes.clear();
    EXPECT_EQ(run({json ? "--json" : "-v", "/t"}), batch::kBatchDone);
    EXPECT_NE(fake.stdout_bytes.find(
                  json ? "{\"type\":\"stale\",\"path\":\"/t/" + stale +
                             "\",\"status\":\"removed\"}\n"
                       : "removed: /t/" + stale +
                             ": a temporary file of a run that has ended\n"),
              std::string::npos)
        << fake.stdout_bytes;
    EXPECT_FALSE(has("/t/" + stale));
    EXPECT_EQ(bytes(users), "my notes");
  }
}

// The output directories a run enters are swept too, each once, by the
// first job to enter it: under --out-dir, where no walk goes, and a named
// source's own directory. What is removed is told with the file whose job
// swept it.
TEST_F(BatchStale, EveryOutputDirectoryARunEntersIsSweptOnce) {
  fake.add_file("/t/b.kova", a_source);
  fake.add_directory("/o");
  fake.add_file("/o/" + stale, "partial");
  std::string live = "/o/" + job::temporary_name(0xbeef, 1);
  fake.add_file(live, "in flight");
  hold(live);
  EXPECT_EQ(run({"-v", "--out-dir", "/o", "/t"}), batch::kBatchDone);
  EXPECT_EQ(bytes("/o/a.temi"), a_target);
  EXPECT_EQ(bytes("/o/b.temi"), a_target);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{live});
  EXPECT_NE(
      fake.stdout_bytes.find("removed: /o/" + stale +
                             ": a temporary file of a run that has ended\n"
                             "converted: /t/a.kova -> /o/a.temi"),
      std::string::npos)
      << fake.stdout_bytes;
  EXPECT_NE(
      fake.stdout_bytes.find(", 1 temporary file of ended runs removed, "),
      std::string::npos)
      << fake.stdout_bytes;

  fake.add_file("/t/" + stale, "partial");
  fake.nodes.erase("/t/a.temi");
  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"--json", "/t/a.kova"}), batch::kBatchDone);
  EXPECT_FALSE(has("/t/" + stale));
  EXPECT_NE(fake.stdout_bytes.find("\"stale_removed\":1"), std::string::npos)
      << fake.stdout_bytes;
}

// A run killed at any instant of one file's life, as at each of its calls
// (the files as they stand, every lock let go, a file without a name gone
// with its descriptors), leaves nothing the next run does not take: no
// name of the locked form after it resumes, none at all once an hour has
// passed; and the output is there whole, or not at all until the next run
// makes it.
TEST_F(BatchStale, ARunKilledAtAnyCallLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool unnamed;
    std::vector<std::string> options;
    std::string output;
  };
  const Case cases[] = {
      {"without a name", true, {}, "/t/a.temi"},
      {"named", false, {}, "/t/a.temi"},
      {"without a name, --out-dir", true, {"--out-dir", "/o"}, "/o/a.temi"},
      {"named, --out-dir", false, {"--out-dir", "/o"}, "/o/a.temi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("/t");
    int calls = 0;
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE("killed at call " + std::to_string(kill_at));
      fake = FakePlatform();
      SetUp();
      fake.add_directory("/o");
      fake.unnamed_files_work = c.unnamed;
      std::map<std::string, FakePlatform::Node> left;
      int call_count = 0;
      fake.before_call = [&](Call) {
        if (++call_count == kill_at) left = fake.nodes;
      };
      ASSERT_EQ(run(arguments), batch::kBatchDone);
      if (kill_at > call_count) break;
      calls = call_count;
      if (left.count(c.output) != 0) {
        EXPECT_EQ(left[c.output].data, a_target);
      }
      for (std::int64_t later : {std::int64_t{0}, 2 * job::kFreshNameNs}) {
        fake = FakePlatform();
        SetUp();
        fake.nodes.clear();
        for (const auto& [path, node] : left) fake.replace_node(path, node);
        fake.unnamed_files_work = c.unnamed;
        fake.clock_ns = later;
        std::vector<std::string> resumed = arguments;
        resumed.insert(resumed.begin(), "--skip-existing");
        ASSERT_EQ(run(resumed), batch::kBatchDone) << fake.stderr_bytes;
        EXPECT_EQ(bytes(c.output), a_target);
        for (const std::string& path : temporary_files()) {
          EXPECT_TRUE(later == 0 &&
                      job::temporary_form(path.substr(path.rfind('/') + 1)) ==
                          job::TemporaryForm::fresh)
              << path << " is left";
        }
      }
    }
    EXPECT_GT(calls, 10);
  }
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
      if (call != publish_call() || done) return;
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
