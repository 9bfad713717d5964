// Names as the companions show them in lines meant for people, and the
// UTF-8 check those lines and the JSON objects share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::text {

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0
// when none begins there: no overlong forms, no surrogates, nothing past
// U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::size_t at);
bool is_utf8(std::string_view text);

// A name for a line of text. A name that is valid UTF-8 and holds no
// control character (C0, DEL, or C1 such as U+009B) is written as it is.
// Any other is written in the shell's $'...' form: \e \n \t \r \a \b \f \v
// for those controls, \\ and \' for a backslash and a quote, \xHH for every
// other control byte and every byte that is not UTF-8. Such a text cannot
// move the cursor, end the line or change the terminal, and pasted into a
// shell it is the name's exact bytes.
std::string shown_name(std::string_view name);

// A word the shell takes as name itself, for commands a line suggests:
// written as it is when it needs no quoting, else in the $'...' form above
// when shown_name uses it, else in single quotes. A name beginning with '-'
// gets "./" before it, so that no command takes it for an option.
std::string shell_word(std::string_view name);

}  // namespace tessarin::text
