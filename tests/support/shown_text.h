// Test support: text a terminal cannot act on, and names read back by the
// shell.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "text/shown_name.h"

namespace tessarin::testing {

// No byte that a terminal acts on: no C0 control but the line feeds that
// end lines, no DEL, no C1 control, and valid UTF-8.
inline void expect_inert(const std::string& text) {
  EXPECT_TRUE(text::is_utf8(text)) << text;
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F)
        << "byte " << int(byte) << " at " << at << " in " << text;
    EXPECT_FALSE(byte == 0xC2 && at + 1 < text.size() &&
                 static_cast<unsigned char>(text[at + 1]) <= 0x9F)
        << text;
  }
}

// What bash makes of word, run in directory: the bytes of printf %s WORD.
inline std::string read_back(const std::string& word,
                             const std::string& directory = "") {
  return run_process({.program = "/bin/bash",
                      .arguments = {"-c", "printf %s " + word},
                      .directory = directory})
      .out;
}

// Names that would forge or change what a terminal shows, and plain ones.
inline const std::vector<std::string>& hostile_names() {
  static const std::vector<std::string> names = {
      "e\x1B[2J\x1B]52;c;aGk=\x07.kova",   // clear screen, clipboard
      "fake\nTessarin: 9 converted.kova",  // a line of its own
      "tab\tand\rreturn.kova",
      "latin1 \xE9t\xE9.kova",  // not UTF-8
      "it's \x01quoted.kova",   // a quote with a control
      "csi \xC2\x9B"
      "2J.kova",                      // a C1 control
      "it's plain caf\xC3\xA9.kova",  // shown as it is
  };
  return names;
}

}  // namespace tessarin::testing
