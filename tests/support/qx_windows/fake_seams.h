// Scripted stand-ins for the Windows plug-in's counters, disks and service
// manager, installed for the lifetime of a test.  The test changes them only
// while the poll thread waits (between clock steps).
#ifndef QX_TEST_FAKE_SEAMS_H
#define QX_TEST_FAKE_SEAMS_H

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "counter_source.h"
#include "disk_source.h"
#include "service_control.h"

namespace qxtest {

class FakeCounters final : public qxwin::CounterSource {
public:
    FakeCounters() { qxwin::Counters::install(this); }
    ~FakeCounters() override { qxwin::Counters::install(nullptr); }

    // Paths the machine offers, with the value every read gives; a path
    // offered with no value fails its reads.
    std::map<std::string, double> values;
    std::vector<std::string> offered_without_value;
    bool open_fails = false;
    int collections = 0;
    int open_queries = 0;

    bool open_query(void** query, uintptr_t userdata) override;
    bool add_counter(void* query, const char* path, uintptr_t userdata, void** counter) override;
    void collect(void* query) override;
    bool read_double(void* counter, double* value) override;
    void close_query(void* query) override;

private:
    std::vector<std::unique_ptr<std::string>> handles_;
};

struct FakeDisk {
    std::string root;
    uint64_t total = 0, free = 0;
    bool readable = true;
    bool readonly = false;
    std::optional<uint64_t> available = std::nullopt; // none: all the free space
    bool mounted = true;               // false: not in the listing, its figures still read
};

class FakeDisks final : public qxwin::DiskSource {
public:
    FakeDisks() { qxwin::Disks::install(this); }
    ~FakeDisks() override { qxwin::Disks::install(nullptr); }

    std::vector<FakeDisk> disks;
    std::function<void()> on_listing; // runs each time the disks are listed

    std::vector<qxwin::DiskRoot> fixed_disks() override;
    bool space(const char* root, qxwin::DiskSpace* space) override;
};

struct FakeService {
    qxwin::ServiceStatus status{4, 0, 100};
    uint32_t open_error = 0;  // non-zero: the open fails with it
    uint32_t query_error = 0; // non-zero: the status query fails with it
    bool start_fails = false;
};

class FakeServices final : public qxwin::ServiceControl {
public:
    FakeServices() { qxwin::Services::install(this); }
    ~FakeServices() override { qxwin::Services::install(nullptr); }

    std::map<std::string, FakeService> services; // a name not here is unknown
    bool manager_fails = false;
    std::vector<std::string> starts; // start requests, in order

    std::unique_ptr<qxwin::ServiceManager> open_manager() override;
};

} // namespace qxtest

#endif
