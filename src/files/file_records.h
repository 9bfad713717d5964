// The file layer's two records, shared by its naming and its transfers.
#pragma once

#include "files/byte_file.h"

namespace tessarin {

// The record of unit: the input's for unit 11, else the output's.
byte_file& file_record(int unit);

}  // namespace tessarin
