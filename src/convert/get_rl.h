// The header reader of the conversion run.
#pragma once

#include "codec/record_layout.h"

namespace tessarin {

struct byte_file;

// Reads and decodes the next source header. At the end of the data gives
// length -1. A failed read of the first header byte is reported on the
// console here and ends the run.
RecordHeader get_rl(byte_file& source);

}  // namespace tessarin
