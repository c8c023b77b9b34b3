// The bus fake stands in for the LCD in the tests of the driver and of every screen; these
// cases pin the controller behaviour that its model gives back.
#include "tests/fakes/lcdio_fake.hpp"

#include <gtest/gtest.h>

#include "display/lcdio.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

void send_data(const Bytes& bytes) {
  lcdio_a0_high();
  lcdio_cs_low();
  for (uint8_t b : bytes) {
    lcdio_send_byte(b);
  }
  lcdio_cs_high();
}

class LcdioFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lcdio_fake_reset();
  }
};

TEST_F(LcdioFakeTest, AddressCommandsPlaceTheDataBytes) {
  lcdio_command(0xB3);
  lcdio_command(0x12);
  lcdio_command(0x05);
  send_data({0x11, 0x22});
  EXPECT_EQ(lcdio_fake_memory(3, 0x25), 0x11);
  EXPECT_EQ(lcdio_fake_memory(3, 0x26), 0x22);
  EXPECT_EQ(lcdio_fake_page(), 3);
  EXPECT_EQ(lcdio_fake_column(), 0x27);
  EXPECT_EQ(lcdio_fake_commands(), (Bytes{0xB3, 0x12, 0x05}));
  EXPECT_EQ(lcdio_fake_data(), (Bytes{0x11, 0x22}));
  ASSERT_EQ(lcdio_fake_transfers().size(), 4u);
  EXPECT_EQ(lcdio_fake_transfers()[3].bytes,
            (std::vector<LcdioFakeByte>{{0x11, true}, {0x22, true}}));
}

TEST_F(LcdioFakeTest, TwoByteCommandsTakeTheirSecondByteAsAValue) {
  lcdio_command(0x14);  // column high nibble 4
  lcdio_command(0x81);
  lcdio_command(0x05);  // the volume, not a column low nibble
  lcdio_command(0xFA);
  lcdio_command(0xB2);  // the program value, not a page
  EXPECT_EQ(lcdio_fake_volume(), 5);
  EXPECT_EQ(lcdio_fake_column(), 0x40);
  EXPECT_EQ(lcdio_fake_page(), 0);
  lcdio_command(0xE2);
  EXPECT_EQ(lcdio_fake_volume(), -1) << "the soft reset puts the volume back to its default";
}

TEST_F(LcdioFakeTest, BytesWithTheChipDeselectedAreStray) {
  lcdio_a0_high();
  lcdio_send_byte(0xFF);
  EXPECT_EQ(lcdio_fake_stray_bytes(), 1);
  EXPECT_EQ(lcdio_fake_memory(0, 0), 0);
  EXPECT_TRUE(lcdio_fake_transfers().empty());
  lcdio_init();  // leaves every line low: chip selected, commands
  lcdio_send_byte(0xB4);
  EXPECT_EQ(lcdio_fake_page(), 4);
}

}  // namespace
