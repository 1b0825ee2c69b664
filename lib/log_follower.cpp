// The log follower: passes over the followed file, its rotated files and
// the file that replaces it.
#include "log_follower.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "file_status.h"

namespace qx {

namespace {

// Bytes read at once: large enough that a read costs little per line.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr int64_t kNsPerSecond = 1000000000;
// Clock readings of file times lag the wall clock by up to a tick.
constexpr int64_t kBirthSlackNs = 50 * 1000000;
// A rotated file not known yet is read whole when it changed after the
// previous pass; older ones (moved in from elsewhere) are history.
constexpr int64_t kRotatedSlackNs = 60 * kNsPerSecond;

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t now_seconds()
{
    return wall_clock_ns() / kNsPerSecond;
}

// The folder a path lies in ("." for a bare name) and its last name.
std::pair<std::string, std::string> folder_and_name(const std::string& path)
{
    const size_t sep = path.find_last_of(kPathSeparator == '/' ? "/" : "/\\");
    if (sep == std::string::npos)
        return {".", path};
    return {sep == 0 ? path.substr(0, 1) : path.substr(0, sep), path.substr(sep + 1)};
}

bool ends_with(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool is_compressed(const std::string& name)
{
    for (const char* suffix : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".Z", ".zip", ".lzma"})
        if (ends_with(name, suffix))
            return true;
    return false;
}

// The end of the last line in [data, data + size) that is whole (ends with
// a newline or is a max-byte piece); what follows is a partial line.
size_t whole_lines_size(const char* data, size_t size, size_t max)
{
    size_t last = size;
    while (last > 0 && data[last - 1] != '\n')
        --last;
    const size_t rest = size - last;
    return last + rest / max * max;
}

} // namespace

size_t first_line_size(const char* data, size_t size, size_t max)
{
    const size_t span = std::min(size, max);
    if (const void* nl = std::memchr(data, '\n', span))
        return static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    return span;
}

bool glob_matches(const char* glob, const char* text)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*glob == '*') {
            star = glob++;
            resume = text;
        } else if (*glob == '?' || *glob == *text) {
            ++glob;
            ++text;
        } else if (star != nullptr) {
            glob = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*glob == '*')
        ++glob;
    return *glob == '\0';
}

// By default a rotated name is the log's name, a '.', '-' or '_' and a
// digit (app.log.1, app.log-20240101): app.log.audit is another log.
bool is_rotated_name(const std::string& name, const std::string& log_name, const std::string& glob)
{
    if (name == log_name || is_compressed(name))
        return false;
    if (!glob.empty())
        return glob_matches(glob.c_str(), name.c_str());
    const size_t n = log_name.size();
    return name.size() > n + 1 && name.compare(0, n, log_name) == 0 && std::strchr(".-_", name[n]) != nullptr &&
           name[n] != '\0' && name[n + 1] >= '0' && name[n + 1] <= '9';
}

Resume resume_point(LogPositions& pos, int fd, const FileIdentity& id, const FileFacts& facts)
{
    if (FileEntry* e = pos.find(id)) {
        bool same = fd < 0;
        if (fd >= 0 && fingerprint_matches(fd, e->fingerprint, same) != 0)
            same = true;
        if (same)
            return Resume::known;
        if (id == pos.current)
            return Resume::rewritten; // truncated and written again while nobody looked
        pos.forget(id); // a reused identity: another file
    }
    const int64_t made = facts.birth_ns >= 0 ? facts.birth_ns : facts.mtime_ns;
    return made >= pos.last_pass_ns - kBirthSlackNs ? Resume::new_file : Resume::older_file;
}

// A rotated file that cannot be read is logged once, until it can be.
void LogFollower::note_unreadable(const std::string& path, const FileIdentity& id, int rc)
{
    if (rc == ENOENT || std::find(unreadable_.begin(), unreadable_.end(), id) != unreadable_.end())
        return; // renamed or removed meanwhile, or logged already
    unreadable_.push_back(id);
    note(path + ": cannot read this rotated file: " + std::strerror(rc));
}

void LogFollower::readable(const FileIdentity& id)
{
    std::erase(unreadable_, id);
}

