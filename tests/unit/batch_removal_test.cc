// What --remove-source decides, over the fake platform: a source goes only
// once its output and the output's directory are flushed, whatever
// --no-sync says, and its bytes read again match the output; a writer, a
// name that changed, a read-only tree or a followed link keep it, told
// beside a conversion that stands; another run's removal is done; a change
// of the change time alone is no change. And the -j a descriptor limit
// allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/batch_run.h"
#include "support/batch_fake.h"
#include "support/batch_files.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/records.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;
using Json = nlohmann::json;

class BatchRemoval : public BatchOverFake {
 public:
  void SetUp() override {
    fake.nodes.clear();
    fake.faults.clear();
    fake.synced.clear();
    fake.before_call = nullptr;
    fake.leases_work = true;
    fake.descriptors = -1;
    BatchOverFake::SetUp();
    fake.add_file("/t/a.kova", source);
  }

  int run(const std::vector<std::string>& arguments) {
    fake.stdout_bytes.clear();
    fake.stderr_bytes.clear();
    return BatchOverFake::run(arguments);
  }

  // Runs change once, just before the skip+1-th call of kind call.
  void once_at(Call call, std::function<void()> change, int skip = 0) {
    fake.before_call = [=, done = false, left = skip](Call c) mutable {
      if (c != call || done) return;
      if (left-- > 0) return;
      done = true;
      change();
    };
  }

  Json file_object(const std::string& path) {
    for (const Json& object : json_lines(fake.stdout_bytes)) {
      if (object["type"] == "file" && object["source"] == path) return object;
    }
    ADD_FAILURE() << "no object for " << path << ": " << fake.stdout_bytes;
    return Json::object();
  }

  const std::string source =
      kova_file({kova_record(pattern(3000, 3)), kova_record("end")});
  const std::string target = temi_record(pattern(3000, 3)) + temi_record("end");
};

// Each case changes the world at one step of a --remove-source run of
// /t/a.kova; the output is published and the source's fate is told.
TEST_F(BatchRemoval, ASourceGoesOnlyWhenItsBytesMatchItsStoredOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Call at;  // the step before which change runs
    std::function<void(FakePlatform&)> change;
    bool removed;
    std::string kept;  // the reason told, when kept
    bool gone = false;
  } cases[] = {
      {"nothing happens", {}, Call::stat_at, nullptr, true, ""},
      {"rewritten in place, same size and times, without a lease",
       {},
       Call::link_open_file,
       [](FakePlatform& f) {
         f.leases_work = false;
         f.nodes["/t/a.kova"].data[100] ^= 1;
       },
       false,
       "it no longer matches its output (changed after it was read)"},
      {"opened by a writer once published",
       {},
       Call::link_open_file,
       [](FakePlatform& f) { f.open_for_writing("/t/a.kova"); },
       false,
       "it was opened for writing while being converted"},
      {"its name now another file's",
       {},
       Call::link_open_file,
       [](FakePlatform& f) { f.add_file("/t/a.kova", "someone else's"); },
       false,
       "its name no longer leads to the file converted"},
      {"a read-only tree",
       {},
       Call::unlink_at,
       [](FakePlatform& f) {
         f.faults.push_back({Call::unlink_at, 0, EROFS});
       },
       false,
       "cannot remove it: Read-only file system"},
      {"the output cannot be flushed",
       {"--no-sync"},
       Call::sync_fd,
       [](FakePlatform& f) {
         f.faults.push_back({Call::sync_fd, 0, EIO});
       },
       false,
       "cannot flush the output to storage: Input/output error"},
      {"removed meanwhile by another run",
       {},
       Call::link_open_file,
       [](FakePlatform& f) {
         EXPECT_EQ(f.unlink_at(Platform::kCurrentDirectory, "/t/a.kova"), 0);
       },
       false,
       "",
       true},
      {"another name of it removed (its change time moves)",
       {"-j", "2"},
       Call::link_open_file,
       [](FakePlatform& f) { f.nodes["/t/a.kova"].changed_ns += 1000; },
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.change) once_at(c.at, [&] { c.change(fake); });
    std::vector<std::string> arguments = {"--remove-source", "--json"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    arguments.push_back("/t");
    EXPECT_EQ(run(arguments), batch::kBatchDone) << fake.stderr_bytes;
    EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), target));
    Json object = file_object("/t/a.kova");
    EXPECT_EQ(object["status"], "converted");
    EXPECT_EQ(object["source_removed"], c.removed);
    EXPECT_EQ(object.value("source_kept", ""), c.kept);
    EXPECT_EQ(object.value("source_gone", false), c.gone);
    Json summary = json_lines(fake.stdout_bytes).back();
    EXPECT_EQ(summary["converted"], 1);
    EXPECT_EQ(summary["removed"], c.removed ? 1 : 0);
    EXPECT_EQ(summary["kept"], c.kept.empty() ? 0 : 1);
    if (c.kept.empty()) {
      EXPECT_EQ(fake.stderr_bytes, "");
    } else {
      EXPECT_EQ(fake.stderr_bytes,
                "Tessarin-batch: /t/a.kova: converted; "
                "source kept: " +
                    c.kept + "\n");
      EXPECT_TRUE(has("/t/a.kova"));
    }
    EXPECT_TRUE(temporary_files().empty());
  }
}

