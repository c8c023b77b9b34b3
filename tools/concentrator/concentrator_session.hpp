// The concentrator's session at a prompt: what a person types there and how the station's
// lines are shown. A line that does not begin with "!" goes to the station, as
// "<id> <line>" or, in raw mode (a station in standalone mode), as typed; the "!" words
// recall earlier lines and change the addressing. The concentrator program and the
// simulation's console both use it, so their sessions behave alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/concentrator/concentrator_link.hpp"

// What one typed line asks for.
struct SessionStep {
  std::string send;      // the line to send to the station; empty: nothing to send
  std::string text;      // for the person, printed as it stands (lists, help, a recalled line)
  std::string error;     // a complaint for the person
  bool quit = false;     // the session ends
  bool unknown = false;  // a "!" word the session does not know (error says so)
};

class ConcentratorSession {
 public:
  ConcentratorSession(std::string id, bool raw) : id_(std::move(id)), raw_(raw) {}

  // Works out what a typed line (without its line end) asks for. An empty line asks for
  // nothing. The caller sends step.send and then calls sent() when it went out.
  SessionStep handle(const std::string& line);
  // Records a line that went out, for "!!", "!N" and "!history".
  void sent(const std::string& line) {
    history_.push_back(line);
  }

  // The line that goes out for text typed at the prompt.
  std::string outgoing(const std::string& text) const {
    return raw_ ? text : id_ + " " + text;
  }
  // "lines sent as \"KAV0 <line>\"" or "lines sent as typed".
  std::string addressing() const;
  // "KAV0> ", or "> " in raw mode.
  std::string prompt() const;
  // The help of the "!" words.
  std::string help() const;
  const std::string& id() const {
    return id_;
  }
  bool raw() const {
    return raw_;
  }
  const std::vector<std::string>& history() const {
    return history_;
  }

  // The "!" words, for completion.
  static const std::vector<std::string>& words();

 private:
  SessionStep recall(size_t number) const;

  std::string id_;
  bool raw_;
  std::vector<std::string> history_;  // every line sent, as sent
};

// The line with control and non-ASCII bytes as \xNN, so that erased EEPROM bytes or a
// stray escape cannot upset the terminal.
std::string concentrator_printable(std::string_view text);

// A received line as shown to a person: printable, and for a framed reply a mark behind it:
// "   [CRC ok]" when mark_good and its CRC checks, "   [CRC WRONG: ...]" or
// "   [MALFORMED: ...]" when mark_bad and it does not.
std::string concentrator_display_line(const ReplyLine& line, bool mark_good, bool mark_bad);
