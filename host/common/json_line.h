// Events and log lines as the agent writes them.
#ifndef QXHOST_JSON_LINE_H
#define QXHOST_JSON_LINE_H

#include <string>
#include <string_view>

#include "quorix/event.h"

namespace qxhost {

// The current time, ISO 8601 UTC with milliseconds: 2026-12-12T13:14:34.123Z
std::string utc_timestamp();

// s as a JSON string literal.  Control characters are escaped; bytes that
// are not valid UTF-8 become U+FFFD, one for each longest run that could
// have begun a character (the event keeps its bytes; only the text printed
// says that something there was not a character).
std::string json_string(std::string_view s);

// The longest length up to max at which s can be cut without splitting a
// UTF-8 character: max, or less by the start of the character it would cut.
size_t utf8_cut(std::string_view s, size_t max);

// One event as one JSON object (no line end):
// {"time":..,"module":..,"state":..,"flags":..,"object":..|null,"text":..}
// The text goes as far as its length; a terminating NUL that the length
// counts is not part of it.
std::string event_json(std::string_view module, const EventView& ev);

// One event the sink received, as one JSON object: "host" (the event's host
// name, or null) takes the place of "module".
std::string received_event_json(const EventView& ev);

} // namespace qxhost

#endif
