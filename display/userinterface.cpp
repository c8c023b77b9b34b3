// The front-panel screens. Numbers come from float_to_string and are placed right-aligned by
// a fixed rule: the start column is the right edge minus a fixed width per character (a
// normal digit and its blank column are 5 columns, a double-height one 9, a quadruple-height
// one 14), taken modulo 256. The point is narrower than a digit, so a number with a point
// ends a few columns short of its edge.
#include "display/userinterface.hpp"

#include "board/clock.hpp"
#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcd_font.hpp"
#include "display/lcdprintf.hpp"
#include "settings/settings.hpp"
#include "support/build_revision.hpp"
#include "support/floattostring.hpp"
#include "support/microtime.hpp"

namespace {

// Text lines (pages) of the screens.
constexpr uint8_t UI_LINE_STATUS = 0;
constexpr uint8_t UI_LINE_HEADER = 1;
constexpr uint8_t UI_LINE_FIRST_SENSOR = 2;
constexpr uint8_t UI_LINE_SINGLE_TEMPERATURE = 3;  // bottom of the double-height temperature
constexpr uint8_t UI_LINE_SINGLE_BOTTOM = 5;       // bottom of oxygen and saturation
constexpr uint8_t UI_LINE_STATION = 7;

// Columns taken by one character when numbers are right-aligned.
constexpr uint8_t UI_WIDTH_NORMAL = 5;
constexpr uint8_t UI_WIDTH_DOUBLE = 9;
constexpr uint8_t UI_WIDTH_QUADRUPLE = 14;

constexpr uint8_t UI_SPLASH_COLUMN = 5;
constexpr uint8_t UI_ICONS_COLUMN = 100;
constexpr uint8_t UI_SALINITY_COLUMN = 45;

// The current-meter row shows "----" for a temperature below this (the cleared -100.0).
constexpr float UI_CURRENT_TEMPERATURE_FLOOR = -10.0f;

constexpr int32_t UI_SECONDS_PER_DAY = 86400;

// One column of the multi-sensor table: which value, its decimals, its right edge, and
// the format it is written with (null: the plain text).
enum class UiValue { DEPTH, OXYGEN, SATURATION, TEMPERATURE, SALINITY };
struct UiTableColumn {
  UiValue value;
  uint8_t decimals;
  uint8_t right_edge;
  const char* format;
};
constexpr UiTableColumn UI_SENSOR_ROW[] = {
    {UiValue::DEPTH, 0, 11, "%s  "},       {UiValue::OXYGEN, 1, 45, "%s     "},
    {UiValue::SATURATION, 0, 65, "%s   "}, {UiValue::TEMPERATURE, 1, 95, "%s"},
    {UiValue::SALINITY, 1, 122, nullptr},
};

float ui_value_of(const SensorReading* reading, UiValue value) {
  switch (value) {
    case UiValue::DEPTH:
      return reading->depth;
    case UiValue::OXYGEN:
      return reading->oxygen;
    case UiValue::SATURATION:
      return reading->saturation;
    case UiValue::TEMPERATURE:
      return reading->temperature;
    case UiValue::SALINITY:
      return reading->salinity;
  }
  return 0.0f;
}

// Positions on line so that text of length characters, width columns each, ends at edge.
void ui_align(uint8_t edge, uint8_t width, uint8_t length, uint8_t line) {
  dog_set_position_line(static_cast<uint8_t>(edge - width * length), line);
}

// A number in normal text, right-aligned to edge on line, followed by suffix.
void ui_number(float value, uint8_t decimals, uint8_t edge, uint8_t line, const char* suffix) {
  char text[FLOAT_TO_STRING_SIZE];
  uint8_t length = float_to_string(value, text, decimals);
  ui_align(edge, UI_WIDTH_NORMAL, length, line);
  lcd_puts(text);
  lcd_puts(suffix);
}

// A number in big digits of size, right-aligned to edge with its bottom on line.
void ui_big_number(float value, uint8_t decimals, uint8_t size, uint8_t edge, uint8_t line) {
  char text[FLOAT_TO_STRING_SIZE];
  uint8_t length = float_to_string(value, text, decimals);
  ui_align(edge, size == LCD_FONT_QUADRUPLE ? UI_WIDTH_QUADRUPLE : UI_WIDTH_DOUBLE, length, line);
  lcd_puts_big(text, size);
}

// At the current position: the sensor is counted from 1 on the panel.
void ui_sensor_error(uint8_t index) {
  lcd_printf(" Error en sensor %i", index + 1);
}

// A sensor with a current meter: depth, current speed and direction, temperature. It is
// drawn whether the reading is valid or not.
void ui_current_row(uint8_t line, const SensorReading* r) {
  dog_set_position_line(0, line);
  ui_number(r->depth, 0, 11, line, "m  ");
  ui_number(r->current_speed, 0, 40, line, "cm/s      ");
  ui_number(r->current_direction, 0, 70, line, "\x7F   ");
  if (r->temperature < UI_CURRENT_TEMPERATURE_FLOOR) {
    ui_align(95, UI_WIDTH_NORMAL, 4, line);
    lcd_puts("----");
  } else {
    ui_number(r->temperature, 1, 95, line, "");
  }
  lcd_putc(static_cast<char>(LCD_FONT_DEGREE));
  lcd_putc('C');
}

// The one sensor in big digits: oxygen (lines 2 to 5), temperature (lines 2 and 3) and
// saturation (lines 4 and 5).
void ui_single_sensor(const SensorReading* r) {
  if (r->valid[0] != 1) {
    dog_set_position_line(0, UI_LINE_FIRST_SENSOR);
    ui_sensor_error(0);
    return;
  }
  ui_big_number(r->oxygen, 1, LCD_FONT_QUADRUPLE, 67, UI_LINE_SINGLE_BOTTOM);
  lcd_puts("mg/l");
  ui_big_number(r->temperature, 1, LCD_FONT_DOUBLE, 122, UI_LINE_SINGLE_TEMPERATURE);
  lcd_putc(static_cast<char>(LCD_FONT_DEGREE));
  lcd_putc('C');
  ui_big_number(r->saturation, 0, LCD_FONT_DOUBLE, 116, UI_LINE_SINGLE_BOTTOM);
  lcd_puts(" %");
}

}  // namespace

