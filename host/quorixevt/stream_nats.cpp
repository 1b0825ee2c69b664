// The stream over the NATS C client (libnats).
#include "stream.h"

#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "json_line.h"
#include "quorix/quorix_portable.h"
#include "stream_names.h"

namespace quorixevt {

namespace {

// The stream's duplicate window: a publish whose Nats-Msg-Id the stream already stored within this
// span is answered as a duplicate instead of being stored again. set_up_stream warns when an
// existing stream keeps less than half of it.
constexpr int64_t kDuplicateWindowNs = 2LL * 3600 * 1000000000LL; // two hours
// How many read-then-write rounds raise_entry makes for one key. A round fails when another writer
// changes the entry between its read and its update.
constexpr int kKvAttempts = 4;
// Milliseconds print_from waits for each next message before it counts the reading as stalled.
constexpr int kReadWaitMs = 5000;
// A cluster that is electing a leader answers nothing for a while: the
// set-up at start is tried again this long.
constexpr int kSetUpTries = 40;
// Together with kSetUpTries, 40 pauses of 0.5 s give the cluster about 20 seconds to answer before
// set-up gives up.
constexpr useconds_t kSetUpPause = 500000;

// The status text, with the library's last error detail added in parentheses only when that detail
// is non-empty and differs from the status text, so the same words are not printed twice.
std::string status_text(natsStatus s)
{
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    std::string out = natsStatus_GetText(s);
    if (detail != nullptr && *detail != '\0' && out != detail)
        out += std::string(" (") + detail + ")";
    return out;
}

// The JetStream code is added only when the server returned one, that is, when it is non-zero.
std::string js_text(natsStatus s, jsErrCode code)
{
    std::string out = status_text(s);
    if (code != 0)
        out += ", JetStream error " + std::to_string(static_cast<int>(code));
    return out;
}

// Splits a comma-separated list and trims spaces and tabs around each entry; blank entries are
// dropped, so "a, ,b" gives {"a", "b"}.
std::vector<std::string> split_urls(const std::string& urls)
{
    std::vector<std::string> out;
    std::stringstream in(urls);
    for (std::string url; std::getline(in, url, ',');) {
        const size_t first = url.find_first_not_of(" \t");
        if (first != std::string::npos)
            out.push_back(url.substr(first, url.find_last_not_of(" \t") - first + 1));
    }
    return out;
}

// Each line goes to stderr with a UTC timestamp and is flushed at once, so nothing is lost if the
// process ends.
void log_line(const std::string& line)
{
    std::fprintf(stderr, "%s quorixevt: %s\n", qxhost::utc_timestamp().c_str(), line.c_str());
    std::fflush(stderr);
}

// Options shared by the sink and the reader; null and why.
natsOptions* make_options(const StreamSettings& s, std::string* why)
{
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) {
        *why = "cannot start the NATS client: " + status_text(NATS_NO_MEMORY);
        return nullptr;
    }
    // ptrs points into the strings of urls, so urls must stay alive until natsOptions_SetServers
    // returns.
    std::vector<std::string> urls = split_urls(s.urls);
    std::vector<const char*> ptrs;
    for (const std::string& u : urls)
        ptrs.push_back(u.c_str());
    // An empty list counts as an invalid argument, so an empty or all-blank NATSURL fails with the
    // same message as a malformed one.
    natsStatus st = ptrs.empty() ? NATS_INVALID_ARG : natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
    if (st != NATS_OK) {
        *why = "NATSURL \"" + s.urls + "\" is not a list of NATS server URLs: " + status_text(st);
        natsOptions_Destroy(opts);
        return nullptr;
    }
    if (st == NATS_OK && !s.credentials.empty())
        st = natsOptions_SetUserCredentialsFromFiles(opts, s.credentials.c_str(), nullptr);
    if (st == NATS_OK && !s.user_file.empty()) {
        // The file is read as two whitespace-separated words, the user and then the password;
        // anything after them is ignored.
        std::ifstream in(s.user_file);
        std::string user, password;
        if (!(in >> user >> password)) {
            *why = "NATSUSERFILE " + s.user_file + " does not hold a user and a password";
            natsOptions_Destroy(opts);
            return nullptr;
        }
        st = natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
    }
    if (st == NATS_OK && !s.ca.empty())
        st = natsOptions_LoadCATrustedCertificates(opts, s.ca.c_str());
    if (st == NATS_OK)
        st = natsOptions_SetName(opts, "quorixevt");
    if (st == NATS_OK)
        st = natsOptions_SetTimeout(opts, 2000);
    if (st != NATS_OK) {
        *why = "cannot use the NATS credentials or CA: " + status_text(st);
        natsOptions_Destroy(opts);
        return nullptr;
    }
    return opts;
}

bool connect(natsConnection** nc, natsOptions* opts, const StreamSettings& s, std::string* why)
{
    const natsStatus st = natsConnection_Connect(nc, opts);
    if (st == NATS_OK)
        return true;
    *why = "cannot connect to the NATS servers " + s.urls + ": " + status_text(st);
    return false;
}

} // namespace

