// The conversion run: names the input, creates the output, checks the lead
// byte and converts every record. It never returns: every outcome ends the
// process.
#pragma once

#include "console/file_name.h"

namespace tessarin {

[[noreturn]] void run_conversion(const FileName& input, const FileName& output);

}  // namespace tessarin
