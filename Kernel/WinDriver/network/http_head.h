// HTTP request heads in TCP stream data: whether the data starts with one
// (a known method, "HTTP/" and the blank line that ends the head, inside
// the inspected bytes), and the head as it may leave the driver, with the
// values of credential headers (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) replaced by a fixed mark and every header name kept.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace windriver {

inline constexpr char kRedactedMark[] = "[redacted]";

// The length of the head (through its CR LF CR LF) when `data` starts with
// a request head that ends before `limit` bytes; 0 otherwise.
size_t HttpRequestHeadLength(const uint8_t* data, size_t length, size_t limit);
// Writes the head with credential values replaced into `out` (at most
// `capacity` bytes) and gives the length of the whole redacted head, which
// may exceed what was written.
size_t RedactHttpHead(const uint8_t* head, size_t length, uint8_t* out, size_t capacity);

}  // namespace windriver
