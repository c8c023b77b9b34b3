/*
 * Turns each line typed in a session into a SessionStep that says what to send, show or report;
 * nothing here touches the device. Lines starting with "!" are tool commands that change the
 * addressing or look into the history, and other lines go to the station. The functions at the end
 * make received lines fit for a terminal and add the CRC verdict.
 */
#include "tools/concentrator/concentrator_session.hpp"

#include <cstdio>
#include <cstdlib>

SessionStep ConcentratorSession::handle(const std::string& line) {
  SessionStep step;
  if (line.empty()) {
    return step;
  }
  if (line[0] != '!') {
    step.send = outgoing(line);
    return step;
  }
  std::string word = line.substr(1);
  if (word == "!") {
    return recall(history_.size());
  }
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
    // Only digits get here. A number too large for strtoul becomes the largest unsigned long,
    // which recall rejects as out of range.
    return recall(std::strtoul(word.c_str(), nullptr, 10));
  }
  if (word == "history" || word == "h") {
    char number[24];  // "%4zu" of a 64-bit count, two blanks and NUL
    for (size_t i = 0; i < history_.size(); i++) {
      std::snprintf(number, sizeof number, "%4zu  ", i + 1);
      step.text += number + history_[i] + "\n";
    }
  } else if (word.rfind("id ", 0) == 0 && word.size() > 3) {
    // Choosing a station also ends raw mode, so later lines carry the new identifier.
    id_ = word.substr(3);
    raw_ = false;
  } else if (word.rfind("raw ", 0) == 0) {
    step.send = word.substr(4);
  } else if (word == "quit" || word == "q") {
    step.quit = true;
  } else if (word == "help") {
    step.text = help();
  } else {
    step.unknown = true;
    step.error = "unknown tool command \"" + line + "\"; !help lists them";
  }
  return step;
}

// Returns the stored line unchanged: "KAV0 status" still goes to KAV0 after "!id KAV7". The text
// shows the user what is being sent.
SessionStep ConcentratorSession::recall(size_t number) const {
  SessionStep step;
  if (number == 0 || number > history_.size()) {
    step.error = "no line " + std::to_string(number) + " in the history";
    return step;
  }
  step.send = history_[number - 1];
  step.text = step.send + "\n";
  return step;
}

std::string ConcentratorSession::addressing() const {
  return raw_ ? "lines sent as typed" : "lines sent as \"" + id_ + " <line>\"";
}

std::string ConcentratorSession::prompt() const {
  return (raw_ ? std::string() : id_) + "> ";
}

std::string ConcentratorSession::help() const {
  return "Any other line goes to the station, " + addressing() +
         ".\n"
         "  !!           send the last line again\n"
         "  !N           send line N of the history again\n"
         "  !history     list the lines sent in this session\n"
         "  !id ID       address station ID from now on\n"
         "  !raw LINE    send LINE as it is, without the identifier\n"
         "  !quit        end the session (so does end of input)\n";
}

const std::vector<std::string>& ConcentratorSession::words() {
  static const std::vector<std::string> kWords = {"!!",   "!history", "!id",
                                                  "!raw", "!quit",    "!help"};
  return kWords;
}

std::string concentrator_printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the cast, a byte such as 0xE9 could be negative and print as more than two digits,
    // overrunning the four characters and NUL that escaped holds.
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') {
      out.push_back(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  }
  return out;
}

// Plain lines get no mark, and the text is escaped before a mark is added.
std::string concentrator_display_line(const ReplyLine& line, bool mark_good, bool mark_bad) {
  std::string out = concentrator_printable(line.text);
  if (!line.frame.framed()) {
    return out;
  }
  if (line.frame.ok()) {
    return mark_good ? out + "   [CRC ok]" : out;
  }
  if (!mark_bad) {
    return out;
  }
  if (line.frame.status == FrameStatus::kCrcMismatch) {
    return out + "   [CRC WRONG: " + line.frame.problem + "]";
  }
  return out + "   [MALFORMED: " + line.frame.problem + "]";
}
