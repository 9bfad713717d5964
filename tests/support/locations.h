// The location lines of failure reports, byte for byte, for every test
// that states a report: " Error occurs at or near line <n> of <routine>"
// with the routine name padded to eight characters and followed by two
// blanks, and for a site inside a called routine " Called from or near
// line <m> of _MAIN__" followed by seven blanks; each line ends in CR LF.
#pragma once

#include <string>

namespace tessarin::testing {

// A site of the main routine: "_MAIN__" and three blanks.
inline std::string main_location(int line) {
  return " Error occurs at or near line " + std::to_string(line) +
         " of _MAIN__   \r\n";
}

// A site of the header reader ("_get_rl_" and two blanks), which the main
// routine calls at line 86.
inline std::string get_rl_location(int line) {
  return " Error occurs at or near line " + std::to_string(line) +
         " of _get_rl_  \r\n Called from or near line 86 of _MAIN__       \r\n";
}

// The error routine's one site, line 152 ("_abort_" and three blanks),
// called from line from of the main routine.
inline std::string abort_location(int from) {
  return " Error occurs at or near line 152 of _abort_   \r\n"
         " Called from or near line " +
         std::to_string(from) + " of _MAIN__       \r\n";
}

}  // namespace tessarin::testing
