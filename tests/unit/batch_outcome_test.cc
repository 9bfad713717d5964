// What a whole Tessarin-batch run decides and tells, over the fake
// platform: collisions of output names decided before sharding, one entry
// named twice, the exit status a retry loop reads, the "retry" member, the
// summary's counts, SIGHUP, and --match against a leading dot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/batch_run.h"
#include "batch/source_list.h"
#include "support/batch_fake.h"
#include "support/batch_files.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;
using Json = nlohmann::json;

// The file objects of a JSON run, by source.
std::map<std::string, Json> by_source(const std::string& out) {
  std::map<std::string, Json> files;
  for (const Json& object : json_lines(out)) {
    if (object["type"] == "file") files[object["source"]] = object;
  }
  return files;
}

// Set up afresh for each case of a table: the fake holds /t with its two
// sources and no faults; each run's consoles start empty.
class BatchOutcome : public BatchOverFake {
 public:
  void SetUp() override {
    fake.nodes.clear();
    fake.faults.clear();
    BatchOverFake::SetUp();
    fake.add_file("/t/a.kova", sound);
    fake.add_file("/t/b.kova", sound);
  }

  int run(const std::vector<std::string>& arguments) {
    fake.stdout_bytes.clear();
    fake.stderr_bytes.clear();
    return BatchOverFake::run(arguments);
  }

  const std::string sound = kova_file({kova_record(pattern(500, 1))});
  std::string faulty =
      kova_file({kova_record("abc"), kova_record(pattern(90))}).substr(0, 40);
};

TEST_F(BatchOutcome, SourcesClaimingOneOutputNameAllFailWhateverTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // added beside /t/a.kova and /t/b.kova
    std::vector<std::string> arguments;
    std::vector<std::string> colliding;
    std::string told;  // the first one's error
    std::vector<std::string> outputs_made;
  } cases[] = {
      {"a name without .kova beside its .kova namesake",
       {"/t/a"},
       {"/t"},
       {"/t/a", "/t/a.kova"},
       "output name also claimed by /t/a.kova",
       {"/t/b.temi"}},
      {"one name under --out-dir from two SOURCEs",
       {"/u/a.kova"},
       {"--out-dir", "/o", "/t", "/u"},
       {"/t/a.kova", "/u/a.kova"},
       "output name also claimed by /u/a.kova",
       {"/o/b.temi"}},
      {"two files named on their own under --out-dir",
       {"/u/b.kova"},
       {"--out-dir", "/o", "/t/b.kova", "/u/b.kova"},
       {"/t/b.kova", "/u/b.kova"},
       "output name also claimed by /u/b.kova",
       {}},
      {"three names, case apart, for one output",
       {"/t/a", "/t/a.KOVA"},
       {"/t"},
       {"/t/a", "/t/a.KOVA", "/t/a.kova"},
       "output name also claimed by /t/a.KOVA and 1 more",
       {"/t/b.temi"}},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"", "--skip-existing", "--dry-run", "--verify"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      SetUp();
      fake.add_directory("/u");
      for (const std::string& file : c.files) fake.add_file(file, sound);
      std::vector<std::string> arguments = {"--json"};
      if (*mode != '\0') arguments.push_back(mode);
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      EXPECT_EQ(run(arguments), batch::kBatchFailed) << fake.stderr_bytes;

      std::map<std::string, Json> files = by_source(fake.stdout_bytes);
      for (const std::string& source : c.colliding) {
        SCOPED_TRACE(source);
        ASSERT_EQ(files.count(source), 1u) << fake.stdout_bytes;
        EXPECT_EQ(files[source]["status"], "failed");
        EXPECT_EQ(files[source]["retry"], false);
        EXPECT_NE(fake.stderr_bytes.find("Tessarin-batch: " + source +
                                         ": output name also claimed by "),
                  std::string::npos)
            << fake.stderr_bytes;
        EXPECT_FALSE(has(files[source]["output"]));
        // It names another of them.
        std::string error = files[source]["error"];
        std::string other = error.substr(error.rfind(" by ") + 4);
        other = other.substr(0, other.find(" and "));
        EXPECT_NE(other, source);
        EXPECT_NE(std::find(c.colliding.begin(), c.colliding.end(), other),
                  c.colliding.end())
            << error;
      }
      EXPECT_EQ(files[c.colliding[0]]["error"], c.told);
      if (std::string(mode) != "--dry-run") {
        for (const std::string& output : c.outputs_made) {
          EXPECT_TRUE(has(output)) << output;
        }
      }
      EXPECT_EQ(json_lines(fake.stdout_bytes).back()["failed"],
                c.colliding.size());
    }
  }
}

