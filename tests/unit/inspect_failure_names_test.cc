// Every failure the checker tells names its file once, as the text room
// shows it: a file that cannot be opened, one refused, a read that fails
// midway and a comparison that cannot read a side, whatever bytes the name
// holds. On standard error nothing a terminal acts on gets through; in
// JSON each failure is a valid object whose "file" gives the name back
// exactly (with "file_hex" where it is not UTF-8).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/records.h"
#include "support/shown_text.h"
#include "text/json_text.h"
#include "text/shown_name.h"
#include "unit/inspect_fake.h"

namespace tessarin::testing {
namespace {

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + word.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

// The exact bytes a JSON object gives for its member key.
std::string name_in(const text::Json& object, const std::string& key) {
  std::string hex_key = key + std::string(text::kExactBytesSuffix);
  if (!object.contains(hex_key)) return object.at(key).get<std::string>();
  std::string hex = object.at(hex_key).get<std::string>();
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  return bytes;
}

struct Files {
  std::string gone, dir, big;
};

// Three files named after name that fail three ways: missing, a
// directory, and a file whose second read fails.
Files failing(FakePlatform& fake, const std::string& name) {
  Files files{"gone " + name, "dir " + name, "big " + name};
  fake.add_directory(files.dir);
  fake.add_file(files.big, kova_file({kova_record(pattern(100000))}));
  fake.fail(FakePlatform::Call::read_at, EIO, 1);
  return files;
}

TEST(InspectFailureNames, EachFailureShowsItsNameOnceInText) {
  for (const std::string& name : hostile_names()) {
    FakePlatform fake;
    Files files = failing(fake, name);
    InspectOutcome outcome =
        inspect_fake(fake, {"--", files.gone, files.dir, files.big});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    expect_inert(outcome.err);
    std::vector<std::string> lines = lines_of(outcome.err);
    ASSERT_EQ(lines.size(), 3U) << outcome.err;
    const std::string* named[] = {&files.gone, &files.dir, &files.big};
    const char* said[] = {": cannot open: ", ": not a regular file",
                          ": read failed at offset 65536: "};
    for (std::size_t k = 0; k < 3; ++k) {
      std::string shown = text::shown_name(*named[k]);
      EXPECT_TRUE(lines[k].starts_with("Tessarin-inspect: " + shown + said[k]))
          << lines[k];
      EXPECT_EQ(occurrences(lines[k], shown), 1U) << lines[k];
    }
  }
}

TEST(InspectFailureNames, EachFailureIsAJsonObjectThatGivesTheNameBack) {
  for (const std::string& name : hostile_names()) {
    FakePlatform fake;
    Files files = failing(fake, name);
    InspectOutcome outcome = inspect_fake(
        fake, {"--json", "--records", "--", files.gone, files.dir, files.big});
    EXPECT_EQ(outcome.status, 2);
    std::vector<std::string> lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 3U) << outcome.out;
    const std::string* named[] = {&files.gone, &files.dir, &files.big};
    for (std::size_t k = 0; k < 3; ++k) {
      text::Json object = text::Json::parse(lines[k]);
      EXPECT_EQ(name_in(object, "file"), *named[k]);
      // The name is the object's; the error's words do not repeat it.
      EXPECT_EQ(occurrences(object.at("error").get<std::string>(), name), 0U);
    }
  }
}

TEST(InspectFailureNames, ACompareThatCannotReadASideNamesThatSide) {
  for (const std::string& name : hostile_names()) {
    for (bool json : {false, true}) {
      FakePlatform fake;
      std::string source = "src " + name;
      std::string output = "out " + name;
      fake.add_file(source, kova_file({kova_record(pattern(100000))}));
      fake.add_file(output, "");
      fake.fail(FakePlatform::Call::read_at, EIO, 0);  // the source's first
      std::vector<std::string> args = {"--compare", "--", source, output};
      if (json) args.insert(args.begin(), "--json");
      InspectOutcome outcome = inspect_fake(fake, args);
      EXPECT_EQ(outcome.status, 2);
      expect_inert(outcome.err);
      std::string shown = text::shown_name(source);
      EXPECT_TRUE(outcome.err.starts_with("Tessarin-inspect: " + shown +
                                          ": read failed at offset "))
          << outcome.err;
      EXPECT_EQ(occurrences(outcome.err, shown), 1U) << outcome.err;
      EXPECT_EQ(occurrences(outcome.err, text::shown_name(output)), 0U);
      if (json) {
        std::vector<std::string> lines = lines_of(outcome.out);
        ASSERT_EQ(lines.size(), 1U) << outcome.out;
        EXPECT_EQ(name_in(text::Json::parse(lines[0]), "file"), source);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
