// Whole Tessarin-batch runs over the fake platform: publication without a
// clobber, the temporary file gone after every failure, the read-back that
// catches a changed output, interruption, and the exit statuses.
#include "batch/batch_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "job/output_name.h"
#include "support/batch_fake.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

// A fake with the folder /t holding a.kova and b.kova.
class BatchRun : public BatchOverFake {
 protected:
  // Runs before each test. The base class's set-up goes first, then the two sources are added. A
  // test that needs a fresh start midway can call this again, but what it adds itself, such as
  // faults, hooks and outputs, it clears by hand.
  void SetUp() override {
    BatchOverFake::SetUp();
    fake.add_file("/t/a.kova", a_source);
    fake.add_file("/t/b.kova", b_source);
  }

  // Members are initialized in the order they are declared, so a_data must stay above a_source and
  // a_target, which are built from it. The three records cover a plain one, an empty one and a
  // very short one.
  const std::string a_data = pattern(3000, 7);
  const std::string a_source =
      kova_file({kova_record(a_data), kova_record(""), kova_record("xyz")});
  const std::string a_target =
      temi_record(a_data) + temi_record("") + temi_record("xyz");
  const std::string b_source = kova_file({kova_record(pattern(70, 8))});
  const std::string b_target = temi_record(pattern(70, 8));
};

TEST_F(BatchRun, ConvertsAndPublishesEachFileSyncedAndUnderItsName) {
  EXPECT_EQ(run({"/t"}), batch::kBatchDone) << fake.stderr_bytes;
  EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), a_target));
  EXPECT_TRUE(same_bytes(bytes("/t/b.temi"), b_target));
  EXPECT_EQ(bytes("/t/a.kova"), a_source);
  EXPECT_TRUE(temporary_files().empty());
  // Each output was flushed before it had a name, then its folder.
  ASSERT_EQ(fake.synced.size(), 4u);
  EXPECT_EQ(fake.synced[0].rfind("/t/#", 0), 0u) << fake.synced[0];
  EXPECT_EQ(fake.synced[1], "/t");
  // 3087 source bytes, in binary units.
  ASSERT_EQ(a_source.size() + b_source.size(), 3087u);
  EXPECT_EQ(fake.stdout_bytes.rfind(
                "Tessarin-batch: 2 converted, 0 skipped, 0 exists, 0 failed, "
                "3.0 KiB of sources, ",
                0),
            0u)
      << fake.stdout_bytes;
  EXPECT_EQ(fake.stderr_bytes, "");
}

TEST_F(BatchRun, ShortAndLongRecordsComeOutExactOverManyPieces) {
  // Short records of every length up to past the fixed-size copy's, over
  // more than one piece of input and of output, then records long enough
  // to be written straight through, one across a piece's end.
  std::vector<std::string> records;
  // The expected output is built record by record beside the source, so a record lost, doubled or
  // moved at a buffer's edge shows as a difference in bytes.
  std::string target;
  // i % 71 gives lengths 0 to 70 in turn, empty records included. The 40000 records hold 1399406
  // bytes of data, so many buffer edges fall inside records and between them. The seed changes
  // with i, so that neighbours of like length do not share one seed.
  for (int i = 0; i < 40000; ++i) {
    std::string data = pattern(static_cast<std::size_t>(i % 71), i);
    records.push_back(kova_record(data));
    target += temi_record(data);
  }
  // The 100-byte record comes last on purpose: after three long ones it shows that the way for
  // short records still works and keeps its place in the output.
  for (std::size_t length : {65536u, 70000u, 1u << 20, 100u}) {
    std::string data = pattern(length, 3);
    records.push_back(kova_record(data));
    target += temi_record(data);
  }
  fake.add_file("/t/many.kova", kova_file(records));
  EXPECT_EQ(run({"/t/many.kova"}), batch::kBatchDone);
  EXPECT_TRUE(same_bytes(bytes("/t/many.temi"), target));
}

