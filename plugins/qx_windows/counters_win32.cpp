// Performance counters through the Performance Data Helper, by their UTF-8
// paths in the wide-character calls (localised counter names hold letters
// of any script).
#include "quorix/quorix_portable.h"

#include <pdh.h>
#include <pdhmsg.h>

#include "counter_source.h"
#include "win32_file.h"

namespace qxwin {

namespace {

class PdhCounterSource final : public CounterSource {
public:
    // The userdata is handed to PDH with the query. Any status other than ERROR_SUCCESS gives
    // false and leaves *query untouched.
    bool open_query(void** query, uintptr_t userdata) override
    {
        PDH_HQUERY q = nullptr;
        if (PdhOpenQueryW(nullptr, userdata, &q) != ERROR_SUCCESS)
            return false;
        *query = q;
        return true;
    }

    bool add_counter(void* query, const char* path, uintptr_t userdata, void** counter) override
    {
        PDH_HCOUNTER c = nullptr;
        const std::wstring wpath = qx::win32::utf16(path);
        // A path the machine does not offer fails here, and *counter is then left untouched.
        if (PdhAddCounterW(static_cast<PDH_HQUERY>(query), wpath.c_str(), userdata, &c) != ERROR_SUCCESS)
            return false;
        *counter = c;
        return true;
    }

    // The status of the collection is not passed back to the caller.
    void collect(void* query) override { PdhCollectQueryData(static_cast<PDH_HQUERY>(query)); }

    bool read_double(void* counter, double* value) override
    {
        PDH_FMT_COUNTERVALUE v{};
        DWORD type = 0;
        // Only a value whose status is valid or new data counts. Any other status, or a failed
        // call, gives false and leaves *value untouched.
        if (PdhGetFormattedCounterValue(static_cast<PDH_HCOUNTER>(counter), PDH_FMT_DOUBLE, &type, &v) !=
                ERROR_SUCCESS ||
            (v.CStatus != PDH_CSTATUS_VALID_DATA && v.CStatus != PDH_CSTATUS_NEW_DATA))
            return false;
        *value = v.doubleValue;
        return true;
    }

    void close_query(void* query) override { PdhCloseQuery(static_cast<PDH_HQUERY>(query)); }
};

} // namespace

template <>
CounterSource& Seam<CounterSource>::platform()
{
    // One instance for the process, built on the first call.
    static PdhCounterSource source;
    return source;
}

} // namespace qxwin
