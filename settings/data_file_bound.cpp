// The board's bound: four sensors' files with one older generation each take at most
// 2 MiB of the flash that /etc is on.
#include "settings/data_file_bound.hpp"

#include "settings/settings.hpp"

namespace {

constexpr size_t DATA_FILE_BOUND = 256 * 1024;
constexpr size_t DATA_FILE_FLASH_SHARE = 2 * 1024 * 1024;

static_assert(SETTINGS_SENSOR_COUNT * 2 * DATA_FILE_BOUND <= DATA_FILE_FLASH_SHARE,
              "every sensor's file and its older generation must fit the flash share");

}  // namespace

size_t data_file_bound() {
  return DATA_FILE_BOUND;
}