struct Stream::State {
    StreamSettings settings;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    // The eventfd the loop polls for completions; it stays -1 until open makes it.
    int wake = -1;
    // Publishes sent but not yet answered. It rises before each async publish and falls in on_ack,
    // after a failed publish, and in take_lost for the messages it takes back.
    std::atomic<int64_t> pending{0};
    std::atomic<bool> connected{false};
    // Set on a disconnect and cleared only by take_lost, so the loop learns of every disconnect
    // even when the reconnect already happened.
    std::atomic<bool> lost{false};

    pthread_mutex_t lock;
    std::vector<StreamDone> done;

    // The shared ledger's writer.
    pthread_t writer{};
    bool writer_started = false;
    pthread_mutex_t todo_lock;
    pthread_cond_t todo_ready;
    // The highest sequence per sender still to be written to the key-value bucket; record_written
    // raises it and the writer swaps the whole map out.
    std::map<std::string, uint64_t> todo;
    // stopping only ends the writer's wait; quitting also cuts a running batch short between
    // entries.
    bool stopping = false;
    std::atomic<bool> quitting{false}; // read between the writer's requests

    State()
    {
        pthread_mutex_init(&lock, nullptr);
        pthread_mutex_init(&todo_lock, nullptr);
        pthread_cond_init(&todo_ready, nullptr);
    }
    ~State()
    {
        pthread_cond_destroy(&todo_ready);
        pthread_mutex_destroy(&todo_lock);
        pthread_mutex_destroy(&lock);
    }

    // The descriptor is made readable by the first of a list only: the
    // loop takes the whole list at once.
    void push(StreamDone d)
    {
        pthread_mutex_lock(&lock);
        const bool first = done.empty();
        done.push_back(std::move(d));
        pthread_mutex_unlock(&lock);
        const uint64_t one = 1;
        if (first)
            (void)!write(wake, &one, sizeof one);
    }

    bool raise_entry(const std::string& key, uint64_t sequence, std::string* why);
    void write_ledger();
};

namespace {

// Runs on a library thread for each answer to an async publish. Sender and sequence are recovered
// from the Nats-Msg-Id header, so a message published without a sender comes back with an empty
// sender. The message is destroyed here.
void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure)
{
    auto* s = static_cast<Stream::State*>(closure);
    StreamDone d;
    const char* id = nullptr;
    unsigned long long sequence = 0;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr &&
        parse_message_id(id, &d.sender, &sequence))
        d.sequence = sequence;
    d.ok = pa != nullptr;
    if (d.ok) {
        d.stream_sequence = pa->Sequence;
        d.duplicate = pa->Duplicate;
    }
    if (!d.ok) {
        // The failure text prefers the server's error text, then the status text, and is "no
        // confirmation" when there is no error information at all.
        d.why = pae == nullptr ? "no confirmation"
                : pae->ErrText != nullptr && *pae->ErrText != '\0' ? std::string(pae->ErrText)
                                                                    : std::string(natsStatus_GetText(pae->Err));
    }
    natsMsg_Destroy(msg);
    // pending is lowered before the push, so when the loop wakes, ready() already sees the freed
    // slot.
    --s->pending;
    s->push(std::move(d));
}