// With -v, the line of a converted file says why its source stays, or
// that another run removed it; the summary line counts both ways.
TEST_F(BatchRemoval, TheVerboseLineTellsWhatBecameOfTheSource) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> change;
    std::string ending;
    std::string counts;
  } cases[] = {
      {"removed", nullptr, ", verified, source removed)\n",
       " 0 failed, 1 sources removed, "},
      {"kept",
       [](FakePlatform& f) {
         f.faults.push_back({Call::unlink_at, 0, EROFS});
       },
       ", verified); source kept: cannot remove it: Read-only file system\n",
       " 0 failed, 0 sources removed, 1 sources kept, "},
      {"gone",
       [](FakePlatform& f) {
         EXPECT_EQ(f.unlink_at(Platform::kCurrentDirectory, "/t/a.kova"), 0);
       },
       ", verified); source removed by another run\n",
       " 0 failed, 0 sources removed, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.change) once_at(Call::link_open_file, [&] { c.change(fake); });
    EXPECT_EQ(run({"--remove-source", "-v", "/t"}), batch::kBatchDone);
    std::string line = "converted: /t/a.kova -> /t/a.temi (2 records, " +
                       std::to_string(source.size()) + " bytes read, " +
                       std::to_string(target.size()) + " bytes written" +
                       c.ending;
    EXPECT_NE(fake.stdout_bytes.find(line), std::string::npos)
        << fake.stdout_bytes;
    EXPECT_NE(fake.stdout_bytes.find(c.counts + "2.9 KiB of sources"),
              std::string::npos)
        << fake.stdout_bytes;
  }
}

// The output and its directory reach storage before the source goes,
// under --no-sync too, and so does an output found there.
TEST_F(BatchRemoval, TheOutputIsFlushedBeforeItsSourceGoesWhateverNoSyncSays) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "found there" : "converted");
    SetUp();
    if (existing) fake.add_file("/t/a.temi", target);
    std::vector<std::string> flushed_before;
    fake.before_call = [&](Call call) {
      if (call == Call::unlink_at && fake.nodes.count("/t/a.kova") != 0) {
        flushed_before = fake.synced;
      }
    };
    std::vector<std::string> arguments = {"--no-sync", "--remove-source"};
    if (existing) arguments.push_back("--skip-existing");
    arguments.push_back("/t");
    EXPECT_EQ(run(arguments), batch::kBatchDone) << fake.stderr_bytes;
    EXPECT_FALSE(has("/t/a.kova"));
    EXPECT_EQ(flushed_before, (std::vector<std::string>{"/t/a.temi", "/t"}));
  }
}

// A writer that opens the source while it is converted: under
// --remove-source nothing is published and the source stays, a failure
// that may pass; a plain conversion takes no lease, holds no writer back
// and is not failed by one.
TEST_F(BatchRemoval, AWriterDuringTheConversionKeepsTheSourceUnpublished) {
  for (bool removing : {true, false}) {
    SCOPED_TRACE(removing ? "--remove-source" : "plain");
    SetUp();
    once_at(Call::write_at, [&] { fake.open_for_writing("/t/a.kova"); });
    std::vector<std::string> arguments = {"--json", "/t"};
    if (removing) arguments.insert(arguments.begin(), "--remove-source");
    EXPECT_EQ(run(arguments),
              removing ? batch::kBatchRetry : batch::kBatchDone);
    Json object = file_object("/t/a.kova");
    EXPECT_TRUE(has("/t/a.kova"));
    if (removing) {
      EXPECT_EQ(object["status"], "failed");
      EXPECT_EQ(object["error"], "opened for writing while being converted");
      EXPECT_EQ(object["retry"], true);
      EXPECT_FALSE(has("/t/a.temi"));
    } else {
      EXPECT_EQ(object["status"], "converted");
      EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), target));
    }
  }
}

