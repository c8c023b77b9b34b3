/*
 * Pins dcdc_on to exactly one line on standard output and nothing on standard error.
 */
#include "board/dcdc.hpp"

#include <gtest/gtest.h>

#include "tests/fixture/capture.hpp"

namespace {

TEST(Dcdc, SwitchingOnPrintsOneLine) {
  CapturedOutput printed = capture_output([] { dcdc_on(); });
  EXPECT_EQ(printed.out, "DC-DC on\n");
  EXPECT_EQ(printed.err, "");
}

}  // namespace
