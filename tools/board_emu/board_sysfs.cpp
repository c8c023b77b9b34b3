/*
 * Answers lookups, listings, reads and writes on sysfs paths from a fixed table and the map of
 * exported GPIO lines. A caller first turns a path into a node with lookup() and then hands the
 * node to read() or write(). A node may outlive its line, so each access searches for the line
 * again. Writes go to one handler per kind of file, which returns the whole byte count or, through
 * refuse(), a negative errno. Levels reach the LCD decoder through drive() alone, in the order of
 * the writes.
 */
#include "tools/board_emu/board_sysfs.hpp"

#include <cerrno>
#include <cstdlib>

namespace {

// Fixed folders and files, path by path; the line folders and links come from lines_.
struct FixedNode {
  const char* path;
  SysfsKind kind;
};
// Every folder needs an entry of its own, because lookup() does not infer a parent from a longer
// path. list() returns names in this order.
constexpr FixedNode kFixedNodes[] = {
    {"/", SysfsKind::kFolder},
    {"/class", SysfsKind::kFolder},
    {"/class/gpio", SysfsKind::kFolder},
    {"/class/gpio/export", SysfsKind::kExport},
    {"/class/gpio/unexport", SysfsKind::kUnexport},
    {"/class/leds", SysfsKind::kFolder},
    {"/class/leds/carambola2:green:wlan", SysfsKind::kFolder},
    {"/class/leds/carambola2:green:wlan/brightness", SysfsKind::kBrightness},
    {"/class/leds/carambola2:green:wlan/max_brightness", SysfsKind::kMaxBrightness},
    {"/devices", SysfsKind::kFolder},
    {"/devices/virtual", SysfsKind::kFolder},
    {"/devices/virtual/gpio", SysfsKind::kFolder},
};

// Both end in a slash, so the folder itself does not match in lookup(), and list() can compare
// them with its own prefix, which ends in a slash too.
constexpr std::string_view kLinkFolder = "/class/gpio/";
constexpr std::string_view kLineFolder = "/devices/virtual/gpio/";

// The text up to its first NUL: the kernel ends a sysfs write's buffer there.
std::string_view up_to_nul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// "gpioN" with N in decimal, no leading zero: N, or -1.
int gpio_name_number(std::string_view name) {
  constexpr std::string_view kPrefix = "gpio";
  // At most three digits pass, so the sum below stays under 1000 and cannot overflow.
  if (name.substr(0, kPrefix.size()) != kPrefix || name.size() == kPrefix.size() ||
      name.size() > kPrefix.size() + 3) {
    return -1;
  }
  std::string_view digits = name.substr(kPrefix.size());
  // Each line has just one name: "gpio1" is found, "gpio01" is not, and "gpio0" still passes.
  if (digits.size() > 1 && digits[0] == '0') {
    return -1;
  }
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return -1;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string gpio_name(int gpio) {
  return "gpio" + std::to_string(gpio);
}

}  // namespace

std::optional<long> sysfs_parse_number(std::string_view text) {
  text = up_to_nul(text);
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 30) {
    return std::nullopt;
  }
  // strtol needs a NUL at the end, which a string_view does not promise.
  std::string copy(text);
  if (copy[0] == ' ' || copy[0] == '\t') {
    return std::nullopt;  // strtol would skip blanks; the kernel does not
  }
  // strtol reports a number out of range only through errno, so an older error has to be cleared
  // first.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x1f" gives 31, "010" gives 8.
  long value = std::strtol(copy.c_str(), &end, 0);
  // Anything left after the digits refuses the text: "15 " stops at the blank, "1\n\n" at the
  // second line feed.
  if (errno != 0 || end == copy.c_str() || *end != '\0') {
    return std::nullopt;
  }
  return value;
}

BoardSysfs::BoardSysfs() {
  // Whatever set the board up before the station started left the valve LED's line an
  // output driven low and the push-button's line an input.
  lines_[SYSFS_VALVE_LED_GPIO] = SysfsLine{.output = true};
  lines_[SYSFS_BUTTON_GPIO] = SysfsLine{};
}

