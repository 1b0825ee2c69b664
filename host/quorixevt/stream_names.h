// Names the sink uses in a NATS JetStream stream: subjects, message ids and
// key-value keys, made of what senders send.
#ifndef QUORIXEVT_STREAM_NAMES_H
#define QUORIXEVT_STREAM_NAMES_H

#include <string>
#include <string_view>

namespace quorixevt {

// A host name as one subject token: letters, digits, '-' and '_' stay,
// every other byte becomes '_'; an empty or absent name is "_".  A name
// longer than kMostTokenBytes keeps its start and ends in a hash of the
// whole (a server ends a connection whose lines are too long).
constexpr size_t kMostTokenBytes = 128;
std::string subject_token(std::string_view host);

// True when the subject filter (with the '*' and '>' wildcards) matches
// every subject the pattern can match (pattern may end in ".>").
bool subject_covers(std::string_view filter, std::string_view pattern);

// A subject prefix a sink may publish under: tokens of letters, digits,
// '-' and '_' separated by dots.
bool valid_subject_prefix(std::string_view subject);

// A sender's name in the stream: the hexadecimal SHA-256 of its ledger
// key (its certificate's fingerprint and its identity), so that two
// certificates never share one; usable as a key-value key.
std::string sender_name(std::string_view ledger_key);

// The message id of a sender's event: "<sender name>:<sequence>".
std::string message_id(std::string_view sender, unsigned long long sequence);
// The sender and sequence of such an id; false for any other text.
bool parse_message_id(std::string_view id, std::string* sender, unsigned long long* sequence);

} // namespace quorixevt

#endif