// Clearing connected and setting lost makes ready() refuse new publishes. The empty StreamDone
// carries no sender and only wakes the loop.
void on_disconnected(natsConnection*, void* closure)
{
    auto* s = static_cast<Stream::State*>(closure);
    s->lost.store(true);
    s->connected.store(false);
    s->push(StreamDone{});
}

void on_reconnected(natsConnection*, void* closure)
{
    auto* s = static_cast<Stream::State*>(closure);
    s->connected.store(true);
    s->push(StreamDone{}); // wakes the loop: it may read again
}

// The pthread entry point of the ledger writer; it returns only after write_ledger ends on
// stopping.
void* run_writer(void* arg)
{
    static_cast<Stream::State*>(arg)->write_ledger();
    return nullptr;
}

// Three replicas, or as many as the servers known when fewer.
int automatic_replicas(natsConnection* nc)
{
    // The servers' strings are only counted and then freed. A failed lookup counts as one server.
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(nc, &servers, &count) != NATS_OK)
        return 1;
    for (int i = 0; i < count; ++i)
        free(servers[i]);
    free(servers);
    // For example, 5 known servers give 3, 2 give 2, and 0 give 1.
    return count >= 3 ? 3 : count < 1 ? 1 : count;
}

// Joins the stream's subjects for error messages, for example "a.>, b.*", or "none" when it has no
// subjects.
std::string subjects_of(const jsStreamConfig* cfg)
{
    std::string out;
    for (int i = 0; i < cfg->SubjectsLen; ++i)
        out += (i == 0 ? "" : ", ") + std::string(cfg->Subjects[i]);
    return out.empty() ? "none" : out;
}

// True only when a single subject of the stream covers the whole pattern; several subjects that
// together cover it do not count.
bool covers(const jsStreamConfig* cfg, const std::string& pattern)
{
    for (int i = 0; i < cfg->SubjectsLen; ++i) {
        if (subject_covers(cfg->Subjects[i], pattern))
            return true;
    }
    return false;
}

// A failure that a cluster electing its leader, or still gathering its
// servers, gives (too few servers for the replicas asked for is one too,
// until the time is up).
bool passing(natsStatus st, jsErrCode code)
{
    // These failures make callers wait kSetUpPause and try again instead of failing at once.
    return st == NATS_TIMEOUT || st == NATS_NO_RESPONDERS || code == JSClusterNotAvailErr ||
           code == JSClusterNotLeaderErr || code == JSClusterNoPeersErr;
}

// Stream information, tried again while the cluster elects a leader.
natsStatus patient_stream_info(jsStreamInfo** si, jsCtx* js, const std::string& name, jsErrCode* code)
{
    // At most kSetUpTries calls. The code is reset each time so an earlier error code does not
    // stick, and the last status is returned.
    natsStatus st = NATS_OK;
    for (int tries = 1; tries <= kSetUpTries; ++tries) {
        *code = static_cast<jsErrCode>(0);
        st = js_GetStreamInfo(si, js, name.c_str(), nullptr, code);
        if (!passing(st, *code))
            break;
        usleep(kSetUpPause);
    }
    return st;
}

