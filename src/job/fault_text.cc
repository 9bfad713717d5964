#include "job/fault_text.h"

#include "engine/fault_words.h"

namespace tessarin::batch {

std::string hex_byte(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

std::string fault_line(const engine::Fault& fault) {
  return "record " + std::to_string(fault.record) + " at offset " +
         std::to_string(fault.record_offset) + ": " +
         engine::fault_detail(fault) + "; sound prefix ends at offset " +
         std::to_string(fault.sound_end);
}

}  // namespace tessarin::batch