// Long records' data is copied by the system, not through the buffers;
// where the system cannot, or under --verify, it goes the plain way.
TEST_F(BatchRun, LongRecordsDataIsCopiedByTheSystemOrThePlainWay) {
  // Four of the six records are 16 KiB or longer: 70000, 300000, 1536 KiB and 3 MiB. The 10 and 40
  // byte ones stay below that, and they stand between and after the long ones so that both ways
  // alternate in one file.
  std::vector<std::string> data = {pattern(70000, 6),   pattern(300000, 1),
                                   pattern(10, 2),      pattern(1536 * 1024, 3),
                                   pattern(3 << 20, 4), pattern(40, 5)};
  std::string target;
  std::vector<std::string> records;
  for (const std::string& d : data) {
    target += temi_record(d);
    records.push_back(kova_record(d));
  }
  std::string source = kova_file(records);
  struct Case {
    const char* name;
    bool copy_works;
    bool verify;
    bool copies;
  } cases[] = {
      {"copied", true, false, true},
      {"refused", false, false, false},
      {"verify", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case: the count of copy calls starts at zero, and no output of the
    // case before is there to be refused as existing.
    FakePlatform fresh;
    fresh.processors = 1;
    fresh.add_directory("/t");
    fresh.add_file("/t/long.kova", source);
    fresh.copy_range_works = c.copy_works;
    fresh.arguments = {"/usr/bin/Tessarin-batch", "/t/long.kova"};
    if (c.verify) fresh.arguments.push_back("--verify");
    EXPECT_EQ(batch::run_batch(fresh), batch::kBatchDone) << fresh.stderr_bytes;
    // The output must be the same bytes in all three cases; how the data travelled may change only
    // the number of copy calls checked below.
    EXPECT_TRUE(same_bytes(fresh.nodes["/t/long.temi"].data, target));
    int copies = fresh.calls(Call::copy_range);
    if (c.copies) {
      // Every record from 16 KiB on, each in one call: the reads stop
      // after the header that comes before long data.
      EXPECT_EQ(copies, 4);
    } else {
      // Under --verify no copy may even be tried. Where the system refuses, one attempt is allowed
      // for the whole file, although four records would qualify.
      EXPECT_LE(copies, c.verify ? 0 : 1);  // refused once, then not asked
    }
  }
}

// Long and short records in turn: every record from 16 KiB on has its
// data copied by the system, since the reads stop after the header before
// it, whether the short ones around it lie whole in a read or not. The
// output is the same where the system refuses and under --verify.
TEST_F(BatchRun, EveryLongRecordAmongShortOnesIsCopiedByTheSystem) {
  // 16384 and 16383 stand on the two sides of the 16 KiB limit. Five of the eight lengths reach it
  // (20000, 40000, 17000, 16384, 90000), so 50 rounds make 250 long records among 400.
  const std::size_t lengths[] = {20000, 5,     40000, 100,
                                 17000, 16384, 16383, 90000};
  std::vector<std::string> records;
  std::string target;
  int long_records = 0;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t length : lengths) {
      std::string data = pattern(length, static_cast<unsigned>(round));
      records.push_back(kova_record(data));
      target += temi_record(data);
      long_records += length >= 16384 ? 1 : 0;
    }
  }
  const std::string source = kova_file(records);
  // The modes are C strings, so each comparison below wraps mode in a std::string; a plain ==
  // would compare pointers instead of text.
  for (const char* mode : {"copied", "refused", "verify"}) {
    SCOPED_TRACE(mode);
    FakePlatform fresh;
    fresh.processors = 1;
    fresh.add_directory("/t");
    fresh.add_file("/t/mixed.kova", source);
    fresh.copy_range_works = std::string(mode) != "refused";
    fresh.arguments = {"/usr/bin/Tessarin-batch", "/t/mixed.kova"};
    if (std::string(mode) == "verify") fresh.arguments.push_back("--verify");
    EXPECT_EQ(batch::run_batch(fresh), batch::kBatchDone) << fresh.stderr_bytes;
    EXPECT_TRUE(same_bytes(fresh.nodes["/t/mixed.temi"].data, target));
    if (std::string(mode) == "copied") {
      // An exact count, unlike a lower bound, fails both when a long record goes through the
      // buffers and when one is copied in more than one call.
      EXPECT_EQ(fresh.calls(Call::copy_range), long_records);
    }
  }
}

