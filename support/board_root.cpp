// The configured board root, from the build setting MARLUNE_ROOT.
#include "support/board_paths.hpp"

#ifndef MARLUNE_ROOT_VALUE
#error "MARLUNE_ROOT_VALUE must be defined by the build"
#endif

const char* board_root() {
  return MARLUNE_ROOT_VALUE;
}
