// Plain, deliberately simple models of what the program must do with
// hostile input, and drivers that run the program itself over the fake
// platform. The fuzz targets compare the two on every input; the
// regression tests replay the inputs the fuzzers once tripped on.
//
// The models share no code with the program: each spells its rule out the
// long way, so that a fault in the program's shortcut does not hide behind
// the same fault in its check.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "main/command_line.h"
#include "main/run.h"
#include "support/fake_platform.h"
#include "support/locations.h"

namespace tessarin::fuzz {

// What one run leaves behind.
struct Outcome {
  int status = -1;
  std::string out;  // the output file's bytes
  bool out_exists = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::string terminal_bytes;
  bool operator==(const Outcome&) const = default;
};

inline std::string describe(const Outcome& outcome) {
  std::string text =
      "status " + std::to_string(outcome.status) + ", output " +
      (outcome.out_exists ? std::to_string(outcome.out.size()) + " bytes"
                          : std::string("missing")) +
      "\nstdout [" + outcome.stdout_bytes + "]\nstderr [" +
      outcome.stderr_bytes + "]\n";
  return text;
}

// ---------------------------------------------------------------------------
// The conversion of arbitrary source bytes.

namespace conversion_model {

constexpr char kCrLf[] = "\r\n";

inline std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

inline std::string past_end_report(std::size_t position,
                                   const std::string& location) {
  return "A direct access READ statement was executed past the end of file "
         "(unit=11, rec=" +
         std::to_string(position) + ")." + kCrLf + location;
}

using testing::get_rl_location;
using testing::main_location;

}  // namespace conversion_model

// What converting source as in.dat to a new out.dat must give.
inline Outcome expected_conversion(std::string_view source) {
  using namespace conversion_model;
  Outcome result;
  result.out_exists = true;
  const std::size_t size = source.size();
  std::size_t at = 0;  // 0-based offset of the next byte to read

  // A plain read: fails when it starts at or past the end (a 1-based start
  // greater than the size); otherwise gives the bytes, zeros past the end.
  bool failed = false;
  auto read = [&](std::size_t count, const std::string& location) {
    std::string bytes;
    if (at >= size) {
      result.status = 8;
      result.stderr_bytes = past_end_report(at + 1, location);
      failed = true;
      return bytes;
    }
    for (std::size_t k = 0; k < count; ++k) {
      bytes.push_back(at + k < size ? source[at + k] : '\0');
    }
    at += count;
    return bytes;
  };

  std::string lead = read(1, main_location(83));
  if (failed) return result;
  if (static_cast<unsigned char>(lead[0]) != 0xFD) {
    result.status = 4;
    result.stdout_bytes =
        std::string("Error: 'in.dat' is not KOVA sequential-unformatted") +
        kCrLf;
    return result;
  }
  for (;;) {
    if (at >= size) {
      result.status = 0;
      result.stderr_bytes = std::string("Conversion complete") + kCrLf;
      return result;
    }
    unsigned char first = static_cast<unsigned char>(source[at++]);
    int further = first % 4;
    std::uint64_t length = first / 4;
    for (int k = 1; k <= further; ++k) {
      std::string byte = read(1, get_rl_location(174));
      if (failed) return result;
      length += static_cast<std::uint64_t>(static_cast<unsigned char>(byte[0]))
                << (8 * k - 2);
    }
    result.out += le32(static_cast<std::uint32_t>(length));
    for (std::uint64_t chunk = 0; chunk < length / 16384; ++chunk) {
      result.out += read(16384, main_location(90));
      if (failed) return result;
    }
    result.out += read(length % 16384, main_location(94));
    if (failed) return result;
    result.out += le32(static_cast<std::uint32_t>(length));

    // The trailer holds s + 1 in the fewest bytes whose value bits (six in
    // the last byte, eight in each before it) hold it.
    std::uint64_t s = further + length;
    std::uint64_t v = s + 1;
    int width = 1;
    while (v >= (std::uint64_t{1} << (8 * width - 2))) ++width;
    std::string trailer =
        read(static_cast<std::size_t>(width), main_location(107));
    if (failed) return result;
    std::uint64_t stored = 0;
    for (int k = 0; k < width - 1; ++k) {
      stored = stored * 256 + static_cast<unsigned char>(trailer[k]);
    }
    unsigned char last = static_cast<unsigned char>(trailer[width - 1]);
    stored = stored * 64 + last / 4;
    if (last % 4 != width - 1 || stored != v) {
      result.status = 4;
      result.stdout_bytes =
          std::string("Error: cannot confirm trailing record on input file") +
          kCrLf;
      return result;
    }
  }
}

// Runs the program over the fake platform: tessarin in.dat out.dat, with
// the given faults armed.
inline Outcome run_conversion_over_fake(
    std::string_view source,
    const std::vector<FakePlatform::Fault>& faults = {}) {
  FakePlatform fake;
  fake.add_file("in.dat", std::string(source));
  fake.arguments = {fake.arguments[0], "in.dat", "out.dat"};
  fake.faults = faults;
  Outcome result;
  try {
    run_program(fake);
  } catch (const FakePlatform::Exit& exit) {
    result.status = exit.status;
  }
  auto it = fake.nodes.find("out.dat");
  result.out_exists = it != fake.nodes.end();
  if (result.out_exists) result.out = it->second.data;
  result.stdout_bytes = fake.stdout_bytes;
  result.stderr_bytes = fake.stderr_bytes;
  result.terminal_bytes = fake.terminal_bytes;
  return result;
}

// ---------------------------------------------------------------------------
// Two names typed on standard input, as the prompting path reads them.

struct TypedNames {
  Outcome outcome;  // status -1 when both reads came back
  std::string first;
  std::string second;
  bool operator==(const TypedNames&) const = default;
};

inline std::string describe(const TypedNames& names) {
  return describe(names.outcome) + "first [" + names.first + "]\nsecond [" +
         names.second + "]\n";
}

// The name each read starts from: 64 '#', so that a read which gives no
// value shows as the name left as it was.
inline std::string untouched_name() { return std::string(64, '#'); }

inline TypedNames expected_typed_names(std::string_view input) {
  // The lines: the input ends at its first 0x1A; each LF ends a line; a
  // last piece without LF is a line when it holds any byte at all; carriage
  // returns are dropped.
  std::vector<std::string> lines;
  std::size_t end = input.find('\x1A');
  if (end != std::string_view::npos) input = input.substr(0, end);
  std::string piece;
  bool any = false;
  for (char c : input) {
    if (c == '\n') {
      lines.push_back(piece);
      piece.clear();
      any = false;
      continue;
    }
    any = true;
    if (c != '\r') piece.push_back(c);
  }
  if (any) lines.push_back(piece);

  TypedNames result;
  std::size_t next_line = 0;
  std::string names[2] = {untouched_name(), untouched_name()};
  const std::string locations[2] = {testing::main_location(73),
                                    testing::main_location(75)};

  auto store = [](std::string& name, const std::string& value) {
    name = value.substr(0, 64);
    name.resize(64, ' ');
  };
  auto white = [](char c) { return c == ' ' || c == '\t'; };

  auto names_so_far = [&]() {
    result.first = names[0];
    result.second = names[1];
    return result;
  };
  for (int read = 0; read < 2; ++read) {
    // The input ended before the answer was complete.
    auto ended = [&]() {
      result.outcome.status = 12;
      result.outcome.stderr_bytes =
          std::string(
              "An endfile record was detected in a READ statement "
              "(unit= 5).\r\n") +
          locations[read];
      return names_so_far();
    };
    // Find the first character that is neither blank nor tab.
    std::string line;
    std::size_t i = 0;
    for (;;) {
      if (next_line == lines.size()) return ended();
      line = lines[next_line++];
      i = 0;
      while (i < line.size() && white(line[i])) ++i;
      if (i < line.size()) break;
    }
    bool done = false;
    while (!done) {
      char c = line[i];
      if (c == ',' || c == '/') break;
      if (c == '\'' || c == '"') {
        std::string value;
        std::size_t k = i + 1;
        for (;;) {
          if (k >= line.size()) {
            if (next_line == lines.size()) return ended();
            line = lines[next_line++];
            k = 0;
            continue;
          }
          if (line[k] != c) {
            value.push_back(line[k++]);
          } else if (k + 1 < line.size() && line[k + 1] == c) {
            value.push_back(c);
            k += 2;
          } else {
            break;
          }
        }
        store(names[read], value);
        break;
      }
      std::string token;
      for (std::size_t k = i; k < line.size(); ++k) {
        char t = line[k];
        if (t == ' ' || t == '\t' || t == ',' || t == '/') break;
        token.push_back(t);
      }
      std::size_t star = token.find('*');
      bool counted = star != std::string::npos && star > 0 &&
                     token.find_first_not_of("0123456789") == star;
      if (!counted) {
        store(names[read], token);
        break;
      }
      if (token.find_first_not_of('0') >= star) {
        result.outcome.status = 8;
        result.outcome.stderr_bytes =
            "The invalid REPEAT count was detected in LIST-DIRECTED or "
            "NAMELIST input data (unit= 5).\r\n" +
            line + "\r\n" + locations[read];
        return names_so_far();
      }
      i += star + 1;
      if (i >= line.size() || line[i] == ' ' || line[i] == '\t' ||
          line[i] == ',') {
        done = true;
      }
    }
  }
  return names_so_far();
}

// Reads the input name and then the output name from input, through the
// console layer, with a fake standard input.
inline TypedNames read_typed_names(std::string_view input) {
  FakePlatform fake;
  fake.stdin_bytes = std::string(input);
  // Short reads, so lines and quoted values straddle the reader's refills.
  fake.stdin_chunk = 7;
  start_run(fake);
  FileName names[2];
  names[0].fill('#');
  names[1].fill('#');
  TypedNames result;
  try {
    read_console_name(names[0], sites::kReadInputName);
    read_console_name(names[1], sites::kReadOutputNameAfter);
  } catch (const FakePlatform::Exit& exit) {
    result.outcome.status = exit.status;
  }
  result.outcome.stdout_bytes = fake.stdout_bytes;
  result.outcome.stderr_bytes = fake.stderr_bytes;
  result.first.assign(names[0].data(), names[0].size());
  result.second.assign(names[1].data(), names[1].size());
  return result;
}

// ---------------------------------------------------------------------------
// The command-line text and the names taken from it.

// What examine_command_text must make of a 128-character text.
inline NameRequest expected_request(const CommandText& text) {
  NameRequest request;
  std::string t(text.data(), text.size());
  if (t.find('?') != std::string::npos) {
    request.usage = true;
    return request;
  }
  if (t.find_first_not_of(' ') == std::string::npos) {
    request.prompt_both = true;
    return request;
  }
  request.input = blank_name();
  request.output = blank_name();
  std::size_t start = t.find_first_not_of(" \t");
  if (start == std::string::npos) start = t.size();
  std::size_t end = t.find_first_of(" \t", start);
  if (end == std::string::npos) end = t.size();
  set_name(request.input, t.substr(start, end - start));
  if (end == t.size() || t.find_first_not_of(' ', end) == std::string::npos) {
    request.prompt_output = true;
    return request;
  }
  std::size_t from = t.find_first_not_of(" \t", end + 1);
  set_name(request.output, from == std::string::npos ? "" : t.substr(from));
  return request;
}

// For a raw line without quotes or backslashes the text is simply the
// words after the program name, one blank between them, cut to 128. (A
// raw line that begins with a blank has an empty program name; the raw
// lines this program forms never do, and they are left out here.)
inline bool plain_text_expected(std::string_view raw, CommandText* text) {
  if (raw.find_first_of("\"\\") != std::string_view::npos) return false;
  if (!raw.empty() && raw[0] == ' ') return false;
  std::vector<std::string> words;
  std::string word;
  for (char c : raw) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::string joined;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k > 1) joined += ' ';
    joined += words[k];
  }
  joined.resize(128, ' ');
  for (std::size_t k = 0; k < 128; ++k) (*text)[k] = joined[k];
  return true;
}