TEST_F(BatchOutcome, EveryShardOwningACollidingSourceFailsIt) {
  fake.add_file("/t/a", sound);
  std::multiset<std::string> failed;
  std::multiset<std::string> converted;
  for (int part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    int status = run({"--json", "--shard", std::to_string(part) + "/4", "/t"});
    for (const auto& [source, object] : by_source(fake.stdout_bytes)) {
      (object["status"] == "failed" ? failed : converted).insert(source);
    }
    bool owns_one = fake.stdout_bytes.find("also claimed") != std::string::npos;
    EXPECT_EQ(status, owns_one ? batch::kBatchFailed : batch::kBatchDone);
  }
  EXPECT_EQ(failed, (std::multiset<std::string>{"/t/a", "/t/a.kova"}));
  EXPECT_EQ(converted, (std::multiset<std::string>{"/t/b.kova"}));
  EXPECT_FALSE(has("/t/a.temi"));

  // A directory a shard's walk cannot list may hide that shard's sources:
  // every shard fails it.
  for (int part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    fake.fail(Call::list_directory_at, EMFILE);
    EXPECT_EQ(run({"--shard", std::to_string(part) + "/4", "/t"}),
              batch::kBatchRetry);
    EXPECT_EQ(fake.stderr_bytes,
              "Tessarin-batch: /t: cannot list the directory: Too many open "
              "files\n");
  }
}

TEST_F(BatchOutcome, AnEntryNamedTwiceForOneOutputIsOneSource) {
  fake.add_file("/t/notes", "plain text");
  // Beside the sources, and under --out-dir where the two namings place
  // it at one output; a naming on its own makes it a named source (so a
  // file that is not KOVA fails rather than being skipped).
  for (bool out_dir : {false, true}) {
    SCOPED_TRACE(out_dir);
    fake.nodes.erase("/t/a.temi");
    std::vector<std::string> arguments = {"--json"};
    if (out_dir) arguments.insert(arguments.end(), {"--out-dir", "/o"});
    arguments.insert(arguments.end(), {"/t", "/t/a.kova", "/t/notes"});
    EXPECT_EQ(run(arguments), batch::kBatchFailed) << fake.stderr_bytes;
    std::vector<Json> objects = json_lines(fake.stdout_bytes);
    ASSERT_EQ(objects.size(), 4u) << fake.stdout_bytes;
    const Json& summary = objects.back();
    EXPECT_EQ(summary["converted"], 2);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(by_source(fake.stdout_bytes)["/t/notes"]["error"],
              "not KOVA: the first byte is 0x70, not 0xFD");
    EXPECT_TRUE(has(out_dir ? "/o/a.temi" : "/t/a.temi"));
    fake.nodes.erase("/o/a.temi");
    fake.nodes.erase("/o/b.temi");
    fake.nodes.erase("/t/b.temi");
  }
}

TEST_F(BatchOutcome, TheStatusSaysWhetherRunningAgainMayHelp) {
  struct Case {
    const char* name;
    std::function<void(BatchOutcome&)> arrange;
    int status;
    bool a_retry;  // the "retry" member of /t/a.kova's failure
  } cases[] = {
      {"no space: may pass",
       [](BatchOutcome& t) { t.fake.fail(Call::write_at, ENOSPC); },
       batch::kBatchRetry, true},
      {"too many open files: may pass",
       [](BatchOutcome& t) { t.fake.fail(Call::open_file_at, EMFILE); },
       batch::kBatchRetry, true},
      {"a refused source: lasting",
       [](BatchOutcome& t) { t.fake.fail(Call::open_file_at, EACCES); },
       batch::kBatchFailed, false},
      {"a faulty source: lasting",
       [](BatchOutcome& t) { t.fake.nodes["/t/a.kova"].data = t.faulty; },
       batch::kBatchFailed, false},
      {"an existing output: lasting",
       [](BatchOutcome& t) { t.fake.add_file("/t/a.temi", "there"); },
       batch::kBatchFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(run({"--json", "/t"}), c.status) << fake.stderr_bytes;
    Json a = by_source(fake.stdout_bytes)["/t/a.kova"];
    EXPECT_EQ(a["retry"], c.a_retry) << a;
    EXPECT_TRUE(has("/t/b.temi"));
  }

  // A failure that may pass beside one that will not: the lasting decides.
  SetUp();
  fake.nodes["/t/b.kova"].data = faulty;
  fake.fail(Call::write_at, ENOSPC);
  EXPECT_EQ(run({"/t"}), batch::kBatchFailed);

  // Problems of the walk are classified alike.
  fake.faults.clear();
  fake.fail(Call::list_directory_at, EMFILE);
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchRetry);
  EXPECT_EQ(by_source(fake.stdout_bytes)["/t"]["retry"], true);
  fake.fail(Call::list_directory_at, EACCES);
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchFailed);
  EXPECT_EQ(by_source(fake.stdout_bytes)["/t"]["retry"], false);
}

