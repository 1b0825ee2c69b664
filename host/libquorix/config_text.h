// The text of a configuration file as the readers take it: UTF-8.
#ifndef QUORIX_CONFIG_TEXT_H
#define QUORIX_CONFIG_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace qxconf {

// The file at path (a UTF-8 name) opened for reading bytes.
FILE* open_config_file(const char* path);

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Turns the bytes read from the file at path into UTF-8, in place: a
// leading byte-order mark is dropped; a text that is not UTF-8 is read in
// the platform's legacy encoding where it has one (the ANSI code page on
// Windows), with one notice per path.
void decode_config_text(std::string& text, const char* path);

// Hands line to the notice handler (standard error when none is set).
void notice(const std::string& line);

} // namespace qxconf

#endif
