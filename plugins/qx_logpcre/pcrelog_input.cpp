// The input source: follows one growing file with the shared log follower
// (rotation sets, copy-and-truncate, partial lines held until their newline,
// positions kept by identity and fingerprint) and hands every whole line to
// the group's prematch and rules.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "file_follow.h"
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

qx::LogFollower& follower_of(InputSource* is)
{
    return is->reader->follower;
}

// The record's view of the follower: descriptor, identity and position.
void mirror_follower(InputSource* is)
{
    const qx::LogFollower& f = follower_of(is);
    is->fd = f.fd();
    is->device = f.identity().volume;
    is->inode = f.identity().index;
    is->offset = static_cast<int64_t>(f.offset());
    is->last_read = std::time(nullptr);
}

// Runs the rules on a line that passed the prematch: each rule whose texts
// the line holds (or whose texts are unknown), in order, until one matches.
// 1 when a rule matched, else 0.
int try_rules(InputSource* is, const qxpcre::Line& line, const char* block_end)
{
    MatchGroup* mg = is->matchgroup;
    InputSourceReader& r = *is->reader;
    int ovector[MATCH_OFFSET_INTS];
    const int length = static_cast<int>(line.match_size);
    const qxpcre::RuleTexts& rules = r.rule_texts;
    const uint32_t present = rules.present(line, block_end);
    for (size_t k = 0; k < rules.count(); ++k) {
        if (!rules.may_match(k, present, line, block_end))
            continue;
        MatchRule* rule = rules.rule(k);
        const int rc = qxpcre::exec_pattern(rule->pcre_match, rule->pcre_match_extra, line.data, length, ovector,
                                            r.jit_stack);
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

// Hands line to the group's action when the prematch and a rule take it;
// passed: the prematch's texts alone showed that it passes.  The negative
// prematch result, 1 when a rule matched, else 0.
int match_line(InputSource* is, const qxpcre::Line& line, bool passed, const char* block_end)
{
    MatchGroup* mg = is->matchgroup;
    if (!passed) {
        int ovector[MATCH_OFFSET_INTS];
        const int pre = qxpcre::exec_pattern(mg->pcre_prematch, mg->pcre_prematch_extra, line.data,
                                             static_cast<int>(line.match_size), ovector, is->reader->jit_stack);
        if (pre < 0)
            return pre;
    }
    ++is->reader->prematch_passed;
    return try_rules(is, line, block_end);
}

// Matches the lines of each block the follower reads, checking the stop
// signal before every line it tries; with one_line, it takes one line and
// ends.  In a pass, the lines that cannot hold the prematch's texts are
// passed over in the search for them; a single line is matched as it is.
class Matcher final : public qx::LineConsumer {
public:
    Matcher(InputSource* is, bool one_line) : is_(is), one_line_(one_line) {}
    size_t consume(const char* data, size_t size) override
    {
        InputSourceReader& r = *is_->reader;
        MatchGroup* mg = is_->matchgroup;
        const qxpcre::BlockLines block(data, size, r.max_line);
        if (mg == nullptr || size == 0)
            return one_line_ && size > 0 ? block.line_at(0).size : size;
        r.rule_texts.follow(mg);
        if (r.stop != nullptr && r.stop->requested())
            return 0;
        if (one_line_) {
            const qxpcre::Line line = block.line_at(0);
            result_ = match_line(is_, line, false, data + size);
            return line.size;
        }
        return qxpcre::walk_lines(block, mg->prematch_filter, [&](const qxpcre::Line& line, bool sure) {
            if (r.stop != nullptr && r.stop->requested())
                return false;
            result_ = match_line(is_, line, sure, data + size);
            return true;
        });
    }
    int result() const { return result_; }

private:
    InputSource* is_;
    bool one_line_;
    int result_ = 0;
};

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
    is->bufalloclen = buflen < kSmallestBuffer ? kSmallestBuffer : buflen;
    is->path = strdup(path);
    is->buffer = static_cast<char*>(std::calloc(static_cast<size_t>(is->bufalloclen), 1));
    if (is->path != nullptr)
        is->reader = new (std::nothrow) InputSourceReader(is->path, static_cast<size_t>(is->bufalloclen) - 1);
    if (name != nullptr)
        is->name = strdup(name);
    if (is->path == nullptr || is->buffer == nullptr || is->reader == nullptr ||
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
    if (is->reader != nullptr)
        is->reader->rule_texts.forget();
    return 0;
}

int inputsource_open(InputSource* is)
{
    if (is == nullptr)
        return EINVAL;
    if (is_open(is))
        return EBUSY;
    if (int rc = follower_of(is).open(); rc != 0)
        return rc;
    is->state |= INPUTSOURCE_STATE_OPEN;
    mirror_follower(is);
    return 0;
}

int inputsource_close(InputSource* is)
{
    if (is == nullptr)
        return EINVAL;
    if (!is_open(is))
        return 0;
    follower_of(is).close();
    is->fd = -1;
    is->state &= ~INPUTSOURCE_STATE_OPEN;
    return 0;
}

int inputsource_line_match(InputSource* is)
{
    if (!is_open(is))
        return EINVAL;
    Matcher one(is, true);
    follower_of(is).read_on(one);
    mirror_follower(is);
    return one.result();
}

// One pass: every line appended since the previous pass, in the file
// followed, in the files rotated since and in a new file at the path.
int inputsource_process(InputSource* is)
{
    if (!is_open(is))
        return EINVAL;
    Matcher all(is, false);
    qx::LogFollower::Outcome outcome;
    const int rc = follower_of(is).pass(all, outcome);
    mirror_follower(is);
    if (rc != 0)
        return rc;
    switch (outcome) {
    case qx::LogFollower::Outcome::reopened:
        return INPUTSOURCE_REOPENED;
    case qx::LogFollower::Outcome::stopped:
        return ECANCELED;
    case qx::LogFollower::Outcome::same:
        break;
    }
    return INPUTSOURCE_SAME_FILE;
}

} // extern "C"
