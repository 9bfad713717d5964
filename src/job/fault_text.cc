/*
 * Joins a fault's description and the offset where sound data ends, without a line feed.
 */
#include "job/fault_text.h"

#include "engine/fault_words.h"

namespace tessarin::job {

std::string fault_line(const engine::Fault& fault) {
  return engine::describe_fault(fault) + "; sound prefix ends at offset " +
         std::to_string(fault.sound_end);
}

}  // namespace tessarin::job
