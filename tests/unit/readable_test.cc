// What the checker and the module may read by name (engine/readable.h),
// over the fake platform: a regular file read by position, a FIFO as a
// stream, anything else refused before any open, and a name whose file
// changed between its examining and its open refused with nothing left
// open.
#include "engine/readable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/fake_platform.h"

namespace tessarin::testing {
namespace {

using engine::ReadMode;
using Call = FakePlatform::Call;

FakePlatform::Node node_of_kind(NodeKind kind, std::string data = "") {
  FakePlatform::Node node;
  node.kind = kind;
  node.data = std::move(data);
  return node;
}

TEST(Readable, OnlyARegularFileOrAFifoIsOpened) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(FakePlatform&)> meanwhile;  // at the open
    int error;
    bool refused;
    NodeKind kind;
    ReadMode mode;
  };
  const Case cases[] = {
      {"regular file", "/t/f", nullptr, 0, false, NodeKind::regular,
       ReadMode::positioned},
      {"FIFO", "/t/p", nullptr, 0, false, NodeKind::fifo, ReadMode::stream},
      {"link to a regular file", "/t/l", nullptr, 0, false, NodeKind::regular,
       ReadMode::positioned},
      {"directory", "/t", nullptr, 0, true, NodeKind::directory,
       ReadMode::positioned},
      {"device or socket", "/t/dev", nullptr, 0, true, NodeKind::other,
       ReadMode::positioned},
      {"missing", "/t/gone", nullptr, ENOENT, false, NodeKind::other,
       ReadMode::positioned},
      {"unreadable", "/t/f",
       [](FakePlatform& fake) { fake.nodes["/t/f"].readable = false; }, EACCES,
       false, NodeKind::regular, ReadMode::positioned},
      {"file replaced", "/t/f",
       [](FakePlatform& fake) { fake.replace_node("/t/f", {}); }, ESTALE, false,
       NodeKind::regular, ReadMode::positioned},
      // The same node, its identity kept, now of another kind.
      {"FIFO now a regular file", "/t/p",
       [](FakePlatform& fake) { fake.nodes["/t/p"].kind = NodeKind::regular; },
       ESTALE, false, NodeKind::fifo, ReadMode::positioned},
      {"file replaced by a directory", "/t/f",
       [](FakePlatform& fake) {
         fake.replace_node("/t/f", node_of_kind(NodeKind::directory));
       },
       ESTALE, false, NodeKind::regular, ReadMode::positioned},
      {"open file not examined", "/t/f",
       [](FakePlatform& fake) { fake.fail(Call::stat_open, EIO); }, EIO, false,
       NodeKind::regular, ReadMode::positioned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.add_directory("/t");
    fake.add_file("/t/f", "abc");
    fake.add_link("/t/l", "/t/f");
    fake.replace_node("/t/p", node_of_kind(NodeKind::fifo, "abcd"));
    fake.replace_node("/t/dev", node_of_kind(NodeKind::other));
    if (c.meanwhile) {
      fake.before_call = [&fake, &c, done = false](Call call) mutable {
        if (call != Call::open_file_at || done) return;
        done = true;
        c.meanwhile(fake);
      };
    }
    engine::Readable readable = engine::open_readable(fake, c.name);
    EXPECT_EQ(readable.error, c.error);
    EXPECT_EQ(readable.refused, c.refused);
    EXPECT_EQ(readable.kind, c.kind);
    bool open = c.error == 0 && !c.refused;
    EXPECT_EQ(readable.fd >= 0, open);
    // Nothing is opened but what may be read, and nothing stays open
    // that is not handed over.
    bool examined = c.error != ENOENT;
    EXPECT_EQ(fake.calls(Call::open_file_at), c.refused || !examined ? 0 : 1);
    EXPECT_EQ(fake.open_files.size(), open ? 1U : 0U);
    if (!open) continue;
    EXPECT_EQ(readable.mode, c.mode);
    EXPECT_EQ(readable.size, c.mode == ReadMode::positioned ? 3 : 0);
  }
}

}  // namespace
}  // namespace tessarin::testing
