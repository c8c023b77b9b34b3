/*
 * Joins root and fixed path by plain concatenation, adding no separator, so the slash between them
 * must come from the arguments.
 */
#include "support/board_paths.hpp"

#include <cstring>

int board_path_build(const char* root, const char* fixed, char* out, size_t size) {
  if (out == nullptr || size == 0) {
    return -1;
  }
  out[0] = '\0';
  if (root == nullptr || fixed == nullptr) {
    return -1;
  }
  size_t root_length = strlen(root);
  size_t fixed_length = strlen(fixed);
  // The 1 is the NUL: "." with "/tmp/valve0" needs 13 bytes.
  if (root_length + fixed_length + 1 > size) {
    return -1;
  }
  memcpy(out, root, root_length);
  memcpy(out + root_length, fixed, fixed_length + 1);
  return 0;
}

int board_path(const char* fixed, char* out, size_t size) {
  return board_path_build(board_root(), fixed, out, size);
}