// The failing file is named first and the sound one second, so b.temi can be there only if the run
// went on after the failure. A full disk gives the retry status; a source cut short gives the
// plain failure, since running again would find the same cut.
TEST_F(BatchRun, ACopyThatFailsOrASourceCutInCopiedDataFailsThatFileAlone) {
  std::string source = kova_file({kova_record(pattern(1 << 20, 6))});
  fake.add_file("/t/long.kova", source);
  fake.fail(Call::copy_range, ENOSPC);
  EXPECT_EQ(run({"/t/long.kova", "/t/b.kova"}), batch::kBatchRetry);
  EXPECT_FALSE(has("/t/long.temi"));
  EXPECT_TRUE(same_bytes(bytes("/t/b.temi"), b_target));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_NE(fake.stderr_bytes.find("/t/long.kova: write failed at offset 4 "),
            std::string::npos)
      << fake.stderr_bytes;
  EXPECT_NE(fake.stderr_bytes.find("No space left on device"),
            std::string::npos);

  // Cut 1000 bytes into the data of its one record (header at offset 1).
  fake.stderr_bytes.clear();
  // 1004 is the leading byte, the 3 bytes of the record's header and 1000 bytes of data. The
  // message must then report 1048576 - 1000 = 1047576 bytes missing, and a sound prefix of just
  // the leading byte, as no record is whole.
  fake.nodes["/t/long.kova"].data = source.substr(0, 1004);
  EXPECT_EQ(run({"/t/long.kova"}), batch::kBatchFailed);
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: /t/long.kova: record 1 at offset 1: file ends "
            "inside the data at offset 1004: " +
                std::to_string((1 << 20) - 1000) +
                " bytes missing; sound prefix ends at offset 1\n");
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(BatchRun, NoSyncFlushesNothing) {
  EXPECT_EQ(run({"--no-sync", "/t"}), batch::kBatchDone);
  // The log holds folders as well as files, so an empty one shows that --no-sync drops both kinds
  // of flush, while the output still comes out right.
  EXPECT_TRUE(fake.synced.empty());
  EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), a_target));
}

TEST_F(BatchRun,
       AnExistingOutputIsAFailureLeftUntouchedOrWithSkipExistingDone) {
  fake.add_file("/t/a.temi", "mine");
  EXPECT_EQ(run({"/t"}), batch::kBatchFailed);
  EXPECT_EQ(bytes("/t/a.temi"), "mine");
  // The conflict over a.temi does not hold up b.kova. Its output stays for the next run, where it
  // is the one counted as skipped.
  EXPECT_TRUE(same_bytes(bytes("/t/b.temi"), b_target));
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: /t/a.kova: the output /t/a.temi exists\n");
  EXPECT_NE(fake.stdout_bytes.find("1 converted, 0 skipped, 1 exists"),
            std::string::npos);

  // --skip-existing takes only a complete conversion for done; anything
  // else there fails and is left as it is.
  fake.stdout_bytes.clear();
  fake.stderr_bytes.clear();
  // With --skip-existing the same "mine" moves from the count of existing outputs to the count of
  // failures, because the file there was looked into and found incomplete.
  EXPECT_EQ(run({"--skip-existing", "/t"}), batch::kBatchFailed);
  EXPECT_EQ(bytes("/t/a.temi"), "mine");
  EXPECT_EQ(fake.stderr_bytes.rfind("Tessarin-batch: /t/a.kova: exists but is "
                                    "not a complete conversion: ",
                                    0),
            0u)
      << fake.stderr_bytes;
  EXPECT_NE(
      fake.stdout_bytes.find("0 converted, 1 skipped, 0 exists, 1 failed"),
      std::string::npos);

  // Now the file there is the full conversion, so both outputs count as skipped and the status is
  // that of a finished run.
  fake.add_file("/t/a.temi", a_target);
  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"--skip-existing", "/t"}), batch::kBatchDone);
  EXPECT_NE(
      fake.stdout_bytes.find("0 converted, 2 skipped, 0 exists, 0 failed"),
      std::string::npos);
}

