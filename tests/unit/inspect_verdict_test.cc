// Tessarin-inspect's verdict does not depend on the mode: plain, --json and
// --records give one layout and one fault for every file, read by name or
// as a stream, and a stream is read once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "unit/inspect_fake.h"

namespace tessarin::testing {
namespace {

// A sound TEMI file whose first length byte is the KOVA lead byte: its
// one record is 16381 (0x3FFD) bytes long.
const std::string kTemiFd = temi_record(pattern(16381));

// Runs args then the file, given by name or on standard input.
InspectOutcome inspect_as(const std::string& bytes, bool stream,
                          std::vector<std::string> args) {
  FakePlatform fake;
  if (stream) {
    fake.stdin_bytes = bytes;
    fake.stdin_chunk = 4093;  // pieces that cut records anywhere
    args.push_back("-");
  } else {
    fake.add_file("f", bytes);
    args.push_back("f");
  }
  InspectOutcome outcome = inspect_fake(fake, args);
  if (stream) {
    EXPECT_EQ(fake.calls(FakePlatform::Call::open_file_at), 0);
  }
  return outcome;
}

std::string last_line(const std::string& text) {
  std::size_t end = text.size() - 1;
  std::size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(InspectVerdict, TemiBeginningWithTheLeadByteIsTemiInEveryMode) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    std::string name = stream ? "-" : "f";
    std::string summary =
        name +
        ": TEMI, 1 record, 16381 data bytes, lengths 16381 to 16381, ok\n";
    InspectOutcome plain = inspect_as(kTemiFd, stream, {});
    EXPECT_EQ(plain.out, summary);
    EXPECT_EQ(plain.status, 0);
    InspectOutcome listed = inspect_as(kTemiFd, stream, {"--records"});
    EXPECT_EQ(listed.out,
              name + ": record 1 at offset 0: length 16381\n" + summary);
    EXPECT_EQ(listed.status, 0);
    for (auto args : {std::vector<std::string>{"--json"},
                      std::vector<std::string>{"--json", "--records"}}) {
      auto object =
          nlohmann::json::parse(inspect_as(kTemiFd, stream, args).out);
      EXPECT_EQ(object["layout"], "TEMI");
      EXPECT_EQ(object["ok"], true);
      if (args.size() == 2) {
        EXPECT_EQ(object["table"].size(), 1u);
      }
    }
  }
}

TEST(InspectVerdict, EveryModeAgreesOnLayoutAndFault) {
  const std::string kova =
      kova_file({kova_record("abcde"), kova_record(pattern(300)),
                 kova_record(std::string(1, '\x80'))});
  // A file that begins with the lead byte and reads for a while as both:
  // cut and changed, the two walks fail in either order.
  const std::string both = kTemiFd + temi_record("xyz");
  std::vector<std::string> files = {kova, kTemiFd, both, "\xFD", "abc"};
  for (std::size_t cut = 1; cut < both.size(); cut += 997) {
    files.push_back(both.substr(0, cut));
  }
  for (std::size_t at : {0u, 1u, 2u, 3u, 5u, 16385u, 16390u}) {
    files.push_back(with_byte(both, at, both[at] ^ 0x41));
  }
  for (std::size_t cut = 1; cut < kova.size(); cut += 13) {
    files.push_back(kova.substr(0, cut));
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(::testing::PrintToString(file.substr(0, 12)) + " size " +
                 std::to_string(file.size()));
    for (bool stream : {false, true}) {
      InspectOutcome plain = inspect_as(file, stream, {});
      InspectOutcome listed = inspect_as(file, stream, {"--records"});
      EXPECT_EQ(last_line(listed.out), plain.out);
      EXPECT_EQ(listed.status, plain.status);
      auto json =
          nlohmann::json::parse(inspect_as(file, stream, {"--json"}).out);
      auto json_listed = nlohmann::json::parse(
          inspect_as(file, stream, {"--json", "--records"}).out);
      json_listed.erase("table");
      EXPECT_EQ(json_listed, json);
      // The table lists the records of the layout the summary names.
      std::string layout = json["layout"];
      if (layout == "KOVA" || layout == "TEMI") {
        std::int64_t records = json["records"];
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'),
                  records + 1);
        // KOVA rows name header and trailer; TEMI rows only the length.
        std::size_t kova_rows = 0;
        for (std::size_t at = 0;
             (at = listed.out.find(", trailer ", at)) != std::string::npos;
             ++at) {
          ++kova_rows;
        }
        EXPECT_EQ(kova_rows, layout == "KOVA" ? records : 0);
      }
    }
  }
}

// KOVA records of two bytes inside the first record of a TEMI reading that
// is 134 MB long: undecided to the end, more rows than can be held.
TEST(InspectVerdict, MoreUndecidedRowsThanCanBeHeld) {
  std::string file =
      "\xFD\x04"
      "a\x08";  // a one-byte record
  for (int i = 0; i < 300000; ++i) file += std::string("\x00\x04", 2);
  InspectOutcome plain = inspect_as(file, false, {});
  const std::string summary =
      ": KOVA, 300001 records, 1 data byte, lengths 0 to 1, ok\n";
  EXPECT_EQ(plain.out, "f" + summary);

  // A file is read again for its table.
  FakePlatform fake;
  fake.add_file("f", file);
  InspectOutcome listed = inspect_fake(fake, {"--records", "f"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 300002);
  EXPECT_TRUE(listed.out.starts_with(
      "f: record 1 at offset 1: header 1, length 1, trailer 1\n"
      "f: record 2 at offset 4: header 1, length 0, trailer 1\n"));
  EXPECT_EQ(last_line(listed.out), "f" + summary);

  // A stream cannot be: the summary, and the table said to be left out.
  InspectOutcome streamed = inspect_as(file, true, {"--records"});
  EXPECT_EQ(streamed.out, "-" + summary);
  EXPECT_EQ(streamed.err,
            "Tessarin-inspect: -: record table left out: the layout was "
            "undecided for more than 262144 records of a stream, which "
            "cannot be read again\n");
  EXPECT_EQ(streamed.status, 2);
}

TEST(InspectVerdict, StandardInputIsNeverBothFilesAndItsHintNamesNoFile) {
  FakePlatform fake;
  fake.stdin_bytes = "\xFD";
  InspectOutcome both = inspect_fake(fake, {"--compare", "-", "-"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(fake.calls(FakePlatform::Call::read_fd), 0);
  EXPECT_TRUE(both.err.starts_with(
      "Tessarin-inspect: --compare cannot read standard input as both "
      "files\nUsage:"))
      << both.err;

  const std::string cut =
      kova_file({kova_record("abcde"), kova_record("xy")}).substr(0, 10);
  InspectOutcome hint = inspect_as(cut, true, {});
  EXPECT_EQ(hint.out,
            "-: KOVA, 1 record, 5 data bytes, lengths 5 to 5, fault in record "
            "2 at offset 8: file ends inside the data at offset 10: 1 byte "
            "missing; sound prefix 8 bytes: the first 8 bytes of standard "
            "input convert cleanly\n");
}

}  // namespace
}  // namespace tessarin::testing
