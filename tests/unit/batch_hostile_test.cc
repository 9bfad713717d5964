// Tessarin-batch over a tree that changes under it, made deterministic by
// the fake platform: entries swapped after the walk, directories that
// cannot be searched or listed, a source rewritten while it is read, links
// in the output tree, permission bits, outputs that are not complete
// conversions, and the removal of sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "support/batch_fake.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

class BatchHostile : public BatchOverFake {
 protected:
  void SetUp() override {
    BatchOverFake::SetUp();
    fake.add_file("/t/a.kova", a_source);
    fake.add_file("/t/b.kova", b_source);
  }

  // Runs change once, just before the first call of kind call that is
  // about the source /t/a.kova's turn (the first such call of the run).
  void once_at(Call call, std::function<void()> change, int skip = 0) {
    fake.before_call = [=, this, done = false, left = skip](Call c) mutable {
      if (c != call || done) return;
      if (left-- > 0) return;
      done = true;
      change();
    };
  }
  void expect_error(const std::string& text) {
    EXPECT_NE(fake.stderr_bytes.find(text), std::string::npos)
        << fake.stderr_bytes;
  }

  const std::string a_source =
      kova_file({kova_record(pattern(3000, 7)), kova_record("xyz")});
  const std::string a_target =
      temi_record(pattern(3000, 7)) + temi_record("xyz");
  const std::string b_source = kova_file({kova_record(pattern(70, 8))});
  const std::string b_target = temi_record(pattern(70, 8));
};

// What is listed is what is opened: a FIFO, a link (to a private file) or
// another file put in a source's place after the walk fails that file at
// once, with nothing read through it and nothing written; the other goes on.
TEST_F(BatchHostile, ASourceSwappedAfterTheWalkFailsThatFile) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> swap;
    const char* text;
  } cases[] = {
      {"a FIFO",
       [](FakePlatform& f) {
         FakePlatform::Node fifo;
         fifo.kind = NodeKind::fifo;
         f.replace_node("/t/a.kova", fifo);
       },
       "/t/a.kova: changed since it was listed (now not a regular file)\n"},
      {"a link to a private file",
       [](FakePlatform& f) { f.add_link("/t/a.kova", "/secret/private.kova"); },
       "/t/a.kova: changed since it was listed (now a symbolic link)\n"},
      {"another file",
       [this](FakePlatform& f) { f.add_file("/t/a.kova", a_source); },
       "/t/a.kova: changed since it was listed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake.nodes.erase("/t/a.temi");
    fake.nodes.erase("/t/b.temi");
    fake.stderr_bytes.clear();
    fake.add_directory("/secret");
    fake.add_file("/secret/private.kova", a_source);
    fake.nodes["/secret/private.kova"].mode = 0600;
    once_at(Call::open_file_at, [&] { c.swap(fake); });
    EXPECT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchFailed);
    expect_error(c.text);
    EXPECT_FALSE(has("/o/a.temi"));
    EXPECT_TRUE(same_bytes(fake.nodes["/o/b.temi"].data, b_target));
    EXPECT_TRUE(temporary_files().empty());
  }
}

// A source's directory swapped for a link after the walk is not entered:
// beside the sources nothing is written outside the source's own
// directory.
TEST_F(BatchHostile, ASourceDirectorySwappedForALinkIsNotEntered) {
  fake.add_directory("/t/sub");
  fake.add_file("/t/sub/x.kova", b_source);
  fake.add_directory("/victim");
  fake.add_file("/victim/x.kova", b_source);
  // The first open of a source comes after the whole walk.
  once_at(Call::open_file_at, [&] {
    fake.nodes.erase("/t/sub/x.kova");
    fake.nodes.erase("/t/sub");
    fake.add_link("/t/sub", "/victim");
  });
  EXPECT_EQ(run({"/t"}), batch::kBatchFailed);
  expect_error(
      "Tessarin-batch: /t/sub/x.kova: the directory /t/sub changed "
      "since it was listed\n");
  EXPECT_FALSE(has("/victim/x.temi"));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_TRUE(same_bytes(fake.nodes["/t/a.temi"].data, a_target));
}

