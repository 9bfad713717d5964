// Tessarin-inspect's modes over the fake platform: comparing a conversion
// with its source, an expected layout, standard input, FIFOs and devices,
// a report that cannot be written, and JSON for names of any bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "unit/inspect_fake.h"
#include "version.h"

namespace tessarin::testing {
namespace {

using Outcome = InspectOutcome;

// What the converter writes for source (and its exit status).
std::string converted(const std::string& source, int* status = nullptr) {
  FakePlatform converter;
  converter.add_file("in", source);
  int ended = run_fake(converter, {"in", "out"});
  if (status != nullptr) *status = ended;
  return converter.nodes["out"].data;
}

// KOVA: lead byte at 0; record 1 at 1 (5 bytes), record 2 at 8 (100 bytes,
// data from 10, trailer 01 99 at 110), record 3 at 112 (5 bytes); 119 bytes.
// Its TEMI conversion: records at 0, 13 (data from 17) and 121; 134 bytes.
const std::string kKova =
    kova_file({kova_record("abcde"), kova_record(std::string(100, 'b')),
               kova_record("abcde")});
const std::string kTemi = converted(kKova);

TEST(InspectCompare, TellsMatchOrTheFirstDifference) {
  int cut_status = 0;
  const std::string cut_output = converted(kKova.substr(0, 60), &cut_status);
  ASSERT_EQ(cut_status, 8);  // the converter's report of a cut source
  // A record of 200000 bytes: the difference lies past the first piece.
  const std::string big = pattern(200000);
  const std::string big_kova = kova_file({kova_record(big)});
  struct {
    const char* name;
    std::string source, output;
    std::string line;  // after "in -> out: "
  } cases[] = {
      {"true conversion", kKova, kTemi, "match, 3 records, 110 data bytes"},
      {"only the lead byte", "\xFD", "", "match, 0 records, 0 data bytes"},
      {"cut source and its partial output", kKova.substr(0, 60), cut_output,
       "differ in record 2 at offset 8 in in, 13 in out: data byte at offset "
       "60 in in, 67 in out: in ends there, 50 data bytes short, 0x00 in out"},
      {"output one record short", kKova, kTemi.substr(0, 121),
       "differ after record 2: out ends at offset 121, in has record 3 at "
       "offset 112"},
      {"output one record long", kKova, kTemi + temi_record("x"),
       "differ after record 3: in ends at offset 119, out has record 4 at "
       "offset 134"},
      {"one changed byte", kKova, with_byte(kTemi, 20, 'c'),
       "differ in record 2 at offset 8 in in, 13 in out: data byte at offset "
       "13 in in, 20 in out: 0x62 in in, 0x63 in out"},
      {"changed past the first piece", big_kova,
       with_byte(converted(big_kova), 4 + 150000, big[150000] ^ 1),
       "differ in record 1 at offset 1 in in, 0 in out: data byte at offset "
       "150004 in in, 150004 in out: 0x" +
           std::string(1, "0123456789ABCDEF"[(big[150000] >> 4) & 15]) +
           std::string(1, "0123456789ABCDEF"[big[150000] & 15]) + " in in, 0x" +
           std::string(1, "0123456789ABCDEF"[((big[150000] ^ 1) >> 4) & 15]) +
           std::string(1, "0123456789ABCDEF"[(big[150000] ^ 1) & 15]) +
           " in out"},
      {"other length", kKova,
       temi_record("abcde") + temi_record(std::string(99, 'b')) +
           temi_record("abcde"),
       "differ in record 2 at offset 8 in in, 13 in out: length 100 in in, 99 "
       "in out"},
      {"source with a fault", with_byte(kKova, 111, 0x98),
       converted(with_byte(kKova, 111, 0x98)),
       "fault in in: record 2 at offset 8: trailer width code at offset 111: "
       "expected 1, found 0; sound prefix 8 bytes: head -c 8 in > "
       "prefix.kova converts cleanly"},
      {"output with a fault", kKova, kTemi.substr(0, 132),
       "fault in out: record 3 at offset 121: file ends inside the trailing "
       "length at offset 132: 2 bytes missing"},
      {"swapped", kTemi, kKova,
       "in is not KOVA: its first byte is 0x05; out begins with the KOVA lead "
       "byte: are the two swapped?"},
      {"empty source", "", "", "in is not KOVA: it is empty"},
      {"empty output", kKova, "",
       "differ after record 0: out is empty, in has record 1 at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.add_file("in", c.source);
    fake.add_file("out", c.output);
    Outcome outcome = inspect_fake(fake, {"--compare", "in", "out"});
    EXPECT_EQ(outcome.out, "in -> out: " + c.line + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, c.line.starts_with("match") ? 0 : 1);
    // Each file is read once, forward.
    EXPECT_EQ(fake.calls(FakePlatform::Call::open_file_at), 2);
  }
}

// Records lie whole in a piece in one file where they straddle two in the
// other, and reads come back short: the outcome is the same.
TEST(InspectCompare, SameOutcomeWhateverThePiecesAre) {
  std::vector<std::string> records;
  for (unsigned k = 0; k < 40; ++k)
    records.push_back(kova_record(pattern(3000, k)));
  const std::string source = kova_file(records);
  const std::string output = converted(source);
  // Record 30 begins at 1 + 29 * 3004 in the source and 29 * 3008 in the
  // output; its data byte 100 is changed.
  const std::string changed = with_byte(output, 29 * 3008 + 4 + 100,
                                        output[29 * 3008 + 4 + 100] ^ 0x40);
  const std::string differ =
      "in -> out: differ in record 30 at offset 87117 in in, 87232 in out: "
      "data byte at offset 87219 in in, 87336 in out: 0x";
  for (std::vector<int> counts : std::vector<std::vector<int>>{
           {}, {1, 1, 1, 2, 3}, {4095, 65535, 3, 70000}, {3004, 3008}}) {
    for (bool same : {true, false}) {
      SCOPED_TRACE(std::to_string(counts.size()) +
                   (same ? " same" : " changed"));
      FakePlatform fake;
      fake.add_file("in", source);
      fake.add_file("out", same ? output : changed);
      fake.short_reads_anywhere = true;  // as a network file system may
      for (int count : counts) fake.shorten(FakePlatform::Call::read_at, count);
      Outcome outcome = inspect_fake(fake, {"--compare", "in", "out"});
      if (same) {
        EXPECT_EQ(outcome.out,
                  "in -> out: match, 40 records, 120000 data bytes\n");
      } else {
        EXPECT_TRUE(outcome.out.starts_with(differ)) << outcome.out;
      }
    }
  }
}

// Compare says match exactly when the converter completed: never for the
// partial output of a cut or damaged source, whatever it looks like.
TEST(InspectCompare, MatchesExactlyTheCompleteConversions) {
  const std::string small =
      kova_file({kova_record("abcde"), kova_record(std::string(100, 'b')),
                 kova_record(""), kova_record(pattern(300), 3)});
  std::vector<std::string> sources;
  for (std::size_t size = 0; size <= small.size(); ++size) {
    sources.push_back(small.substr(0, size));
  }
  for (std::size_t at = 0; at < small.size(); ++at) {
    for (int flip : {0x01, 0x04, 0x80}) {
      sources.push_back(with_byte(small, at, small[at] ^ flip));
    }
  }
  int matched = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    FakePlatform fake;
    fake.add_file("in", sources[i]);
    bool complete = run_fake(fake, {"in", "out"}) == 0 &&
                    fake.stderr_bytes == "Conversion complete\r\n";
    Outcome compared = inspect_fake(fake, {"--compare", "in", "out"});
    ASSERT_EQ(compared.status, complete ? 0 : 1) << compared.out;
    matched += complete ? 1 : 0;
  }
  EXPECT_GT(matched, 4);
}

TEST(InspectCompare, JsonAndFilesThatCannotBeRead) {
  FakePlatform fake;
  fake.add_file("in", kKova);
  fake.add_file("out", with_byte(kTemi, 20, 'c'));
  nlohmann::json object = nlohmann::json::parse(
      inspect_fake(fake, {"--json", "--compare", "in", "out"}).out);
  EXPECT_EQ(object["match"], false);
  EXPECT_EQ(object["records"], 1);
  EXPECT_EQ(object["difference"]["kind"], "data");
  EXPECT_EQ(object["difference"]["record"], 2);
  EXPECT_EQ(object["difference"]["source_byte_offset"], 13);
  EXPECT_EQ(object["difference"]["output_byte_offset"], 20);
  EXPECT_EQ(object["difference"]["output_byte"], 'c');

  FakePlatform missing;
  missing.add_file("in", kKova);
  Outcome gone = inspect_fake(missing, {"--compare", "in", "gone"});
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err,
            "Tessarin-inspect: gone: cannot open: No such file or directory\n");

