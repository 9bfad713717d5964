// The 64-character, blank-filled file-name field shared by the front end,
// the conversion run and the file layer.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tessarin {

inline constexpr std::size_t kNameLength = 64;

// A name field. An empty field holds zero bytes and names nothing; a blank
// field holds spaces and makes the file layer ask for the name.
using FileName = std::array<char, kNameLength>;

inline FileName empty_name() { return FileName{}; }

inline FileName blank_name() {
  FileName name;
  name.fill(' ');
  return name;
}

// Fills name from text: cut to 64 characters, blank-filled.
inline void set_name(FileName& name, std::string_view text) {
  name.fill(' ');
  text = text.substr(0, kNameLength);
  for (std::size_t i = 0; i < text.size(); ++i) name[i] = text[i];
}

// All 64 characters of the field, trailing blanks included.
inline std::string_view name_text(const FileName& name) {
  return std::string_view(name.data(), name.size());
}

// A name without its trailing blanks: the text up to its last character
// other than a space.
inline std::string_view trimmed_name(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

}  // namespace tessarin
