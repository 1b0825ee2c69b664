/*
 * Implements the scripted counter, disk and service sources that the Windows plug-in code reaches
 * once the constructors have installed them. FakeCounters returns itself as the query handle and a
 * heap-held copy of each accepted path as the counter handle, so reads look that path up in
 * values. FakeDisks answers from its disks vector. FakeServices builds a Manager that opens
 * per-name Service objects. Both keep a reference back to the FakeServices that made them, so
 * later changes to its maps and flags show in their answers.
 */
#include "fake_seams.h"

#include <algorithm>

namespace qxtest {

bool FakeCounters::open_query(void** query, uintptr_t)
{
    // A failed open is not counted. open_queries nets successful opens against close_query calls.
    if (open_fails)
        return false;
    ++open_queries;
    *query = this;
    return true;
}

bool FakeCounters::add_counter(void*, const char* path, uintptr_t, void** counter)
{
    // A path is accepted when it has a value or when it is listed as offered without one. The
    // latter still gets a handle, but read_double fails for it.
    const bool offered = values.count(path) != 0 || std::find(offered_without_value.begin(),
                                                              offered_without_value.end(), path) !=
                                                        offered_without_value.end();
    if (!offered)
        return false;
    // Each handle is a string owned through unique_ptr, so its address stays valid as handles_
    // grows, until the FakeCounters is destroyed. Adding the same path twice gives two distinct
    // handles.
    handles_.push_back(std::make_unique<std::string>(path));
    *counter = handles_.back().get();
    return true;
}

void FakeCounters::collect(void*)
{
    ++collections;
}

bool FakeCounters::read_double(void* counter, double* value)
{
    // The handle is the string made by add_counter and is looked up on every read. Changing or
    // erasing its entry in values between reads therefore changes or fails later reads.
    auto it = values.find(*static_cast<std::string*>(counter));
    if (it == values.end())
        return false;
    *value = it->second;
    return true;
}

void FakeCounters::close_query(void*)
{
    --open_queries;
}

std::vector<qxwin::DiskRoot> FakeDisks::fixed_disks()
{
    if (on_listing)
        on_listing();
    std::vector<qxwin::DiskRoot> roots;
    for (const FakeDisk& d : disks) {
        // Unmounted disks are left out of the listing, but space() still answers for them as long
        // as they are readable.
        if (d.mounted)
            roots.push_back({d.root, d.readonly});
    }
    return roots;
}

bool FakeDisks::space(const char* root, qxwin::DiskSpace* space)
{
    for (const FakeDisk& d : disks) {
        if (d.root == root && d.readable) {
            *space = {d.total, d.free, d.available.value_or(d.free)};
            return true;
        }
    }
    return false;
}

namespace {

class Service final : public qxwin::Service {
public:
    Service(FakeServices& owner, const std::string& name) : owner_(owner), name_(name) {}
    uint32_t query(qxwin::ServiceStatus* status) override
    {
        // operator[] looks the name up anew on every query, so changes to status or query_error
        // made after the open take effect. A name erased after the open is re-created with default
        // FakeService values.
        const FakeService& s = owner_.services[name_];
        if (s.query_error != 0)
            return s.query_error;
        *status = s.status;
        return 0;
    }
    bool start() override
    {
        // The request is recorded before the outcome is decided, so failed starts also appear in
        // starts.
        owner_.starts.push_back(name_);
        return !owner_.services[name_].start_fails;
    }

private:
    FakeServices& owner_;
    std::string name_;
};

class Manager final : public qxwin::ServiceManager {
public:
    explicit Manager(FakeServices& owner) : owner_(owner) {}
    std::unique_ptr<qxwin::Service> open(const char* name, uint32_t* error) override
    {
        auto it = owner_.services.find(name);
        // An unknown name fails with kUnknownService. A known name with a non-zero open_error
        // fails with that code. Neither case returns a Service.
        if (it == owner_.services.end()) {
            *error = qxwin::kUnknownService;
            return nullptr;
        }
        if (it->second.open_error != 0) {
            *error = it->second.open_error;
            return nullptr;
        }
        return std::make_unique<Service>(owner_, name);
    }

private:
    FakeServices& owner_;
};

} // namespace

std::unique_ptr<qxwin::ServiceManager> FakeServices::open_manager()
{
    if (manager_fails)
        return nullptr;
    return std::make_unique<Manager>(*this);
}

} // namespace qxtest
