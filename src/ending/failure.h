// What a failed read or write is, and where in the program it happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin {

// Stream numbers, as failure reports and the blank-name prompt show them.
inline constexpr int kUnitKeyboard = 5;
inline constexpr int kUnitScreen = 6;
inline constexpr int kUnitInput = 11;
inline constexpr int kUnitOutput = 12;

enum class FailureKind {
  past_end = 80,         // a read began past the last byte of a data file
  keyboard_ended = 21,   // keyboard input ended before an answer was complete
  system_call = 22,      // a platform call on a data file failed
  no_permission,         // 22: a data file lacks the read or write permission
  console_stream,        // 22: a console stream function failed
  directory = 72,        // a data file is a directory
  special_file = 71,     // a data file is neither regular nor a directory
  zero_repeat = 185,     // a typed answer holds a repeat count of zero
};

// One failed read or write. Only the fields of its kind are meaningful.
struct IoFailure {
  FailureKind kind = FailureKind::system_call;
  int unit = 0;
  std::int64_t position = 0;  // past_end: 1-based start of the read
  const char* operation = "";  // system_call: "ReadFile", "WriteFile", ...
  int error = 0;               // system_call: the error number
  const char* function = "";   // console_stream: "fwrite" or "fgets"
  std::string typed_line;      // zero_repeat: the line as typed
};

// The place in the program whose read or write failed: a line and routine,
// and for a site inside a called routine, the caller's line in the main
// routine (0 when there is none).
struct FailureSite {
  int line = 0;
  const char* routine = "";
  int called_from = 0;
};

inline constexpr char kMainRoutine[] = "_MAIN__";
inline constexpr char kGetRlRoutine[] = "_get_rl_";
inline constexpr char kAbortRoutine[] = "_abort_";

// Each read and write of the program, with its location.
namespace sites {
inline constexpr FailureSite kNone{};
inline constexpr FailureSite kReadOutputNameAlone{69, kMainRoutine};
inline constexpr FailureSite kReadInputName{73, kMainRoutine};
inline constexpr FailureSite kReadOutputNameAfter{75, kMainRoutine};
inline constexpr FailureSite kLeadByte{83, kMainRoutine};
inline constexpr FailureSite kLeadingLength{88, kMainRoutine};
inline constexpr FailureSite kReadChunk{90, kMainRoutine};
inline constexpr FailureSite kWriteChunk{91, kMainRoutine};
inline constexpr FailureSite kReadRest{94, kMainRoutine};
inline constexpr FailureSite kWriteRest{95, kMainRoutine};
inline constexpr FailureSite kTrailingLength{96, kMainRoutine};
inline constexpr FailureSite kTrailer{107, kMainRoutine};
inline constexpr FailureSite kHeaderByte{174, kGetRlRoutine, 86};
inline constexpr FailureSite kPromptOutputNameAlone{68, kMainRoutine};
inline constexpr FailureSite kPromptInputName{72, kMainRoutine};
inline constexpr FailureSite kPromptOutputNameAfter{74, kMainRoutine};
inline constexpr FailureSite kNotKovaLine{124, kMainRoutine};
inline constexpr FailureSite kTrailerLine{128, kMainRoutine};
inline constexpr FailureSite kAbortInputMissing{152, kAbortRoutine, 120};
inline constexpr FailureSite kAbortOutputExists{152, kAbortRoutine, 122};
inline constexpr FailureSite kIostatLine{166, kGetRlRoutine, 86};
inline constexpr FailureSite kStatusTextLine{168, kGetRlRoutine, 86};
}  // namespace sites

// The message line of a failure report, exactly as shown.
std::string failure_message(const IoFailure& failure,
                            std::string_view error_description);

}  // namespace tessarin
