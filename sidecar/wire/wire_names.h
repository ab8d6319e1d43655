// File names as text on the wire. Linux names are bytes and need not be UTF-8,
// while JSON text must be. Between the search service, the page and the host a
// name travels as UTF-8 in which each byte that is not part of valid UTF-8
// stands as one character of U+EF80..U+EFFF (byte 0x80 + n as U+EF80 + n), so
// the exact bytes come back whatever action the name is sent with. A name that
// is valid UTF-8 is its own wire text, unless it holds characters of that block
// itself: those are written byte by byte the same way, so that every wire text
// reads back as the one name it came from.
//
// The service turns every text it answers into wire text and reads every text
// it is sent back into bytes; the host does the same where a name meets the
// file system (clipboard, drags, file checks, folder choices, drops).
#pragma once
#include <string>
#include <string_view>

namespace wire_names {

// Any bytes to valid UTF-8; the identity for UTF-8 without U+EF80..U+EFFF.
std::string to_wire(std::string_view bytes);

// Wire text back to the bytes. Any input is read: what is not an escape
// character is kept as it is.
std::string from_wire(std::string_view text);

// True when to_wire would change `bytes` (so callers can skip copies).
bool needs_wire(std::string_view bytes);

}  // namespace wire_names