// Nothing inside a directory is dropped without a word: a directory that
// can be listed but not searched fails each entry, one that cannot be
// opened fails itself, and the run's status says so.
TEST_F(BatchHostile, EntriesThatCannotBeExaminedOrListedAreFailures) {
  fake.add_directory("/t/locked");
  fake.add_file("/t/locked/x.kova", b_source);
  fake.nodes["/t/locked"].searchable = false;
  fake.add_directory("/t/sealed");
  fake.add_file("/t/sealed/y.kova", b_source);
  fake.nodes["/t/sealed"].readable = false;
  EXPECT_EQ(run({"--json", "/t"}), batch::kBatchFailed);
  expect_error(
      "Tessarin-batch: /t/locked/x.kova: cannot examine: Permission "
      "denied\n");
  expect_error(
      "Tessarin-batch: /t/sealed: cannot open the directory: "
      "Permission denied\n");
  EXPECT_NE(fake.stdout_bytes.find("\"failed\":2"), std::string::npos)
      << fake.stdout_bytes;
  EXPECT_TRUE(same_bytes(fake.nodes["/t/a.temi"].data, a_target));

  // A listing that fails halfway is a failure of that directory too.
  fake.nodes.erase("/t/a.temi");
  fake.nodes.erase("/t/b.temi");
  fake.stderr_bytes.clear();
  // (An I/O error may pass: the status says running again may help.)
  fake.fail(Call::list_directory_at, EIO);
  EXPECT_EQ(run({"/t"}), batch::kBatchRetry);
  expect_error(
      "Tessarin-batch: /t: cannot list the directory: Input/output "
      "error\n");
}

// Every entry passed over is told with its reason under -v.
TEST_F(BatchHostile, TheWalkTellsWhatItPassesOverAndWhy) {
  fake.add_file("/t/old.temi", b_source);
  fake.add_file("/t/" + job::temporary_name(1, 2), b_source);
  // A live run's temporary file: its run holds it locked.
  int live = -1;
  ASSERT_EQ(fake.open_path(("/t/" + job::temporary_name(1, 2)).c_str(),
                           OpenMode::read_write, &live),
            0);
  ASSERT_EQ(fake.lock_open_file(live, true), 0);
  fake.add_file("/t/notes.txt", b_source);
  fake.add_link("/t/link.kova", "/t/b.kova");
  FakePlatform::Node fifo;
  fifo.kind = NodeKind::fifo;
  fake.replace_node("/t/pipe.kova", fifo);
  EXPECT_EQ(run({"-v", "--match", "*.kova", "/t"}), batch::kBatchDone);
  for (std::string line :
       {std::string(
            "skipped: /t/old.temi: an output name (it ends in .temi)\n"),
        "skipped: /t/" + job::temporary_name(1, 2) +
            ": a temporary file of a run\n",
        std::string("skipped: /t/notes.txt: not matched by --match\n"),
        std::string("skipped: /t/link.kova: a symbolic link (-L follows "
                    "links)\n"),
        std::string("skipped: /t/pipe.kova: not a regular file\n")}) {
    EXPECT_NE(fake.stdout_bytes.find(line), std::string::npos)
        << line << fake.stdout_bytes;
  }
}

// A source written to while it is converted fails: its temporary file is
// removed and nothing is published, with --verify as well.
TEST_F(BatchHostile, ASourceRewrittenWhileConvertingIsNotPublished) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "--verify" : "plain");
    SetUp();
    fake.nodes.erase("/t/a.temi");
    fake.stderr_bytes.clear();
    // Seven bytes rewritten in place after the first piece was read.
    once_at(Call::write_at, [&] {
      FakePlatform::Node& node = fake.nodes["/t/a.kova"];
      node.data.replace(100, 7, "REWRITE");
      node.modified_ns = node.changed_ns = 42;
    });
    std::vector<std::string> arguments = {"/t/a.kova"};
    if (verify) arguments.insert(arguments.begin(), "--verify");
    EXPECT_EQ(run(arguments), batch::kBatchFailed);
    expect_error("Tessarin-batch: /t/a.kova: changed while being converted\n");
    EXPECT_FALSE(has("/t/a.temi"));
    EXPECT_TRUE(temporary_files().empty());
  }
}

// Links in the output tree are never followed, whether there before the
// run or swapped in between making a directory and entering it.
TEST_F(BatchHostile, ALinkInTheOutputTreeFailsThatFileAndWritesNothingThrough) {
  fake.add_directory("/t/sub");
  fake.add_file("/t/sub/x.kova", b_source);
  fake.add_directory("/victim");
  fake.add_directory("/o");
  fake.add_link("/o/sub", "/victim");
  EXPECT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchFailed);
  expect_error(
      "Tessarin-batch: /t/sub/x.kova: cannot use the directory "
      "/o/sub: not a directory (a symbolic link is never followed "
      "in the output tree)\n");
  EXPECT_TRUE(same_bytes(fake.nodes["/o/a.temi"].data, a_target));
  for (const auto& [path, node] : fake.nodes) {
    EXPECT_NE(path.rfind("/victim/", 0), 0u) << path;
  }

  // Swapped in after the directory was made.
  SetUp();
  fake.nodes.erase("/o/sub");
  fake.nodes.erase("/o/a.temi");
  fake.nodes.erase("/o/b.temi");
  fake.stderr_bytes.clear();
  fake.before_call = [&, done = false](Call call) mutable {
    if (call == Call::open_directory_at && has("/o/sub") && !done) {
      done = true;
      fake.nodes.erase("/o/sub");
      fake.add_link("/o/sub", "/victim");
    }
  };
  EXPECT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchFailed);
  expect_error("/t/sub/x.kova: cannot use the directory /o/sub");
  for (const auto& [path, node] : fake.nodes) {
    EXPECT_NE(path.rfind("/victim/", 0), 0u) << path;
  }
}

