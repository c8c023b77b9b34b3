// The sandbox board root that every unit test links: fixed paths are relative to the
// working directory, which the test's fixture makes a fresh temporary directory.
#include "support/board_paths.hpp"

const char* board_root() {
  return ".";
}
