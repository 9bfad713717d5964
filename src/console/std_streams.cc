/*
 * Remembers the kind of each standard handle and cuts raw reads of standard input into lines. Both
 * share one file-wide state: bytes read beyond a line's LF stay buffered for the next call, so a
 * reset drops them too.
 */
#include "console/std_streams.h"

#include <cstdint>

#include "platform/global_platform.h"

namespace tessarin {

namespace {

struct StdState {
  bool kind_known[3] = {false, false, false};
  HandleKind kind[3] = {HandleKind::file_or_pipe, HandleKind::file_or_pipe,
                        HandleKind::file_or_pipe};
  // buffer[next, filled) holds standard-input bytes not yet consumed.
  char buffer[4096];
  std::size_t next = 0;
  std::size_t filled = 0;
  bool input_ended = false;
};

StdState state;

constexpr char kEndOfInput = 0x1A;

}  // namespace

void reset_std_streams() { state = StdState{}; }

// fd indexes three-element arrays, so only 0, 1 and 2 are valid.
HandleKind std_handle_kind(int fd) {
  if (!state.kind_known[fd]) {
    state.kind[fd] = sys().handle_kind(fd);
    state.kind_known[fd] = true;
  }
  return state.kind[fd];
}

LineResult read_stdin_line(std::string* line, int* error) {
  line->clear();
  bool any = false;  // a byte of this line was read, a dropped CR included
  for (;;) {
    if (state.next == state.filled) {
      // Input "a" LF gives one line, then the end, with no extra empty line.
      if (state.input_ended) return any ? LineResult::line : LineResult::end;
      std::int64_t got =
          sys().read_fd(kStdIn, state.buffer, sizeof state.buffer, error);
      if (got < 0) return LineResult::error;
      if (got == 0) {
        state.input_ended = true;
        continue;
      }
      state.next = 0;
      state.filled = static_cast<std::size_t>(got);
    }
    char c = state.buffer[state.next++];
    if (c == kEndOfInput) {
      state.input_ended = true;
      // Drops what follows the 0x1A, so the refill test above stops without another read.
      state.next = state.filled;
      continue;
    }
    if (c == '\n') return LineResult::line;
    any = true;
    if (c != '\r') line->push_back(c);
  }
}

}  // namespace tessarin
