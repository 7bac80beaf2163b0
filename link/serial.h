// Serial port on POSIX termios: the module's one port, the device named by TARNIX_COM0, else
// /dev/ttyS0.
//
// Framing from the module: a line ends at CR or LF and empty lines are never delivered. A line
// that starts with "^", one hex digit and four hex digits is followed by as many raw payload
// bytes as the four digits say, read by count whatever their values, then by its line end.
// A line longer than 255 characters is delivered as its first 255 and the rest is dropped.
// A device that goes away is reopened by path, at most every 100 ms, until Close_Com.
//
// Results: 0 on success; any other value is a failure (only the low 16 bits count).
#pragma once

#include <cstdint>

namespace tarnix::link {

/// Opens the port read/write, raw, at the given settings (parity 0 none, 1 odd, 2 even).
int Open_Com(uint32_t bit_rate, uint8_t data_bits, uint8_t parity, uint8_t stop_bits);

/// Closes the port for good until the next Open_Com.
int Close_Com();

/// Writes the text and one CR, whole, in one go where the device allows.
int Send_Cmd(const char *text);

/// Waits up to timeout_ms for one complete line and stores it NUL-terminated in the 256-byte
/// buffer (the rest of the buffer zeroed); bytes of an unfinished line are kept for the next
/// call.
int Receive_Cmd(char *buffer, uint32_t timeout_ms);

/// Bytes received since load: those read and those waiting in the driver, counted so that the
/// sum never passes what had come by the call.
uint64_t received_so_far();

/// Bytes received since load up to the end of the line Receive_Cmd delivered last.
uint64_t line_end_offset();

}  // namespace tarnix::link
