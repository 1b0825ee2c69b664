// Performance counters through the Performance Data Helper.
#include "quorix/quorix_portable.h"

#include <pdh.h>
#include <pdhmsg.h>

#include "counter_source.h"

namespace qxwin {

namespace {

class PdhCounterSource final : public CounterSource {
public:
    bool open_query(void** query, uintptr_t userdata) override
    {
        PDH_HQUERY q = nullptr;
        if (PdhOpenQueryA(nullptr, userdata, &q) != ERROR_SUCCESS)
            return false;
        *query = q;
        return true;
    }

    bool add_counter(void* query, const char* path, uintptr_t userdata, void** counter) override
    {
        PDH_HCOUNTER c = nullptr;
        if (PdhAddCounterA(static_cast<PDH_HQUERY>(query), path, userdata, &c) != ERROR_SUCCESS)
            return false;
        *counter = c;
        return true;
    }

    void collect(void* query) override { PdhCollectQueryData(static_cast<PDH_HQUERY>(query)); }

    bool read_double(void* counter, double* value) override
    {
        PDH_FMT_COUNTERVALUE v{};
        DWORD type = 0;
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
    static PdhCounterSource source;
    return source;
}

} // namespace qxwin
