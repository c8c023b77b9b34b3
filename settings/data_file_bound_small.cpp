// A bound of 4 KiB, about a hundred record lines: a rotation every few slots, for the
// soaks and the tests of the rotation.
#include "settings/data_file_bound.hpp"

size_t data_file_bound() {
  return 4 * 1024;
}