  FakePlatform failing;
  failing.add_file("in", kova_file({kova_record(pattern(100000))}));
  failing.add_file("out", converted(failing.nodes["in"].data));
  failing.fail(FakePlatform::Call::read_at, EIO, 2);  // the source's second
  Outcome broken = inspect_fake(failing, {"--compare", "in", "out"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.err,
            "Tessarin-inspect: in: read failed at offset 65536: Input/output "
            "error\n");
}

TEST(InspectExpect, OtherLayoutNeitherAndEmptyAreFaults) {
  const std::string kova_line =
      "x: KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok\n";
  const std::string temi_line =
      "x: TEMI, 3 records, 110 data bytes, lengths 5 to 100, ok\n";
  const std::string neither_line =
      "x: neither layout, first bytes 61 62 63: not KOVA (lead byte at offset "
      "0: expected 0xFD, found 0x61), not TEMI (record 1 at offset 0: file "
      "ends inside the leading length at offset 3: 1 byte missing)\n";
  struct {
    std::string bytes;
    std::string expect;
    std::string out;
  } cases[] = {
      {kKova, "kova", kova_line},
      {kKova, "temi", kova_line + "x: expected TEMI, found KOVA\n"},
      {kTemi, "temi", temi_line},
      {kTemi, "kova", temi_line + "x: expected KOVA, found TEMI\n"},
      {"", "", "x: empty: no records\n"},
      {"", "kova",
       "x: empty: no records\nx: expected KOVA, found an empty file\n"},
      {"", "temi",
       "x: empty: no records\nx: expected TEMI, found an empty file\n"},
      {"abc", "temi",
       neither_line + "x: expected TEMI, found neither layout\n"},
      // A TEMI record of 253 bytes begins with the lead byte: expected as
      // KOVA, it is read as KOVA, and faulty.
      {temi_record(std::string(253, 'x')), "kova",
       "x: KOVA, 0 records, 0 data bytes, fault in record 1 at offset 1: "
       "trailer value at offset 2: expected 1, found 0; sound prefix 1 byte: "
       "head -c 1 x > prefix.kova converts cleanly\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect + " " + c.out);
    FakePlatform fake;
    fake.add_file("x", c.bytes);
    std::vector<std::string> args = {"x"};
    if (!c.expect.empty()) args = {"--expect", c.expect, "x"};
    Outcome outcome = inspect_fake(fake, args);
    EXPECT_EQ(outcome.out, c.out);
    bool sound = c.out.ends_with(", ok\n") || c.out == "x: empty: no records\n";
    EXPECT_EQ(outcome.status, sound ? 0 : 1);
  }

  FakePlatform json;
  json.add_file("x", kTemi);
  nlohmann::json object = nlohmann::json::parse(
      inspect_fake(json, {"--json", "--expect=kova", "x"}).out);
  EXPECT_EQ(object["layout"], "TEMI");
  EXPECT_EQ(object["expected"], "KOVA");
  EXPECT_EQ(object["ok"], false);
}

TEST(InspectStreams, StandardInputAndFifosAreReadOnceAsTheyCome) {
  const std::string rows =
      "record 1 at offset 1: header 1, length 5, trailer 1\n"
      "record 2 at offset 8: header 2, length 100, trailer 2\n"
      "record 3 at offset 112: header 1, length 5, trailer 1\n"
      "KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok\n";
  auto prefixed = [&](const std::string& name) {
    std::string out;
    for (std::size_t at = 0; at < rows.size();) {
      std::size_t end = rows.find('\n', at) + 1;
      out += name + ": " + rows.substr(at, end - at);
      at = end;
    }
    return out;
  };

  FakePlatform in;
  in.stdin_bytes = kKova;
  in.stdin_chunk = 7;  // pieces that split every header and trailer
  Outcome piped = inspect_fake(in, {"--records", "-"});
  EXPECT_EQ(piped.out, prefixed("-"));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(in.calls(FakePlatform::Call::open_file_at), 0);
  EXPECT_EQ(in.calls(FakePlatform::Call::read_at), 0);

  FakePlatform fifo;
  FakePlatform::Node node;
  node.kind = NodeKind::fifo;
  node.data = kKova;
  fifo.nodes["p"] = node;
  fifo.stdin_chunk = 5;
  Outcome fed = inspect_fake(fifo, {"--records", "p"});
  EXPECT_EQ(fed.out, prefixed("p"));
  // One opening: a stream cannot be read a second time for the table.
  EXPECT_EQ(fifo.calls(FakePlatform::Call::open_file_at), 1);
  EXPECT_EQ(fifo.calls(FakePlatform::Call::read_at), 0);
  // Opened without waiting, its reads then made to wait for the writer's
  // bytes; standard input is read as it was handed over.
  EXPECT_EQ(fifo.blocking_set.size(), 1U);
  EXPECT_TRUE(in.blocking_set.empty());

  // A stream's table in JSON, and a TEMI stream.
  FakePlatform temi;
  temi.stdin_bytes = kTemi;
  nlohmann::json object = nlohmann::json::parse(
      inspect_fake(temi, {"--json", "--records", "-"}).out);
  EXPECT_EQ(object["layout"], "TEMI");
  EXPECT_EQ(object["table"].size(), 3u);
  EXPECT_EQ(object["table"][2]["offset"], 121);
  EXPECT_EQ(object["ok"], true);
}

TEST(InspectStreams, DevicesSocketsAndDirectoriesAreRefusedAtOnce) {
  FakePlatform fake;
  FakePlatform::Node device;
  device.kind = NodeKind::other;  // /dev/zero, a socket, a terminal
  fake.nodes["/dev/zero"] = device;
  fake.add_directory("d");
  fake.add_file("x", kKova);
  Outcome outcome = inspect_fake(fake, {"/dev/zero", "d", "x"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out,
            "x: KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok\n");
  EXPECT_EQ(outcome.err,
            "Tessarin-inspect: /dev/zero: not a regular file, FIFO or pipe\n"
            "Tessarin-inspect: d: not a regular file, FIFO or pipe\n");
  EXPECT_EQ(fake.calls(FakePlatform::Call::open_file_at), 1);  // x only

  FakePlatform console;
  console.kinds[kStdIn] = HandleKind::console;
  Outcome typed = inspect_fake(console, {"-"});
  EXPECT_EQ(typed.status, 2);
  EXPECT_EQ(typed.err,
            "Tessarin-inspect: -: not a regular file, FIFO or pipe\n");
  EXPECT_EQ(console.calls(FakePlatform::Call::read_fd), 0);
}

// A TEMI file of 4 GiB of zeros: 536870912 records of length 0.
FakePlatform::Node zeros() {
  FakePlatform::Node node;
  node.size = std::int64_t{1} << 32;
  node.base = node.size;
  return node;
}

TEST(InspectReport, AReportThatCannotBeWrittenStopsTheReading) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    FakePlatform fake;
    fake.nodes["big"] = zeros();
    fake.add_file("next", kKova);
    fake.fail(FakePlatform::Call::write_stdout, EPIPE);
    std::vector<std::string> args = {"--records", "big", "next"};
    if (json) args.insert(args.begin(), "--json");
    Outcome outcome = inspect_fake(fake, args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err,
              "Tessarin-inspect: cannot write the report: Broken pipe\n");
    // One piece of 64 KiB, whose rows fill the report's first write; no
    // further read, and the next file is never opened.
    EXPECT_EQ(fake.calls(FakePlatform::Call::read_at), 1);
    EXPECT_EQ(fake.calls(FakePlatform::Call::open_file_at), 1);
  }

  // Without a table: each summary line is written as soon as it is known,
  // so the second file is not read after the first line fails.
  FakePlatform plain;
  plain.add_file("a", kKova);
  plain.add_file("b", kKova);
  plain.fail(FakePlatform::Call::write_stdout, ENOSPC);
  Outcome full = inspect_fake(plain, {"a", "b"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err,
            "Tessarin-inspect: cannot write the report: No space left on "
            "device\n");
  EXPECT_EQ(plain.calls(FakePlatform::Call::open_file_at), 1);
}

// The exact bytes of a name from a JSON object: "KEY_hex" (two digits a
// byte) when the name is not UTF-8, else "KEY".
std::string name_in(const nlohmann::json& object, const std::string& key) {
  if (!object.contains(key + "_hex")) return object[key].get<std::string>();
  std::string digits = object[key + "_hex"].get<std::string>();
  std::string bytes;
  for (std::size_t at = 0; at + 1 < digits.size(); at += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(digits.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(InspectJson, EveryNameGivesValidJsonAndItsExactBytes) {
  const std::string names[] = {
      "plain.temi",
      "quote\"back\\slash",
      std::string("ctl\x01\n\t\x1f\x7f", 8),
      "caf\xC3\xA9 \xF0\x9F\x93\x81",  // UTF-8: two and four bytes
      "latin1 \xE9t\xE9",              // bytes that are not UTF-8
      "cut \xC3",                      // a sequence cut short
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "\xFF\xFEz",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FakePlatform fake;
    fake.add_file(name, kTemi);
    fake.add_file("src", kKova);
    for (const auto& args :
         {std::vector<std::string>{"--json", name},
          std::vector<std::string>{"--json", name + "-gone"},
          std::vector<std::string>{"--json", "--compare", "src", name}}) {
      std::string out = inspect_fake(fake, args).out;
      fake.stdout_bytes.clear();
      fake.stderr_bytes.clear();
      nlohmann::json object;
      ASSERT_NO_THROW(object = nlohmann::json::parse(out)) << out;
      if (args[1] == "--compare") {
        EXPECT_EQ(name_in(object, "output"), name);
        EXPECT_EQ(object["match"], true);
      } else {
        EXPECT_EQ(name_in(object, "file"), args[1]);
      }
    }
  }
}

TEST(InspectVersion, PrintsTheProjectVersion) {
  FakePlatform fake;
  Outcome outcome = inspect_fake(fake, {"--version"});
  EXPECT_EQ(outcome.out, std::string("Tessarin-inspect ") + kVersion + "\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(std::string(kVersion), "");
}

}  // namespace
}  // namespace tessarin::testing
