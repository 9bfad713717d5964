// Names shown in text lines: a name that could move the cursor, change the
// terminal or begin a line of its own is written in the shell's $'...'
// form, which the shell reads back as the name's exact bytes.
#include "text/shown_name.h"

#include <gtest/gtest.h>

#include "support/shown_text.h"
#include "text/json_text.h"

namespace tessarin::testing {
namespace {

TEST(ShownName, ControlBytesAndInvalidUtf8TakeTheShellForm) {
  struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain.kova", "plain.kova"},
      {"caf\xC3\xA9 it's \"here\" $x.kova",
       "caf\xC3\xA9 it's \"here\" $x.kova"},
      {"e\x1B[2J\x1B]52;c;aGk=\x07.kova", "$'e\\e[2J\\e]52;c;aGk=\\a.kova'"},
      {"two\nlines: KOVA, ok", "$'two\\nlines: KOVA, ok'"},
      {"tab\there\r", "$'tab\\there\\r'"},
      {"latin1 \xE9t\xE9", "$'latin1 \\xE9t\\xE9'"},
      {"quote ' and \\ \x01", "$'quote \\' and \\\\ \\x01'"},
      {"csi \xC2\x9B"
       "31m del\x7F",
       "$'csi \\xC2\\x9B31m del\\x7F'"},
      {"cut \xC3", "$'cut \\xC3'"},
      {"hex digit after \x01"
       "ab",
       "$'hex digit after \\x01ab'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string shown = text::shown_name(c.name);
    EXPECT_EQ(shown, c.shown);
    expect_inert(shown);
    if (shown != c.name) {
      EXPECT_EQ(read_back(shown), c.name);
    }
    // As one word of a command, every name reads back as itself.
    std::string word = text::shell_word(c.name);
    expect_inert(word);
    EXPECT_EQ(read_back(word), c.name);
  }
  EXPECT_EQ(text::shell_word("-rf"), "./-rf");
  EXPECT_EQ(text::shell_word("a b"), "'a b'");
}

TEST(ShownName, JsonNamesKeepTheirExactBytesBeside) {
  text::Json object;
  text::put_name(object, "file", "ok\n\xC3\xA9");
  text::put_name(object, "other", "bad\xFF");
  EXPECT_EQ(text::json_line(object),
            "{\"file\":\"ok\\n\xC3\xA9\",\"other\":\"bad\xEF\xBF\xBD\","
            "\"other_hex\":\"626164ff\"}");
}

}  // namespace
}  // namespace tessarin::testing
