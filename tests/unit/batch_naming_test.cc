// Output names and temporary names of Tessarin-batch.
#include <gtest/gtest.h>

#include <string>

#include "batch/source_list.h"
#include "job/output_name.h"

namespace tessarin::testing {
namespace {

using namespace batch;
using namespace job;

TEST(BatchNaming, ReplacesATrailingKovaOfAnyCaseOrAppendsTheSuffix) {
  struct Case {
    const char* source;
    const char* suffix;
    const char* output;
  } cases[] = {
      {"flow.kova", ".temi", "flow.temi"},
      {"flow.KoVa", ".temi", "flow.temi"},
      {"flow.dat", ".temi", "flow.dat.temi"},
      {"flow", ".dat", "flow.dat"},
      {"flow.kova.kova", ".temi", "flow.kova.temi"},
      {"flowkova", ".temi", "flowkova.temi"},
      {".kova", ".temi", ".kova.temi"},  // ".kova" is the whole name
      {"a b?'\"\xff.kova", ".t", "a b?'\"\xff.t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job::output_file_name(c.source, c.suffix), c.output) << c.source;
  }
}

TEST(BatchNaming, PlacesOutputsBesideTheSourceOrMirroredUnderTheOutDir) {
  EXPECT_EQ(job::output_path("in/a/b.kova", "a/b.kova", "", ".temi"),
            "in/a/b.temi");
  EXPECT_EQ(job::output_path("in/a/b.kova", "a/b.kova", "out", ".temi"),
            "out/a/b.temi");
  EXPECT_EQ(job::output_path("in/a/b.kova", "a/b.kova", "out/", ".temi"),
            "out/a/b.temi");
  EXPECT_EQ(job::output_path("b.kova", "b.kova", "", ".temi"), "b.temi");
  // A file named with slashes at its end is converted as the file: its
  // output is beside it, not inside a directory of its name.
  EXPECT_EQ(job::output_path("in/b.kova//", "b.kova", "", ".temi"),
            "in/b.temi");
  EXPECT_EQ(job::output_path("b.kova/", "b.kova", "out", ".temi"),
            "out/b.temi");
  EXPECT_EQ(job::parent_directory("out/a/b.temi"), "out/a");
  EXPECT_EQ(job::parent_directory("b.temi"), ".");
  EXPECT_EQ(job::parent_directory("/b.temi"), "/");
}

TEST(BatchNaming, KnowsEveryRunsTemporaryFilesAndNothingElse) {
  std::string name = job::temporary_name(0x0123456789abcdefu, 42);
  EXPECT_TRUE(job::is_temporary_name(name));
  EXPECT_TRUE(job::is_temporary_name(job::temporary_name(0, 0)));
  // The same length for every output, so it fits wherever the output does.
  EXPECT_EQ(job::temporary_name(1, 1).size(),
            job::temporary_name(~0ull, 1).size());
  EXPECT_LT(name.size(), 64u);
  EXPECT_EQ(job::temporary_form(name), TemporaryForm::locked);
  EXPECT_EQ(
      job::temporary_form(job::fresh_temporary_name(0x0123456789abcdefu, 42)),
      TemporaryForm::fresh);
  EXPECT_EQ(job::fresh_temporary_name(1, 1).size(),
            job::temporary_name(1, 1).size());
  // Only the exact form: a name that merely begins and ends as one does is
  // a user's file.
  for (const char* other :
       {"flow.tmp", ".Tessarin-batch.", "x.Tessarin-batch.1.tmp",
        "Tessarin-batch.1.tmp", ".Tessarin-batch.1.tmpx",
        ".Tessarin-batch.notes.tmp", ".Tessarin-batch.0123456789abcdef.tmp",
        ".Tessarin-batch.0123456789ABCDEF.1.tmp",
        ".Tessarin-batch.0123456789abcde.1.tmp",
        ".Tessarin-batch.0123456789abcdef.01.tmp",
        ".Tessarin-batch.0123456789abcdef.1x.tmp",
        ".Tessarin-batch.0123456789abcdef..tmp",
        ".Tessarin-batch.0123456789abcdef.1.old",
        ".Tessarin-batch.0123456789abcdef.123456789012345678901.tmp"}) {
    EXPECT_FALSE(job::is_temporary_name(other)) << other;
  }
  EXPECT_TRUE(job::is_temporary_name(".Tessarin-batch.0123456789abcdef.0.new"));
}

TEST(BatchShard, PutsEveryPathInExactlyOnePart) {
  int sizes[4] = {};
  for (int i = 0; i < 400; ++i) {
    std::string path =
        "dir " + std::to_string(i % 7) + "/file" + std::to_string(i) + ".kova";
    // Counting the owners catches both errors: 0 would mean a path no shard converts, 2 or more a
    // path converted twice.
    int parts = 0;
    for (int part = 0; part < 4; ++part) {
      if (in_shard(path, part, 4)) {
        ++parts;
        ++sizes[part];
      }
    }
    EXPECT_EQ(parts, 1) << path;
    // With a single part, part 0 must own everything.
    EXPECT_TRUE(in_shard(path, 0, 1));
  }
  // An even split of 400 paths is 100 a part, so the bound leaves room for skew but fails a part
  // that is nearly empty.
  for (int size : sizes) EXPECT_GT(size, 60);  // roughly even
}

}  // namespace
}  // namespace tessarin::testing