// Reads the stream and, when it is not found, creates it with file storage, the given replicas and
// the duplicate window. The stream is accepted only if one of its subjects covers "<subject>.>".
// *again is written only on a failure.
bool set_up_stream(jsCtx* js, const StreamSettings& s, int replicas, std::string* why, bool* again)
{
    // For example, the prefix "ev.prod" gives "ev.prod.>", which every publish subject
    // "ev.prod.<host token>" matches.
    const std::string pattern = s.subject + ".>";
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus st = js_GetStreamInfo(&si, js, s.stream.c_str(), nullptr, &code);
    if (st == NATS_NOT_FOUND) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {pattern.c_str()};
        cfg.Name = s.stream.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = replicas;
        cfg.Duplicates = kDuplicateWindowNs;
        st = js_AddStream(&si, js, &cfg, nullptr, &code);
        if (st != NATS_OK && code == JSStreamNameExistErr) // another sink made it first
            st = js_GetStreamInfo(&si, js, s.stream.c_str(), nullptr, &code);
        else if (st != NATS_OK) {
            *why = "cannot create the stream " + s.stream + " with " + std::to_string(replicas) +
                   " replicas: " + js_text(st, code);
            *again = passing(st, code);
            return false;
        }
    }
    // Reached with a failure from the first read (other than not found) or from the re-read after
    // the name clash.
    if (st != NATS_OK) {
        *again = passing(st, code);
        *why = "cannot read the stream " + s.stream + ": " + js_text(st, code);
        return false;
    }
    // A window below half of two hours, that is below one hour, is only logged: a 120-second
    // window logs "120 s only" and publishing goes on.
    const bool ok = covers(si->Config, pattern);
    if (!ok)
        *why = "the stream " + s.stream + " takes the subjects " + subjects_of(si->Config) + ", not " + pattern +
               ": refusing to publish there";
    else if (si->Config->Duplicates < kDuplicateWindowNs / 2)
        log_line("the stream " + s.stream + " catches duplicates for " +
                 std::to_string(si->Config->Duplicates / 1000000000LL) +
                 " s only: a sender that comes back later may be written twice");
    jsStreamInfo_Destroy(si);
    return ok;
}

// History 1 keeps only the latest value of each key. Any failed create is followed by another
// open, so the create's own error is replaced by the open's.
bool set_up_bucket(jsCtx* js, const StreamSettings& s, int replicas, kvStore** kv, std::string* why, bool* again)
{
    natsStatus st = js_KeyValue(kv, js, s.bucket.c_str());
    if (st == NATS_NOT_FOUND) {
        kvConfig cfg;
        kvConfig_Init(&cfg);
        cfg.Bucket = s.bucket.c_str();
        cfg.History = 1;
        cfg.StorageType = js_FileStorage;
        cfg.Replicas = replicas;
        st = js_CreateKeyValue(kv, js, &cfg);
        if (st != NATS_OK) // another sink made it first?
            st = js_KeyValue(kv, js, s.bucket.c_str());
    }
    // Key-value calls return no JetStream code, so passing judges these failures by their status
    // alone.
    if (st == NATS_OK)
        return true;
    *why = "cannot open or create the key-value bucket " + s.bucket + ": " + status_text(st);
    *again = passing(st, static_cast<jsErrCode>(0));
    return false;
}

// Accepts 1 to 20 ASCII digits and nothing else, with no sign or space: "42" with len 2 gives 42,
// while "4a" and an empty value give false.
bool parse_number(const char* text, int len, uint64_t* out)
{
    if (text == nullptr || len <= 0 || len > 20)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *out = v;
    return true;
}

} // namespace