void ui_splash() {
  lcd_clear();
  dog_set_position_line(UI_SPLASH_COLUMN, 1);
  lcd_printf("Ostrelo Tecnologias Ltda.");
  dog_set_position_line(UI_SPLASH_COLUMN, 2);
  lcd_printf("MarLune rev %s", build_revision_station);
  dog_set_position_line(UI_SPLASH_COLUMN, 3);
  lcd_printf("Baudrate: %li", static_cast<long>(station_config.radio_baud_rate));
  dog_set_position_line(UI_SPLASH_COLUMN, 4);
  lcd_printf("Intervalo: %i  Slot: %i", station_config.sampling_interval, station_config.tx_slot);
  dog_set_position_line(UI_SPLASH_COLUMN, 5);
  lcd_printf("Sensores: %i", station_config.sensors_active);
}

void ui_sensor_row(uint8_t index, const SensorReading* reading) {
  const uint8_t line = static_cast<uint8_t>(UI_LINE_FIRST_SENSOR + index);
  dog_set_position_line(0, line);
  if (reading->valid[0] != 1) {
    ui_sensor_error(index);
    return;
  }
  for (const UiTableColumn& column : UI_SENSOR_ROW) {
    char text[FLOAT_TO_STRING_SIZE];
    uint8_t length = float_to_string(ui_value_of(reading, column.value), text, column.decimals);
    ui_align(column.right_edge, UI_WIDTH_NORMAL, length, line);
    if (column.format == nullptr) {
      lcd_puts(text);
    } else {
      lcd_printf(column.format, text);
    }
  }
}

