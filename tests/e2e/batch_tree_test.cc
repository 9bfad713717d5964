// Tessarin-batch on real trees: names of every kind, faulty and foreign
// files, existing outputs, shards run at once, signals, a file-size limit
// and the progress line; every output compared with Tessarin's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/output_name.h"
#include "support/batch_files.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/pty.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Signal dispositions stay as the test inherited them. before_exec, when given, prepares the new
// process just before the program starts: AFileOverTheSizeLimitFailsAloneAndLeavesNoTemporary
// passes its file-size limit this way, so the limit binds the run and not the test.
ProcessResult run_batch(const std::vector<std::string>& arguments,
                        const std::function<void()>& before_exec = {}) {
  return run_process({.program = TESSARIN_BATCH_BINARY,
                      .arguments = arguments,
                      .before_exec = before_exec});
}

// What Tessarin itself writes for source, converted under short names in
// a scratch folder (its command line takes no blank, "?" or long name).
std::string tessarin_output(const std::string& source) {
  ScopedTempDir scratch;
  write_file(scratch.file("s.kova"), source);
  ProcessResult result = run_process(
      {.arguments = {"s.kova", "t.temi"}, .directory = scratch.path()});
  // An EXPECT and not an ASSERT, because gtest's fatal assertions need a function returning void.
  // A failed reference conversion is therefore recorded here, and the caller goes on to compare
  // with whatever the file holds.
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  return read_file(scratch.file("t.temi"));
}

// Turns pairs of hexadecimal digits into raw bytes, so "fffe" gives the two bytes 0xff and 0xfe. A
// last digit without a partner is dropped, empty text gives an empty string, and std::stoi throws
// on a pair that does not begin with a hexadecimal digit.
std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The name a JSON object gives for key, exactly.
std::string name_in(const Json& object, const std::string& key) {
  // JSON strings must be valid Unicode, so a name with stray bytes comes under key_hex instead.
  // That key is looked for first because object is const, and reading an absent key of a const
  // object with [] is undefined in nlohmann::json.
  if (object.contains(key + "_hex")) return unhex(object[key + "_hex"]);
  return object[key];
}

// A tree of sound sources under names of every kind, three deep, beside a
// cut one, a bit-flipped one, a file that is not KOVA and a source whose
// output is there already.
class BatchTree : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture for each test, so a test may delete or add files without
  // disturbing another. The tree holds eight sound sources, and sound maps each path to its bytes
  // for the later comparison.
  void SetUp() override {
    root = dir.file("tree");
    fs::create_directories(root + "/one/two/three");
    // The names cover blanks, shell characters, an upper-case suffix, bytes that are not UTF-8, no
    // suffix at all, and 215 bytes in one component, which is still below Linux's limit of 255.
    std::vector<std::string> names = {
        "plain.kova",
        "with blanks  here.kova",
        "what?.kova",
        "quotes '\" and \\.KOVA",
        "not utf-8 \xff\xfe\xc3.kova",
        std::string(210, 'L') + ".kova",
        "one/two/three/deep name.kova",
        "one/two/no suffix",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The first holds a record long enough for its data to be copied
      // by the system rather than through the buffers.
      std::size_t long_one = i == 0 ? 1200000 : 70000;
      // Each source has a first record of its own length, from 100 bytes for i = 0 to 7079 for i =
      // 7, so an output swapped between two sources cannot compare equal. An empty record sits
      // between the two with data.
      std::string source = kova_file(
          {kova_record(pattern(100 + 997 * i, static_cast<unsigned>(i))),
           kova_record(""), kova_record(pattern(long_one, 3), 4)});
      sound[root + "/" + names[i]] = source;
      write_file(root + "/" + names[i], source);
    }
    // The cut falls inside the second record. It starts at offset 6 and its data at 8, so 300 - 8
    // = 292 of its 500 bytes remain and 208 are missing, the number the test looks for in the
    // message.
    cut_path = root + "/one/cut.kova";
    write_file(cut_path,
               kova_file({kova_record("abc"), kova_record(pattern(500))})
                   .substr(0, 300));
    flipped_path = root + "/one/two/flipped.kova";
    std::string flipped =
        kova_file({kova_record(pattern(20)), kova_record(pattern(30))});
    // One bit changes in the last byte of the file, so the length and both records' data stay
    // right and just the trailer check can notice. The second record starts at 23 and its trailer
    // at 54; the expected value 31 is the distance between them.
    flipped[flipped.size() - 1] ^= 0x10;  // record 2's trailer value
    write_file(flipped_path, flipped);
    write_file(root + "/notes.txt", "not a KOVA file");
    existing_source = root + "/one/kept.kova";
    write_file(existing_source, kova_file({kova_record("kept")}));
    write_file(root + "/one/kept.temi", "already here");
  }

  std::string output_of(const std::string& source) {
    return job::output_path(source, "", "", ".temi");
  }

  ScopedTempDir dir;
  std::string root;
  std::map<std::string, std::string> sound;  // path -> source bytes
  std::string cut_path, flipped_path, existing_source;
};

