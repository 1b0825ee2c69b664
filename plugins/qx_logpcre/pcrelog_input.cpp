// The input source: follows one growing file like a tail follower, through
// rotation by renaming (the old file is read to its end, the new one from its
// beginning) and truncation in place (followed from its new beginning).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "file_follow.h"
#include "file_status.h"
#include "pcrelog.h"
#include "pcrelog_engine.h"

namespace {

constexpr int kSmallestBuffer = 4096;
// Room of the compiled patterns' stack: what deep patterns on long lines need.
constexpr int kJitStackStart = 32 * 1024;
constexpr int kJitStackMax = 1024 * 1024;

bool is_open(const InputSource* is)
{
    return is != nullptr && (is->state & INPUTSOURCE_STATE_OPEN) != 0;
}

qxpcre::LineReader& lines_of(InputSource* is)
{
    return is->reader->lines;
}

void remember_identity(InputSource* is, const qx::FollowStatus& st)
{
    is->device = st.identity.volume;
    is->inode = st.identity.index;
}

qx::FileIdentity identity_of(const InputSource* is)
{
    return {is->device, is->inode};
}

// Hands line to the group's action when the prematch and a rule take it.
// The negative prematch result, 1 when a rule matched, else 0.
int match_line(InputSource* is, const qxpcre::Line& line)
{
    MatchGroup* mg = is->matchgroup;
    if (mg == nullptr)
        return 0;
    pcre_jit_stack* stack = is->reader->jit_stack;
    int ovector[MATCH_OFFSET_INTS];
    const int length = static_cast<int>(line.match_size);
    const int pre = qxpcre::exec_pattern(mg->pcre_prematch, mg->pcre_prematch_extra, line.data, length, ovector, stack);
    if (pre < 0)
        return pre;
    for (SList* node = mg->matchrule_list; node != nullptr; node = slist_get_next(node)) {
        auto* rule = static_cast<MatchRule*>(slist_get_data(node));
        const int rc = qxpcre::exec_pattern(rule->pcre_match, rule->pcre_match_extra, line.data, length, ovector, stack);
        if (rc <= 0)
            continue;
        const time_t now = std::time(nullptr);
        is->last_match = now;
        if (!qxpcre::record_match(*rule, now))
            return 1;
        // The action gets the line as a string of its own.
        std::memcpy(is->buffer, line.data, line.size);
        is->buffer[line.size] = '\0';
        MatchData md{is->buffer, ovector, rc};
        rule->action_arg = mg->action_arg;
        rule->action_function(rule, &md);
        return 1;
    }
    return 0;
}

// Reads and matches the lines of fd up to its end.
void read_lines(InputSource* is, int fd, bool followed)
{
    qxpcre::Line line;
    qxpcre::LineFilter& filter = is->reader->prematch_filter;
    while (lines_of(is).next(fd, line)) {
        if (followed)
            is->offset += static_cast<int64_t>(line.size);
        if (filter.may_match(line, lines_of(is)))
            match_line(is, line);
    }
    is->last_read = std::time(nullptr);
}

// Puts what the reader holds of the followed file back, so that the reader
// can serve another file or another position.
void unread(InputSource* is)
{
    if (lines_of(is).buffered() == 0)
        return;
    qx::seek_to(is->fd, static_cast<uint64_t>(is->offset));
    lines_of(is).discard();
}

// A file replaced at the path may still have gained lines from a writer that
// had it open: it is read once more at the pass after the replacement.
void finish_rotated(InputSource* is)
{
    if (is->rotatedfd < 0)
        return;
    unread(is);
    read_lines(is, is->rotatedfd, false);
    qx::close_file(is->rotatedfd);
    is->rotatedfd = -1;
}

// Follows the new file at the path from its beginning; the old one becomes
// the rotated file.  When the new file cannot be opened the old one stays
// followed (it was read to its end) and the next pass tries again.
int follow_new_file(InputSource* is)
{
    int fd = -1;
    if (int rc = qx::open_to_follow(is->path, &fd); rc != 0)
        return rc;
    qx::FollowStatus st;
    if (int rc = qx::follow_status(fd, st); rc != 0) {
        qx::close_file(fd);
        return rc;
    }
    finish_rotated(is);
    is->rotatedfd = is->fd;
    is->fd = fd;
    remember_identity(is, st);
    is->offset = 0;
    lines_of(is).discard();
    read_lines(is, is->fd, true);
    return INPUTSOURCE_REOPENED;
}

// A file truncated in place below what was read is followed from its start.
void follow_from_start(InputSource* is)
{
    lines_of(is).discard();
    if (qx::seek_to(is->fd, 0) != 0)
        return;
    is->offset = 0;
    read_lines(is, is->fd, true);
}

} // namespace

