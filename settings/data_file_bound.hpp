// The most bytes one measurement data file may hold before the daemon starts it again
// (the generation before it kept as "<name>.1"). A link seam: the daemon links
// data_file_bound (256 KiB, the board's), marlune-small-files and the data file's unit
// test data_file_bound_small (4 KiB), so that soaks and tests rotate within a few slots.
#pragma once

#include <cstddef>

size_t data_file_bound();
