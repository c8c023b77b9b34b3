// A small JSON writer for the web port's API: texts are escaped for JSON and for being read
// inside an HTML page ('<', '>' and '&' as \u escapes), bytes that are not UTF-8 become
// U+FFFD, and numbers that are not finite become null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace data_server {

// text as a quoted JSON string.
std::string json_string(std::string_view text);
// value as a JSON number: the shortest decimal that reads back as value; null when it is
// not finite.
std::string json_number(double value);
std::string json_number(const std::optional<double>& value);
// text with every byte sequence that is not UTF-8 replaced by U+FFFD and the control
// characters dropped: what may go into a database's text column or a log line.
std::string utf8_clean(std::string_view text);

// Whether text is UTF-8 throughout.
bool utf8_valid(std::string_view text);
// text with every byte sequence that is not UTF-8 replaced by U+FFFD, all else kept.
std::string utf8_replaced(std::string_view text);

// Builds one JSON text. Keys and values go in order; commas come by themselves.
//   JsonWriter json;
//   json.begin_object().key("oxygen").value(6.5).end_object();
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) {
    return value(std::string_view(text));
  }
  JsonWriter& value(const std::string& text) {
    return value(std::string_view(text));
  }
  JsonWriter& value(double number);
  JsonWriter& value(const std::optional<double>& number);
  JsonWriter& value(int64_t number);
  JsonWriter& value(int32_t number) {
    return value(static_cast<int64_t>(number));
  }
  JsonWriter& value(const std::optional<int64_t>& number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  // A value already written as JSON (by another JsonWriter), put in as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const {
    return text_;
  }

 private:
  void separate();

  std::string text_;
  bool first_ = true;  // no value yet in the innermost object or array
};

}  // namespace data_server