extern "C" {

int inputsource_new(InputSource** isp, char* name, char* path, int buflen)
{
    if (isp == nullptr)
        return EINVAL;
    *isp = nullptr;
    if (path == nullptr)
        return EINVAL;
    auto* is = static_cast<InputSource*>(std::calloc(1, sizeof(InputSource)));
    if (is == nullptr)
        return errno != 0 ? errno : ENOMEM;
    is->fd = -1;
    is->rotatedfd = -1;
    is->bufalloclen = buflen < kSmallestBuffer ? kSmallestBuffer : buflen;
    is->path = strdup(path);
    is->buffer = static_cast<char*>(std::calloc(static_cast<size_t>(is->bufalloclen), 1));
    is->reader = new (std::nothrow) InputSourceReader(static_cast<size_t>(is->bufalloclen) - 1);
    if (name != nullptr)
        is->name = strdup(name);
    if (is->path == nullptr || is->buffer == nullptr || is->reader == nullptr || !is->reader->lines.valid() ||
        (name != nullptr && is->name == nullptr)) {
        inputsource_free(&is);
        return ENOMEM;
    }
    is->reader->jit_stack = pcre_jit_stack_alloc(kJitStackStart, kJitStackMax);
    *isp = is;
    return 0;
}

int inputsource_free(InputSource** isp)
{
    if (isp == nullptr || *isp == nullptr)
        return EINVAL;
    InputSource* is = *isp;
    if (is->reader != nullptr)
        inputsource_close(is); // a source freed while open leaks no descriptor
    if (is->reader != nullptr && is->reader->jit_stack != nullptr)
        pcre_jit_stack_free(is->reader->jit_stack);
    delete is->reader;
    std::free(is->name);
    std::free(is->path);
    std::free(is->buffer);
    std::free(is);
    *isp = nullptr;
    return 0;
}

int inputsource_set_matchgroup(InputSource* is, MatchGroup* mg)
{
    if (is == nullptr || mg == nullptr)
        return EINVAL;
    is->matchgroup = mg;
    is->reader->prematch_filter.learn(mg->prematch_source, mg->pcre_prematch, mg->pcre_prematch_extra);
    return 0;
}

int inputsource_open(InputSource* is)
{
    if (is == nullptr)
        return EINVAL;
    if (is_open(is))
        return EBUSY;
    int fd = -1;
    if (int rc = qx::open_to_follow(is->path, &fd); rc != 0)
        return rc;
    qx::FollowStatus st;
    int rc = qx::follow_status(fd, st);
    if (rc == 0)
        rc = qx::seek_to(fd, st.size); // lines already written are never read
    if (rc != 0) {
        qx::close_file(fd);
        return rc;
    }
    is->fd = fd;
    remember_identity(is, st);
    is->offset = static_cast<int64_t>(st.size);
    lines_of(is).discard();
    is->state |= INPUTSOURCE_STATE_OPEN;
    return 0;
}

int inputsource_close(InputSource* is)
{
    if (is == nullptr)
        return EINVAL;
    if (!is_open(is))
        return 0;
    if (is->rotatedfd >= 0)
        qx::close_file(is->rotatedfd);
    qx::close_file(is->fd);
    is->rotatedfd = -1;
    is->fd = -1;
    lines_of(is).discard();
    is->state &= ~INPUTSOURCE_STATE_OPEN;
    return 0;
}

int inputsource_line_match(InputSource* is)
{
    if (!is_open(is))
        return EINVAL;
    is->last_read = std::time(nullptr);
    qxpcre::Line line;
    if (!lines_of(is).next(is->fd, line))
        return 0;
    is->offset += static_cast<int64_t>(line.size);
    return match_line(is, line);
}

// One pass: every line appended since the previous pass, then a look at the
// file now at the path.  A failed look (the file is gone for a moment)
// changes nothing.
int inputsource_process(InputSource* is)
{
    if (!is_open(is))
        return EINVAL;
    finish_rotated(is);
    read_lines(is, is->fd, true);
    qx::FollowStatus now;
    if (qx::follow_status(is->path, now) != 0)
        return INPUTSOURCE_SAME_FILE;
    if (!(now.identity == identity_of(is)))
        return follow_new_file(is);
    if (now.size < static_cast<uint64_t>(is->offset))
        follow_from_start(is);
    return INPUTSOURCE_SAME_FILE;
}

} // extern "C"