std::string find_rotated_file(const std::string& log_path, const FileIdentity& id, const std::string& glob)
{
    const auto [dir, name] = folder_and_name(log_path);
    std::vector<std::string> names;
    if (list_folder(dir, names) != 0)
        return {};
    for (const std::string& candidate : names) {
        if (!is_rotated_name(candidate, name, glob))
            continue;
        const std::string full = dir + kPathSeparator + candidate;
        FileFacts f;
        if (file_facts(full.c_str(), f) == 0 && f.regular && f.identity == id)
            return full;
    }
    return {};
}

struct LogFollower::Candidate {
    std::string path;
    FileFacts facts;
    uint64_t from = 0;
    bool known = false; // from the entry's position, once its fingerprint matches
};

LogFollower::LogFollower(std::string path, size_t max_line)
    : path_(std::move(path)),
      max_line_(std::max<size_t>(max_line, 1)),
      cap_(std::max(kBlockBytes, 2 * max_line_)),
      buf_(new char[cap_])
{
    std::tie(dir_, name_) = folder_and_name(path_);
}

LogFollower::~LogFollower()
{
    close();
}

void LogFollower::note(const std::string& text) const
{
    if (note_)
        note_(text);
}

uint64_t LogFollower::offset() const
{
    for (const FileEntry& f : pos_->files)
        if (f.identity == pos_->current)
            return f.offset;
    return 0;
}

void LogFollower::close()
{
    if (fd_ >= 0)
        close_file(fd_);
    fd_ = -1;
}

int LogFollower::open()
{
    if (fd_ >= 0)
        return EBUSY;
    return open_file(nullptr);
}

// Where reading of a file found at the path starts.
uint64_t LogFollower::start_offset(int fd, const FileIdentity& id, const FileFacts& facts, uint64_t size)
{
    switch (resume_point(*pos_, fd, id, facts)) {
    case Resume::known: {
        const uint64_t offset = pos_->find(id)->offset;
        return offset <= size ? offset : 0; // shrunk below the position: rewritten
    }
    case Resume::rewritten:
    case Resume::new_file:
        return 0;
    case Resume::older_file:
        break;
    }
    note(path_ + ": a file older than the previous pass took the path; it is followed from its size " +
         std::to_string(size));
    return size;
}

int LogFollower::open_file(const FileFacts* seen)
{
    int fd = -1;
    if (int rc = open_to_follow(path_.c_str(), &fd); rc != 0)
        return rc;
    FollowStatus st;
    FileFacts facts;
    const int rc = follow_status(fd, st);
    if (seen != nullptr && seen->identity == st.identity)
        facts = *seen;
    else if (rc == 0)
        file_facts(path_.c_str(), facts);
    if (rc != 0) {
        close_file(fd);
        return rc;
    }
    const bool first_watch = pos_->last_pass_ns == 0;
    uint64_t start = st.size; // a path watched for the first time starts at its end
    if (first_watch) {
        pos_->last_pass_ns = wall_clock_ns();
    } else {
        start = start_offset(fd, st.identity, facts, st.size);
    }
    close();
    fd_ = fd;
    pos_->current = st.identity;
    FileEntry& e = current_entry();
    e.offset = start;
    e.size = st.size;
    e.seen = now_seconds();
    take_fingerprint(fd_, e.fingerprint);
    if (first_watch)
        record_siblings_as_read();
    return 0;
}

// Whether the followed file was truncated in place (and perhaps written
// again past its old size): its beginning is no longer what it was.
bool LogFollower::truncated()
{
    FileEntry& e = current_entry();
    FollowStatus st;
    if (follow_status(fd_, st) != 0)
        return false;
    if (st.size < e.offset)
        return true;
    bool same = true;
    return fingerprint_matches(fd_, e.fingerprint, same) == 0 && !same;
}

bool LogFollower::partial_due(const FileEntry& e, size_t held)
{
    if (held == 0)
        return false;
    const int64_t now = steady_ms();
    if (!(partial_id_ == e.identity) || partial_offset_ != e.offset) {
        partial_id_ = e.identity;
        partial_offset_ = e.offset;
        partial_since_ms_ = now;
    }
    return now - partial_since_ms_ >= partial_wait_ms_;
}