void ui_measurements() {
  if (station_config.sensors_active > 1) {
    dog_set_position_line(0, UI_LINE_HEADER);
    lcd_puts("Prof  mg/l  Sat  Temp   Sal");
  }
  // The count is read again for every sensor; the table has four entries whatever it says.
  for (uint8_t i = 0; i < station_config.sensors_active && i < MEASUREMENT_SENSOR_COUNT; i++) {
    const SensorReading* reading = &measurement_table.sensors[i];
    if (reading->has_current == 1) {
      ui_current_row(static_cast<uint8_t>(UI_LINE_FIRST_SENSOR + i), reading);
    } else if (station_config.sensors_active == 1) {
      ui_single_sensor(reading);
    } else {
      ui_sensor_row(i, reading);
    }
  }
}

void ui_top_line() {
  if (clock_now() < UI_CLOCK_SET_SINCE) {
    ui_uptime_line();
  } else {
    ui_clock_line();
  }
}

void ui_clock_line() {
  // A soft reset puts the controller's registers back to defaults, which heals a display
  // upset by interference; the contrast must follow it, as it is one of them.
  dog_soft_reset();
  lcd_set_contrast(station_config.lcd_contrast);
  // Added as unsigned, so that a zone near the end of the 32-bit range wraps, not overflows.
  const int32_t local = static_cast<int32_t>(static_cast<uint32_t>(clock_now()) +
                                             static_cast<uint32_t>(station_config.time_zone));
  char text[MTIME_TEXT_SIZE];
  mtime_format_date(&local, text);
  dog_set_position_line(0, UI_LINE_STATUS);
  lcd_puts(text);
  lcd_putc(' ');
}

void ui_uptime_line() {
  const int32_t seconds = clock_seconds();
  const uint16_t days = static_cast<uint16_t>(seconds / UI_SECONDS_PER_DAY);
  dog_set_position_line(0, UI_LINE_STATUS);
  lcd_puts("Uptime ");
  if (days == 1) {
    lcd_puts("1 dia ");
  } else if (days >= 2) {
    lcd_printf("%i dias ", days);
  }
  char text[MTIME_TEXT_SIZE];
  mtime_format_time(&seconds, text);
  lcd_printf("%s ", text);
}

void ui_status_icons(uint8_t flags) {
  dog_set_position_line(UI_ICONS_COLUMN, UI_LINE_STATUS);
  dog_glyph(flags & UI_FLAG_RADIO_TRAFFIC ? LCD_FONT_ARROW_DOWN_RIGHT : LCD_FONT_ICON_BLANK);
  dog_glyph(flags & UI_FLAG_TRANSCEIVER_ON ? LCD_FONT_ANTENNA : LCD_FONT_ICON_BLANK);
  dog_glyph(flags & UI_FLAG_UP ? LCD_FONT_ARROW_UP_RIGHT : LCD_FONT_ICON_BLANK);
}

void ui_bottom_line() {
  dog_set_position_line(0, UI_LINE_STATION);
  // The identifier is drawn within its field even if it lacks its NUL.
  for (int i = 0; i < SETTINGS_STATION_ID_SIZE && station_config.station_id[i] != '\0'; i++) {
    lcd_putc(station_config.station_id[i]);
  }
  dog_set_position_line(UI_SALINITY_COLUMN, UI_LINE_STATION);
  lcd_puts("Sal.Superf.: ");
  char text[FLOAT_TO_STRING_SIZE];
  float_to_string(station_config.salinity, text, 0);
  lcd_puts(text);
  lcd_putc(static_cast<char>(LCD_FONT_PER_MILLE));
  // The last drawing of every pass: the page of the panel's memory that is due is sent again.
  dog_refresh(clock_seconds());
}
