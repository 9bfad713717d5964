/*
 * Walks KOVA records and length-framed records as two state machines over one shared base. Each
 * feed first lets take_whole_records consume the records that lie complete in the piece, then
 * collects what is split across pieces step by step. Both paths move offset_ and end in
 * sound_record, so tally and rows do not depend on how the file is cut up. A fault in fault_ makes
 * later feed and finish calls do nothing. finish belongs after the last feed, since it tells a
 * clean end from a file cut off inside a record.
 */
#include "inspect/record_walk.h"

#include <algorithm>
#include <cstring>

#include "codec/record_layout.h"
#include "codec/little_endian.h"

namespace tessarin::inspect {

namespace {

// How many of count bytes a walk needing need more bytes takes.
std::size_t take(std::int64_t need, std::size_t count) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(need, static_cast<std::int64_t>(count)));
}

}  // namespace

void Tally::add(std::int64_t length) {
  // The first length sets both bounds; otherwise shortest would stay at its initial 0. Lengths 5
  // then 3 leave shortest 3, longest 5 and data_bytes 8.
  if (records == 0 || length < shortest) shortest = length;
  if (records == 0 || length > longest) longest = length;
  ++records;
  data_bytes += length;
}

void Walker::stop(FaultKind kind, std::int64_t offset) {
  fault_.kind = kind;
  // The tally holds sound records only, so after 2 of them the fault is in record 3.
  fault_.record = tally_.records + 1;
  fault_.record_offset = record_offset_;
  fault_.offset = offset;
}

void Walker::end_inside(Part part, std::int64_t missing) {
  stop(FaultKind::file_ends, offset_);
  fault_.part = part;
  fault_.missing = missing;
}

void Walker::sound_record(int header_bytes, std::int64_t length,
                          int trailer_bytes) {
  // Counting comes first, so that tally_.records is already this record's 1-based number in the
  // row.
  tally_.add(length);
  if (rows) {
    rows(RecordRow{tally_.records, record_offset_, header_bytes, length,
                   trailer_bytes});
  }
}

// KOVA.

// Takes the sound records that lie whole in bytes[0, count), for a walk
// that stands at the start of a header; gives back the bytes taken. A
// record that does not verify is left to the byte-wise walk, which finds
// the same fault.
std::size_t KovaWalker::take_whole_records(const unsigned char* bytes,
                                           std::size_t count) {
  std::size_t done = 0;
  // A full kMaxHeaderBytes must be at hand before the header is decoded; a shorter remainder goes
  // to the byte-wise steps, even if it holds a whole record.
  while (count - done >= kMaxHeaderBytes) {
    const unsigned char* header = bytes + done;
    std::int32_t further = further_header_bytes(header[0]);
    std::int32_t length = header_length(header);
    std::int32_t s = further + length;
    int width = trailer_width(s);
    // s covers the further header bytes and the data. With further 1, length 10 and a trailer
    // width of 1, s is 11 and size is 13.
    std::size_t size = static_cast<std::size_t>(1 + s + width);
    // The size test comes first to keep the trailer check inside the piece. Leaving here changes
    // no member for this record, so feed can start it over.
    if (size > count - done || !check_trailer(header + 1 + s, width, s)) break;
    record_offset_ = offset_;
    offset_ += static_cast<std::int64_t>(size);
    done += size;
    sound_record(1 + further, length, width);
  }
  return done;
}

