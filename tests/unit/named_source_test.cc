// A source named on the command line, as the batch converter and the
// module's convert both build it over the fake platform: its directory and
// its name, the identities examined from that directory's descriptor, and
// what is left unknown when something cannot be examined.
#include "job/named_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/fake_platform.h"

namespace tessarin::testing {
namespace {

using job::TrailingSlash;

TEST(NamedSource, FillsWhatItCanExamine) {
  struct Case {
    const char* path;
    TrailingSlash slash;
    const char* root;
    const char* name;
    int error;
    bool file_known;  // the file's identity and size filled
    bool root_known;  // the directory's identity filled
  };
  const Case cases[] = {
      {"/t/a.kova", TrailingSlash::dropped, "/t", "a.kova", 0, true, true},
      {"/t/a.kova//", TrailingSlash::dropped, "/t", "a.kova", 0, true, true},
      // As the system takes it, "a.kova/" names no file: the job's open is
      // then left to tell why, from a directory that is known.
      {"/t/a.kova/", TrailingSlash::kept, "/t", "a.kova", ENOENT, false, true},
      {"/t/sub/b.kova", TrailingSlash::kept, "/t/sub", "b.kova", 0, true, true},
      {"/t/gone.kova", TrailingSlash::dropped, "/t", "gone.kova", ENOENT, false,
       true},
      {"/none/a.kova", TrailingSlash::dropped, "/none", "a.kova", ENOENT, false,
       false},
      {"/t", TrailingSlash::dropped, "/", "t", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakePlatform fake;
    fake.add_directory("/t");
    fake.add_directory("/t/sub");
    fake.add_file("/t/a.kova", "abc");
    fake.add_file("/t/sub/b.kova", "abcdefg");
    job::NamedSource named(fake);
    job::examine_named(fake, c.path, c.slash, named);
    const job::Source& source = named.source;
    EXPECT_EQ(named.error, c.error);
    EXPECT_EQ(source.path, c.path);
    EXPECT_EQ(source.root, c.root);
    EXPECT_EQ(source.name, c.name);
    EXPECT_EQ(source.relative, c.name);
    EXPECT_TRUE(source.named);
    EXPECT_TRUE(source.follow);
    EXPECT_TRUE(source.directory.empty());
    std::string file = std::string(c.root) + (c.root[1] ? "/" : "") + c.name;
    if (c.file_known) {
      NodeStatus node;
      ASSERT_EQ(fake.stat_path(file.c_str(), &node), 0);
      EXPECT_EQ(source.inode, node.inode);
      EXPECT_EQ(source.size, node.size);
      EXPECT_EQ(named.node.kind, node.kind);
    } else {
      EXPECT_EQ(source.inode, 0U);
      EXPECT_EQ(source.size, 0);
    }
    EXPECT_EQ(source.root_inode, c.root_known ? fake.nodes.at(c.root).id : 0U);
    // The directory stays open for a caller that goes on from it.
    EXPECT_EQ(named.directory.fd >= 0, c.root_known);
  }
}

TEST(NamedSource, ADirectoryThatCannotBeExaminedIsAFailure) {
  FakePlatform fake;
  fake.add_directory("/t");
  fake.add_file("/t/a.kova", "abc");
  fake.fail(FakePlatform::Call::stat_open, EIO);
  job::NamedSource named(fake);
  job::examine_named(fake, "/t/a.kova", TrailingSlash::dropped, named);
  EXPECT_EQ(named.error, EIO);
  EXPECT_EQ(named.source.inode, fake.nodes.at("/t/a.kova").id);
  EXPECT_EQ(named.source.root_inode, 0U);
}

TEST(NamedSource, OnlyADirectoryHasAnEmptyDotOrDotDotLastPart) {
  for (const char* path : {".", "..", "a/.", "a/..//", "/", "//", "a/./"}) {
    EXPECT_TRUE(job::names_only_a_directory(path)) << path;
  }
  for (const char* path : {"a", "a/", "/a", "a/.b", "...", "a/..b/"}) {
    EXPECT_FALSE(job::names_only_a_directory(path)) << path;
  }
}

}  // namespace
}  // namespace tessarin::testing