TEST_F(BatchOutcome, TheSummaryCountsFilesNotStartedAndNamesTheShard) {
  fake.add_file("/t/c.kova", sound);
  fake.nodes["/t/a.kova"].data = faulty;
  EXPECT_EQ(run({"--fail-fast", "/t"}), batch::kBatchFailed);
  EXPECT_EQ(fake.stdout_bytes.rfind(
                "Tessarin-batch: 0 converted, 0 skipped, 0 exists, 1 failed, "
                "2 not started, 0 B of sources, ",
                0),
            0u)
      << fake.stdout_bytes;
  EXPECT_EQ(run({"--json", "--fail-fast", "/t"}), batch::kBatchFailed);
  EXPECT_EQ(json_lines(fake.stdout_bytes).back()["not_started"], 2);

  // A shard is named; one that owns nothing says 0 of everything.
  int other = 0;
  while (batch::in_shard("a.kova", other, 4)) ++other;
  std::string shard = std::to_string(other) + "/4";
  EXPECT_EQ(run({"--shard", shard, "/t/a.kova"}), batch::kBatchDone);
  EXPECT_EQ(fake.stdout_bytes.rfind("Tessarin-batch: shard " + shard +
                                        ": 0 converted, 0 skipped, 0 exists, "
                                        "0 failed, 0 B of sources, ",
                                    0),
            0u)
      << fake.stdout_bytes;
  EXPECT_EQ(run({"--json", "--shard", shard, "/t/a.kova"}), batch::kBatchDone);
  EXPECT_EQ(json_lines(fake.stdout_bytes).back()["shard"], shard);

  // Bytes in binary units in the line, exact in JSON.
  fake.nodes["/t/a.kova"].data = kova_file({kova_record(pattern(1536 * 1024))});
  EXPECT_EQ(run({"/t/a.kova"}), batch::kBatchDone);
  EXPECT_NE(fake.stdout_bytes.find(" 1.5 MiB of sources, "), std::string::npos)
      << fake.stdout_bytes;
  fake.nodes.erase("/t/a.temi");
  EXPECT_EQ(run({"--json", "/t/a.kova"}), batch::kBatchDone);
  EXPECT_EQ(json_lines(fake.stdout_bytes).back()["bytes"],
            fake.nodes["/t/a.kova"].data.size());
}

TEST_F(BatchOutcome, SighupEndsTheRunLikeTheOthersAndTheFirstSignalStays) {
  fake.add_file("/t/c.kova", sound);
  fake.before_call = [&](Call call) {
    // SIGHUP while the first file is written; a SIGTERM after it changes
    // nothing the run tells.
    if (call == Call::write_at) {
      fake.signal_number =
          fake.signal_number == 0 ? SIGHUP : fake.signal_number;
    }
  };
  EXPECT_EQ(run({"--json", "/t"}), 128 + SIGHUP);
  EXPECT_FALSE(fake.signal_farewell.empty());
  Json summary = json_lines(fake.stdout_bytes).back();
  EXPECT_EQ(summary["interrupted_by"], SIGHUP);
  EXPECT_EQ(summary["not_started"], 3);
  for (const auto& [path, node] : fake.nodes) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
  }
  fake.signal_number = 0;
  EXPECT_EQ(run({"/t"}), 128 + SIGHUP);
  EXPECT_NE(fake.stdout_bytes.find(", 3 not started, 0 B of sources, "),
            std::string::npos)
      << fake.stdout_bytes;
  EXPECT_NE(fake.stdout_bytes.find(", interrupted by SIGHUP\n"),
            std::string::npos);

  // Signals that cannot be watched stop the run before it starts.
  fake.before_call = nullptr;
  fake.signal_number = 0;
  fake.watch_signals_error = EINVAL;
  EXPECT_EQ(run({"/t"}), batch::kBatchTrouble);
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: cannot watch for signals: Invalid argument\n");
  EXPECT_FALSE(has("/t/a.temi"));
}