std::optional<SysfsNode> BoardSysfs::lookup(std::string_view path) const {
  // The fixed paths go first: "/class/gpio/export" also starts with the link folder, where it
  // would be turned down as no gpioN name.
  for (const FixedNode& node : kFixedNodes) {
    if (path == node.path) {
      return SysfsNode{node.kind};
    }
  }
  if (path.substr(0, kLinkFolder.size()) == kLinkFolder) {
    int gpio = gpio_name_number(path.substr(kLinkFolder.size()));
    if (gpio >= 0 && lines_.count(gpio) != 0) {
      return SysfsNode{SysfsKind::kLink, gpio};
    }
    return std::nullopt;
  }
  if (path.substr(0, kLineFolder.size()) != kLineFolder) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(kLineFolder.size());
  size_t slash = rest.find('/');
  // Without a slash the count is npos, and substr takes the whole rest as the name.
  int gpio = gpio_name_number(rest.substr(0, slash));
  if (gpio < 0 || lines_.count(gpio) == 0) {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) {
    return SysfsNode{SysfsKind::kFolder, gpio};
  }
  std::string_view file = rest.substr(slash + 1);
  if (file == "direction") {
    return SysfsNode{SysfsKind::kDirection, gpio};
  }
  if (file == "value") {
    return SysfsNode{SysfsKind::kValue, gpio};
  }
  return std::nullopt;
}

std::vector<std::string> BoardSysfs::list(std::string_view path) const {
  std::optional<SysfsNode> node = lookup(path);
  if (!node || node->kind != SysfsKind::kFolder) {
    return {};
  }
  // Only a line's own folder carries a line number; the fixed folders keep -1.
  if (node->gpio >= 0) {
    return {"direction", "value"};
  }
  std::vector<std::string> names;
  std::string prefix(path);
  if (prefix != "/") {
    prefix += '/';
  }
  for (const FixedNode& fixed : kFixedNodes) {
    std::string_view candidate = fixed.path;
    // Only direct children are wanted. For "/class" the prefix is "/class/": "/class/gpio" leaves
    // "gpio", while "/class/gpio/export" leaves "gpio/export" and is dropped for its slash. The
    // length test keeps "/" from listing itself.
    if (candidate.size() <= prefix.size() || candidate.substr(0, prefix.size()) != prefix) {
      continue;
    }
    std::string_view name = candidate.substr(prefix.size());
    if (name.find('/') == std::string_view::npos) {
      names.emplace_back(name);
    }
  }
  if (prefix == kLinkFolder || prefix == kLineFolder) {
    for (const auto& [gpio, line] : lines_) {
      names.push_back(gpio_name(gpio));
    }
  }
  return names;
}

std::string BoardSysfs::link_target(const SysfsNode& node) const {
  return "../../devices/virtual/gpio/" + gpio_name(node.gpio);
}

bool BoardSysfs::readable(const SysfsNode& node) const {
  return node.kind != SysfsKind::kExport && node.kind != SysfsKind::kUnexport;
}

bool BoardSysfs::writable(const SysfsNode& node) const {
  switch (node.kind) {
    case SysfsKind::kExport:
    case SysfsKind::kUnexport:
    case SysfsKind::kDirection:
    case SysfsKind::kValue:
    case SysfsKind::kBrightness:
      return true;
    case SysfsKind::kFolder:
    case SysfsKind::kLink:
    case SysfsKind::kMaxBrightness:
      return false;
  }
  return false;
}

std::string BoardSysfs::read(const SysfsNode& node) const {
  // Nodes without a line carry -1, which write_export() never lets in as a key, so the search ends
  // at end() and their cases do not look at it.
  auto line = lines_.find(node.gpio);
  switch (node.kind) {
    case SysfsKind::kDirection:
      if (line == lines_.end()) {
        return "";
      }
      return line->second.output ? "out\n" : "in\n";
    case SysfsKind::kValue:
      if (line == lines_.end()) {
        return "";
      }
      // As an input the button's line shows what the world does to it; once made an output it
      // shows its own driven level.
      if (node.gpio == SYSFS_BUTTON_GPIO && !line->second.output) {
        return button_held_ ? "1\n" : "0\n";
      }
      return line->second.level ? "1\n" : "0\n";
    case SysfsKind::kBrightness:
      return std::to_string(status_led_) + "\n";
    case SysfsKind::kMaxBrightness:
      return "1\n";
    case SysfsKind::kFolder:
    case SysfsKind::kLink:
    case SysfsKind::kExport:
    case SysfsKind::kUnexport:
      return "";
  }
  return "";
}

int BoardSysfs::write(const SysfsNode& node, std::string_view data) {
  switch (node.kind) {
    case SysfsKind::kExport:
      return write_export(data);
    case SysfsKind::kUnexport:
      return write_unexport(data);
    case SysfsKind::kDirection:
      return write_direction(node.gpio, data);
    case SysfsKind::kValue:
      return write_value(node.gpio, data);
    case SysfsKind::kBrightness:
      return write_brightness(data);
    case SysfsKind::kFolder:
    case SysfsKind::kLink:
      return refuse(EISDIR);
    case SysfsKind::kMaxBrightness:
      return refuse(EACCES);
  }
  return refuse(EINVAL);
}

