// The real Tessarin-batch over trees where streaming the walk could change
// what is decided: output-name collisions, within a directory and between
// SOURCEs under one --out-dir, decided alike in every shard and at every
// -j; and a tree deeper than the descriptors the process may hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/batch_files.h"
#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

ProcessResult run_batch(const std::vector<std::string>& arguments) {
  return run_process(
      {.program = TESSARIN_BATCH_BINARY, .arguments = arguments});
}

// Each file's source, status and error as the JSON Lines tell them.
std::map<std::string, std::string> outcomes(const ProcessResult& result) {
  // Keyed by source path, so a source told twice in one run keeps only its last outcome;
  // duplicates within a run go unseen here.
  std::map<std::string, std::string> found;
  for (const Json& object : json_lines(result.out)) {
    // Objects of other types, such as the closing summary, carry no outcome for a single file.
    if (object["type"] != "file") continue;
    std::string said = object["status"].get<std::string>();
    if (object.contains("error"))
      said += ": " + object["error"].get<std::string>();
    // Status and error are joined by ": ", for example "failed: output name also claimed by ...",
    // and the caller matches on that prefix.
    found[object["source"].get<std::string>()] = said;
  }
  return found;
}

TEST(BatchStream, CollisionsAreDecidedAlikeInEveryShardAndAtEveryJ) {
  ScopedTempDir dir;
  // Every file gets the same sound bytes, so only its name can make it fail.
  std::string source = kova_file({kova_record(pattern(30, 1))});
  for (const char* name :
       {"a/run7", "a/run7.kova", "a/ok.kova", "b/x.kova", "b/deep/y.kova",
        "c/x.kova", "c/deep/y.kova", "c/deep/z.kova", "b/zz.kova"}) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    write_file(dir.file(name), source);
  }
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    // Exactly the sources that must fail: a/run7 and a/run7.kova both lead to run7.temi, while
    // a/ok.kova, b/zz.kova and c/deep/z.kova have a name to themselves.
    std::set<std::string> colliding;
  };
  const Case cases[] = {
      {"within a directory",
       {dir.file("a")},
       {dir.file("a/run7"), dir.file("a/run7.kova")}},
      {"between SOURCEs under one --out-dir",
       {"--out-dir", dir.file("out"), dir.file("b"), dir.file("c")},
       {dir.file("b/x.kova"), dir.file("c/x.kova"), dir.file("b/deep/y.kova"),
        dir.file("c/deep/y.kova")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference is one unsharded run at the default number of jobs. Being dry runs, this and
    // the sharded ones leave no outputs behind that could change a later run's decisions.
    std::vector<std::string> whole = {"--dry-run", "--json"};
    whole.insert(whole.end(), c.arguments.begin(), c.arguments.end());
    std::map<std::string, std::string> all = outcomes(run_batch(whole));
    std::set<std::string> failed;
    for (const auto& [path, said] : all) {
      if (said.rfind("failed: output name also claimed by ", 0) == 0) {
        failed.insert(path);
      }
    }
    // Equality of the sets catches a collision that was missed as well as a file failed without
    // cause.
    EXPECT_EQ(failed, c.colliding);
    for (const char* jobs : {"1", "8"}) {
      std::map<std::string, std::string> shards;
      for (int shard = 0; shard < 3; ++shard) {
        std::vector<std::string> arguments = {
            "--dry-run", "--json",  "-j",
            jobs,        "--shard", std::to_string(shard) + "/3"};
        arguments.insert(arguments.end(), c.arguments.begin(),
                         c.arguments.end());
        for (const auto& [path, said] : outcomes(run_batch(arguments))) {
          // emplace refuses a path that is already there, so a source handled by two shards is
          // caught here rather than overwritten.
          EXPECT_TRUE(shards.emplace(path, said).second)
              << path << " told by two shards";
        }
      }
      // The three shards together must give the unsharded result, error texts included; a source
      // that no shard took would be missing from the left side.
      EXPECT_EQ(shards, all) << "-j " << jobs;
    }
  }
}

// 300 directories deep, under a limit of 256 open descriptors: the walk
// holds a bounded part of the chain and converts a source at the top, in
// the middle and at the bottom, beside them and under --out-dir.
TEST(BatchStream, ATreeDeeperThanTheDescriptorLimitConverts) {
  ScopedTempDir dir;
  std::string source = kova_file({kova_record(pattern(30, 2))});
  // The expected output is built from the same payload as the source, not taken from a run of the
  // converter.
  std::string target = temi_record(pattern(30, 2));
  fs::create_directory(dir.file("src"));
  // The chain is built relative to the directory last opened, closing each parent once its child
  // is open, so the test itself holds at most two of these descriptors at a time.
  int fd = open(dir.file("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kDepth = 300;
  for (int level = 1; level <= kDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    // Levels 1, 150 and 300 get a source, which makes the three conversions expected below.
    if (level == 1 || level == kDepth / 2 || level == kDepth) {
      int file = openat(fd, "f.kova", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(write(file, source.data(), source.size()),
                static_cast<ssize_t>(source.size()));
      close(file);
    }
  }
  close(fd);
  // Both rounds use the same sources. The first leaves its f.temi files beside them, and the
  // second must still convert all three because its outputs go under out.
  for (bool out_dir : {false, true}) {
    std::vector<std::string> arguments = {"-j", "4", "--no-sync", "--json"};
    if (out_dir) {
      arguments.insert(arguments.end(), {"--out-dir", dir.file("out")});
    }
    arguments.push_back(dir.file("src"));
    ProcessResult result = run_process({.program = TESSARIN_BATCH_BINARY,
                                        .arguments = arguments,
                                        .before_exec = [] {
                                          // The hard limit is lowered along with the soft one, so
                                          // an unprivileged run cannot raise it again.
                                          struct rlimit limit = {256, 256};
                                          setrlimit(RLIMIT_NOFILE, &limit);
                                        }});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Json> objects = json_lines(result.out);
    // back() on an empty vector is undefined, so a run that printed nothing has to stop the test
    // here.
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["converted"], 3) << "out dir " << out_dir;
  }
  // The deepest output, read by descriptor.
  int at = open(dir.file("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 1; level <= kDepth; ++level) {
    int next = openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closed before the check, so that a missing level ends the test without leaving this
    // descriptor open.
    close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  int file = openat(at, "f.temi", O_RDONLY | O_CLOEXEC);
  close(at);
  ASSERT_GE(file, 0);
  // Room for one byte more than expected: an output that is too long then reads as a longer string
  // and fails the comparison, instead of being cut to a matching length.
  std::string got(target.size() + 1, '\0');
  ssize_t n = read(file, got.data(), got.size());
  close(file);
  ASSERT_GE(n, 0);
  // Trimmed to what was read, so a short output differs in length too.
  got.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(same_bytes(got, target));
}

}  // namespace
}  // namespace tessarin::testing
