// A failure worded from its value: the words of what was being done with
// each name shown once through the text room, the offset, the engine's
// fault, the system's words for its error where the kind tells them, and
// what went wrong before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/fake_platform.h"
#include "support/shown_text.h"
#include "text/failure.h"

namespace tessarin::testing {
namespace {

using text::Failure;
using text::FailureKind;

engine::Fault cut_data_fault() {
  engine::Fault fault;
  fault.kind = engine::FaultKind::file_ends;
  fault.record = 2;
  fault.record_offset = 8;
  fault.offset = 60;
  fault.part = engine::Part::data;
  fault.missing = 50;
  fault.sound_end = 8;
  return fault;
}

TEST(FailureText, WordsEachKindFromItsValue) {
  FakePlatform fake;
  std::string eio = std::strerror(EIO);
  std::string fault = text::fault_line(cut_data_fault());
  struct Case {
    Failure failure;
    std::string text;
  } cases[] = {
      {{.kind = FailureKind::system,
        .doing = "cannot open",
        .system_error = EIO},
       "cannot open: " + eio},
      // Nothing but the system's error: its words alone.
      {{.kind = FailureKind::system, .system_error = EIO}, eio},
      {{.kind = FailureKind::system,
        .doing = "converted, but cannot flush the directory {} to storage",
        .names = {"out/a"},
        .system_error = EIO},
       "converted, but cannot flush the directory out/a to storage: " + eio},
      {{.kind = FailureKind::system,
        .doing = "write failed at offset {offset} of {}",
        .names = {"d/x.new"},
        .system_error = EIO,
        .offset = 4096},
       "write failed at offset 4096 of d/x.new: " + eio},
      {{.kind = FailureKind::system,
        .doing = "cannot give {} the name {}",
        .names = {"d/one", "d/two"},
        .system_error = EIO},
       "cannot give d/one the name d/two: " + eio},
      // A kind whose system error is carried for a retry, not worded.
      {{.kind = FailureKind::changed,
        .doing = "opened for writing while being converted",
        .system_error = EBUSY},
       "opened for writing while being converted"},
      {{.kind = FailureKind::source_fault, .fault = cut_data_fault()}, fault},
      {{.kind = FailureKind::not_complete,
        .doing = "exists but is not a complete conversion: not sound TEMI: ",
        .fault = cut_data_fault()},
       "exists but is not a complete conversion: not sound TEMI: " + fault},
      // What had gone wrong before, then what came on top of it.
      {{.kind = FailureKind::left_behind,
        .doing = "the temporary file {} is left",
        .names = {"d/x.new"},
        .system_error = EACCES,
        .before = {{.kind = FailureKind::source_fault,
                    .fault = cut_data_fault()}}},
       fault +
           "; the temporary file d/x.new is left: " + std::strerror(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::failure_text(c.failure, fake), c.text);
  }
}

// Every hostile name is shown once, in the shell's form where it needs
// one, wherever the words put it, and never raw.
TEST(FailureText, ShowsEachNameOnceThroughTheTextRoom) {
  FakePlatform fake;
  for (const std::string& name : hostile_names()) {
    std::string shown = text::shown_name(name);
    SCOPED_TRACE(shown);
    for (const char* doing :
         {"cannot use the output {}",
          "cannot flush the directory {} to storage", "{}"}) {
      Failure failure{.kind = FailureKind::system,
                      .doing = doing,
                      .names = {name},
                      .system_error = ENOTDIR};
      std::string said = text::failure_text(failure, fake);
      std::string expected = doing;
      expected.replace(expected.find("{}"), 2, shown);
      EXPECT_EQ(said, expected + ": " + std::strerror(ENOTDIR));
      expect_inert(said);
      if (shown != name) {
        EXPECT_EQ(said.find(name), std::string::npos);
        EXPECT_TRUE(shown.starts_with("$'"));
      }
    }
    // Two names, each in its own place.
    Failure two{.kind = FailureKind::system,
                .doing = "cannot give {} the name {}",
                .names = {name, "plain"},
                .system_error = EEXIST};
    EXPECT_EQ(
        text::failure_text(two, fake),
        "cannot give " + shown + " the name plain: " + std::strerror(EEXIST));
  }
}

TEST(FailureText, FindsTheSourceFaultUnderWhatCameAfter) {
  Failure fault{.kind = FailureKind::source_fault, .fault = cut_data_fault()};
  Failure left{.kind = FailureKind::left_behind,
               .doing = "the temporary file {} is left",
               .names = {"t"},
               .system_error = EACCES,
               .before = {fault}};
  ASSERT_NE(text::source_fault(left), nullptr);
  EXPECT_EQ(text::source_fault(left)->offset, 60);
  // An output's fault is not the source's.
  Failure output{.kind = FailureKind::not_complete,
                 .doing = "not sound TEMI: ",
                 .fault = cut_data_fault()};
  EXPECT_EQ(text::source_fault(output), nullptr);
}

}  // namespace
}  // namespace tessarin::testing
