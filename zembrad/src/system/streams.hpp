// The process's standard streams: kept open from the start, and written so that
// a failed write is told rather than lost.
#pragma once

#include <string_view>

#include "error.hpp"

namespace zembrad::streams {

// Opens the null device on whichever of descriptors 0, 1 and 2 is closed. Run
// before anything else is opened: a file that took one of those numbers would
// receive what the program writes to that stream.
Result<> keep_standard_descriptors_open();

// Writes the whole text to standard output. A closed pipe ends the process through
// SIGPIPE; any other failure (a full disk, a revoked terminal) is the error
// "no se pudo escribir en la salida estándar" over the system's.
Result<> write_stdout(std::string_view text);

}  // namespace zembrad::streams
