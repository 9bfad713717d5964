/*
 * Builds the text that tells why a file is in neither layout. neither_text() joins the first
 * bytes, both faults and one clause for each fit. fit_text() words a clause, and adds
 * reader_hint() only to a sound fit with length markers, since settings help only when the whole
 * file reads.
 */
#include "engine/layout_words.h"

#include "engine/fault_words.h"

namespace tessarin::engine {

namespace {

std::string number(std::int64_t value) { return std::to_string(value); }

std::string counted(std::int64_t count, const char* one, const char* many) {
  return number(count) + " " + (count == 1 ? one : many);
}

// The reader settings that read a file framed as fit says.
std::string reader_hint(const FramingFit& fit) {
  // Left empty for little-endian markers of any width but 8, which becomes "no flags" below.
  // Big-endian with 8 bytes gives "-fconvert=big-endian -frecord-marker=8" and the dtype ">u8".
  std::string gfortran = fit.big_endian ? "-fconvert=big-endian" : "";
  if (fit.marker_bytes == 8) {
    gfortran += std::string(gfortran.empty() ? "" : " ") + "-frecord-marker=8";
  }
  std::string dtype =
      std::string(fit.big_endian ? ">" : "<") + "u" + number(fit.marker_bytes);
  if (gfortran.empty()) gfortran = "no flags";
  return ": gfortran reads it with " + gfortran +
         ", scipy's FortranFile with header_dtype='" + dtype + "'";
}

std::string fit_text(const FramingFit& fit) {
  std::string records = counted(fit.records, "record", "records");
  // Must come before the wording below: a fit without length markers has no width or byte order to
  // name.
  if (fit.marker_bytes == 0) {
    return std::string("the bytes after the first ") +
           (fit.sound ? "read as " : "begin with ") +
           counted(fit.records, "KOVA record", "KOVA records");
  }
  return std::string(fit.sound ? "it reads as " : "it begins with ") + records +
         " framed by " + number(fit.marker_bytes) + "-byte " +
         (fit.big_endian ? "big" : "little") + "-endian lengths" +
         (fit.sound ? reader_hint(fit) : "");
}

}  // namespace

std::string first_bytes_text(const NeitherFacts& facts) {
  std::string text;
  for (int i = 0; i < facts.first_count; ++i) {
    if (i > 0) text += ' ';
    text += hex_digits(facts.first_bytes[i]);
  }
  return text;
}

std::string neither_text(const NeitherFacts& facts) {
  const LengthFraming& asked = facts.temi_framing;
  // temi_fault was found in the framing asked for, so the text must name that framing when it is
  // not TEMI's own.
  std::string temi =
      asked == kTemiFraming
          ? "TEMI"
          : "framed by " + number(asked.bytes) + "-byte " +
                (asked.order == ByteOrder::big ? "big" : "little") +
                "-endian lengths";
  std::string text = "first bytes " + first_bytes_text(facts) + ": not KOVA (" +
                     fault_detail(facts.lead_fault) + "), not " + temi + " (" +
                     describe_fault(facts.temi_fault) + ")";
  for (int i = 0; i < facts.fit_count; ++i) {
    text += "; " + fit_text(facts.fits[i]);
  }
  return text;
}

}  // namespace tessarin::engine
