// A plug-in's positions kept in its state file by a writer thread.
#include "positions_file.h"

#include <algorithm>
#include <chrono>

#include "log_files.h"
#include "mutex_lock.h"
#include "quorix/quorix.h"

namespace qx {

namespace {

// Times alone (of the last pass, of a file last seen) are written at most
// this often: an idle pass costs no write.
constexpr int64_t kTimesOnlyEverySeconds = 60;
// Writes come at least this far apart; positions handed over meanwhile are
// written together (the newest) when the time is up.  Each write flushes
// the file system's journal, and with it the dirty data of the logs
// being written, which slows the passes that run then.
constexpr uint64_t kWriteGapMs = 1000;
// The writer's wait for work, renewed while nothing comes.
constexpr uint64_t kIdleWaitMs = 3600 * 1000;

// A checksum of the store without its times: what must reach the disk at
// once when it changes.
uint32_t essentials(const PositionsStore& store)
{
    uint32_t crc = 0;
    const auto add = [&crc](const void* data, size_t size) {
        crc = crc32(std::string_view(static_cast<const char*>(data), size), crc);
    };
    for (const auto& [path, log] : store.logs) {
        add(path.data(), path.size() + 1);
        add(&log.current, sizeof log.current);
        for (const FileEntry& f : log.files) {
            add(&f.identity, sizeof f.identity);
            add(&f.fingerprint, sizeof f.fingerprint);
            add(&f.offset, sizeof f.offset);
            add(&f.size, sizeof f.size);
        }
    }
    return crc;
}

// Drops what was not seen for a day: logs no longer watched, and entries of
// files gone.
void forget_gone(PositionsStore& store)
{
    const int64_t now_s = wall_clock_ns() / 1000000000;
    std::erase_if(store.logs, [now_s](const auto& log) {
        const LogPositions& p = log.second;
        return now_s - p.last_pass_ns / 1000000000 > kForgetAfterSeconds &&
               std::all_of(p.files.begin(), p.files.end(),
                           [now_s](const FileEntry& f) { return now_s - f.seen > kForgetAfterSeconds; });
    });
    for (auto& [path, log] : store.logs)
        log.drop_gone(now_s);
}

int64_t steady_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

PositionsFile::PositionsFile()
{
    pthread_mutex_init(&mutex_, nullptr);
}

PositionsFile::~PositionsFile()
{
    close();
    pthread_mutex_destroy(&mutex_);
}

void PositionsFile::load(ModuleInfo* mi, const char* module, PositionsStore& store)
{
    close();
    mi_ = mi;
    store.logs.clear();
    handed_ = 0;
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
    forget_gone(store);
    if (r == StateRead::ok)
        handed_ = essentials(store);
    handed_at_ = steady_seconds();
    stopping_ = false;
    stop_.reset();
    work_.reset();
    running_ = pthread_create(&tid_, nullptr, run, this) == 0;
}

void PositionsFile::save(const PositionsStore& store)
{
    if (path_.empty())
        return;
    const uint32_t now = essentials(store);
    if (now == handed_ && steady_seconds() - handed_at_ < kTimesOnlyEverySeconds)
        return;
    handed_ = now;
    handed_at_ = steady_seconds();
    if (!running_) {
        write(store.serialize()); // no writer thread: written here
        return;
    }
    {
        MutexLock lock(mutex_);
        pending_ = store.serialize();
        has_pending_ = true;
    }
    work_.set();
}

void PositionsFile::close()
{
    if (!running_)
        return;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    work_.set();
    stop_.set();
    pthread_join(tid_, nullptr);
    running_ = false;
}

void PositionsFile::write(const std::string& payload)
{
    std::string why;
    const bool ok = write_state_file(path_, kPositionsKind, kPositionsVersion, payload, why);
    if (!ok && !failing_)
        vector_log_entry(mi_, "Positions not kept: %s\n", why.c_str());
    failing_ = !ok;
}

// Writes the newest positions handed over until close, a write at most
// every kWriteGapMs; what is pending at close is written before the thread
// ends.
void* PositionsFile::run(void* self)
{
    auto* f = static_cast<PositionsFile*>(self);
    for (;;) {
        while (!f->work_.wait_ms(kIdleWaitMs)) {
        }
        std::string payload;
        bool stop = false, got = false;
        {
            MutexLock lock(f->mutex_);
            stop = f->stopping_;
            got = f->has_pending_;
            payload.swap(f->pending_);
            f->has_pending_ = false;
        }
        if (got)
            f->write(payload);
        if (stop)
            return nullptr;
        if (got)
            f->stop_.wait_ms(kWriteGapMs); // a stop ends the gap: what is pending is written at once
    }
}

} // namespace qx