// Every error of write() passes through here, which keeps refused_writes_ complete.
int BoardSysfs::refuse(int error) {
  refused_writes_++;
  return -error;
}

int BoardSysfs::write_export(std::string_view text) {
  std::optional<long> gpio = sysfs_parse_number(text);
  // The range is checked on the long, before the casts to int below.
  if (!gpio || *gpio < 0 || *gpio >= SYSFS_GPIO_LIMIT) {
    return refuse(EINVAL);
  }
  if (lines_.count(static_cast<int>(*gpio)) != 0) {
    return refuse(EBUSY);
  }
  // A newly exported line is an input; its level is what the wire has, which for the LCD's
  // lines is the level the station last drove (the bus decoder keeps it).
  SysfsLine line;
  if (std::optional<LcdLine> lcd_line = lcd_line_for_gpio(static_cast<int>(*gpio))) {
    line.level = lcd_.level(*lcd_line);
  }
  lines_[static_cast<int>(*gpio)] = line;
  // The whole buffer counts as taken, line feed and NUL included ("0x13\n" gives 5), so the writer
  // has no rest to send again.
  return static_cast<int>(text.size());
}

int BoardSysfs::write_unexport(std::string_view text) {
  std::optional<long> gpio = sysfs_parse_number(text);
  if (!gpio || lines_.erase(static_cast<int>(*gpio)) == 0) {
    return refuse(EINVAL);
  }
  return static_cast<int>(text.size());
}

int BoardSysfs::write_direction(int gpio, std::string_view text) {
  auto found = lines_.find(gpio);
  if (found == lines_.end()) {
    return refuse(ENODEV);
  }
  std::string_view word = up_to_nul(text);
  if (!word.empty() && word.back() == '\n') {
    word.remove_suffix(1);
  }
  SysfsLine& line = found->second;
  if (word == "in") {
    // The level stays as it was and the decoder hears nothing, since an input drives no wire.
    line.output = false;
  } else if (word == "out" || word == "low") {
    line.output = true;
    drive(gpio, line, 0);
  } else if (word == "high") {
    line.output = true;
    drive(gpio, line, 1);
  } else {
    return refuse(EINVAL);
  }
  // Reached only for a known word, so refused text leaves both the line and this count unchanged.
  line.direction_writes++;
  return static_cast<int>(text.size());
}

int BoardSysfs::write_value(int gpio, std::string_view text) {
  auto found = lines_.find(gpio);
  if (found == lines_.end()) {
    return refuse(ENODEV);
  }
  SysfsLine& line = found->second;
  // The push-button's input takes writes: they are the world pressing it.
  if (!line.output && gpio != SYSFS_BUTTON_GPIO) {
    return refuse(EPERM);
  }
  // The direction was checked first, so bad text written to an ordinary input gives EPERM, not
  // EINVAL.
  std::optional<long> value = sysfs_parse_number(text);
  if (!value) {
    return refuse(EINVAL);
  }
  line.value_writes++;
  if (gpio == SYSFS_BUTTON_GPIO && !line.output) {
    button_held_ = *value != 0;
  } else {
    // Any number but 0 is high: "5" drives the line to 1.
    drive(gpio, line, *value != 0);
  }
  return static_cast<int>(text.size());
}

int BoardSysfs::write_brightness(std::string_view text) {
  std::optional<long> value = sysfs_parse_number(text);
  if (!value || *value < 0) {
    return refuse(EINVAL);
  }
  led_writes_++;
  status_led_ = *value > 0 ? 1 : 0;  // the LED's maximum brightness is 1
  return static_cast<int>(text.size());
}

// Passes on a level even when it is the one the line already has, because the decoder counts
// repeated writes too.
void BoardSysfs::drive(int gpio, SysfsLine& line, int level) {
  line.level = level;
  if (std::optional<LcdLine> lcd_line = lcd_line_for_gpio(gpio)) {
    lcd_.set_level(*lcd_line, level);
  }
}

void BoardSysfs::set_button(bool pressed) {
  button_held_ = pressed;
}

int BoardSysfs::valve_led() const {
  auto found = lines_.find(SYSFS_VALVE_LED_GPIO);
  return found == lines_.end() ? -1 : found->second.level;
}
