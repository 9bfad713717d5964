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

// The kinds of failure. Each has one row in the failure table (failure.cc)
// with its number, its severity and whether it carries a system error.
enum class FailureKind {
  past_end,        // a read began past the last byte of a data file
  keyboard_ended,  // keyboard input ended before an answer was complete
  system_call,     // a platform call on a data file failed
  no_permission,   // a data file lacks the read or write permission
  console_stream,  // a console stream function failed
  directory,       // a data file is a directory
  special_file,    // a data file is neither regular nor a directory
  zero_repeat,     // a typed answer holds a repeat count of zero
};

// The failure's number, as a read with status and the reports know it.
int failure_number(FailureKind kind);
// The exit status the failure raises the return code to.
int failure_severity(FailureKind kind);
// True when the failure carries the system's error number and its text.
bool carries_system_error(FailureKind kind);

// One failed read or write. Only the fields of its kind are meaningful.
struct IoFailure {
  FailureKind kind = FailureKind::system_call;
  int unit = 0;
  std::int64_t position = 0;   // past_end: 1-based start of the read
  const char* operation = "";  // system_call: "ReadFile", "WriteFile", ...
  int error = 0;               // system_call: the error number
  const char* function = "";   // console_stream: "fwrite" or "fgets"
  std::string typed_line;      // zero_repeat: the line as typed
};

// A failure of the kind on unit, with no further detail.
IoFailure failure_of(FailureKind kind, int unit);
// A failed platform call on a data file: the call's name and error number.
IoFailure call_failure(int unit, const char* operation, int error);
// A failed console stream function: "fwrite" or "fgets".
IoFailure stream_failure(int unit, const char* function);

// The number a read with status hands back for failure: its failure
// number, or for a failed platform call the number that stands for any.
int read_status(const IoFailure& failure);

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