// Compare-and-set: the entry ends at sequence unless it holds more.
bool Stream::State::raise_entry(const std::string& key, uint64_t sequence, std::string* why)
{
    // Each round reads the entry. When it is absent, create fails if another writer made it first,
    // which leads to another round. When it is present, the update is conditioned on the revision
    // just read, so a concurrent change makes it fail and the round repeats.
    const std::string value = std::to_string(sequence);
    natsStatus st = NATS_OK;
    for (int attempt = 0; attempt < kKvAttempts && !quitting.load(); ++attempt) {
        kvEntry* e = nullptr;
        uint64_t rev = 0;
        st = kvStore_Get(&e, kv, key.c_str());
        if (st == NATS_NOT_FOUND) {
            st = kvStore_Create(&rev, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
        } else if (st == NATS_OK) {
            uint64_t held = 0;
            const bool known = parse_number(static_cast<const char*>(kvEntry_Value(e)), kvEntry_ValueLen(e), &held);
            const uint64_t revision = kvEntry_Revision(e);
            kvEntry_Destroy(e);
            // A held value at least as high wins: with 10 held and sequence 7, nothing is written.
            // A value that is not a number is overwritten.
            if (known && held >= sequence)
                return true;
            st = kvStore_Update(&rev, kv, key.c_str(), value.data(), static_cast<int>(value.size()), revision);
        }
        if (st == NATS_OK)
            return true;
    }
    *why = status_text(st);
    return false;
}

void Stream::State::write_ledger()
{
    time_t logged = 0;
    pthread_mutex_lock(&todo_lock);
    for (;;) {
        while (!stopping && todo.empty())
            pthread_cond_wait(&todo_ready, &todo_lock);
        if (stopping)
            break;
        std::map<std::string, uint64_t> batch;
        batch.swap(todo);
        pthread_mutex_unlock(&todo_lock);
        for (const auto& [key, sequence] : batch) {
            if (quitting.load())
                break; // the next sink reads the stream's duplicate window
            std::string why;
            if (raise_entry(key, sequence, &why))
                continue;
            // Failures are logged at most once per wall-clock second, however many keys fail.
            if (time_t now = time(nullptr); now != logged) {
                logged = now;
                log_line("cannot update the shared ledger " + settings.bucket + ": " + why +
                         " (the stream's duplicate window still catches a resend)");
            }
        }
        pthread_mutex_lock(&todo_lock);
    }
    pthread_mutex_unlock(&todo_lock);
}

// This build has the NATS client, so the stream can be opened.
bool Stream::available() { return true; }

Stream::Stream() : state_(std::make_unique<State>()) {}

// close() frees whatever a failed or successful open left behind.
Stream::~Stream()
{
    close();
}

// The steps run in order: check the subject prefix, build the options, connect, make the JetStream
// context with the ack handler, set up the stream and bucket, make the eventfd and start the
// writer. On failure, anything already made stays for close() to free.
bool Stream::open(const StreamSettings& settings, std::string* why)
{
    State& s = *state_;
    s.settings = settings;
    if (!valid_subject_prefix(settings.subject)) {
        *why = "NATSSUBJECT \"" + settings.subject + "\" is not a subject of plain tokens separated by dots";
        return false;
    }
    s.opts = make_options(settings, why);
    if (s.opts == nullptr)
        return false;
    // Reconnects without limit, 250 ms apart. Pings every 2 s with at most 2 unanswered, so a
    // silent server is noticed within a few seconds.
    natsOptions_SetMaxReconnect(s.opts, -1);
    natsOptions_SetReconnectWait(s.opts, 250);
    natsOptions_SetPingInterval(s.opts, 2000);
    natsOptions_SetMaxPingsOut(s.opts, 2);
    // The callbacks get &s, so the State must outlive the connection; close() waits in
    // nats_CloseAndWait for that.
    natsOptions_SetDisconnectedCB(s.opts, on_disconnected, &s);
    // Nothing is kept to be sent after a reconnect: it would go in after
    // what the lost connection lost.
    natsOptions_SetReconnectBufSize(s.opts, 1);
    natsOptions_SetReconnectedCB(s.opts, on_reconnected, &s);
    if (!connect(&s.nc, s.opts, settings, why))
        return false;
    s.connected.store(true);
    jsOptions jo;
    jsOptions_Init(&jo);
    // The library's own limit is twice ready()'s window: with a window of 100, ready() refuses at
    // 100 pending while the library stalls a publish only at 200.
    jo.PublishAsync.MaxPending = static_cast<int64_t>(settings.window) * 2;
    jo.PublishAsync.AckHandler = on_ack;
    jo.PublishAsync.AckHandlerClosure = &s;
    // How long a publish waits when the library's pending limit is reached.
    jo.PublishAsync.StallWait = settings.ack_wait_ms;
    natsStatus st = natsConnection_JetStream(&s.js, s.nc, &jo);
    if (st != NATS_OK) {
        *why = "cannot use JetStream: " + status_text(st);
        return false;
    }
    // A replicas setting of zero or less picks the count from the servers known.
    const int replicas = settings.replicas > 0 ? settings.replicas : automatic_replicas(s.nc);
    // Both steps are retried together, so the stream is read again even when only the bucket
    // failed. A retry happens only when the failure was passing, the first retry alone is logged,
    // and there are at most kSetUpTries rounds.
    for (int tries = 1;; ++tries) {
        bool again = false;
        if (set_up_stream(s.js, settings, replicas, why, &again) &&
            set_up_bucket(s.js, settings, replicas, &s.kv, why, &again))
            break;
        if (!again || tries == kSetUpTries)
            return false;
        if (tries == 1)
            log_line(*why + ": trying again");
        usleep(kSetUpPause);
    }
    // Non-blocking, so take_done's read returns at once when the counter is already zero.
    s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) {
        *why = "cannot make the stream's wake-up descriptor";
        return false;
    }
    // The writer starts last; close() joins it only when writer_started says it exists.
    s.writer_started = pthread_create(&s.writer, nullptr, run_writer, &s) == 0;
    if (!s.writer_started) {
        *why = "cannot start the shared ledger's writer";
        return false;
    }
    return true;
}

