/*
 * Writes a name's bytes so that they can be shown, or given to a shell as one word. utf8_sequence
 * measures the character at a position, and the scans over characters step by that length, taking
 * 0 as a byte that is not UTF-8. For a name with such a byte or a control character, shown_name
 * and shell_word both use the $'...' form; otherwise the first returns it unchanged and the second
 * quotes it where needed.
 */
#include "text/shown_name.h"

#include "engine/fault_words.h"

namespace tessarin::text {

namespace {

// The escape $'...' has for a control byte, or 0 when it has none.
char escape_letter(unsigned char byte) {
  switch (byte) {
    case 0x1B:
      return 'e';
    case '\n':
      return 'n';
    case '\t':
      return 't';
    case '\r':
      return 'r';
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// The sequence at text[at] is a control character: C0, DEL, or a C1
// control (U+0080 to U+009F, 0xC2 0x80 to 0xC2 0x9F).
bool is_control(std::string_view text, std::size_t at, std::size_t size) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (size == 1) return byte < 0x20 || byte == 0x7F;
  return size == 2 && byte == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

bool needs_escapes(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    std::size_t size = utf8_sequence(name, at);
    // Size 0 is tested first: is_control expects a whole sequence, and adding 0 to at would loop
    // for ever.
    if (size == 0 || is_control(name, at, size)) return true;
    at += size;
  }
  return false;
}

std::string escaped(std::string_view name) {
  std::string out = "$'";
  for (std::size_t at = 0; at < name.size();) {
    std::size_t size = utf8_sequence(name, at);
    auto byte = static_cast<unsigned char>(name[at]);
    if (size == 0 || is_control(name, at, size)) {
      // Byte by byte: a C1 control as its two bytes.
      std::size_t count = size == 0 ? 1 : size;
      for (std::size_t i = 0; i < count; ++i) {
        auto b = static_cast<unsigned char>(name[at + i]);
        if (char letter = escape_letter(b); letter != 0) {
          out += '\\';
          out += letter;
        } else {
          out += "\\x" + engine::hex_digits(b);
        }
      }
      at += count;
      continue;
    }
    // Inside $'...' a bare quote would end the word and a backslash would start an escape.
    if (byte == '\\' || byte == '\'') out += '\\';
    out.append(name.substr(at, size));
    at += size;
  }
  return out + "'";
}

}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    // Past the end reads as 0, so at == text.size() gives 1, not 0: callers check at first.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t size = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  if (size == 0 || at + size > text.size()) return 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  unsigned second = byte(at + 1);
  // E0 80 80 (overlong) fails because 0x80 is below 0xA0; ED A0 80 (U+D800) fails because 0xA0 is
  // above 0x9F.
  unsigned low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return size;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = utf8_sequence(text, at);
    if (size == 0) return false;
    at += size;
  }
  return true;
}

std::string shown_name(std::string_view name) {
  return needs_escapes(name) ? escaped(name) : std::string(name);
}

std::string shell_word(std::string_view name) {
  // Quotes alone would not help, as the shell removes them and a command could still take -x for
  // an option; ./-x names the same file.
  std::string_view lead = name.starts_with('-') ? "./" : "";
  if (needs_escapes(name)) return std::string(lead) + escaped(name);
  // An empty name is not plain: it must come out as '' or the word would vanish.
  bool plain = !name.empty();
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9');
    plain = plain && (letter || std::string_view("_./+-:@%,=").find(c) !=
                                    std::string_view::npos);
  }
  if (plain) return std::string(lead) + std::string(name);
  std::string quoted = std::string(lead) + "'";
  for (char c : name) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace tessarin::text
