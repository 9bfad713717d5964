#include "support/harness.h"

#include <stdexcept>

#include "main/run.h"

namespace tessarin::testing {

int run_fake(FakePlatform& fake, const std::vector<std::string>& arguments) {
  fake.arguments.resize(1);
  fake.arguments.insert(fake.arguments.end(), arguments.begin(),
                        arguments.end());
  try {
    run_program(fake);
  } catch (const FakePlatform::Exit& exit) {
    return exit.status;
  }
}

void start_fake(FakePlatform& fake) { start_run(fake); }

int ending_status(const std::function<void()>& body) {
  try {
    body();
  } catch (const FakePlatform::Exit& exit) {
    return exit.status;
  }
  return -1;
}

std::string kova_header(std::uint32_t length, int header_bytes) {
  std::uint32_t value = (length << 2) | static_cast<std::uint32_t>(header_bytes - 1);
  std::string bytes;
  for (int i = 0; i < header_bytes; ++i) {
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  }
  return bytes;
}

std::string kova_trailer(std::uint32_t further, std::uint32_t length) {
  std::uint32_t s = further + length;
  int width = s <= 62 ? 1 : s <= 16382 ? 2 : s <= 4194302 ? 3 : 4;
  std::uint32_t value = ((s + 1) << 2) | static_cast<std::uint32_t>(width - 1);
  std::string bytes;
  for (int i = width - 1; i >= 0; --i) {
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  }
  return bytes;
}

std::string kova_record(const std::string& data, int header_bytes) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  if (header_bytes == 0) {
    header_bytes = length <= 63 ? 1 : length <= 16383 ? 2 : length <= 4194303 ? 3 : 4;
  }
  return kova_header(length, header_bytes) + data +
         kova_trailer(static_cast<std::uint32_t>(header_bytes - 1), length);
}

std::string kova_file(const std::vector<std::string>& records) {
  std::string file = "\xFD";
  for (const std::string& record : records) file += record;
  return file;
}

std::string temi_record(const std::string& data) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  std::string framing;
  for (int i = 0; i < 4; ++i) framing.push_back(static_cast<char>(length >> (8 * i)));
  return framing + data + framing;
}

std::string hex(const std::string& pairs) {
  std::string bytes;
  std::string digits;
  for (char c : pairs) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) throw std::invalid_argument("odd hex digits");
  return bytes;
}

::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; the first difference is at offset " << at;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

}  // namespace tessarin::testing