TEST_F(BatchRun, AnOutputThatAppearsWhileConvertingIsNotReplaced) {
  fake.before_call = [&](Call call) {
    if (call == publish_call() && !has("/t/a.temi")) {
      fake.add_file("/t/a.temi", "theirs");
    }
  };
  EXPECT_EQ(run({"/t/a.kova"}), batch::kBatchFailed);
  EXPECT_EQ(bytes("/t/a.temi"), "theirs");
  EXPECT_TRUE(temporary_files().empty());
}

// Where files are made only with names: the temporary file's two renames
// (to its locked name, then to the output's) are links and unlinks.
TEST_F(BatchRun, WithoutRenameNoReplaceLinksAndUnlinks) {
  fake.unnamed_files_work = false;
  fake.rename_no_replace_works = false;
  EXPECT_EQ(run({"/t"}), batch::kBatchDone);
  EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), a_target));
  EXPECT_EQ(fake.calls(Call::link_at), 4);
  EXPECT_TRUE(temporary_files().empty());

  // And the link refuses a name taken meanwhile just as the rename does.
  fake.nodes.erase("/t/a.temi");
  fake.before_call = [&](Call call) {
    if (call == Call::link_at) fake.add_file("/t/a.temi", "theirs");
  };
  EXPECT_EQ(run({"/t/a.kova"}), batch::kBatchFailed);
  EXPECT_EQ(bytes("/t/a.temi"), "theirs");
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(BatchRun, AFailedWriteOrFlushFailsThatFileRemovesItsTemporaryAndGoesOn) {
  // The status tells a retry loop whether running again may help.
  struct Case {
    // The call to fail, the error it gives, a piece of the message expected and the exit status.
    // The same call appears with two errors where the status depends on the error: ENOSPC may
    // pass, EFBIG will not; EMFILE may pass, EACCES will not.
    Call call;
    int error;
    const char* text;
    int status;
  } cases[] = {
      {Call::write_at, ENOSPC, "No space left on device", batch::kBatchRetry},
      {Call::write_at, EFBIG, "File too large", batch::kBatchFailed},
      {Call::sync_fd, EIO, "cannot flush", batch::kBatchRetry},
      {Call::close_fd, EDQUOT, "cannot close", batch::kBatchRetry},
      {Call::open_file_at, EACCES, "cannot open", batch::kBatchFailed},
      {Call::open_file_at, EMFILE, "cannot open", batch::kBatchRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All cases share one fake, so each pass puts the sources back and then drops the faults,
    // outputs, messages and hook of the pass before. A b.temi left over, for one, would be
    // reported as existing and change the status.
    SetUp();
    fake.faults.clear();
    fake.nodes.erase("/t/a.temi");
    fake.nodes.erase("/t/b.temi");
    fake.stderr_bytes.clear();
    fake.before_call = nullptr;
    if (c.call == Call::close_fd) {
      // Directories are opened and closed before the output is: the fault
      // is armed once the output has been flushed.
      fake.before_call = [&, armed = false](Call call) mutable {
        // The first flush is that of a.kova's output, so the next close is the one meant to fail.
        // The armed flag lives in the hook itself and keeps later flushes, the folder's and
        // b.kova's, from setting up a second fault.
        if (call != Call::sync_fd || armed) return;
        fake.fail(Call::close_fd, c.error);
        armed = true;
      };
    } else {
      fake.fail(c.call, c.error);
    }
    EXPECT_EQ(run({"/t"}), c.status);
    EXPECT_FALSE(has("/t/a.temi"));
    // The fault is used up by a.kova, so the file after it must convert in full.
    EXPECT_TRUE(same_bytes(bytes("/t/b.temi"), b_target));
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(fake.stderr_bytes.rfind("Tessarin-batch: /t/a.kova: ", 0), 0u)
        << fake.stderr_bytes;
    EXPECT_NE(fake.stderr_bytes.find(c.text), std::string::npos)
        << fake.stderr_bytes;
  }
}

// The same fault as in the test above, where b.kova was still converted; here the first failure
// keeps it from being started.
TEST_F(BatchRun, FailFastStartsNoFurtherFile) {
  fake.fail(Call::write_at, ENOSPC);
  EXPECT_EQ(run({"--fail-fast", "/t"}), batch::kBatchRetry);
  EXPECT_FALSE(has("/t/b.temi"));
}

TEST_F(BatchRun, VerifyCatchesAnOutputChangedBetweenWritingAndRename) {
  // Once the output is flushed, a byte of it changes on the storage.
  bool flushed = false;
  fake.before_call = [&](Call call) {
    if (call == Call::sync_fd) flushed = true;
    if (call == Call::read_at && flushed) {
      for (FakeFiles::Node* file : files_in_flight()) file->data[10] ^= 1;
      flushed = false;
    }
  };
  EXPECT_EQ(run({"--verify", "/t/a.kova"}), batch::kBatchFailed);
  EXPECT_FALSE(has("/t/a.temi"));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_NE(fake.stderr_bytes.find(
                "Tessarin-batch: /t/a.kova: verify: the output read back "
                "differs from what was written"),
            std::string::npos)
      << fake.stderr_bytes;

  // Unchanged, the same file verifies and the summary says so.
  fake.before_call = nullptr;
  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"--verify", "-v", "/t/a.kova"}), batch::kBatchDone);
  EXPECT_TRUE(same_bytes(bytes("/t/a.temi"), a_target));
  EXPECT_NE(
      fake.stdout_bytes.find("3 records, " + std::to_string(a_source.size()) +
                             " bytes read, " + std::to_string(a_target.size()) +
                             " bytes written, verified)"),
      std::string::npos)
      << fake.stdout_bytes;
  EXPECT_NE(fake.stdout_bytes.find("1 converted (1 verified)"),
            std::string::npos);
}