inline bool same_request(const NameRequest& a, const NameRequest& b) {
  return a.usage == b.usage && a.prompt_both == b.prompt_both &&
         a.prompt_output == b.prompt_output && a.input == b.input &&
         a.output == b.output;
}

// ---------------------------------------------------------------------------
// The conversion while platform calls fail: the rules every run must keep.

namespace faulted {

using Call = FakePlatform::Call;

inline constexpr Call kCalls[] = {
    Call::stat_path,      Call::link_status,     Call::access_read,
    Call::access_write,   Call::open_path,       Call::stat_fd,
    Call::close_fd,       Call::read_at,         Call::write_at,
    Call::read_vector_at, Call::write_vector_at, Call::read_fd,
    Call::write_stdout,   Call::write_stderr,    Call::write_terminal,
    Call::allocate,
};
inline constexpr int kErrors[] = {EIO,    ENOSPC, EACCES, ENOENT, EINVAL,
                                  ESPIPE, EBADF,  EFBIG,  EROFS,  EINTR};

// Three bytes choose one fault: which kind of call, how many calls of that
// kind succeed first, and the error number or the short count.
inline FakePlatform::Fault fault_from(const unsigned char* bytes) {
  FakePlatform::Fault fault;
  fault.call = kCalls[bytes[0] % std::size(kCalls)];
  fault.skip = bytes[1] % 16;
  bool writes =
      fault.call == Call::write_at || fault.call == Call::write_vector_at ||
      fault.call == Call::write_stdout || fault.call == Call::write_stderr;
  if (bytes[2] & 0x80 && writes) {
    // A short write. (A short read of a data file means its end: the
    // platform reads on until nothing more comes.)
    fault.count = (bytes[2] & 0x7F) * 67;
  } else {
    fault.error = kErrors[bytes[2] % std::size(kErrors)];
  }
  return fault;
}

// The first six bytes of input choose two faults, so that a second failure
// can strike while the first is reported or while the files are closed;
// the rest is the source. Returns an empty text when the faulted run keeps
// every rule, else the rule it breaks and what happened.
inline std::string faulted_conversion_breaks(std::string_view input) {
  if (input.size() < 6) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  std::vector<FakePlatform::Fault> faults = {fault_from(bytes),
                                             fault_from(bytes + 3)};
  std::string_view source = input.substr(6);
  Outcome clean = run_conversion_over_fake(source);
  Outcome faulted = run_conversion_over_fake(source, faults);

  const char* rule = nullptr;
  switch (faulted.status) {
    case 0:
    case 4:
    case 8:
    case 12:
    case 16:
      break;
    default:
      rule = "an exit status the program does not have";
  }
  if (faulted.out_exists &&
      (faulted.out.size() > clean.out.size() ||
       clean.out.compare(0, faulted.out.size(), faulted.out) != 0)) {
    rule = "the output is not a prefix of the clean output";
  }
  if (faulted.status == 0) {
    bool shown = faulted.stderr_bytes == "Conversion complete\r\n" ||
                 (faulted.stderr_bytes.empty() &&
                  faulted.terminal_bytes == "Conversion complete\r\n");
    if (clean.status != 0 || !shown || faulted.out != clean.out ||
        faulted.stdout_bytes != clean.stdout_bytes) {
      rule = "status 0 without a complete output and its completion line";
    }
  }
  bool said_something = !faulted.stdout_bytes.empty() ||
                        !faulted.stderr_bytes.empty() ||
                        !faulted.terminal_bytes.empty();
  // Silence is allowed only when every way to speak was taken away:
  // standard error, or the terminal for the emergencies that use it alone.
  auto faulted_call = [&](Call call) {
    return faults[0].call == call || faults[1].call == call;
  };
  bool mute = faulted_call(Call::write_stderr) ||
              (faulted.status == 16 && faulted_call(Call::write_terminal));
  if (faulted.status != 0 && !said_something && !mute) {
    rule = "a failed run that shows nothing";
  }
  if (rule == nullptr) return {};

  std::string text = rule;
  for (const FakePlatform::Fault& fault : faults) {
    text += "\nfault: call " + std::to_string(static_cast<int>(fault.call)) +
            " skip " + std::to_string(fault.skip) + " error " +
            std::to_string(fault.error) + " count " +
            std::to_string(fault.count);
  }
  text += "\nclean: status " + std::to_string(clean.status) + ", " +
          std::to_string(clean.out.size()) + " bytes\nfaulted: status " +
          std::to_string(faulted.status) + ", " +
          std::to_string(faulted.out.size()) + " bytes\nstdout [" +
          faulted.stdout_bytes + "]\nstderr [" + faulted.stderr_bytes +
          "]\nterminal [" + faulted.terminal_bytes + "]\n";
  return text;
}

}  // namespace faulted

}  // namespace tessarin::fuzz