namespace {

// Whether the file open as fd still begins as e's fingerprint says, checked
// after a block was read from it and before the block is handed over: a
// file truncated (and written again) before the read hands nothing of its
// new content over from the old position.  The file is left at resume.
bool head_unchanged(int fd, const FileEntry& e, uint64_t resume)
{
    bool same = true;
    if (fingerprint_matches(fd, e.fingerprint, same) != 0)
        same = true; // unreadable now: the read is taken as it came
    return same && seek_to(fd, resume) == 0;
}

} // namespace

// Reads fd from e.offset to its end, handing whole lines to the consumer.
// A last line without its newline is held (not counted as read) unless the
// file is final (rotated away) or the line has waited its bound.  A file
// not final may be truncated in place meanwhile: a block read after that
// is not handed over, and the next pass deals with the truncation.
LogFollower::Outcome LogFollower::read_file(int fd, FileEntry& e, LineConsumer& consumer, bool final)
{
    if (seek_to(fd, e.offset) != 0)
        return Outcome::same;
    char* buf = buf_.get();
    size_t held = 0;
    uint64_t at = e.offset; // where the next read starts
    for (;;) {
        const long n = read_some(fd, buf + held, static_cast<unsigned>(cap_ - held));
        if (n > 0)
            at += static_cast<uint64_t>(n);
        if (n > 0 && !final && !head_unchanged(fd, e, at))
            return Outcome::same;
        const size_t avail = held + (n > 0 ? static_cast<size_t>(n) : 0);
        const size_t whole = whole_lines_size(buf, avail, max_line_);
        const size_t handled = whole > 0 ? consumer.consume(buf, whole) : 0;
        e.offset += handled;
        if (handled < whole)
            return Outcome::stopped;
        held = avail - whole;
        std::memmove(buf, buf + whole, held);
        if (n <= 0)
            break; // the end, or a failed read, which ends reading like the end
    }
    if (final || partial_due(e, held)) {
        const size_t handled = held > 0 ? consumer.consume(buf, held) : 0;
        e.offset += handled;
        if (handled < held)
            return Outcome::stopped;
    }
    return Outcome::same;
}

LogFollower::Outcome LogFollower::read_on(LineConsumer& consumer)
{
    if (fd_ < 0)
        return Outcome::same;
    return read_file(fd_, current_entry(), consumer, false);
}

// Rotated files present when the path is first watched are history.
void LogFollower::record_siblings_as_read()
{
    std::vector<std::string> names;
    if (list_folder(dir_, names) != 0)
        return;
    for (const std::string& name : names) {
        if (!is_rotated_name(name, name_, glob_))
            continue;
        const std::string full = dir_ + kPathSeparator + name;
        FileFacts f;
        int fd = -1;
        if (file_facts(full.c_str(), f) != 0 || !f.regular || f.identity == pos_->current ||
            open_to_follow(full.c_str(), &fd) != 0)
            continue;
        FileEntry& e = pos_->entry(f.identity);
        take_fingerprint(fd, e.fingerprint);
        close_file(fd);
        e.offset = e.size = f.size;
        e.seen = now_seconds();
    }
}

// Whether a rotated file whose first bytes are head (open as fd) begins as
// the followed file did at the last pass: a copy of it, whole or still being
// written.  A head shorter than the followed file's fingerprint is compared
// with the followed file's own first bytes, while these are unchanged.
bool LogFollower::copies_followed(int fd, const Fingerprint& head)
{
    const FileEntry* cur = pos_->find(pos_->current);
    if (cur == nullptr || cur->fingerprint.length == 0 || fd_ < 0)
        return false;
    bool match = false;
    if (head.length >= cur->fingerprint.length)
        return fingerprint_matches(fd, cur->fingerprint, match) == 0 && match;
    bool intact = false;
    return fingerprint_matches(fd_, cur->fingerprint, intact) == 0 && intact &&
           fingerprint_matches(fd_, head, match) == 0 && match;
}

