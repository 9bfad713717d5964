// The companions' engine checked against the plain conversion model of
// models.h: the KOVA walker feeding the batch converter's TEMI writer, fed
// in arbitrary pieces, and the checker's compare of a source with an
// output. Each check gives back an empty text when every rule holds, else
// the rule broken and what happened. The fuzz targets run them on every
// input; the regression tests replay the inputs they once tripped on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compare.h"
#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
#include "job/temi_writer.h"
#include "support/fake_platform.h"
#include "support/models.h"

namespace tessarin::fuzz {

namespace engine_model {

// Piece sizes from a seed: 1 to 300 bytes, now and then one of 0 to 3.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t next() {
    state_ = state_ * 1103515245u + 12345u;
    std::uint32_t value = state_ >> 8;
    return value % 8 == 0 ? value % 4 : 1 + value % 300;
  }

 private:
  std::uint32_t state_;
};

struct Walked {
  std::string out;  // the output file's bytes
  engine::Fault fault;
  engine::Tally tally;
  int write_error = 0;
  bool lead_ok = false;
};

// Feeds source in pieces through a KovaWalker into a TemiWriter of
// capacity bytes over the fake platform, with the given faults armed.
inline Walked walk_into_writer(std::string_view source, std::size_t capacity,
                               std::uint32_t seed,
                               const std::vector<FakePlatform::Fault>& faults) {
  FakePlatform fake;
  int fd = -1;
  fake.open_path("out", OpenMode::create_new_write_only, &fd);
  fake.faults = faults;
  std::vector<unsigned char> buffer(capacity + job::TemiWriter::kSlackBytes);
  job::Digest digest;
  job::TemiWriter writer(fake, fd, buffer.data(), capacity, &digest);
  engine::KovaWalker<job::TemiWriter> walker(writer);
  PieceSizes sizes(seed);
  // Each piece lies in memory of its own with the writer's slack after it,
  // as the job's input buffer has.
  std::vector<unsigned char> piece;
  for (std::size_t at = 0; at < source.size() && !walker.stopped();) {
    std::size_t count = std::min(sizes.next(), source.size() - at);
    piece.assign(count + job::TemiWriter::kSlackBytes, 0xEE);
    std::memcpy(piece.data(), source.data() + at, count);
    for (std::size_t fed = 0; fed < count && !walker.stopped();) {
      std::size_t took = walker.feed(piece.data() + fed, count - fed);
      if (took == 0) break;  // nothing is paused here: it cannot stall
      fed += took;
    }
    at += count;
  }
  if (!walker.stopped()) walker.finish();
  writer.flush();
  Walked walked;
  walked.out = fake.nodes["out"].data;
  walked.fault = walker.fault();
  walked.tally = walker.tally();
  walked.write_error = writer.error();
  walked.lead_ok = walker.lead_ok();
  return walked;
}