// Outputs are never more open than their sources: a file's read and write
// bits, a directory's bits with the owner's kept, all less the umask.
TEST_F(BatchHostile, OutputsKeepTheirSourcesPermissionBits) {
  fake.umask_bits = 022;
  fake.add_directory("/t/private");
  fake.nodes["/t/private"].mode = 0700;
  fake.add_file("/t/private/p.kova", b_source);
  fake.nodes["/t/private/p.kova"].mode = 0600;
  fake.add_directory("/t/shared");
  fake.nodes["/t/shared"].mode = 0575;
  fake.add_file("/t/shared/s.kova", b_source);
  fake.nodes["/t/shared/s.kova"].mode = 0755;
  EXPECT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchDone)
      << fake.stderr_bytes;
  EXPECT_EQ(fake.nodes["/o/private"].mode, 0700u);
  EXPECT_EQ(fake.nodes["/o/private/p.temi"].mode, 0600u);
  EXPECT_EQ(fake.nodes["/o/shared"].mode, 0755u);  // 0575 with the owner's rwx
  EXPECT_EQ(fake.nodes["/o/shared/s.temi"].mode, 0644u);  // no execute bits
  EXPECT_EQ(fake.nodes["/o/a.temi"].mode, 0644u);
}

// --remove-source removes only a source whose output was published and
// verified and which did not change; a faulty or changed one stays, and a
// name that leads to another file by then is left alone.
TEST_F(BatchHostile, RemoveSourceRemovesOnlyWhatWasConvertedAndVerified) {
  fake.add_file("/t/c.kova",
                kova_file({kova_record(pattern(20))}).substr(0, 10));
  EXPECT_EQ(run({"--remove-source", "--json", "/t"}), batch::kBatchFailed);
  EXPECT_FALSE(has("/t/a.kova"));
  EXPECT_FALSE(has("/t/b.kova"));
  EXPECT_TRUE(has("/t/c.kova"));  // faulty: kept
  EXPECT_TRUE(same_bytes(fake.nodes["/t/a.temi"].data, a_target));
  EXPECT_NE(fake.stdout_bytes.find("\"removed\":2"), std::string::npos)
      << fake.stdout_bytes;
  EXPECT_NE(fake.stdout_bytes.find("\"source_removed\":true"),
            std::string::npos);
  EXPECT_NE(fake.stdout_bytes.find("\"verified\":2"), std::string::npos);

  // A source that changed while converting.
  SetUp();
  fake.nodes.erase("/t/a.temi");
  fake.nodes.erase("/t/b.temi");
  fake.nodes.erase("/t/c.kova");
  fake.stdout_bytes.clear();
  fake.stderr_bytes.clear();
  once_at(Call::write_at, [&] { fake.nodes["/t/a.kova"].modified_ns = 7; });
  EXPECT_EQ(run({"--remove-source", "/t"}), batch::kBatchFailed);
  EXPECT_TRUE(has("/t/a.kova"));
  EXPECT_FALSE(has("/t/a.temi"));
  EXPECT_FALSE(has("/t/b.kova"));
  EXPECT_NE(fake.stdout_bytes.find("1 failed, 1 sources removed"),
            std::string::npos)
      << fake.stdout_bytes;

  // The name swapped for another file just before the removal: the other
  // file stays, and the source is told kept, its output converted.
  SetUp();
  fake.nodes.erase("/t/a.temi");
  fake.nodes.erase("/t/b.temi");
  fake.stderr_bytes.clear();
  once_at(publish_call(),
          [&] { fake.add_file("/t/a.kova", "someone else's"); });
  EXPECT_EQ(run({"--remove-source", "/t/a.kova"}), batch::kBatchDone);
  EXPECT_EQ(fake.nodes["/t/a.kova"].data, "someone else's");
  EXPECT_TRUE(same_bytes(fake.nodes["/t/a.temi"].data, a_target));
  expect_error(
      "/t/a.kova: converted; source kept: its name no longer leads to the "
      "file converted\n");

  // Resuming: an output there, complete and verified, frees its source.
  fake.stderr_bytes.clear();
  fake.add_file("/t/a.kova", a_source);
  EXPECT_EQ(run({"--skip-existing", "--remove-source", "-v", "/t/a.kova"}),
            batch::kBatchDone)
      << fake.stderr_bytes;
  EXPECT_FALSE(has("/t/a.kova"));
  EXPECT_NE(fake.stdout_bytes.find("(verified, source removed)"),
            std::string::npos);
}