void KovaWalker::feed(const unsigned char* bytes, std::size_t count) {
  while (count > 0 && !stopped()) {
    if (phase_ == Phase::header_first) {
      std::size_t whole = take_whole_records(bytes, count);
      bytes += whole;
      count -= whole;
      if (count == 0) break;
    }
    std::size_t used = 1;
    switch (phase_) {
      case Phase::lead:
        // A wrong lead byte goes into lead_fault_ and not fault_, so stopped() stays false and the
        // walk goes on.
        if (bytes[0] != kKovaLeadByte) {
          lead_ok_ = false;
          lead_fault_.kind = FaultKind::lead_byte;
          lead_fault_.expected = kKovaLeadByte;
          lead_fault_.found = bytes[0];
        }
        phase_ = Phase::header_first;
        break;
      case Phase::header_first:
        record_offset_ = offset_;
        header_[0] = bytes[0];
        header_have_ = 1;
        further_ = further_header_bytes(bytes[0]);
        if (further_ == 0) {
          start_data();
        } else {
          phase_ = Phase::header_rest;
        }
        break;
      case Phase::header_rest:
        used = take(1 + further_ - header_have_, count);
        std::memcpy(header_ + header_have_, bytes, used);
        header_have_ += static_cast<int>(used);
        if (header_have_ == 1 + further_) start_data();
        break;
      case Phase::data:
        used = take(data_left_, count);
        data_left_ -= static_cast<std::int64_t>(used);
        if (data_left_ == 0) phase_ = Phase::trailer;
        break;
      case Phase::trailer:
        used = take(trailer_width_ - trailer_have_, count);
        std::memcpy(trailer_ + trailer_have_, bytes, used);
        trailer_have_ += static_cast<int>(used);
        break;
    }
    offset_ += static_cast<std::int64_t>(used);
    bytes += used;
    count -= used;
    // Tested after offset_ has moved, because check_record counts back from the trailer's end.
    if (phase_ == Phase::trailer && trailer_have_ == trailer_width_) {
      check_record();
    }
  }
}

void KovaWalker::start_data() {
  length_ = header_length(header_);
  data_left_ = length_;
  trailer_width_ = trailer_width(further_ + length_);
  trailer_have_ = 0;
  // Without data the walk goes straight to the trailer, so a file ending here is reported as
  // lacking its trailer, not 0 bytes of data.
  phase_ = data_left_ > 0 ? Phase::data : Phase::trailer;
}

// Called with offset_ just past the trailer.
void KovaWalker::check_record() {
  std::int32_t s = further_ + length_;
  std::int64_t trailer_offset = offset_ - trailer_width_;
  if (!check_trailer(trailer_, trailer_width_, s)) {
    TrailerFields fields = decode_trailer(trailer_, trailer_width_);
    if (fields.width_code != trailer_width_ - 1) {
      stop(FaultKind::width_code, offset_ - 1);
      fault_.expected = trailer_width_ - 1;
      fault_.found = fields.width_code;
    } else {
      stop(FaultKind::trailer_value, trailer_offset);
      // The value counts header and data bytes together: further 1 and length 10 make s 11 and the
      // expected value 12.
      fault_.expected = static_cast<std::int64_t>(s) + 1;
      fault_.found = fields.value;
    }
    return;
  }
  sound_record(1 + further_, length_, trailer_width_);
  phase_ = Phase::header_first;
}

void KovaWalker::finish() {
  if (stopped()) return;
  switch (phase_) {
    case Phase::lead:
      // No byte was fed. end_inside numbers the fault as record 1, so record is reset to 0 before
      // the copy to lead_fault_.
      record_offset_ = 0;
      end_inside(Part::lead_byte, 1);
      fault_.record = 0;
      lead_ok_ = false;
      lead_fault_ = fault_;
      break;
    case Phase::header_first:
      break;  // the end of the data
    case Phase::header_rest:
      end_inside(Part::header, 1 + further_ - header_have_);
      break;
    case Phase::data:
      end_inside(Part::data, data_left_);
      break;
    case Phase::trailer:
      end_inside(Part::trailer, trailer_width_ - trailer_have_);
      break;
  }
}

// Framed records.

FramedWalker::FramedWalker(int marker_bytes, bool big_endian)
    : marker_bytes_(marker_bytes), big_endian_(big_endian) {}

