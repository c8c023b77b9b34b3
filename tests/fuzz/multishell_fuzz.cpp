// Fuzz target for the line shell: every byte the radio brings reaches shell_input, from
// any station or noise on the channel. No input may crash the shell, hand a handler an
// argument outside its line, or leave an unterminated argument.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

constexpr int kLineMax = 39;  // the shell's line, without the NUL

int fuzz_check_argument(char* argument) {
  if (argument == nullptr) {
    return 0;
  }
  if (strnlen(argument, kLineMax + 1) > kLineMax) {
    abort();
  }
  return static_cast<int>(strlen(argument) % 3) - 1;  // every result path: -1, 0, 1
}

// A table like the station's, with handlers that only check what they are given.
constexpr CommandEntry kFuzzTable[] = {
    {"interval", fuzz_check_argument}, {"id", fuzz_check_argument}, {"status", fuzz_check_argument},
    {"comment", fuzz_check_argument},  {nullptr, nullptr},
};

char fuzz_identifier[8] = "KAV0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  serial_fake_reset();
  shell_reset();
  shell_init(kFuzzTable, fuzz_identifier);
  for (size_t i = 0; i < size; i++) {
    shell_input(static_cast<char>(data[i]));
  }
  return 0;
}
