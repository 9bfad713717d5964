/*
 * Works out names as plain text and keeps no state between calls. output_path chooses where an
 * output goes, then has output_file_name replace the last part of that path. name_of writes both
 * forms of a temporary file's name and temporary_form recognises them again, so a change to the
 * prefix, the suffixes or the digits has to be made on both sides, or sweeps stop knowing a run's
 * files.
 */
#include "job/output_name.h"

#include <cstdio>

namespace tessarin::job {

namespace {

constexpr std::string_view kTemporaryPrefix = ".Tessarin-batch.";
constexpr std::string_view kTemporarySuffix = ".tmp";

// Touches A to Z only, whatever the locale, so the bytes of a UTF-8 name pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool ends_with_suffix(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

std::string output_file_name(std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  // Strictly longer, so that ".kova" alone keeps its name and becomes ".kova.temi", while "a.KOVA"
  // becomes "a.temi".
  if (name.size() > kSourceSuffix.size() &&
      ends_with_suffix(name, kSourceSuffix)) {
    stem = name.substr(0, name.size() - kSourceSuffix.size());
  }
  return std::string(stem) + std::string(suffix);
}

std::string without_trailing_slashes(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

std::string output_path(const std::string& source, const std::string& relative,
                        const std::string& out_dir, std::string_view suffix) {
  std::string place = out_dir.empty() ? without_trailing_slashes(source)
                                      : join_path(out_dir, relative);
  // A view into place, which must stay unchanged until the return. With out_dir "out" and relative
  // "a/b.kova", "out/a/" is kept and "b.kova" becomes "b.temi".
  std::string_view name = base_name(place);
  return place.substr(0, place.size() - name.size()) +
         output_file_name(name, suffix);
}

namespace {

constexpr std::string_view kFreshSuffix = ".new";
constexpr std::size_t kTokenDigits = 16;
constexpr std::size_t kMostSerialDigits = 20;  // 2^64 - 1

std::string name_of(std::uint64_t token, std::uint64_t serial,
                    std::string_view suffix) {
  // The longest text is 16 digits, a dot, 20 digits and the ending null: 38 bytes.
  char middle[48];
  std::snprintf(middle, sizeof middle, "%016llx.%llu",
                static_cast<unsigned long long>(token),
                static_cast<unsigned long long>(serial));
  return std::string(kTemporaryPrefix) + middle + std::string(suffix);
}

// TOKEN.SERIAL exactly as name_of writes them.
bool token_and_serial(std::string_view middle) {
  // At least 18 characters: the token, the dot and one serial digit. The size is tested first, so
  // the index stays in range.
  if (middle.size() < kTokenDigits + 2 || middle[kTokenDigits] != '.') {
    return false;
  }
  for (char c : middle.substr(0, kTokenDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view serial = middle.substr(kTokenDigits + 1);
  // %llu writes no leading zeros, so "07" is refused, but "0" itself passes.
  if (serial.size() > kMostSerialDigits ||
      (serial.size() > 1 && serial[0] == '0')) {
    return false;
  }
  for (char c : serial) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string temporary_name(std::uint64_t token, std::uint64_t serial) {
  return name_of(token, serial, kTemporarySuffix);
}

std::string fresh_temporary_name(std::uint64_t token, std::uint64_t serial) {
  return name_of(token, serial, kFreshSuffix);
}

TemporaryForm temporary_form(std::string_view name) {
  static_assert(kFreshSuffix.size() == kTemporarySuffix.size());
  // One length cuts off either suffix before it is known which one is there; the assertion above
  // keeps that right.
  std::size_t ends = kTemporarySuffix.size();
  // Tested first, since the subtraction below would wrap on a shorter name.
  if (name.size() <= kTemporaryPrefix.size() + ends ||
      name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
      !token_and_serial(
          name.substr(kTemporaryPrefix.size(),
                      name.size() - kTemporaryPrefix.size() - ends))) {
    return TemporaryForm::none;
  }
  std::string_view suffix = name.substr(name.size() - ends);
  if (suffix == kTemporarySuffix) return TemporaryForm::locked;
  if (suffix == kFreshSuffix) return TemporaryForm::fresh;
  return TemporaryForm::none;
}

bool is_temporary_name(std::string_view name) {
  return temporary_form(name) != TemporaryForm::none;
}

// Expects trailing slashes already trimmed: "a/b/" would give "a/b", not "a".
std::string parent_directory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The result points into path, so the caller's string must outlive it.
std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& directory, std::string_view name) {
  // Without this, an empty directory would turn "f" into "/f", a name at the root.
  if (directory.empty()) return std::string(name);
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

}  // namespace tessarin::job
