// Test support for runs of the real Tessarin-batch: the temporary files a
// run leaves in a tree or holds open, a large source made quickly, and
// JSON Lines taken apart.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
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
    if (job::is_temporary_name(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The temporary files process pid holds open, each once however many
// descriptors it holds it by: named ones by their paths, and those made
// without a name as the system shows them (DIR/#INODE); with the largest
// size any of them has, when sized is set.
inline std::vector<std::string> files_in_flight(
    pid_t pid, std::uintmax_t* sized = nullptr) {
  std::vector<std::string> found;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unread;
    std::string target = std::filesystem::read_symlink(entry, unread);
    if (unread) continue;
    std::string name = target.substr(target.rfind('/') + 1);
    const std::string deleted = " (deleted)";
    bool unnamed = name.starts_with("#") && name.ends_with(deleted);
    if (unnamed) target.resize(target.size() - deleted.size());
    if (!unnamed && !job::is_temporary_name(name)) continue;
    if (sized != nullptr) {
      std::uintmax_t size = std::filesystem::file_size(entry, unread);
      if (!unread) *sized = std::max(*sized, size);
    }
    if (std::find(found.begin(), found.end(), target) == found.end()) {
      found.push_back(target);
    }
  }
  return found;
}

// Waits up to 30 s for process pid to hold a temporary file open, a
// conversion in flight; what it holds, or nothing when none came.
inline std::vector<std::string> wait_in_flight(pid_t pid) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> held;
  while ((held = files_in_flight(pid)).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held;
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