// A known rotated file that was found as a copy of the followed file (its
// fingerprint that one's, or shorter: found while being written) and still
// is one: what it gained is the followed file's, read there.  Its position
// follows its size and its fingerprint is taken again.
bool LogFollower::still_copies_followed(const std::string& full, FileEntry& e, uint64_t size)
{
    const FileEntry* cur = pos_->find(pos_->current);
    if (cur == nullptr || !(e.fingerprint == cur->fingerprint || e.fingerprint.length < cur->fingerprint.length))
        return false;
    int fd = -1;
    if (open_to_follow(full.c_str(), &fd) != 0)
        return false;
    Fingerprint head;
    const bool copy = take_fingerprint(fd, head) == 0 && copies_followed(fd, head);
    close_file(fd);
    if (copy) {
        e.fingerprint = head;
        e.offset = e.size = size;
    }
    return copy;
}

// Decides what of one rotated file is to be read; false when nothing.
bool LogFollower::consider_sibling(const std::string& full, const FileFacts& f, const FileEntry* copy_of,
                                   Candidate& c)
{
    c = Candidate{full, f, 0, false};
    int fd = -1;
    if (FileEntry* e = pos_->find(f.identity)) {
        e->seen = now_seconds();
        if (copy_of == nullptr && f.size > e->offset && still_copies_followed(full, *e, f.size))
            return false;
        c.from = e->offset;
        c.known = true;
        // A copy found before the truncation was put aside unread: what
        // lies beyond where the followed file stood is read from it now.
        bool copy = false;
        if (copy_of != nullptr && copy_of->fingerprint.length > 0 && open_to_follow(full.c_str(), &fd) == 0) {
            fingerprint_matches(fd, copy_of->fingerprint, copy);
            close_file(fd);
        }
        if (copy)
            c.from = e->offset = std::min(copy_of->offset, f.size);
        return f.size > c.from;
    }
    if (int rc = open_to_follow(full.c_str(), &fd); rc != 0) {
        note_unreadable(full, f.identity, rc);
        return false; // tried again at the next pass
    }
    readable(f.identity);
    bool copy = false, copy_of_current = false;
    Fingerprint head;
    take_fingerprint(fd, head);
    if (copy_of != nullptr && copy_of->fingerprint.length > 0)
        fingerprint_matches(fd, copy_of->fingerprint, copy);
    else
        copy_of_current = copies_followed(fd, head);
    close_file(fd);
    FileEntry& e = pos_->entry(f.identity);
    e.fingerprint = head;
    e.seen = now_seconds();
    e.size = f.size;
    const bool newer = f.mtime_ns >= pos_->last_pass_ns - kRotatedSlackNs;
    if (copy) {
        c.from = std::min(copy_of->offset, f.size); // a copy of the followed file, made before its truncation
    } else if (copy_of_current || !newer) {
        e.offset = f.size; // a copy of what is being read, or history
        return false;
    }
    e.offset = c.from;
    c.known = true;
    return f.size > c.from;
}

bool LogFollower::read_candidate(Candidate& c, LineConsumer& consumer, bool& stopped)
{
    int fd = -1;
    if (int rc = open_to_follow(c.path.c_str(), &fd); rc != 0) {
        note_unreadable(c.path, c.facts.identity, rc);
        return rc == ENOENT;
    }
    readable(c.facts.identity);
    FollowStatus st;
    FileEntry* e = pos_->find(c.facts.identity);
    bool same = false;
    if (follow_status(fd, st) != 0 || !(st.identity == c.facts.identity) || e == nullptr ||
        fingerprint_matches(fd, e->fingerprint, same) != 0 || !same) {
        close_file(fd); // renamed under us, or a reused identity: the next pass looks again
        if (e != nullptr && !same)
            pos_->forget(c.facts.identity);
        return false;
    }
    stopped = read_file(fd, *e, consumer, true) == Outcome::stopped;
    FollowStatus after;
    if (follow_status(fd, after) == 0)
        e->size = after.size;
    if (e->fingerprint.length < kFingerprintBytes)
        take_fingerprint(fd, e->fingerprint);
    close_file(fd);
    return true;
}