// The writer stops first because it uses kv. The connection is closed before kv, js, nc and opts
// are destroyed. Every handle is reset, so a second call finds nothing to free.
void Stream::close()
{
    State& s = *state_;
    if (s.writer_started) {
        // quitting is set before stopping, so a writer in the middle of a batch leaves it instead
        // of finishing its network writes.
        s.quitting.store(true);
        pthread_mutex_lock(&s.todo_lock);
        s.stopping = true;
        pthread_cond_signal(&s.todo_ready);
        pthread_mutex_unlock(&s.todo_lock);
        pthread_join(s.writer, nullptr);
        s.writer_started = false;
    }
    if (s.nc != nullptr)
        natsConnection_Close(s.nc);
    if (s.kv != nullptr)
        kvStore_Destroy(s.kv);
    if (s.js != nullptr)
        jsCtx_Destroy(s.js);
    if (s.nc != nullptr)
        natsConnection_Destroy(s.nc);
    if (s.opts != nullptr)
        natsOptions_Destroy(s.opts);
    // nats_CloseAndWait is called only when open got as far as making options.
    const bool used = s.opts != nullptr;
    s.kv = nullptr;
    s.js = nullptr;
    s.nc = nullptr;
    s.opts = nullptr;
    if (used)
        nats_CloseAndWait(2000); // no callback of the library outlives the state
    // The eventfd is closed last, after no callback can push to it.
    if (s.wake >= 0)
        ::close(s.wake);
    s.wake = -1;
}

// The subject is "<prefix>.<host token>": prefix "ev" and host "web 1" give "ev.web_1". An id is
// set only for a named sender; the stream's duplicate window then drops a resend with the same id.
bool Stream::publish(std::string_view host, std::string_view line, const std::string& sender, uint64_t sequence,
                     std::string* why)
{
    State& s = *state_;
    const std::string subject = s.settings.subject + "." + subject_token(host);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = s.settings.ack_wait_ms;
    std::string id;
    if (!sender.empty()) {
        id = message_id(sender, sequence);
        po.MsgId = id.c_str();
    }
    // Raised before the call, so on_ack on another thread cannot lower it before it was counted.
    ++s.pending;
    const natsStatus st = js_PublishAsync(s.js, subject.c_str(), line.data(), static_cast<int>(line.size()), &po);
    if (st == NATS_OK)
        return true;
    --s.pending;
    *why = "cannot publish to the stream " + s.settings.stream + ": " + status_text(st);
    return false;
}

// Refuses while disconnected, while a disconnect has not yet been handled by take_lost, and once
// pending reaches the window.
bool Stream::ready(std::string* why) const
{
    const State& s = *state_;
    if (!s.connected.load() || s.lost.load()) {
        *why = "no NATS server of " + s.settings.urls + " is reachable";
        return false;
    }
    if (s.pending.load() >= static_cast<int64_t>(s.settings.window)) {
        *why = std::to_string(s.settings.window) + " events wait for the stream's confirmation, the most allowed";
        return false;
    }
    return true;
}

int Stream::wake_descriptor() const
{
    return state_->wake;
}

