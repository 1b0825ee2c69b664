// The names the sink makes for a NATS stream from what senders send: a
// host name always becomes one plain subject token of bounded length, and
// message ids read back as they were made.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string token = quorixevt::subject_token(in);
    if (token.empty() || token.size() > quorixevt::kMostTokenBytes || !quorixevt::valid_subject_prefix(token) ||
        token.find('.') != std::string::npos)
        std::abort();
    std::string sender;
    unsigned long long sequence = 0;
    if (quorixevt::parse_message_id(in, &sender, &sequence) &&
        quorixevt::message_id(sender, sequence) != in && in.find(":0") == std::string_view::npos &&
        in.find(":+") == std::string_view::npos)
        std::abort();
    const size_t split = in.find('\n');
    if (split != std::string_view::npos)
        (void)quorixevt::subject_covers(in.substr(0, split), in.substr(split + 1));
    return 0;
}