TEST_F(BatchRun, VerifyCatchesAnOutputCutOrFramedWrongly) {
  bool flushed = false;
  fake.before_call = [&](Call call) {
    if (call == Call::sync_fd) flushed = true;
    if (call == Call::read_at && flushed) {
      for (FakeFiles::Node* file : files_in_flight()) file->data.resize(20);
      flushed = false;
    }
  };
  EXPECT_EQ(run({"--verify", "/t/a.kova"}), batch::kBatchFailed);
  EXPECT_FALSE(has("/t/a.temi"));
  EXPECT_NE(fake.stderr_bytes.find("verify: the output written does not read "
                                   "back as TEMI: record 1 at offset 0: file "
                                   "ends inside the data"),
            std::string::npos)
      << fake.stderr_bytes;
}

TEST_F(BatchRun, ASignalStopsTheFileInHandRemovesItsTemporaryAndEnds) {
  // A source of several pieces; SIGTERM arrives while its first is written.
  fake.add_file("/t/big.kova", kova_file({kova_record(pattern(3000000, 9))}));
  // With the two small sources gone, the first write belongs to big.kova; otherwise the signal
  // would arrive while a.kova is in hand.
  fake.nodes.erase("/t/a.kova");
  fake.nodes.erase("/t/b.kova");
  fake.before_call = [&](Call call) {
    // No real signal is raised: the fake just holds the number for the run to find. The exit
    // status follows the shell's custom of 128 plus the signal, 143 for SIGTERM on Linux.
    if (call == Call::write_at) fake.signal_number = SIGTERM;
  };
  EXPECT_EQ(run({"/t"}), 128 + SIGTERM);
  EXPECT_TRUE(fake.watching_signals);
  EXPECT_FALSE(has("/t/big.temi"));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_NE(fake.stdout_bytes.find("interrupted by SIGTERM"),
            std::string::npos);
}