TEST_F(BatchTree, ConvertsEverySoundSourceExactlyAndLeavesNothingPartial) {
  ProcessResult result = run_batch({"--verify", "--json", root});
  EXPECT_EQ(result.status, 1) << result.err;
  for (const auto& [path, source] : sound) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(
        same_bytes(read_file(output_of(path)), tessarin_output(source)));
  }
  // The faulty ones are told with record and offsets, and get no output.
  EXPECT_NE(result.err.find("Tessarin-batch: " + cut_path +
                            ": record 2 at offset 6: file ends inside the "
                            "data at offset 300: 208 bytes missing; sound "
                            "prefix ends at offset 6\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Tessarin-batch: " + flipped_path +
                            ": record 2 at offset 23: trailer value at offset "
                            "54: expected 31, found 27; sound prefix ends at "
                            "offset 23\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Tessarin-batch: " + existing_source +
                            ": the output " + root + "/one/kept.temi exists\n"),
            std::string::npos);
  EXPECT_FALSE(file_exists(output_of(cut_path)));
  EXPECT_FALSE(file_exists(output_of(flipped_path)));
  EXPECT_FALSE(file_exists(root + "/notes.txt.temi"));
  EXPECT_EQ(read_file(root + "/one/kept.temi"), "already here");
  EXPECT_TRUE(temporary_files_below(root).empty());

  // One valid JSON object per file whatever its name, then the summary.
  std::vector<Json> objects = json_lines(result.out);
  // kept.temi, an output name, is passed over with its reason. The
  // objects come in the order the files are done, which a walk that
  // converts as it goes does not fix: it is looked for among them.
  ASSERT_EQ(objects.size(), sound.size() + 6);
  auto kept = std::find_if(objects.begin(), objects.end(), [&](const Json& o) {
    return o["type"] == "file" &&
           name_in(o, "source") == root + "/one/kept.temi";
  });
  ASSERT_NE(kept, objects.end()) << result.out;
  EXPECT_EQ((*kept)["status"], "skipped");
  EXPECT_EQ((*kept)["reason"], "an output name (it ends in .temi)");
  std::set<std::string> converted;
  for (const Json& object : objects) {
    if (object["type"] == "file" && object["status"] == "converted") {
      EXPECT_EQ(object["verified"], true);
      converted.insert(name_in(object, "source"));
      EXPECT_EQ(name_in(object, "output"),
                output_of(name_in(object, "source")));
    }
  }
  EXPECT_EQ(converted.size(), sound.size());
  for (const auto& [path, source] : sound)
    EXPECT_EQ(converted.count(path), 1u) << path;
  const Json& summary = objects.back();
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["converted"], sound.size());
  EXPECT_EQ(summary["verified"], sound.size());
  EXPECT_EQ(summary["skipped"], 1);  // notes.txt
  EXPECT_EQ(summary["exists"], 1);
  EXPECT_EQ(summary["failed"], 2);

  // Run again, resuming: every sound source counts as done; the file
  // that is no conversion at kept.temi fails and is left as it is.
  ProcessResult again = run_batch({"--skip-existing", "--json", root});
  EXPECT_EQ(again.status, 1);  // the two faulty sources fail again
  std::vector<Json> second = json_lines(again.out);
  EXPECT_EQ(second.back()["converted"], 0);
  EXPECT_EQ(second.back()["skipped"], sound.size() + 1);
  EXPECT_EQ(second.back()["exists"], 0);
  EXPECT_EQ(second.back()["failed"], 3);
  EXPECT_NE(again.err.find(existing_source + ": exists but is not a complete "
                                             "conversion: "),
            std::string::npos)
      << again.err;
  EXPECT_EQ(read_file(root + "/one/kept.temi"), "already here");
  EXPECT_TRUE(temporary_files_below(root).empty());

  // Without the faulty ones and the stray output, the resumed run is a
  // success.
  fs::remove(cut_path);
  fs::remove(flipped_path);
  fs::remove(root + "/one/kept.temi");
  ProcessResult done = run_batch({"--skip-existing", root});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out.rfind("Tessarin-batch: 1 converted, " +
                               std::to_string(sound.size() + 1) +
                               " skipped, 0 exists, 0 failed, ",
                           0),
            0u)
      << done.out;
}

