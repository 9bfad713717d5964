// The real Tessarin-inspect on real files: a file converted by Tessarin,
// files written by gfortran in its own framings, a missing file, which it
// must not create, a FIFO, a pipe and a device, a closed report pipe, and
// the comparison of a cut source with its partial conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

// Runs the inspector binary on files made in a scratch folder and holds its exact output, error
// text and exit status against expected values. Most inputs come from the record helpers or from
// programs the tests start themselves: the converter, compiled Fortran, a forked writer, a shell
// pipeline. run_inspector starts the binary inside the folder, so reports show bare names such as
// in.dat. The expected statuses share one scheme: 0 for sound or matching files, 1 for faulty or
// differing ones, 2 when a file or the report cannot be handled. kSource and kSummary are the
// source and its summary that the later tests share.
ProcessResult run_inspector(const ScopedTempDir& dir,
                            const std::vector<std::string>& arguments) {
  return run_process({.program = TESSARIN_INSPECT_BINARY,
                      .arguments = arguments,
                      .directory = dir.path()});
}

// The lengths in the record lines of a --records report, in order.
std::vector<long> table_lengths(const std::string& report) {
  std::vector<long> lengths;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Both layouts pass this test, "in.dat: record 1 at offset 1: header 1, length 5, trailer 1"
    // and "out.dat: record 1 at offset 0: length 20". The summary line fails it, since it has
    // "records" after a comma and "lengths" with an s.
    std::size_t at = line.find(": record ");
    std::size_t length = line.find("length ");
    if (at == std::string::npos || length == std::string::npos) continue;
    // The 7 skips "length " itself, and strtol stops at the comma or the line's end.
    lengths.push_back(std::strtol(line.c_str() + length + 7, nullptr, 10));
  }
  return lengths;
}