TEST_F(BatchRun, AFileTheWalkFindsThatIsNotKovaIsSkippedANamedOneFails) {
  fake.add_file("/t/notes.txt", "hello");
  fake.add_file("/t/empty", "");
  fake.add_file("/t/a.temi.other", "x");
  // Three files are passed over: the text, the empty one and a.temi.other, whose name does not end
  // in the output suffix and which is therefore judged by its contents. None of them spoils the
  // status.
  EXPECT_EQ(run({"-v", "/t"}), batch::kBatchDone);
  EXPECT_FALSE(has("/t/notes.txt.temi"));
  EXPECT_NE(fake.stdout_bytes.find("skipped: /t/notes.txt: not KOVA\n"),
            std::string::npos);
  EXPECT_NE(fake.stdout_bytes.find("2 converted, 3 skipped"), std::string::npos)
      << fake.stdout_bytes;

  fake.stdout_bytes.clear();
  EXPECT_EQ(run({"/t/notes.txt", "/t/empty", "/t/missing"}),
            batch::kBatchFailed);
  // The missing path is named last but reported first, so sources are looked up before any is
  // converted. 0x68 is the "h" of "hello".
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: /t/missing: No such file or directory\n"
            "Tessarin-batch: /t/notes.txt: not KOVA: the first byte is 0x68, "
            "not 0xFD\n"
            "Tessarin-batch: /t/empty: not KOVA: the file is empty\n");
}

TEST_F(BatchRun, TheWalkTakesNoOutputAndNoTemporaryFileAsASource) {
  // Files that begin like KOVA but are another run's temporary file or an
  // output of this suffix.
  fake.add_file("/t/" + job::temporary_name(5, 5), b_source);
  fake.add_file("/t/old.TEMI", b_source);
  fake.add_file("/t/old.out", b_source);
  EXPECT_EQ(run({"--suffix", ".out", "-v", "/t"}), batch::kBatchDone);
  EXPECT_TRUE(has("/t/old.TEMI.out"));
  EXPECT_FALSE(has("/t/old.out.out"));
  EXPECT_NE(fake.stdout_bytes.find("3 converted, 0 skipped"), std::string::npos)
      << fake.stdout_bytes;
}

TEST_F(BatchRun, APathNamedTwiceIsOneSource) {
  EXPECT_EQ(run({"-v", "/t/a.kova", "/t/a.kova"}), batch::kBatchDone);
  // Taken as two sources, the second would have met the first one's output and been counted under
  // exists.
  EXPECT_NE(fake.stdout_bytes.find("1 converted, 0 skipped, 0 exists"),
            std::string::npos)
      << fake.stdout_bytes;
}

TEST_F(BatchRun, RefusesASuffixThatWouldPassEverySourceByOrNameOutputsKova) {
  const std::size_t nodes = fake.nodes.size();
  // Each of these ends in .kova or is itself an ending of it, whatever the case of the letters.
  // With "va", for example, every name in .kova would look like an output already made.
  for (const char* suffix : {".kova", ".KOVA", "va", "a", "x.kova", ".Kova"}) {
    SCOPED_TRACE(suffix);
    fake.stderr_bytes.clear();
    EXPECT_EQ(run({"--suffix", suffix, "/t/a.kova"}), batch::kBatchTrouble);
    EXPECT_EQ(fake.stderr_bytes.rfind("Tessarin-batch: --suffix '", 0), 0u)
        << fake.stderr_bytes;
    EXPECT_EQ(bytes("/t/a.kova"), a_source);
    EXPECT_EQ(fake.nodes.size(), nodes);  // nothing made
  }
  // A suffix that merely holds those letters works.
  EXPECT_EQ(run({"--suffix", ".kova2", "/t/a.kova"}), batch::kBatchDone);
  EXPECT_TRUE(same_bytes(bytes("/t/a.kova2"), a_target));
}