TEST_F(BatchOutcome, MatchTakesALeadingDotOnlyWhenItIsWritten) {
  fake.add_directory("/t/sub");
  fake.add_file("/t/.hidden.kova", sound);
  fake.add_file("/t/sub/.deep.kova", sound);
  EXPECT_EQ(run({"--match", "*", "--match", "sub/*", "/t"}), batch::kBatchDone);
  EXPECT_TRUE(has("/t/a.temi"));
  EXPECT_FALSE(has("/t/.hidden.temi"));
  EXPECT_FALSE(has("/t/sub/.deep.temi"));
  EXPECT_EQ(run({"--match", ".*", "--match", "sub/.*", "/t"}),
            batch::kBatchDone);
  EXPECT_TRUE(has("/t/.hidden.temi"));
  EXPECT_TRUE(has("/t/sub/.deep.temi"));
}

TEST_F(BatchOutcome, ATemporaryFileThatCannotBeRemovedIsTold) {
  auto temporaries = [&] {
    int count = 0;
    for (const auto& [path, node] : fake.nodes) {
      count += path.find("/.Tessarin-batch.") != std::string::npos;
    }
    return count;
  };
  // Only a named temporary file can be left. After a failed write: the
  // file's failure says what is left, and the removal's error decides
  // whether running again may help.
  fake.unnamed_files_work = false;
  fake.fail(Call::write_at, ENOSPC);
  fake.fail(Call::unlink_at, EACCES);
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchFailed);
  Json a = by_source(fake.stdout_bytes)["/t/a.kova"];
  std::string error = a["error"];
  EXPECT_EQ(error.rfind("write failed at offset ", 0), 0u) << error;
  EXPECT_NE(error.find(": No space left on device; the temporary file /t/."
                       "Tessarin-batch."),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(".tmp is left: Permission denied"), std::string::npos)
      << error;
  EXPECT_EQ(a["retry"], false);
  EXPECT_EQ(temporaries(), 1);
  EXPECT_TRUE(has("/t/b.temi"));

  // After a publish by a second link: the output is complete, its first
  // name stays, and the file fails saying so.
  SetUp();
  fake.unnamed_files_work = false;
  fake.rename_no_replace_works = false;
  fake.fail(Call::unlink_at, EIO, 1);  // the second: the publish's
  EXPECT_EQ(run({"/t/a.kova"}), batch::kBatchRetry);
  EXPECT_TRUE(
      same_bytes(fake.nodes["/t/a.temi"].data, temi_record(pattern(500, 1))));
  EXPECT_EQ(fake.stderr_bytes.rfind("Tessarin-batch: /t/a.kova: converted, but "
                                    "the temporary file /t/.Tessarin-batch.",
                                    0),
            0u)
      << fake.stderr_bytes;
  EXPECT_NE(fake.stderr_bytes.find(".tmp is left: Input/output error\n"),
            std::string::npos);
  EXPECT_EQ(temporaries(), 1);

  // After a fault of the source: told first, and still the JSON's fault.
  SetUp();
  fake.unnamed_files_work = false;
  fake.add_file("/t/a.kova", sound.substr(0, sound.size() - 1));
  fake.rename_no_replace_works = true;
  fake.fail(Call::unlink_at, EACCES);
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchFailed);
  a = by_source(fake.stdout_bytes)["/t/a.kova"];
  error = a["error"];
  EXPECT_EQ(
      error.rfind("record 1 at offset 1: file ends inside the trailer", 0), 0u)
      << error;
  EXPECT_NE(error.find("; sound prefix ends at offset 1; the temporary file "),
            std::string::npos)
      << error;
  EXPECT_EQ(a["fault"]["kind"], "file_ends");
  EXPECT_EQ(a["retry"], false);
}

// Shards run at once over one tree: a temporary file that another run
// names while this walk lists the directory is gone, not a failure.
TEST_F(BatchOutcome, AnEntryGoneSinceTheListingIsPassedOver) {
  fake.fail(Call::stat_at, ENOENT, 1);  // the first entry below /t
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchDone) << fake.stderr_bytes;
  Json a = by_source(fake.stdout_bytes)["/t/a.kova"];
  EXPECT_EQ(a["status"], "skipped");
  EXPECT_EQ(a["reason"], "gone since the listing");
  EXPECT_TRUE(has("/t/b.temi"));
  // A named SOURCE that is not there is still a failure.
  EXPECT_EQ(run({"/t/none.kova"}), batch::kBatchFailed);
}

}  // namespace
}  // namespace tessarin::testing