// The eventfd read resets its counter before the list is taken. After the swap, out holds the
// queued results and its old contents are cleared from s.done.
void Stream::take_done(std::vector<StreamDone>& out)
{
    State& s = *state_;
    uint64_t count = 0;
    (void)!read(s.wake, &count, sizeof count);
    pthread_mutex_lock(&s.lock);
    out.swap(s.done);
    s.done.clear();
    pthread_mutex_unlock(&s.lock);
}

// Acts only after a disconnect once the connection is back, and returns true when it handled one.
// The messages the library still held unanswered are taken back, sorted by sender and then
// sequence, and published again; those refused go to refused with a reason.
bool Stream::take_lost(std::vector<StreamDone>& refused)
{
    State& s = *state_;
    if (!s.lost.load() || !s.connected.load())
        return false;
    s.lost.store(false);
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, s.js) != NATS_OK)
        return true; // none waited
    // Lowered by the whole count because each republish below raises it again.
    s.pending -= pending.Count;
    // The client keeps them in no order: each sender's go again in its own.
    std::vector<std::pair<StreamDone, int>> order;
    for (int i = 0; i < pending.Count; ++i) {
        StreamDone d;
        const char* id = nullptr;
        unsigned long long sequence = 0;
        if (natsMsgHeader_Get(pending.Msgs[i], "Nats-Msg-Id", &id) == NATS_OK && id != nullptr &&
            parse_message_id(id, &d.sender, &sequence))
            d.sequence = sequence;
        order.emplace_back(std::move(d), i);
    }
    // Pending A:5, B:1 and A:3 go out as A:3, A:5, B:1; messages without an id have an empty
    // sender and go first.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.sender, a.first.sequence) < std::tie(b.first.sender, b.first.sequence);
    });
    for (auto& [d, i] : order) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = s.settings.ack_wait_ms;
        ++s.pending;
        // The call takes the message when it succeeds, which leaves only the refused messages for
        // natsMsgList_Destroy.
        const natsStatus st = js_PublishMsgAsync(s.js, &pending.Msgs[i], &po);
        if (st != NATS_OK) {
            --s.pending;
            d.why = "cannot publish to the stream " + s.settings.stream + " again: " + status_text(st);
            refused.push_back(std::move(d));
        }
    }
    natsMsgList_Destroy(&pending); // what was not taken
    return true;
}

// An absent key means nothing written yet: 0 and true. A value that is not a number gives false
// with a reason.
bool Stream::written(const std::string& sender, uint64_t* sequence, std::string* why)
{
    State& s = *state_;
    kvEntry* e = nullptr;
    const natsStatus st = kvStore_Get(&e, s.kv, sender.c_str());
    *sequence = 0;
    if (st == NATS_NOT_FOUND)
        return true;
    if (st != NATS_OK) {
        *why = "cannot read the shared ledger " + s.settings.bucket + ": " + status_text(st);
        return false;
    }
    const bool ok = parse_number(static_cast<const char*>(kvEntry_Value(e)), kvEntry_ValueLen(e), sequence);
    kvEntry_Destroy(e);
    if (!ok)
        *why = "the shared ledger " + s.settings.bucket + " holds no sequence for the sender " + sender;
    return ok;
}

// Only the highest sequence per sender is kept, so several confirmations before the writer runs
// become one write: 5 and then 3 leaves 5.
void Stream::record_written(const std::string& sender, uint64_t sequence)
{
    State& s = *state_;
    pthread_mutex_lock(&s.todo_lock);
    uint64_t& v = s.todo[sender];
    if (sequence > v)
        v = sequence;
    pthread_cond_signal(&s.todo_ready);
    pthread_mutex_unlock(&s.todo_lock);
}

