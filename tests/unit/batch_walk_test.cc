// The streaming walk over the fake platform: each directory opened once
// however deep the tree, and files converted while the walk goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "support/batch_fake.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

class BatchWalk : public BatchOverFake {
 protected:
  const std::string source = kova_file({kova_record(pattern(40, 3))});
  const std::string target = temi_record(pattern(40, 3));
};

// A chain 1500 directories deep, a source every 100 levels: the walk opens
// each directory once from its parent, and each job is handed the
// descriptors of its directories, so a run stays within three directory
// opens a level (the source side, the output side, the named top) in a
// dry run, a conversion beside the sources and one under --out-dir.
TEST_F(BatchWalk, DeepChainOpensEachDirectoryOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string output_top;
  };
  const Case cases[] = {
      {"dry run", {"--dry-run", "/t"}, ""},
      {"beside", {"/t"}, "/t"},
      {"out dir", {"--out-dir", "/o", "/t"}, "/o"},
  };
  constexpr int kDepth = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    SetUp();
    std::string path = "/t";
    std::vector<std::string> sources;
    for (int level = 1; level <= kDepth; ++level) {
      path += "/d";
      fake.add_directory(path);
      if (level % 100 == 0) {
        fake.add_file(path + "/x.kova", source);
        sources.push_back(path.substr(2) + "/x");
      }
    }
    ASSERT_EQ(run(c.arguments), batch::kBatchDone) << fake.stderr_bytes;
    EXPECT_LE(fake.calls(Call::open_directory_at), 3 * kDepth);
    // Well below what reaching each source again from the top would take.
    EXPECT_LT(fake.calls(Call::open_directory_at), 2 * kDepth + 20);
    for (const std::string& relative : sources) {
      if (c.output_top.empty()) continue;
      EXPECT_TRUE(same_bytes(bytes(c.output_top + relative + ".temi"), target))
          << relative.size() / 2 << " levels down";
    }
  }
}

// Past the descriptors a chain may hold, a directory wanted again is
// reopened from the deepest one still held, not from the top: a tree with
// a fan of subdirectories at every level of a deep chain costs a bounded
// number of opens for each directory.
TEST_F(BatchWalk, BushyDeepTreeReopensFromTheDeepestHeld) {
  constexpr int kDepth = 200;
  std::string path = "/t";
  int directories = 0;
  for (int level = 1; level <= kDepth; ++level) {
    for (const char* leaf : {"a", "b"}) {
      fake.add_directory(path + "/" + leaf);
      ++directories;
    }
    fake.add_file(path + "/a/x.kova", source);
    path += "/m";
    fake.add_directory(path);
    ++directories;
  }
  fake.descriptors = 64;  // a chain then holds a handful
  ASSERT_EQ(run({"--out-dir", "/o", "/t"}), batch::kBatchDone)
      << fake.stderr_bytes;
  EXPECT_LE(fake.calls(Call::open_directory_at), 3 * directories);
  EXPECT_TRUE(same_bytes(bytes("/o/m/m/a/x.temi"), target));
}

}  // namespace
}  // namespace tessarin::testing