// Reads every rotated file that has lines not read yet, oldest first.
// False when the folder could not be listed or a file could not be read.
bool LogFollower::read_siblings(LineConsumer& consumer, const FileIdentity& at_path, const FileEntry* copy_of,
                                bool& stopped)
{
    std::vector<std::string> names;
    if (list_folder(dir_, names) != 0)
        return false;
    std::vector<Candidate> todo;
    for (const std::string& name : names) {
        if (!is_rotated_name(name, name_, glob_))
            continue;
        const std::string full = dir_ + kPathSeparator + name;
        FileFacts f;
        if (file_facts(full.c_str(), f) != 0 || !f.regular || f.identity == at_path || f.identity == pos_->current)
            continue;
        Candidate c;
        if (consider_sibling(full, f, copy_of, c))
            todo.push_back(std::move(c));
    }
    std::stable_sort(todo.begin(), todo.end(),
                     [](const Candidate& a, const Candidate& b) { return a.facts.mtime_ns < b.facts.mtime_ns; });
    bool complete = true;
    for (Candidate& c : todo) {
        complete = read_candidate(c, consumer, stopped) && complete;
        if (stopped)
            return false;
    }
    return complete;
}

// A truncation in place: the copies of the file that a copy-and-truncate
// made are read on from where the file stood, then the file from its start.
bool LogFollower::restart_truncated(LineConsumer& consumer, const FileIdentity& at_path, bool& stopped)
{
    const FileEntry before = current_entry();
    const bool complete = read_siblings(consumer, at_path, &before, stopped);
    if (!stopped) {
        FileEntry& e = current_entry();
        e.offset = 0;
        take_fingerprint(fd_, e.fingerprint);
    }
    return complete;
}

// The followed file grew past its fingerprint's length: the fingerprint is
// taken again over more bytes, unless the file no longer begins as the
// shorter one says (truncated meanwhile: the next pass sees it).
void LogFollower::lengthen_fingerprint(FileEntry& e)
{
    Fingerprint longer;
    bool same = false;
    if (take_fingerprint(fd_, longer) == 0 && fingerprint_matches(fd_, e.fingerprint, same) == 0 && same)
        e.fingerprint = longer;
}

// Reads the followed file on and keeps what it now is.
LogFollower::Outcome LogFollower::read_followed(LineConsumer& consumer)
{
    FileEntry& e = current_entry();
    const Outcome outcome = read_file(fd_, e, consumer, false);
    FollowStatus st;
    if (follow_status(fd_, st) == 0)
        e.size = st.size;
    if (e.fingerprint.length < kFingerprintBytes && e.size > e.fingerprint.length)
        lengthen_fingerprint(e);
    e.seen = now_seconds();
    return outcome;
}

// The truncation check comes after the rotated files were read, just
// before the followed file is: a copy-and-truncate in between is seen.
int LogFollower::pass(LineConsumer& consumer, Outcome& outcome)
{
    outcome = Outcome::stopped;
    if (fd_ < 0) {
        if (int rc = open_file(nullptr); rc != 0)
            return rc;
    }
    const int64_t started = wall_clock_ns();
    FileFacts at;
    const bool present = file_facts(path_.c_str(), at) == 0;
    const FileIdentity at_path = present ? at.identity : FileIdentity{};
    const bool rotated = present && !(at.identity == pos_->current);
    if (rotated && read_file(fd_, current_entry(), consumer, true) == Outcome::stopped)
        return 0;
    bool stopped = false;
    bool complete = read_siblings(consumer, at_path, nullptr, stopped);
    if (!stopped && !rotated && truncated())
        complete = restart_truncated(consumer, at_path, stopped) && complete;
    if (stopped)
        return 0;
    if (rotated) {
        const FileIdentity old = pos_->current;
        if (int rc = open_file(&at); rc != 0) {
            outcome = Outcome::same;
            return rc; // the old file stays followed; the next pass tries again
        }
        if (FileEntry* e = pos_->find(old))
            e->seen = now_seconds();
    }
    if (read_followed(consumer) == Outcome::stopped)
        return 0;
    if (complete)
        pos_->last_pass_ns = started;
    pos_->drop_gone(now_seconds());
    outcome = rotated ? Outcome::reopened : Outcome::same;
    return 0;
}

} // namespace qx
