// The performance counters seam: the five query operations of the
// Performance Data Helper.  On Windows they are PDH itself; on Linux named
// counters computed from /proc stand behind them.
#ifndef QX_WINDOWS_COUNTER_SOURCE_H
#define QX_WINDOWS_COUNTER_SOURCE_H

#include <cstdint>

#include "seam.h"

namespace qxwin {

class CounterSource {
public:
    virtual ~CounterSource() = default;
    // A live query in *query; false when none could be opened.
    virtual bool open_query(void** query, uintptr_t userdata) = 0;
    // Adds the counter path to the query; false when the machine does not
    // offer it.
    virtual bool add_counter(void* query, const char* path, uintptr_t userdata, void** counter) = 0;
    // One collection of every counter of the query.
    virtual void collect(void* query) = 0;
    // The counter's value after the last collection; false when it has none
    // (a rate counter needs two collections).
    virtual bool read_double(void* counter, double* value) = 0;
    // Closes the query and all its counters.
    virtual void close_query(void* query) = 0;
};

using Counters = Seam<CounterSource>;

} // namespace qxwin

#endif