TEST(InspectEndToEnd, ConvertedFileIsSoundTemiWithTheSourceRecords) {
  ScopedTempDir dir;
  const std::vector<long> lengths = {0,     5,     62,     63,      16382,
                                     16383, 70000, 131072, 4194303, 1};
  std::vector<std::string> records;
  long total = 0;
  for (long length : lengths) {
    records.push_back(kova_record(pattern(static_cast<std::size_t>(length),
                                          static_cast<unsigned>(length))));
    total += length;
  }
  records.push_back(kova_record("abcde", 4));  // wider header than needed
  const std::string source = kova_file(records);
  write_file(dir.file("in.dat"), source);
  // With no program named, run_process starts the converter.
  ProcessResult converted = run_process(
      {.arguments = {"in.dat", "out.dat"}, .directory = dir.path()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::string target = read_file(dir.file("out.dat"));

  ProcessResult before = run_inspector(dir, {"--records", "in.dat"});
  ProcessResult after = run_inspector(dir, {"--records", "out.dat"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(before.err + after.err, "");
  // The eleventh record, "abcde", is not in lengths, so its 5 bytes are added here and again to
  // the total below.
  std::vector<long> expected = lengths;
  expected.push_back(5);
  EXPECT_EQ(table_lengths(before.out), expected);
  EXPECT_EQ(table_lengths(after.out), expected);
  std::string counts = "11 records, " + std::to_string(total + 5) +
                       " data bytes, lengths 0 to 4194303, ok\n";
  // The leading line feed shows that the summary starts a line of its own after the table, and
  // ends_with that nothing follows it.
  EXPECT_TRUE(before.out.ends_with("\nin.dat: KOVA, " + counts)) << before.out;
  EXPECT_TRUE(after.out.ends_with("\nout.dat: TEMI, " + counts)) << after.out;
  // The inspector only reads.
  EXPECT_EQ(read_file(dir.file("in.dat")), source);
  EXPECT_EQ(read_file(dir.file("out.dat")), target);
}

TEST(InspectEndToEnd, MissingFileIsReportedAndNotCreated) {
  ScopedTempDir dir;
  ProcessResult result = run_inspector(dir, {"gone.dat"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Tessarin-inspect: gone.dat: cannot open: No such file or "
            "directory\n");
  EXPECT_FALSE(file_exists(dir.file("gone.dat")));
}

// Returns the first executable match in PATH order, or an empty string when there is none or PATH
// is unset. An empty element counts as the current folder: "/a::/b" tries /a/gfortran, ./gfortran,
// then /b/gfortran.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Four records: 5 default integers (20 bytes), 'hello' (5), nothing (0),
// 20000 double precision values (160000).
constexpr const char* kFortranWriter = R"(program write_records
  implicit none
  integer :: i
  open(10, file='out.dat', form='unformatted', access='sequential', &
       status='replace')
  write(10) (i, i = 1, 5)
  write(10) 'hello'
  write(10)
  write(10) (dble(i), i = 1, 20000)
  close(10)
end program write_records
)";

TEST(InspectEndToEnd, GfortranFilesAreTemiAndItsOtherFramingsAreNamed) {
  std::string gfortran = find_on_path("gfortran");
  ASSERT_FALSE(gfortran.empty()) << "gfortran is not on PATH";
  ScopedTempDir dir;
  write_file(dir.file("writer.f90"), kFortranWriter);
  // The offsets follow from the framing. With 4-byte lengths, record 1 takes 4 + 20 + 4 = 28 bytes
  // and record 2 takes 13, so record 3 starts at 41. With 8-byte lengths read as 4-byte ones, the
  // trailing length is sought at 4 + 20 = 24, where the fifth integer, 5, lies. Big-endian 00 00
  // 00 14 reads as 335544320, of which the 160057-byte file holds 160053 after the first length,
  // leaving 335384267 missing.
  struct {
    std::string flag;
    std::string report;
    int status;
  } cases[] = {
      {"-frecord-marker=4",
       "out.dat: record 1 at offset 0: length 20\n"
       "out.dat: record 2 at offset 28: length 5\n"
       "out.dat: record 3 at offset 41: length 0\n"
       "out.dat: record 4 at offset 49: length 160000\n"
       "out.dat: TEMI, 4 records, 160025 data bytes, lengths 0 to 160000, "
       "ok\n",
       0},
      {"-frecord-marker=8",
       "out.dat: neither layout, first bytes 14 00 00 00 00 00 00 00: not "
       "KOVA (lead byte at offset 0: expected 0xFD, found 0x14), not TEMI "
       "(record 1 at offset 0: trailing length at offset 24: expected 20, "
       "found 5); it reads as 4 records framed by 8-byte little-endian "
       "lengths: gfortran reads it with -frecord-marker=8, scipy's "
       "FortranFile with header_dtype='<u8'\n",
       1},
      {"-fconvert=big-endian",
       "out.dat: neither layout, first bytes 00 00 00 14 00 00 00 01: not "
       "KOVA (lead byte at offset 0: expected 0xFD, found 0x00), not TEMI "
       "(record 1 at offset 0: file ends inside the data at offset 160057: "
       "335384267 bytes missing); it reads as 4 records framed by 4-byte "
       "big-endian lengths: gfortran reads it with -fconvert=big-endian, "
       "scipy's FortranFile with header_dtype='>u4'\n",
       1},
  };
  // The framing is chosen by a compiler flag, so the writer is built anew for each case. Its
  // status='replace' lets it overwrite the previous case's out.dat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ProcessResult compiled =
        run_process({.program = gfortran,
                     .arguments = {c.flag, "-o", "writer", "writer.f90"},
                     .directory = dir.path()});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    ProcessResult written =
        run_process({.program = dir.file("writer"), .directory = dir.path()});
    ASSERT_EQ(written.status, 0) << written.err;
    ProcessResult inspected = run_inspector(dir, {"--records", "out.dat"});
    EXPECT_EQ(inspected.out, c.report);
    EXPECT_EQ(inspected.err, "");
    EXPECT_EQ(inspected.status, c.status);
  }
}

// A short, a long and an empty record, so that header widths of 1 and 3 bytes both occur. The
// offsets and cut points in the tests below are worked out from this layout; a change here changes
// them too.
const std::string kSource = kova_file(
    {kova_record("abcde"), kova_record(pattern(100000)), kova_record("")});
// Holds no file name, since each test puts the name it passed in front.
const std::string kSummary =
    "KOVA, 3 records, 100005 data bytes, lengths 0 to 100000, ok\n";

TEST(InspectEndToEnd, FifoFedByAnotherProcessAndAPipeOnStandardInput) {
  ScopedTempDir dir;
  std::string fifo = dir.file("feed");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer must be a process of its own: opening a FIFO for writing blocks until a reader
  // opens it, and run_inspector does not return before the inspector has finished.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Opening waits for the reader; the bytes come in two parts.
    int fd = open(fifo.c_str(), O_WRONLY);
    // Half the source falls inside the second record's data, so the pause comes in the middle of a
    // record.
    std::size_t half = kSource.size() / 2;
    bool ok = fd >= 0 &&
              write(fd, kSource.data(), half) == static_cast<ssize_t>(half);
    // The FIFO stays open but has no more bytes for a while, so the reader must wait for the rest
    // and not take a short read for the end of the file.
    usleep(100000);
    ok = ok && write(fd, kSource.data() + half, kSource.size() - half) ==
                   static_cast<ssize_t>(kSource.size() - half);
    // Leaving the block would run the rest of the test a second time in the child, and exit would
    // flush stdio buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  ProcessResult fed = run_inspector(dir, {"feed"});
  int status = 0;
  // Reaps the child; a status of 0 means it exited normally with both writes complete.
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fed.out, "feed: " + kSummary);
  EXPECT_EQ(fed.status, 0);

  ProcessResult piped = run_process({.program = TESSARIN_INSPECT_BINARY,
                                     .arguments = {"--records", "-"},
                                     .directory = dir.path(),
                                     .input = kSource});
  // Record 1 takes 1 + 5 + 1 = 7 bytes after the lead byte, which puts record 2 at 8; that one
  // takes 3 + 100000 + 3, which puts record 3 at 100014.
  EXPECT_EQ(piped.out,
            "-: record 1 at offset 1: header 1, length 5, trailer 1\n"
            "-: record 2 at offset 8: header 3, length 100000, trailer 3\n"
            "-: record 3 at offset 100014: header 1, length 0, trailer 1\n"
            "-: " +
                kSummary);
  EXPECT_EQ(piped.status, 0);
}

// Writes bytes to the FIFO at path after a wait, as a child process: a
// writer that comes late. Its open does not wait, so that it fails rather
// than hangs when the reader has gone already.
pid_t write_late(const std::string& path, const std::string& bytes,
                 useconds_t wait_us) {
  pid_t child = fork();
  if (child != 0) return child;
  usleep(wait_us);
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  bool ok = fd >= 0 && fcntl(fd, F_SETFL, 0) == 0 &&
            write(fd, bytes.data(), bytes.size()) ==
                static_cast<ssize_t>(bytes.size());
  _exit(ok ? 0 : 1);
}

// The checker's open never waits, yet a FIFO whose writer comes later is
// read whole, with the very report the same bytes in a regular file get:
// the reading waits for the writer. With --compare, both FIFOs are open
// before either is waited for, so one writer may feed them in any order.
TEST(InspectEndToEnd, FifoWhoseWriterComesLaterIsReadWhole) {
  const std::string output =
      temi_record("abcde") + temi_record(pattern(100000)) + temi_record("");
  ScopedTempDir plain;
  write_file(plain.file("src"), kSource);
  write_file(plain.file("out"), output);
  ScopedTempDir fed;
  ASSERT_EQ(mkfifo(fed.file("src").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fed.file("out").c_str(), 0600), 0);

  pid_t writer = write_late(fed.file("src"), kSource, 300000);
  ProcessResult late = run_inspector(fed, {"--records", "src"});
  int status = -1;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  ProcessResult expected = run_inspector(plain, {"--records", "src"});
  EXPECT_EQ(expected.status, 0);
  EXPECT_EQ(late.out, expected.out);
  EXPECT_EQ(late.err, expected.err);
  EXPECT_EQ(late.status, expected.status);

  // The output's writer first (the output, 100 KiB, more than a FIFO
  // holds, fed while the source waits), then the source's.
  pid_t out_writer = write_late(fed.file("out"), output, 300000);
  pid_t src_writer = write_late(fed.file("src"), kSource, 600000);
  ProcessResult compared = run_inspector(fed, {"--compare", "src", "out"});
  waitpid(out_writer, &status, 0);
  EXPECT_EQ(status, 0);
  waitpid(src_writer, &status, 0);
  EXPECT_EQ(status, 0);
  ProcessResult compared_plain =
      run_inspector(plain, {"--compare", "src", "out"});
  EXPECT_EQ(compared_plain.status, 0);
  EXPECT_EQ(compared.out, compared_plain.out);
  EXPECT_EQ(compared.err, compared_plain.err);
  EXPECT_EQ(compared.status, compared_plain.status);
}

TEST(InspectEndToEnd, DeviceIsRefusedAndTheOtherFilesAreChecked) {
  ScopedTempDir dir;
  write_file(dir.file("in.kova"), kSource);
  // The sound file stands between two refused ones, so its report shows that a refusal does not
  // end the run, and the final 2 that a later sound file does not clear the status. Reading
  // /dev/zero would find no end.
  ProcessResult result = run_inspector(dir, {"/dev/zero", "in.kova", "."});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "in.kova: " + kSummary);
  EXPECT_EQ(result.err,
            "Tessarin-inspect: /dev/zero: not a regular file, FIFO or pipe\n"
            "Tessarin-inspect: .: not a regular file, FIFO or pipe\n");
}

// A sparse TEMI file of 2 GiB of zeros holds 268435456 records of length
// 0. Listing them through "head -1" ends as soon as the pipe closes.
TEST(InspectEndToEnd, ClosedReportPipeEndsTheRunAtOnce) {
  ScopedTempDir dir;
  int fd = open(dir.file("zeros.temi").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the empty file with a hole that reads as zeros; every 8 bytes make a leading
  // and a trailing length of 0. off_t{1} keeps the shift out of int, where 2^31 does not fit.
  ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
  close(fd);
  // PIPESTATUS is a bash array, hence /bin/bash below; $? would give the status of head instead.
  std::string command = std::string("'") + TESSARIN_INSPECT_BINARY +
                        "' --records zeros.temi | head -1; "
                        "echo \"status ${PIPESTATUS[0]}\"";
  auto start = std::chrono::steady_clock::now();
  ProcessResult result = run_process({.program = "/bin/bash",
                                      .arguments = {"-c", command},
                                      .directory = dir.path()});
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(result.out,
            "zeros.temi: record 1 at offset 0: length 0\nstatus 2\n");
  // The message and status 2 show that the inspector handles the failed write itself; death by
  // SIGPIPE would give status 141 and no message.
  EXPECT_EQ(result.err,
            "Tessarin-inspect: cannot write the report: Broken pipe\n");
  // Reading on would take minutes; the bound only leaves room for a busy
  // machine.
  EXPECT_LT(seconds, 10.0);
}

TEST(InspectEndToEnd, CompareFindsWhereACutSourcesConversionGoesWrong) {
  ScopedTempDir dir;
  write_file(dir.file("full.kova"), kSource);
  // Cut inside the second record's data: the converter fills its last
  // chunk with zeros.
  write_file(dir.file("cut.kova"), kSource.substr(0, 50000));
  for (const char* name : {"full", "cut"}) {
    run_process({.arguments = {std::string(name) + ".kova",
                               std::string(name) + ".temi"},
                 .directory = dir.path()});
  }
  ProcessResult match =
      run_inspector(dir, {"--compare", "full.kova", "full.temi"});
  EXPECT_EQ(match.out,
            "full.kova -> full.temi: match, 3 records, 100005 data bytes\n");
  EXPECT_EQ(match.status, 0);
  ProcessResult cut = run_inspector(dir, {"--compare", "cut.kova", "cut.temi"});
  // Record 2's data starts at 8 + 3 = 11 in the source, so the cut at 50000 leaves 49989 bytes of
  // it, 50011 short of 100000. In the output record 1 takes 4 + 5 + 4 = 13 bytes and the data
  // starts at 17, so the same byte lies at 17 + 49989 = 50006.
  EXPECT_EQ(cut.out,
            "cut.kova -> cut.temi: differ in record 2 at offset 8 in "
            "cut.kova, 13 in cut.temi: data byte at offset 50000 in cut.kova, "
            "50006 in cut.temi: cut.kova ends there, 50011 data bytes short, "
            "0x00 in cut.temi\n");
  EXPECT_EQ(cut.status, 1);
  // The cut source alone names its sound prefix.
  ProcessResult alone = run_inspector(dir, {"cut.kova"});
  // The sound prefix is the lead byte and the 7 bytes of record 1.
  EXPECT_NE(alone.out.find("; sound prefix 8 bytes: head -c 8 cut.kova > "
                           "prefix.kova converts cleanly\n"),
            std::string::npos)
      << alone.out;
}

// The manual's pipeline that recovers the exact names of faulty files from
// the JSON report, run on names that are not UTF-8.
TEST(InspectEndToEnd, ManualRecipeRecoversNamesThatAreNotUtf8) {
  if (find_on_path("python3").empty()) {
    GTEST_SKIP() << "python3 is not installed";
  }
  std::istringstream page(
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/man/Tessarin-inspect.1"));
  std::string recipe;
  for (std::string line; std::getline(page, line);) {
    // Lines are passed over until the one that opens the recipe; once recipe holds something,
    // lines are taken as they come, up to the .EE that closes the example.
    if (recipe.empty() &&
        !line.starts_with("Tessarin\\-inspect \\-\\-json *.dat |")) {
      continue;
    }
    if (line == ".EE") break;
    recipe += line + "\n";
  }
  ASSERT_FALSE(recipe.empty()) << "the manual lacks the recipe";
  // The page's escapes: \- is a minus, \e a backslash.
  for (auto [from, to] : {std::pair{"\\-", "-"}, std::pair{"\\e", "\\"}}) {
    // Each replacement shortens the recipe by one character, so searching again from the start
    // comes to an end. The minus goes first: were \e undone before it, \e- would become \- and
    // then lose its backslash.
    for (std::size_t at; (at = recipe.find(from)) != std::string::npos;) {
      recipe.replace(at, 2, to);
    }
  }
  // This relies on the recipe starting with the plain name, which holds only after the escapes are
  // undone.
  recipe.replace(0, std::string("Tessarin-inspect").size(),
                 std::string("'") + TESSARIN_INSPECT_BINARY + "'");
  ScopedTempDir dir;
  // The lone E9 bytes are not valid UTF-8, while C3 A9 is; the quotes and the space test the
  // quoting in JSON and in the shell.
  const std::string names[] = {"latin1 \xE9t\xE9.dat", "q\"uote 'x'.dat",
                               "caf\xC3\xA9.dat", "ok.dat"};
  for (const std::string& name : names) {
    // Nine bytes hold the lead byte, record 1 and the first byte of record 2's header, so these
    // files are faulty. The intact ok.dat must stay out of the list.
    write_file(dir.file(name),
               name == "ok.dat" ? kSource : kSource.substr(0, 9));
  }
  ProcessResult listed = run_process({.program = "/bin/bash",
                                      .arguments = {"-c", recipe},
                                      .directory = dir.path()});
  EXPECT_EQ(listed.err, "");
  // Faulty ones, in the shell's order of *.dat, each followed by a NUL.
  EXPECT_EQ(listed.out, std::string("caf\xC3\xA9.dat") + '\0' +
                            "latin1 \xE9t\xE9.dat" + '\0' + "q\"uote 'x'.dat" +
                            '\0');
}

}  // namespace
}  // namespace tessarin::testing
