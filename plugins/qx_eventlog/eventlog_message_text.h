// The message texts of message files, taken apart without the system's
// formatter: the message table of a file (its resource, as bytes) searched
// for an id, and a message's insertion references filled with the record's
// insertion strings, which are only ever written as text.
#ifndef QX_EVENTLOG_MESSAGE_TEXT_H
#define QX_EVENTLOG_MESSAGE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qxevl {

// The text of message id in a message table resource of size bytes: true
// and the text, or false when the table holds no such message or is
// malformed where the message would be.  An entry stored in UTF-16 comes
// back in UTF-8 with *utf16 true; any other comes back as its bytes (in the
// code page of its file).
bool message_from_table(const void* table, size_t size, uint32_t id, std::string& text, bool* utf16);

// Writes message into out (room bytes, NUL included; cut to fit) as the
// system's formatter writes it with the record's strings, and returns the
// length of the whole message, as snprintf does (room or more: it was cut).  A reference %1 to %99, with or without a type (%1!d!,
// %2!S!, ...), becomes the record's string as it is: a string is never read
// as a number or a pointer.  A reference the record has no string for stays
// as written.  A line break of the message (CR, LF or both) is written as
// CR LF.  %0 ends the message (no line end after it), %n is a line
// end, %r a carriage return, %t a tab, %b a blank, and %%, %., %! and "% "
// stand for the character after the percent sign.
size_t expand_message(std::string_view message, const char* const* inserts, int ninserts, char* out,
                      size_t room);

} // namespace qxevl

#endif