inline bool is_prefix(const std::string& prefix, const std::string& of) {
  return prefix.size() <= of.size() &&
         of.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace engine_model

// The first four bytes choose the writer's capacity, the pieces and a
// failing or short write; the rest is the source.
inline std::string walked_conversion_breaks(std::string_view input) {
  using namespace engine_model;
  if (input.size() < 4) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t capacity = 8 + (bytes[0] * 37u) % 3000;
  std::uint32_t seed = bytes[1];
  std::string_view source = input.substr(4);
  Outcome model = expected_conversion(source);
  Walked clean = walk_into_writer(source, capacity, seed, {});
  std::string rule;
  auto breaks = [&](const std::string& text) {
    if (rule.empty()) rule = text;
  };

  bool sound = model.status == 0;
  engine::FaultKind kind = clean.fault.kind;
  bool not_kova = model.stdout_bytes.find("is not KOVA") != std::string::npos;
  if (clean.write_error != 0) breaks("a write failed with no fault armed");
  if (source.empty()) {
    // No lead byte at all: the file ends inside it, and nothing is written.
    if (kind != engine::FaultKind::file_ends ||
        clean.fault.part != engine::Part::lead_byte || !clean.out.empty()) {
      breaks("an empty source is not told as ending inside the lead byte");
    }
    kind = engine::FaultKind::lead_byte;
    not_kova = true;
    clean.lead_ok = false;
  }
  // The walker tells a wrong first byte apart (its caller refuses such a
  // file before converting); the records after it are walked all the same.
  if (clean.lead_ok == not_kova)
    breaks("the lead byte judged unlike the model");
  if (not_kova) kind = engine::FaultKind::lead_byte;
  if (sound != (kind == engine::FaultKind::none)) {
    breaks("a fault where the model converts, or none where it does not");
  }
  if (sound && clean.out != model.out) breaks("the output is not the model's");
  if (!sound && !not_kova) {
    // The converter reads a trailer the file ends inside as zeros after its
    // bytes there, which never confirm it (or, with none there, ends): the
    // walker's "file ends inside the trailer" either way.
    bool trailer =
        model.stdout_bytes.find("trailing record") != std::string::npos;
    bool ends = model.status == 8;
    bool cut_trailer = kind == engine::FaultKind::file_ends &&
                       clean.fault.part == engine::Part::trailer;
    bool same = cut_trailer ? trailer || ends
                : trailer   ? kind == engine::FaultKind::width_code ||
                                kind == engine::FaultKind::trailer_value
                : ends ? kind == engine::FaultKind::file_ends
                       : false;
    if (!same) {
      breaks("the fault's kind is not the model's failure");
    }
    // The sound prefix converts cleanly, to the records written before the
    // fault, and the fault lies in the record after them.
    const engine::Fault& fault = clean.fault;
    if (fault.sound_end < 1 ||
        static_cast<std::size_t>(fault.sound_end) > source.size()) {
      breaks("the sound prefix lies outside the source");
    } else {
      Outcome prefix = expected_conversion(
          source.substr(0, static_cast<std::size_t>(fault.sound_end)));
      if (prefix.status != 0) breaks("the sound prefix does not convert");
      if (!is_prefix(prefix.out, clean.out) ||
          !is_prefix(prefix.out, model.out)) {
        breaks("the output does not begin with the sound prefix's conversion");
      }
      if (fault.record != clean.tally.records + 1 ||
          fault.record_offset != fault.sound_end) {
        breaks("the fault is not in the record after the sound ones");
      }
    }
  }

  // The same with a write that fails or comes back short: the same output
  // when every byte got through in the end, else a prefix of it.
  std::vector<FakePlatform::Fault> faults;
  if (bytes[2] & 0xC0) {
    FakePlatform::Fault fault;
    fault.call = FakePlatform::Call::write_at;
    fault.skip = bytes[2] & 0x0F;
    if (bytes[2] & 0x80) {
      fault.error = bytes[3] % 2 ? ENOSPC : EIO;
    } else {
      fault.count = 1 + bytes[3] % 97;
    }
    faults.push_back(fault);
    Walked faulted = walk_into_writer(source, capacity, seed, faults);
    if (faulted.write_error == 0 && faulted.out != clean.out) {
      breaks("short writes changed the output");
    }
    // (The write that fails may be the last flush, after the walk.)
    if (faulted.write_error != 0 && !is_prefix(faulted.out, clean.out)) {
      breaks("a failed write left more than a prefix of the output");
    }
  }
  if (rule.empty()) return {};
  return rule + "\ncapacity " + std::to_string(capacity) + ", seed " +
         std::to_string(seed) + ", source " + std::to_string(source.size()) +
         " bytes, model status " + std::to_string(model.status) +
         ", fault kind " + std::to_string(static_cast<int>(kind)) + " record " +
         std::to_string(clean.fault.record) + " sound_end " +
         std::to_string(clean.fault.sound_end) + ", output " +
         std::to_string(clean.out.size()) + " bytes, model output " +
         std::to_string(model.out.size()) + " bytes\n";
}

// The records of a TEMI file, read the long way: each one or more parts,
// a part's absolute length its data, a negative leading length for a part
// that another follows, a negative trailing length for one that follows
// another. sound: the whole file is such records; offsets[i] is where
// record i begins, and offsets.back() where the sound records end.
struct TemiRecords {
  std::vector<std::string> records;
  std::vector<std::size_t> offsets{0};
  bool sound = false;
};

inline TemiRecords temi_records(std::string_view file) {
  TemiRecords out;
  auto length_at = [&](std::size_t at) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) {
      bits = bits << 8 | static_cast<unsigned char>(file[at + i]);
    }
    return static_cast<std::int64_t>(static_cast<std::int32_t>(bits));
  };
  std::size_t at = 0;
  while (at < file.size()) {
    std::string record;
    std::size_t part_at = at;
    for (int part = 1;; ++part) {
      if (file.size() - part_at < 4) return out;
      std::int64_t lead = length_at(part_at);
      std::int64_t count = lead < 0 ? -lead : lead;
      if (count > 2147483639 && lead < 0) return out;
      if (static_cast<std::uint64_t>(count) + 8 > file.size() - part_at) {
        return out;
      }
      auto size = static_cast<std::size_t>(count);
      if (length_at(part_at + 4 + size) != (part > 1 ? -count : count)) {
        return out;
      }
      record += file.substr(part_at + 4, size);
      part_at += 8 + size;
      if (lead >= 0) break;
    }
    out.records.push_back(record);
    at = part_at;
    out.offsets.push_back(at);
  }
  out.sound = true;
  return out;
}