TEST_F(BatchTree, OutDirMirrorsTheTreeAndShardsCoverEverySourceOnce) {
  fs::remove(cut_path);
  fs::remove(flipped_path);
  fs::remove(root + "/one/kept.temi");
  sound[existing_source] = read_file(existing_source);
  std::string out = dir.file("out");

  // Four shards at once, as four tasks of a job array would run.
  std::vector<pid_t> children;
  for (int part = 0; part < 4; ++part) {
    std::string shard = std::to_string(part) + "/4";
    std::string log = dir.file("shard" + std::to_string(part) + ".jsonl");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      execl(TESSARIN_BATCH_BINARY, TESSARIN_BATCH_BINARY, "--json", "--shard",
            shard.c_str(), "--out-dir", out.c_str(), root.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::multiset<std::string> converted;
  for (int part = 0; part < 4; ++part) {
    for (const Json& object : json_lines(
             read_file(dir.file("shard" + std::to_string(part) + ".jsonl")))) {
      if (object["type"] == "file" && object["status"] == "converted") {
        converted.insert(name_in(object, "source"));
      }
    }
  }
  EXPECT_EQ(converted.size(), sound.size());
  for (const auto& [path, source] : sound) {
    SCOPED_TRACE(path);
    EXPECT_EQ(converted.count(path), 1u);
    std::string relative = path.substr(root.size() + 1);
    std::string mirrored = job::output_path(path, relative, out, ".temi");
    EXPECT_TRUE(same_bytes(read_file(mirrored), tessarin_output(source)));
    EXPECT_FALSE(file_exists(output_of(path)));
  }
  EXPECT_TRUE(temporary_files_below(out).empty());
}

TEST(BatchSignals, SigintAndSigtermRemoveTheFileInFlightAndEnd) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ScopedTempDir dir;
    write_sparse_source(dir.file("big.kova"), 1073741819);  // the longest
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(TESSARIN_BATCH_BINARY, TESSARIN_BATCH_BINARY, dir.path().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the conversion is in flight, then interrupt.
    ASSERT_FALSE(wait_in_flight(pid).empty())
        << "no conversion in flight within 30 s";
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_TRUE(temporary_files_below(dir.path()).empty());
    EXPECT_FALSE(file_exists(dir.file("big.temi")));
  }
}

TEST(BatchLimits, AFileOverTheSizeLimitFailsAloneAndLeavesNoTemporary) {
  ScopedTempDir dir;
  std::string big = kova_file({kova_record(pattern(3 << 20, 5))});
  std::string small = kova_file({kova_record(pattern(1000, 6))});
  write_file(dir.file("big.kova"), big);
  write_file(dir.file("small.kova"), small);
  // The limit of 1 MiB is set in the new process and survives exec. The 3 MiB record exceeds it
  // and the 1000-byte one does not. Passing the limit also raises SIGXFSZ, which by default kills
  // a process, so the ordinary status and message show that the run outlives it.
  ProcessResult result = run_batch({"-j", "1", dir.path()}, [] {
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Tessarin-batch: " + dir.file("big.kova") +
                                 ": write failed at offset ",
                             0),
            0u)
      << result.err;
  EXPECT_NE(result.err.find(": File too large\n"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("big.temi")));
  EXPECT_TRUE(
      same_bytes(read_file(dir.file("small.temi")), tessarin_output(small)));
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
}

TEST(BatchCommand, HelpAndVersion) {
  ProcessResult help = run_batch({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--out-dir", "--suffix", "--match", "--follow-symlinks", "--jobs",
        "--skip-existing", "--verify", "--no-sync", "--fail-fast", "--shard",
        "--dry-run", "--quiet", "--progress", "--verbose", "--json"}) {
    // Looks for the option names alone, so the help text can be reworded freely but cannot lose
    // one of these options.
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  ProcessResult version = run_batch({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("Tessarin-batch ") + TESSARIN_VERSION + "\n");
}

TEST(BatchCommand, FollowsSymbolicLinksOnlyWhenAsked) {
  ScopedTempDir dir;
  fs::create_directories(dir.file("tree"));
  fs::create_directories(dir.file("elsewhere"));
  write_file(dir.file("elsewhere/a.kova"), kova_file({kova_record("a")}));
  fs::create_symlink(dir.file("elsewhere/a.kova"), dir.file("tree/link.kova"));
  // This link leads back to the directory that holds it, so a walk that follows links without
  // noticing the cycle would not end properly or would find the same source again.
  fs::create_directory_symlink(dir.file("tree"), dir.file("tree/loop"));
  // Without -L both links are passed over, and a run with nothing to convert still succeeds. It
  // has to come first, as the second run creates link.temi.
  EXPECT_EQ(run_batch({dir.file("tree")}).status, 0);
  EXPECT_FALSE(file_exists(dir.file("tree/link.temi")));
  ProcessResult followed = run_batch({"-L", "-v", dir.file("tree")});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_TRUE(file_exists(dir.file("tree/link.temi")));
  // One conversion, not several, shows that the loop did not yield link.kova a second time.
  EXPECT_NE(followed.out.find("1 converted"), std::string::npos)
      << followed.out;
}

// Everything a run shows on a pseudo-terminal that is its standard error
// (standard output goes to /dev/null).
std::string screen_of(const std::vector<std::string>& arguments) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    // forkpty puts all three standard streams on the terminal; moving standard output away leaves
    // just standard error to be collected.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // execv wants pointers to non-const char but does not change the strings. They belong to
    // arguments, which lives until the exec replaces the process.
    std::vector<char*> argv = {const_cast<char*>(TESSARIN_BATCH_BINARY)};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    // The 20 seconds bound each silence, not the whole run: every piece of output starts the wait
    // afresh.
    if (poll(&ready, 1, 20000) <= 0) break;
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child's side has closed
    screen.append(buffer, static_cast<std::size_t>(got));
  }
  // Waiting comes after reading, since a child whose terminal buffer is full would block in its
  // write and never end.
  waitpid(pid, nullptr, 0);
  close(master);
  return screen;
}

TEST(BatchProgress, ShownOnATerminalAbsentInAPipeUnlessForced) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminals";
  ScopedTempDir dir;
  write_file(dir.file("a.kova"), kova_file({kova_record(pattern(5000))}));
  write_file(dir.file("b.kova"), kova_file({kova_record(pattern(6000))}));
  std::string screen = screen_of({"-j", "1", dir.path()});
  EXPECT_NE(screen.find(" of 2 files, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
  // The line is cleared at the end, before the summary would go there.
  EXPECT_EQ(screen.substr(screen.size() - 4), "\r\x1b[K") << screen;

  // The same with the JSON Lines (on standard output) and two jobs.
  fs::remove(dir.file("a.temi"));
  // Both outputs are removed between runs. Left in place, they would be reported as existing on
  // standard error and nothing would be converted.
  fs::remove(dir.file("b.temi"));
  screen = screen_of({"--json", "-j", "2", dir.path()});
  EXPECT_NE(screen.find(" of 2 files, "), std::string::npos) << screen;

  fs::remove(dir.file("a.temi"));
  fs::remove(dir.file("b.temi"));
  // --quiet wins even on a terminal: not one byte is drawn, not even an erase.
  EXPECT_EQ(screen_of({"--quiet", dir.path()}), "");

  fs::remove(dir.file("a.temi"));
  fs::remove(dir.file("b.temi"));
  ProcessResult piped = run_batch({dir.path()});
  EXPECT_EQ(piped.status, 0);
  // Here standard error is no terminal, so a successful run leaves it entirely empty, fit for
  // scripts that treat any text there as trouble.
  EXPECT_EQ(piped.err, "");

  fs::remove(dir.file("a.temi"));
  fs::remove(dir.file("b.temi"));
  // --progress overrides that check, and the same text then appears in the pipe.
  ProcessResult forced = run_batch({"--progress", dir.path()});
  EXPECT_NE(forced.err.find(" of 2 files, "), std::string::npos) << forced.err;
}

}  // namespace
}  // namespace tessarin::testing
