// Forms the command-line text from an arbitrary raw line and takes the
// names from it: the text is 128 characters, each name 64, and both follow
// the plain rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/models.h"

namespace {

[[noreturn]] void differs(const char* what, std::string_view raw) {
  std::fprintf(stderr, "%s, raw line [%.*s]\n", what,
               static_cast<int>(raw.size()), raw.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace tessarin;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  CommandText text = form_command_text(raw);

  // Nothing reaches the text that the raw line does not hold after its
  // first character, and a '?' reaches it only from the raw line.
  for (char c : text) {
    if (c != ' ' &&
        raw.substr(raw.empty() ? 0 : 1).find(c) == std::string_view::npos) {
      differs("a character came from nowhere", raw);
    }
  }
  CommandText plain;
  if (fuzz::plain_text_expected(raw, &plain) && plain != text) {
    differs("the text of an unquoted line is not its words", raw);
  }

  NameRequest request = examine_command_text(text);
  if (!fuzz::same_request(request, fuzz::expected_request(text))) {
    differs("the names differ from the plain rule", raw);
  }

  // The same raw line rebuilt from argument words, as the program does.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t cut = raw.find('\0', start);
    if (cut == std::string_view::npos) cut = raw.size();
    words.push_back(raw.substr(start, cut - start));
    start = cut + 1;
  }
  if (!words.empty()) {
    std::string rebuilt =
        raw_command_line(words[0], words.data() + 1, words.size() - 1);
    CommandText again = form_command_text(rebuilt);
    if (!fuzz::same_request(examine_command_text(again),
                            fuzz::expected_request(again))) {
      differs("the names of a rebuilt line differ from the plain rule", raw);
    }
    // Whatever the program name holds, plain arguments come through as
    // they were handed over, one blank between them.
    bool simple = true;
    std::string joined;
    for (std::size_t k = 1; k < words.size(); ++k) {
      simple = simple && !words[k].empty() &&
               words[k].find_first_of(" \"\\") == std::string_view::npos;
      if (k > 1) joined += ' ';
      joined += words[k];
    }
    joined.resize(kCommandTextLength, ' ');
    if (simple && std::string(again.begin(), again.end()) != joined) {
      differs("plain arguments after this program name are not kept", raw);
    }
  }
  return 0;
}