// Uses its own connection without callbacks and writes the events from a sequence, or from a time,
// to stdout, one per line. An empty stream, or a start sequence past the last one, prints nothing
// and returns true.
bool Stream::print_from(const StreamSettings& settings, uint64_t sequence, int64_t since_ms, std::string* why)
{
    natsOptions* opts = make_options(settings, why);
    if (opts == nullptr)
        return false;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsStreamInfo* si = nullptr;
    natsSubscription* sub = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    bool ok = connect(&nc, opts, settings, why);
    natsStatus st = NATS_OK;
    if (ok && (st = natsConnection_JetStream(&js, nc, nullptr)) != NATS_OK) {
        *why = "cannot use JetStream: " + status_text(st);
        ok = false;
    }
    if (ok && (st = patient_stream_info(&si, js, settings.stream, &code)) != NATS_OK) {
        *why = "cannot read the stream " + settings.stream + ": " + js_text(st, code);
        ok = false;
    }
    // since_ms makes the sequence irrelevant: with LastSeq 10, sequence 11 is empty only when no
    // start time is given.
    const bool empty = ok && (si->State.Msgs == 0 || (since_ms == 0 && sequence > si->State.LastSeq));
    if (ok && !empty) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = settings.stream.c_str();
        // An ordered consumer delivers in stream order and is made again by the library if a gap
        // appears.
        so.Ordered = true;
        if (since_ms != 0) {
            so.Config.DeliverPolicy = js_DeliverByStartTime;
            // Milliseconds to nanoseconds.
            so.Config.OptStartTime = since_ms * 1000000;
        } else {
            so.Config.DeliverPolicy = js_DeliverByStartSequence;
            // Sequence 0 means from the start of the stream.
            so.Config.OptStartSeq = sequence == 0 ? 1 : sequence;
        }
        const std::string filter = settings.subject + ".>";
        // Subscribing is retried like the set-up while the cluster elects a leader.
        for (int tries = 1; tries <= kSetUpTries; ++tries) {
            code = static_cast<jsErrCode>(0);
            st = js_SubscribeSync(&sub, js, filter.c_str(), nullptr, &so, &code);
            if (!passing(st, code))
                break;
            usleep(kSetUpPause);
        }
        if (st != NATS_OK) {
            *why = "cannot read the stream " + settings.stream + ": " + js_text(st, code);
            ok = false;
        } else {
            // The server's flow control bounds what waits here: no limit of
            // the client's own drops events while the output is slow.
            natsSubscription_SetPendingLimits(sub, -1, -1);
        }
    }
    // Up to the last event the stream's leader held when the reading began:
    // the consumer may sit on a server still catching up, whose count of
    // what is pending would end the reading early.
    const uint64_t end = ok && !empty ? si->State.LastSeq : 0;
    uint64_t at = 0;
    // The loop ends when a message's stream sequence reaches end. A message without readable
    // metadata leaves at unchanged, so the loop goes on until the next message or a timeout.
    while (ok && !empty && at < end) {
        natsMsg* msg = nullptr;
        st = natsSubscription_NextMsg(&msg, sub, kReadWaitMs);
        // With a start time, a timeout before the first message means no events from that time on,
        // and the result is success. With a start sequence, the same timeout is a failure.
        if (st == NATS_TIMEOUT && at == 0 && since_ms != 0)
            break; // nothing from that time on
        if (st == NATS_TIMEOUT) {
            *why = "reading the stream " + settings.stream + " stopped after sequence " + std::to_string(at) +
                   " of " + std::to_string(end);
            ok = false;
            break;
        }
        if (st != NATS_OK) {
            *why = "reading the stream " + settings.stream + " stopped: " + status_text(st);
            ok = false;
            break;
        }
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
            at = meta->Sequence.Stream;
            jsMsgMetaData_Destroy(meta);
        }
        // Each event's bytes are written as they are, followed by a newline.
        std::fwrite(natsMsg_GetData(msg), 1, static_cast<size_t>(natsMsg_GetDataLength(msg)), stdout);
        std::fputc('\n', stdout);
        natsMsg_Destroy(msg);
    }
    std::fflush(stdout);
    if (sub != nullptr)
        natsSubscription_Destroy(sub);
    if (si != nullptr)
        jsStreamInfo_Destroy(si);
    if (js != nullptr)
        jsCtx_Destroy(js);
    if (nc != nullptr)
        natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    // Waits for the library's threads to end, as close() does.
    nats_CloseAndWait(2000);
    return ok;
}

} // namespace quorixevt