TEST_F(BatchRun, OutDirMirrorsThePathsBelowEachSource) {
  // The root must be there for /o and then /o/p to be made below it.
  fake.add_directory("/");
  fake.add_directory("/t/x");
  fake.add_directory("/t/x/y");
  fake.add_file("/t/x/y/c.kova", b_source);
  // A file named on its own lands at the top, under its own name.
  EXPECT_EQ(run({"--out-dir", "/o/p", "/t", "/t/x/y/c.kova"}),
            batch::kBatchDone);
  // c.kova is reached twice, by the walk and by name, and gets two outputs: x/y/c.temi keeps its
  // path below /t, while c.temi has nothing above it to keep.
  EXPECT_TRUE(same_bytes(bytes("/o/p/a.temi"), a_target));
  EXPECT_TRUE(same_bytes(bytes("/o/p/x/y/c.temi"), b_target));
  EXPECT_TRUE(same_bytes(bytes("/o/p/c.temi"), b_target));
  EXPECT_EQ(fake.nodes["/o/p/x"].kind, NodeKind::directory);
  EXPECT_FALSE(has("/t/a.temi"));
  // Each new directory's entry was flushed with its parent.
  for (const char* parent : {"/", "/o", "/o/p", "/o/p/x"}) {
    EXPECT_NE(std::find(fake.synced.begin(), fake.synced.end(), parent),
              fake.synced.end())
        << parent;
  }
}

TEST_F(BatchRun, AnOutDirThatCannotBeMadeStopsTheRunBeforeItStarts) {
  // The path leads through a.kova, a regular file, so the system's own error is "Not a directory".
  // The second half reaches the same message by a refused directory call.
  EXPECT_EQ(run({"--out-dir", "/t/a.kova/o", "/t"}), batch::kBatchTrouble);
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: cannot use --out-dir /t/a.kova/o: Not a "
            "directory\n");
  fake.stderr_bytes.clear();
  fake.fail(Call::make_directory_at, EACCES);
  EXPECT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchTrouble);
  EXPECT_EQ(fake.stderr_bytes,
            "Tessarin-batch: cannot use --out-dir /o: Permission denied\n");
  EXPECT_FALSE(has("/o/a.temi"));
}

TEST_F(BatchRun, DryRunConvertsNothingAndListsWhatItWould) {
  fake.add_file("/t/b.temi", "there");
  // The status is the one a real run would end with: b.temi is in the way, so the dry run fails
  // too, though it writes nothing.
  EXPECT_EQ(run({"--dry-run", "/t"}), batch::kBatchFailed);
  EXPECT_FALSE(has("/t/a.temi"));
  EXPECT_EQ(fake.stdout_bytes.rfind(
                "would convert: /t/a.kova -> /t/a.temi\n"
                "Tessarin-batch: 1 to convert, 0 skipped, 1 exists, 0 failed, ",
                0),
            0u)
      << fake.stdout_bytes;
}

TEST_F(BatchRun, UsageErrorsEndWithStatusTwoAndTheUsageLine) {
  // In turn: no source, a shard index not below its count, a shard without a count, a negative
  // index, zero jobs, an empty suffix, a suffix with a slash, two options that contradict each
  // other and an unknown option.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--shard", "4/4", "/t"},
      {"--shard", "1", "/t"},
      {"--shard", "-1/4", "/t"},
      {"-j", "0", "/t"},
      {"--suffix", "", "/t"},
      {"--suffix", "a/b", "/t"},
      {"--quiet", "--progress", "/t"},
      {"--frobnicate", "/t"},
  };
  for (const auto& line : lines) {
    fake.stderr_bytes.clear();
    std::string shown;
    for (const std::string& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(run(line), batch::kBatchTrouble);
    // The newline before "Usage" means that an error message has to come first, on its own line.
    EXPECT_NE(fake.stderr_bytes.find(
                  "\nUsage: Tessarin-batch [OPTION]... SOURCE...\n"),
              std::string::npos)
        << fake.stderr_bytes;
    EXPECT_FALSE(has("/t/a.temi"));
  }
}

TEST_F(BatchRun, MatchNarrowsTheWalkButNotTheNamedFiles) {
  fake.add_directory("/t/sub");
  fake.add_file("/t/sub/c.dat", b_source);
  EXPECT_EQ(run({"--match", "a.*", "--match", "sub/*.dat", "/t", "/t/b.kova"}),
            batch::kBatchDone);
  EXPECT_TRUE(has("/t/a.temi"));
  EXPECT_TRUE(has("/t/b.temi"));
  EXPECT_TRUE(has("/t/sub/c.dat.temi"));
}

}  // namespace
}  // namespace tessarin::testing
