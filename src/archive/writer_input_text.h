// Writer-input records in the diagnostic record notation.
#pragma once

#include <string>

#include "archive/writer_input.h"

namespace ordwick {

void write_record_text(std::string& out, const DependencyInput& value);

}  // namespace ordwick