// The first five bytes choose where the source ends and the output
// begins, how the output is made (the rest as it is, the source's exact
// conversion, that conversion with one byte changed, or cut short), each
// file's reading (by position or as a stream) and the buffers' size.
inline std::string comparison_breaks(std::string_view input) {
  using engine::Comparison;
  using Outcome_ = Comparison::Outcome;
  if (input.size() < 5) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  std::string_view rest = input.substr(5);
  std::size_t split = (bytes[0] << 8 | bytes[1]) % (rest.size() + 1);
  std::string source(rest.substr(0, split));
  Outcome model = expected_conversion(source);
  std::string output;
  std::size_t at = bytes[3] * 131u;
  switch (bytes[2] & 3) {
    case 0:
      output = std::string(rest.substr(split));
      break;
    case 1:
      output = model.out;
      break;
    case 2:
      output = model.out;
      if (!output.empty())
        output[at % output.size()] ^= static_cast<char>(1 + bytes[4] % 255);
      break;
    case 3:
      output =
          model.out.substr(0, model.out.empty() ? 0 : at % model.out.size());
      break;
  }
  std::size_t buffer_size = 1 + (bytes[4] * 53u) % 5000;

  FakePlatform fake;
  fake.stdin_chunk = 1 + bytes[4] % 17;
  auto put = [&](const char* name, const std::string& data, bool stream) {
    FakePlatform::Node node;
    node.kind = stream ? NodeKind::fifo : NodeKind::regular;
    node.data = data;
    fake.replace_node(name, node);
    int fd = -1;
    fake.open_path(name, OpenMode::read_only_existing, &fd);
    return engine::CompareInput{
        fd, stream ? engine::ReadMode::stream : engine::ReadMode::positioned};
  };
  engine::CompareInput source_in = put("source", source, bytes[2] & 4);
  engine::CompareInput output_in = put("output", output, bytes[2] & 8);
  std::vector<unsigned char> a(buffer_size), b(buffer_size);
  Comparison c = engine::compare_inputs(fake, source_in, output_in,
                                        {a.data(), b.data(), buffer_size});

  bool sound = model.status == 0;
  bool kova = !source.empty() && static_cast<unsigned char>(source[0]) == 0xFD;
  std::string rule;
  auto breaks = [&](const char* text) {
    if (rule.empty()) rule = text;
  };
  if (c.outcome == Outcome_::read_error) breaks("a read failed");
  // The output's records as a reader takes them (in subrecords or not),
  // against the records of the exact conversion.
  TemiRecords written = temi_records(output);
  TemiRecords expected = temi_records(model.out);
  if ((c.outcome == Outcome_::match) !=
      (sound && written.sound && written.records == expected.records)) {
    breaks(
        "match is not a sound source whose conversion's records the "
        "output holds");
  }
  if ((c.outcome == Outcome_::not_kova) != !kova) {
    breaks("not_kova is not a source without the lead byte");
  }
  if (c.outcome == Outcome_::fault && c.side == engine::Side::source && sound) {
    breaks("a fault in a source the model converts");
  }
  if (c.outcome == Outcome_::fault && c.side == engine::Side::output && sound &&
      output == model.out) {
    breaks("a fault in the exact conversion");
  }
  // Every record that matches is the model's conversion of the source, and
  // a difference begins after them.
  bool differs = c.outcome == Outcome_::length || c.outcome == Outcome_::data ||
                 c.outcome == Outcome_::record_count;
  if (differs) {
    auto before = static_cast<std::size_t>(c.record - 1);
    auto offset = static_cast<std::size_t>(c.output_offset);
    if (c.record < 1 || before >= written.offsets.size() ||
        written.offsets[before] != offset || before > expected.records.size() ||
        !std::equal(
            expected.records.begin(),
            expected.records.begin() + static_cast<std::ptrdiff_t>(before),
            written.records.begin())) {
      breaks("the records before the difference are not the conversion's");
    }
    if (c.record != c.tally.records + 1)
      breaks("the difference is not after the matches");
  }
  if (c.outcome == Outcome_::data) {
    auto source_at = static_cast<std::size_t>(c.source_byte_offset);
    auto output_at = static_cast<std::size_t>(c.output_byte_offset);
    if (c.source_byte >= 0 &&
        (source_at >= source.size() ||
         static_cast<unsigned char>(source[source_at]) != c.source_byte)) {
      breaks("the source byte told is not the source's");
    }
    if (c.output_byte >= 0 &&
        (output_at >= output.size() ||
         static_cast<unsigned char>(output[output_at]) != c.output_byte)) {
      breaks("the output byte told is not the output's");
    }
    if (c.source_byte == c.output_byte)
      breaks("a data difference of equal bytes");
  }
  if (c.outcome == Outcome_::match) {
    std::int64_t data = 0;
    for (const std::string& record : written.records) {
      data += static_cast<std::int64_t>(record.size());
    }
    if (c.tally.data_bytes != data ||
        c.tally.records != static_cast<std::int64_t>(written.records.size())) {
      breaks("a match whose records do not add up to the output's");
    }
  }
  if (rule.empty()) return {};
  return rule + "\nsource " + std::to_string(source.size()) +
         " bytes (model status " + std::to_string(model.status) + "), output " +
         std::to_string(output.size()) + " bytes, made by " +
         std::to_string(bytes[2] & 3) + ", outcome " +
         std::to_string(static_cast<int>(c.outcome)) + " record " +
         std::to_string(c.record) + ", buffers " + std::to_string(buffer_size) +
         "\n";
}

}  // namespace tessarin::fuzz
