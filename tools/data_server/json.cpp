/*
 * Checks and repairs UTF-8 text and writes JSON into a growing string. The text functions all step
 * through their input with utf8_length, which tells a well-formed sequence from a byte to be
 * replaced. JsonWriter appends to text_ and uses the single flag first_ to decide on commas:
 * separate() runs before each key, value or opening bracket, and the closing calls leave the flag
 * so that the next sibling gets its comma. Nesting is not checked, so callers must pair the begin
 * and end calls themselves.
 */
#include "tools/data_server/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace data_server {

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when none starts there (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8_length(std::string_view text, size_t i) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // pass the test for ASCII.
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  uint32_t code = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // none of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return length;
}

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

// Drops ASCII control characters, newline and tab included, and puts a replacement character in
// place of each byte that starts no valid sequence.
std::string utf8_clean(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_length(text, i);
    if (length == 0) {
      out += kReplacement;
      // Moves on by one byte only, so a valid character after a broken one is kept: E2 82 followed
      // by A gives two replacements and then A.
      ++i;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (length > 1 || (byte >= 0x20 && byte != 0x7F)) {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_length(text, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Unlike utf8_clean this keeps control characters, so text that is already valid comes back
// unchanged.
std::string utf8_replaced(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_length(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

namespace {

// Appends text to out as a quoted JSON string. Runs of plain bytes, which are nearly all of
// a farm's names and texts, go in at once.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run of plain bytes not yet appended
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    // The waiting run has to go in before the special character, or the output would be out of
    // order.
    out.append(text.data() + plain, i - plain);
    size_t length = utf8_length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        }
      }
    }
    plain = i;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Appends value as a JSON number, as json_number does.
void append_json_number(std::string& out, double value) {
  char digits[64];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  // JSON has no infinity or NaN, which to_chars would write out as words, so they become null.
  if (!std::isfinite(value) || error != std::errc()) {
    out += "null";
  } else {
    out.append(digits, end);
  }
}

void append_integer(std::string& out, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string json_number(const std::optional<double>& value) {
  return value ? json_number(*value) : "null";
}

void JsonWriter::separate() {
  if (!first_) {
    text_ += ',';
  }
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  text_ += '{';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  // The closed object is itself an element of what surrounds it, so whatever follows needs a
  // comma. That is why one flag serves for any depth.
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  text_ += '[';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  first_ = false;
  return *this;
}

// Must be followed by exactly one value, object or array. Writing a and 1, then b and 2, gives
// "a":1,"b":2, as the value clears the flag again.
JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(text_, name);
  text_ += ':';
  first_ = true;  // the value that follows takes no comma
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  append_json_string(text_, text);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  append_json_number(text_, number);
  return *this;
}

JsonWriter& JsonWriter::value(const std::optional<double>& number) {
  separate();
  if (number) {
    append_json_number(text_, *number);
  } else {
    text_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  append_integer(text_, number);
  return *this;
}

JsonWriter& JsonWriter::value(const std::optional<int64_t>& number) {
  separate();
  if (number) {
    append_integer(text_, *number);
  } else {
    text_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value; an empty one
// would leave a key or a comma with nothing after it.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  text_ += json;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  text_ += "null";
  return *this;
}

}  // namespace data_server