// Two names of one file: both convert, both go, and the change of the
// file's change time by the first removal fails neither.
TEST_F(BatchRemoval, TwoNamesOfOneFileBothConvertAndBothGo) {
  fake.nodes["/t/b.kova"] = fake.nodes["/t/a.kova"];
  fake.before_call = [&](Call call) {
    if (call != Call::unlink_at) return;
    for (const char* name : {"/t/a.kova", "/t/b.kova"}) {
      if (fake.nodes.count(name) != 0) fake.nodes[name].changed_ns += 1000;
    }
  };
  EXPECT_EQ(run({"--remove-source", "/t"}), batch::kBatchDone)
      << fake.stderr_bytes;
  EXPECT_FALSE(has("/t/a.kova"));
  EXPECT_FALSE(has("/t/b.kova"));
  EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), target));
  EXPECT_TRUE(same_bytes(bytes("/t/b.temi"), target));
}

// A source another run converted and removed between this run's walk and
// its open is done under --skip-existing, as one run would have it, when
// its output there is sound TEMI; anything else there fails as ever.
TEST_F(BatchRemoval, ASourceAnotherRunConvertedAndRemovedIsDone) {
  for (bool sound : {true, false}) {
    SCOPED_TRACE(sound ? "a sound output" : "a stray file");
    SetUp();
    once_at(Call::open_file_at, [&] {
      fake.nodes.erase("/t/a.kova");
      fake.add_file("/t/a.temi", sound ? target : target.substr(0, 100));
    });
    EXPECT_EQ(run({"--skip-existing", "--remove-source", "--json", "/t"}),
              sound ? batch::kBatchDone : batch::kBatchFailed)
        << fake.stderr_bytes;
    Json object = file_object("/t/a.kova");
    EXPECT_EQ(object["status"], sound ? "skipped" : "failed");
    EXPECT_EQ(object["source_gone"], true);
    EXPECT_EQ(object["source_removed"], false);
    if (!sound) {
      EXPECT_EQ(object["error"].get<std::string>().rfind(
                    "exists but is not a complete conversion: ", 0),
                0u)
          << object;
    }
    EXPECT_EQ(json_lines(fake.stdout_bytes).back()["verified"], 0);
  }
}

// An output name taken after the read-back: the file that was verified is
// this run's own, now gone, so nothing counts as verified.
TEST_F(BatchRemoval, AnOutputNameTakenAfterTheReadBackIsNotCountedVerified) {
  once_at(Call::link_open_file,
          [&] { fake.add_file("/t/a.temi", "someone's"); });
  EXPECT_EQ(run({"--verify", "--json", "/t"}), batch::kBatchFailed);
  EXPECT_EQ(file_object("/t/a.kova")["status"], "exists");
  Json summary = json_lines(fake.stdout_bytes).back();
  EXPECT_EQ(summary["converted"], 0);
  EXPECT_EQ(summary["verified"], 0);
  EXPECT_EQ(summary["exists"], 1);
}

// With -L a source whose directory was reached through a link is outside
// the tree as named: converted, never removed; a source inside goes.
TEST_F(BatchRemoval, ASourceReachedThroughAFollowedLinkIsNeverRemoved) {
  fake.add_directory("/elsewhere");
  fake.add_file("/elsewhere/c.kova", source);
  fake.add_link("/t/sub", "/elsewhere");
  EXPECT_EQ(run({"-L", "--remove-source", "--json", "/t"}), batch::kBatchDone)
      << fake.stderr_bytes;
  EXPECT_FALSE(has("/t/a.kova"));
  EXPECT_TRUE(has("/elsewhere/c.kova"));
  EXPECT_TRUE(same_bytes(bytes("/elsewhere/c.temi"), target));
  EXPECT_EQ(file_object("/t/sub/c.kova")["source_kept"],
            "it was reached through a symbolic link");
}

// -j is cut to what the descriptor limit allows, said once; no limit, or
// room enough, leaves it as asked. (The fake serves one thread: every case
// converts on one.)
TEST_F(BatchRemoval, JobsAreCutToTheDescriptorLimitSaidOnce) {
  struct Case {
    long limit;
    const char* jobs;
    std::string told;
  } cases[] = {
      {-1, "1", ""},
      {20, "1", ""},
      {24, "8",
       "Tessarin-batch: the limit of 24 open files allows 1 job at once, "
       "not 8: converting 1 at a time\n"},
      {5, "3",
       "Tessarin-batch: the limit of 5 open files allows 1 job at once, "
       "not 3: converting 1 at a time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SetUp();
    for (int i = 0; i < 6; ++i) {
      fake.add_file("/t/s" + std::to_string(i) + ".kova", source);
    }
    fake.descriptors = c.limit;
    EXPECT_EQ(run({"-j", c.jobs, "/t"}), batch::kBatchDone);
    EXPECT_EQ(fake.stderr_bytes, c.told);
    EXPECT_TRUE(same_bytes(bytes("/t/s5.temi"), target));
  }
}

}  // namespace
}  // namespace tessarin::testing
