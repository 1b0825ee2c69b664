// The segment reader on arbitrary contents: never a crash, the good records
// lie inside the contents in order, and framing them again gives back the
// good part byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view contents(reinterpret_cast<const char*>(data), size);
    const qx::SegmentScan scan = qx::scan_segment(contents);
    if (scan.good_length > contents.size() || (scan.fault == qx::SegmentFault::none) != scan.why.empty())
        std::abort();
    if (scan.good_length == 0) {
        if (!scan.records.empty())
            std::abort();
        return 0;
    }
    std::string again = qx::segment_head();
    for (std::string_view record : scan.records)
        qx::frame_segment_record(again, record);
    if (again != contents.substr(0, scan.good_length))
        std::abort();
    if (scan.fault == qx::SegmentFault::none && scan.good_length != contents.size())
        std::abort();
    return 0;
}
