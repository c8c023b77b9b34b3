// The sensors' DC-DC converter is always on on this board; switching it on only says so.
#include "board/dcdc.hpp"

#include <cstdio>

void dcdc_on() {
  puts("DC-DC on");
}