std::int64_t FramedWalker::marker_value() const {
  if (marker_bytes_ == 4 && !big_endian_) {
    return static_cast<std::int32_t>(decode_le32(marker_));
  }
  std::uint64_t value = 0;
  for (int i = 0; i < marker_bytes_; ++i) {
    // The loop shifts earlier bytes up, so the most significant must come first: index 0 in
    // big-endian order, the last index in little-endian.
    int at = big_endian_ ? i : marker_bytes_ - 1 - i;
    value = value << 8 | marker_[at];
  }
  if (marker_bytes_ == 4) {
    // The cast through 32 bits keeps the sign: four FF bytes give -1, not 4294967295, and so count
    // as a negative length.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return static_cast<std::int64_t>(value);
}

// As KovaWalker::take_whole_records, for a walk that stands at the start
// of a leading length.
std::size_t FramedWalker::take_whole_records(const unsigned char* bytes,
                                             std::size_t count) {
  std::size_t done = 0;
  auto width = static_cast<std::size_t>(marker_bytes_);
  while (count - done >= 2 * width) {
    std::memcpy(marker_, bytes + done, width);
    std::int64_t length = marker_value();
    // Subtracting from the bytes left avoids overflow from adding to a huge length. With 4-byte
    // lengths and 20 bytes left, a length of 12 just fits.
    if (length < 0 ||
        static_cast<std::uint64_t>(length) > count - done - 2 * width) {
      break;
    }
    auto size = static_cast<std::size_t>(length) + 2 * width;
    std::memcpy(marker_, bytes + done + size - width, width);
    if (marker_value() != length) break;
    record_offset_ = offset_;
    offset_ += static_cast<std::int64_t>(size);
    done += size;
    sound_record(marker_bytes_, length, marker_bytes_);
  }
  return done;
}

void FramedWalker::feed(const unsigned char* bytes, std::size_t count) {
  while (count > 0 && !stopped()) {
    if (!in_data_ && !trailing_ && marker_have_ == 0) {
      std::size_t whole = take_whole_records(bytes, count);
      bytes += whole;
      count -= whole;
      if (count == 0) break;
    }
    std::size_t used;
    if (in_data_) {
      used = take(data_left_, count);
      data_left_ -= static_cast<std::int64_t>(used);
      if (data_left_ == 0) in_data_ = false;
      offset_ += static_cast<std::int64_t>(used);
    } else {
      if (!trailing_ && marker_have_ == 0) record_offset_ = offset_;
      used = take(marker_bytes_ - marker_have_, count);
      std::memcpy(marker_ + marker_have_, bytes, used);
      marker_have_ += static_cast<int>(used);
      offset_ += static_cast<std::int64_t>(used);
      if (marker_have_ == marker_bytes_) {
        marker_have_ = 0;
        std::int64_t value = marker_value();
        if (!trailing_) {
          if (value < 0) {
            stop(FaultKind::negative_length, record_offset_);
            fault_.found = value;
          } else {
            length_ = value;
            data_left_ = value;
            // trailing_ is set along with in_data_, which feed tests first: data is counted off,
            // then the trailing length is collected. A length of 0 skips the data step.
            in_data_ = value > 0;
            trailing_ = true;
          }
        } else if (value != length_) {
          stop(FaultKind::trailing_length, offset_ - marker_bytes_);
          fault_.expected = length_;
          fault_.found = value;
        } else {
          trailing_ = false;
          sound_record(marker_bytes_, length_, marker_bytes_);
        }
      }
    }
    bytes += used;
    count -= used;
  }
}

void FramedWalker::finish() {
  if (stopped()) return;
  // in_data_ is tested first because trailing_ is also true during the data. A file that ends
  // between records, or has no bytes, gets no fault.
  if (in_data_) {
    end_inside(Part::data, data_left_);
  } else if (trailing_) {
    end_inside(Part::trailing_length, marker_bytes_ - marker_have_);
  } else if (marker_have_ > 0) {
    end_inside(Part::leading_length, marker_bytes_ - marker_have_);
  }
}

}  // namespace tessarin::inspect
