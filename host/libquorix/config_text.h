// The text of a configuration file as the readers take it: UTF-8.
#ifndef QUORIX_CONFIG_TEXT_H
#define QUORIX_CONFIG_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace qxconf {

// The file at path (a UTF-8 name) opened for reading bytes: 0 with *f set,
// EISDIR for a directory, ENODEV for anything else that is not a regular
// file (FIFO, device, socket), or the system's error of the open.  The open
// itself never blocks: a FIFO named as the file would hold its reader until
// a writer came.
int open_config_file(const char* path, FILE** f);

// A text that starts with a UTF-16 byte-order mark (either byte order: what
// Windows' editors save as "Unicode") turned into UTF-8 in place, a
// surrogate that pairs with none and an odd last byte as U+FFFD; false,
// and text untouched, for any other text.
bool utf16_to_utf8(std::string& text);

// Turns the bytes read from the file at path into UTF-8, in place: a text
// marked as UTF-16 is converted, a leading UTF-8 byte-order mark dropped; a text that is not UTF-8 is read in
// the platform's legacy encoding where it has one (the ANSI code page on
// Windows), with one notice per path.
void decode_config_text(std::string& text, const char* path);

// Hands line to the notice handler (standard error when none is set).
void notice(const std::string& line);

} // namespace qxconf

#endif
