#include "main/command_line.h"

#include "console/console.h"

namespace tessarin {

namespace {

bool is_blank(char c) { return c == ' '; }

}  // namespace

std::string raw_command_line(std::string_view program,
                             const std::string_view* arguments,
                             std::size_t count) {
  // The program name is only skipped when the text is formed, so nothing
  // in it may change where it ends: a double quote in it would open a
  // quoted part that swallows the arguments, and a backslash right before
  // the closing quote would hide that quote. Both are left out.
  std::string name;
  for (char c : program) {
    if (c != '"') name += c;
  }
  std::string raw;
  if (name.empty() || name.find(' ') != std::string::npos) {
    while (!name.empty() && name.back() == '\\') name.pop_back();
    raw = "\"" + name + "\"";
  } else {
    raw = name;
  }
  for (std::size_t i = 0; i < count; ++i) {
    raw += ' ';
    raw += arguments[i];
  }
  return raw;
}

namespace {

// The number of arguments after the program name.
std::size_t count_arguments(std::string_view raw) {
  std::size_t i = 0;
  std::size_t count = 0;
  bool quoted = false;
  while (i < raw.size() && is_blank(raw[i])) ++i;
  while (i < raw.size()) {
    bool program_name = count == 0;
    ++count;
    while (i < raw.size() && (quoted || !is_blank(raw[i]))) {
      if (!program_name && raw[i] == '\\' && i + 1 < raw.size() &&
          raw[i + 1] == '"') {
        i += 2;
        continue;
      }
      if (raw[i] == '"') quoted = !quoted;
      ++i;
    }
    while (i < raw.size() && is_blank(raw[i])) ++i;
  }
  return count == 0 ? 0 : count - 1;
}

// The index of the first character after the program name and the blanks
// that follow it.
std::size_t skip_program_name(std::string_view raw) {
  std::size_t i = 0;
  if (!raw.empty() && raw[0] == '"') {
    i = 1;
    while (i < raw.size() && !(raw[i] == '"' && raw[i - 1] != '\\')) ++i;
    if (i < raw.size()) ++i;
  } else {
    while (i < raw.size() && !is_blank(raw[i])) ++i;
  }
  while (i < raw.size() && is_blank(raw[i])) ++i;
  return i;
}

}  // namespace

CommandText form_command_text(std::string_view raw) {
  CommandText text;
  text.fill(' ');
  std::size_t arguments = count_arguments(raw);
  if (arguments == 0) return text;

  std::size_t i = skip_program_name(raw);
  std::size_t placed = 0;
  std::size_t argument = 1;
  bool quoted = false;
  auto next_argument = [&]() -> bool {
    if (placed == kCommandTextLength || argument == arguments) return false;
    text[placed++] = ' ';
    ++argument;
    while (i < raw.size() && is_blank(raw[i])) ++i;
    return true;
  };
  while (i < raw.size() && placed < kCommandTextLength) {
    char c = raw[i];
    if (!quoted) {
      if (is_blank(c)) {
        if (!next_argument()) break;
        continue;
      }
      if (c == '"') quoted = true;
      text[placed++] = c;
      ++i;
    } else {
      text[placed++] = c;
      ++i;
      if (c == '"' && raw[i - 2] != '\\') {
        // A closing quote ends the argument, blank or no blank after it.
        quoted = false;
        if (!next_argument()) break;
      }
    }
  }
  return text;
}

NameRequest examine_command_text(const CommandText& text) {
  NameRequest request;
  bool all_blank = true;
  for (char c : text) {
    if (c == '?') {
      request.usage = true;
      return request;
    }
    all_blank = all_blank && is_blank(c);
  }
  if (all_blank) {
    request.prompt_both = true;
    return request;
  }
  request.input = blank_name();
  request.output = blank_name();
  std::string_view rest(text.data(), text.size());
  std::size_t start = 0;
  while (start < rest.size() && iswhite(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !iswhite(rest[end])) ++end;
  set_name(request.input, rest.substr(start, end - start));

  bool more = false;
  for (std::size_t k = end; k < rest.size(); ++k) {
    more = more || !is_blank(rest[k]);
  }
  if (!more) {
    request.prompt_output = true;
    return request;
  }
  std::size_t output = end + 1;
  while (output < rest.size() && iswhite(rest[output])) ++output;
  set_name(request.output, rest.substr(output));
  return request;
}

}  // namespace tessarin
