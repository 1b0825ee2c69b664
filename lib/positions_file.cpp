// A plug-in's positions kept in its state file.
#include "positions_file.h"

#include <chrono>

#include "quorix/quorix.h"

namespace qx {

namespace {

// Times alone (of the last pass, of a file last seen) are written at most
// this often: an idle pass costs no write.
constexpr std::chrono::seconds kTimesOnlyEvery{60};

// The store without its times: what must reach the disk at once.
std::string essentials(const PositionsStore& store)
{
    PositionsStore copy = store;
    for (auto& [path, log] : copy.logs) {
        log.last_pass_ns = 0;
        for (FileEntry& f : log.files)
            f.seen = 0;
    }
    return copy.serialize();
}

int64_t steady_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void PositionsFile::load(ModuleInfo* mi, const char* module, PositionsStore& store)
{
    store.logs.clear();
    written_.clear();
    failing_ = false;
    std::string why;
    path_ = state_path(std::string("follow.") + module, &why);
    if (path_.empty()) {
        vector_log_entry(mi, "No state folder (%s): positions are not kept\n", why.c_str());
        return;
    }
    const StateRead r = load_positions(path_, store, why);
    if (r == StateRead::set_aside || r == StateRead::failed)
        vector_log_entry(mi, "Positions not read: %s\n", why.c_str());
    if (r == StateRead::ok)
        written_ = essentials(store);
    written_at_ = steady_seconds();
}

void PositionsFile::save(ModuleInfo* mi, const PositionsStore& store)
{
    if (path_.empty())
        return;
    std::string now = essentials(store);
    if (now == written_ && !failing_ && steady_seconds() - written_at_ < kTimesOnlyEvery.count())
        return;
    std::string why;
    const bool ok = write_state_file(path_, kPositionsKind, kPositionsVersion, store.serialize(), why);
    if (!ok && !failing_)
        vector_log_entry(mi, "Positions not kept: %s\n", why.c_str());
    failing_ = !ok;
    if (ok) {
        written_ = std::move(now);
        written_at_ = steady_seconds();
    }
}

} // namespace qx
