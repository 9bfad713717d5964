// Test support: whole Tessarin-batch runs over the fake platform, from a
// fake holding the folder /t, and what a run leaves in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "support/fake_platform.h"

namespace tessarin::testing {

// Public: the table cases of the tests set the fake up through it.
class BatchOverFake : public ::testing::Test {
 public:
  // The fake serves one thread, names the program alone on its command
  // line and holds the folder /t; a fixture adds its sources after this.
  void SetUp() override {
    fake.processors = 1;
    fake.arguments = {"/usr/bin/Tessarin-batch"};
    fake.add_directory("/t");
  }

  // Runs Tessarin-batch with these arguments after the program's name.
  int run(const std::vector<std::string>& arguments) {
    fake.arguments.resize(1);
    fake.arguments.insert(fake.arguments.end(), arguments.begin(),
                          arguments.end());
    return batch::run_batch(fake);
  }

  // Every file anywhere whose name is a temporary file's.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> found;
    for (const auto& [path, node] : fake.nodes) {
      if (job::is_temporary_name(path.substr(path.rfind('/') + 1))) {
        found.push_back(path);
      }
    }
    return found;
  }

  // The call that gives a finished output its name: the link of a file
  // made without one, or, where the file system cannot make such a file,
  // the rename of the named one (the second rename of its life).
  FakeCall publish_call() const {
    return fake.unnamed_files_work ? FakeCall::link_open_file
                                   : FakeCall::rename_at_no_replace;
  }

  // The temporary files of the run in hand: named ones, and those made
  // without a name that it holds open.
  std::vector<FakeFiles::Node*> files_in_flight() {
    std::vector<FakeFiles::Node*> found = fake.unnamed_open();
    for (const std::string& path : temporary_files()) {
      found.push_back(&fake.nodes[path]);
    }
    return found;
  }

  bool has(const std::string& path) const {
    return fake.nodes.count(path) != 0;
  }
  const std::string& bytes(const std::string& path) {
    return fake.nodes[path].data;
  }

  FakePlatform fake;
};

}  // namespace tessarin::testing
