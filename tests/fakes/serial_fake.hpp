// Recording fake of the serial layer (board/serial.hpp) for unit tests: every byte sent is
// kept per channel, input is scripted per channel, and the send and receive switches act
// as on the board. A test links serial_fake in place of the serial library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Puts every channel back to open with sending and receiving allowed, no bytes sent, no
// input queued and no refusals counted. Call it in each test's set-up.
void serial_fake_reset();

// Every byte the channel has sent since the last reset or clear, in order.
std::string serial_fake_sent(uint8_t channel);

// Forgets what the channel has sent so far.
void serial_fake_clear_sent(uint8_t channel);

// Queues bytes that serial_getc on the channel returns one by one, after any still queued.
void serial_fake_push_input(uint8_t channel, std::string_view bytes);

// Queues an answer that arrives as input on the channel after the next command the station
// ends with a carriage return (0x0D) there, after any answers still queued: the way a
// sensor answers only once it has been asked. An empty answer is silence.
void serial_fake_answer(uint8_t channel, std::string_view answer);

// A device that answers commands in the sensors' wire form: every time the channel has
// sent ESC (0x1B), a text and CR (0x0D), answer is called with the text and what it
// returns is queued as input at once, behind anything still queued. Bytes refused while
// sending is disabled never reach it. An empty function (as after a reset) answers nothing.
using SerialFakeAnswer = std::function<std::string(std::string_view command)>;
void serial_fake_answer_commands(uint8_t channel, SerialFakeAnswer answer);

// Input bytes of the channel not yet read or discarded.
std::size_t serial_fake_pending_input(uint8_t channel);

// Bytes serial_putc refused on the channel because sending was disabled.
int serial_fake_refused(uint8_t channel);

// The switches as the station last set them: 1 allowed, 0 disabled.
int serial_fake_tx_enabled(uint8_t channel);
int serial_fake_rx_enabled(uint8_t channel);

// The speed code of the channel's last serial_open, or -1 when it was not opened since reset.
int serial_fake_open_speed(uint8_t channel);