// Under --skip-existing only a complete conversion counts as done; with
// --verify it must also match its source. Anything else fails and is left
// as it was.
TEST_F(BatchHostile, SkipExistingTakesOnlyACompleteConversionForDone) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> plant;
    bool verify;
    int status;
    const char* text;  // the failure, after "/t/a.kova: "
  } cases[] = {
      {"complete",
       [this](FakePlatform& f) { f.add_file("/t/a.temi", a_target); }, true,
       batch::kBatchDone, nullptr},
      {"partial",
       [this](FakePlatform& f) {
         f.add_file("/t/a.temi", a_target.substr(0, 1000));
       },
       false, batch::kBatchFailed,
       "exists but is not a complete conversion: not sound TEMI: record 1"},
      {"empty", [](FakePlatform& f) { f.add_file("/t/a.temi", ""); }, false,
       batch::kBatchFailed,
       "exists but is not a complete conversion: it holds no records"},
      {"directory", [](FakePlatform& f) { f.add_directory("/t/a.temi"); },
       false, batch::kBatchFailed,
       "exists but is not a complete conversion: a directory"},
      {"dangling link",
       [](FakePlatform& f) { f.add_link("/t/a.temi", "/nowhere"); }, true,
       batch::kBatchFailed,
       "exists but is not a complete conversion: a symbolic link"},
      {"sound but another file's",
       [this](FakePlatform& f) {
         f.add_file("/t/a.temi",
                    temi_record(pattern(3000, 7)) + temi_record("xyZ"));
       },
       true, batch::kBatchFailed,
       "exists but is not a complete conversion: its data differs from its "
       "source's at offset 3014"},
      {"sound but cut after a record",
       [](FakePlatform& f) {
         f.add_file("/t/a.temi", temi_record(pattern(3000, 7)));
       },
       true, batch::kBatchFailed,
       "exists but is not a complete conversion: it ends after 1 of its "
       "source's records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake.nodes.erase("/t/a.temi");
    fake.nodes.erase("/t/b.temi");
    fake.stderr_bytes.clear();
    fake.stdout_bytes.clear();
    c.plant(fake);
    FakePlatform::Node before = fake.nodes["/t/a.temi"];
    std::vector<std::string> arguments = {"--skip-existing", "/t"};
    if (c.verify) arguments.insert(arguments.begin(), "--verify");
    EXPECT_EQ(run(arguments), c.status);
    if (c.text != nullptr) {
      expect_error(std::string("Tessarin-batch: /t/a.kova: ") + c.text);
    } else {
      EXPECT_EQ(fake.stderr_bytes, "");
      EXPECT_NE(fake.stdout_bytes.find("1 converted (2 verified), 1 skipped"),
                std::string::npos)
          << fake.stdout_bytes;
    }
    // Never touched.
    EXPECT_EQ(fake.nodes["/t/a.temi"].id, before.id);
    EXPECT_EQ(fake.nodes["/t/a.temi"].data, before.data);
    EXPECT_TRUE(temporary_files().empty());
  }
}

// An output that appears under the name while its file converts is judged
// the same way: done only when complete, and never replaced.
TEST_F(BatchHostile, AnOutputAppearingMidRunCountsOnlyWhenComplete) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "partial");
    SetUp();
    fake.nodes.erase("/t/a.temi");
    fake.stderr_bytes.clear();
    fake.stdout_bytes.clear();
    std::string theirs = complete ? a_target : a_target.substr(0, 9);
    once_at(publish_call(), [&] { fake.add_file("/t/a.temi", theirs); });
    EXPECT_EQ(run({"--skip-existing", "/t/a.kova"}),
              complete ? batch::kBatchDone : batch::kBatchFailed);
    EXPECT_EQ(fake.nodes["/t/a.temi"].data, theirs);
    EXPECT_TRUE(temporary_files().empty());
    if (complete) {
      EXPECT_EQ(fake.stderr_bytes, "");
    } else {
      expect_error("/t/a.kova: exists but is not a complete conversion: ");
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
