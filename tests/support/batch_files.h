// Test support for runs of the real Tessarin-batch: the temporary files a
// run leaves in a tree, a large source made quickly, and JSON Lines taken
// apart.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/output_name.h"
#include "support/records.h"

namespace tessarin::testing {

// Every file below root whose name is a temporary file's.
inline std::vector<std::string> temporary_files_below(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    if (batch::is_temporary_name(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A source of one record of length bytes, the data a hole in the file:
// its conversion takes long enough to be caught in flight.
inline void write_sparse_source(const std::string& path, std::uint32_t length) {
  std::string header = kova_header(length, 4);
  std::string trailer = kova_trailer(3, length);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "\xfd", 1, 0), 1);
  EXPECT_EQ(pwrite(fd, header.data(), 4, 1), 4);
  EXPECT_EQ(pwrite(fd, trailer.data(), trailer.size(), 5 + length),
            static_cast<ssize_t>(trailer.size()));
  close(fd);
}

// Each line of text as a JSON value; throws on a line that is not JSON.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    objects.push_back(nlohmann::json::parse(line));
  }
  return objects;
}

}  // namespace tessarin::testing
