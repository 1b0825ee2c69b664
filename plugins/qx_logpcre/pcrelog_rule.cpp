// Match rules: the pattern, identifier, description, message template,
// attributes and match interval of one rule.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pcrelog.h"
#include "pcrelog_engine.h"

namespace {

// Room for the substrings a match can report in its offset vector.
constexpr int kOffsetPairs = MATCH_OFFSET_INTS / 2;

// Only a literal item owns a heap string; a reference item holds just a number, so it frees only
// the item itself.
void free_template_list(SList*& list)
{
    for (SList* node = list; node != nullptr; node = slist_get_next(node)) {
        auto* item = static_cast<MatchTemplate*>(slist_get_data(node));
        if (item->type == MATCHTEMPLATE_STRING)
            std::free(item->value.string);
        std::free(item);
    }
    slist_free(&list);
}

// Each attribute owns its name and value copies, which are freed with it.
void free_attribute_list(SList*& list)
{
    for (SList* node = list; node != nullptr; node = slist_get_next(node)) {
        auto* a = static_cast<MatchRuleAttribute*>(slist_get_data(node));
        std::free(a->name);
        std::free(a->value);
        std::free(a);
    }
    slist_free(&list);
}

// Appends a literal or a substring reference; false when out of memory.
bool add_literal(SList*& list, const char* text, size_t size)
{
    // If the text copy or the list append fails, both the item and its string are freed, so the
    // list never keeps a half-built item.
    auto* item = static_cast<MatchTemplate*>(std::calloc(1, sizeof(MatchTemplate)));
    if (item == nullptr)
        return false;
    item->type = MATCHTEMPLATE_STRING;
    item->value.string = qxpcre::copy_text(text, size);
    if (item->value.string == nullptr || slist_item_add(&list, item) != 0) {
        std::free(item->value.string);
        std::free(item);
        return false;
    }
    return true;
}

// The reference's digits read like atoi, held at the largest 32-bit number
// (which no match holds) instead of overflowing.
uint32_t reference_number(const char* digits, size_t count)
{
    // The loop stops once n passes UINT32_MAX, so at most one digit beyond the limit is added and
    // n cannot overflow 64 bits. For example, "4294967296" gives 4294967296, which is then capped
    // to UINT32_MAX. An empty digit run gives 0.
    uint64_t n = 0;
    for (size_t i = 0; i < count && n <= UINT32_MAX; ++i)
        n = n * 10 + static_cast<uint64_t>(digits[i] - '0');
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

bool add_reference(SList*& list, const char* digits, size_t count)
{
    // A reference item needs no string, so only the item is freed if the append fails.
    auto* item = static_cast<MatchTemplate*>(std::calloc(1, sizeof(MatchTemplate)));
    if (item == nullptr)
        return false;
    item->type = MATCHTEMPLATE_SUBSTRING;
    item->value.number = reference_number(digits, count);
    if (slist_item_add(&list, item) != 0) {
        std::free(item);
        return false;
    }
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Cuts a template into literals and '$n' references: a '$' ends the literal
// before it (kept when not empty) and starts a reference; the first
// non-digit ends the reference ('$' alone is '$0', the whole match).
bool parse_template(const char* message, SList*& list)
{
    // Trace of "disk $1 failed": the literal "disk " is added, then reference 1, then the loop
    // restarts at " failed" and adds it as the final literal. For "$1$2", no literal is added and
    // the do-while adds references 1 and 2. An empty message adds one empty literal.
    const char* p = message;
    while (true) {
        const char* literal = p;
        while (*p != '\0' && *p != '$')
            ++p;
        if (*p == '\0')
            return add_literal(list, literal, static_cast<size_t>(p - literal));
        if (p > literal && !add_literal(list, literal, static_cast<size_t>(p - literal)))
            return false;
        do {
            const char* digits = ++p; // past the '$'
            while (is_digit(*p))
                ++p;
            if (!add_reference(list, digits, static_cast<size_t>(p - digits)))
                return false;
        } while (*p == '$');
        // When the text ends right after a reference, no empty literal follows it; otherwise the
        // next literal starts at p.
        if (*p == '\0')
            return true;
    }
}

// Copies what fits of [text, text + size) to the message; the room shrinks.
void append(char*& out, size_t& room, const char* text, size_t size)
{
    // Text beyond the room is dropped silently. Once the room reaches 0, later appends copy
    // nothing, so the message is cut without an error.
    const size_t n = size < room ? size : room;
    std::memcpy(out, text, n);
    out += n;
    room -= n;
}

// Substring n of the match: nothing when the match does not hold it or its
// offsets do not lie in the subject, empty for a group that took no part.
void append_substring(char*& out, size_t& room, const MatchData& md, uint32_t n, size_t subject_size)
{
    // n must fit in the offset vector and be below the substring count from the match. With
    // substrings 2 (the whole match and group 1), "$2" yields nothing.
    if (md.ivectab == nullptr || md.subject == nullptr || n >= static_cast<uint32_t>(kOffsetPairs) ||
        static_cast<int64_t>(n) >= md.substrings)
        return;
    const int start = md.ivectab[2 * n];
    const int end = md.ivectab[2 * n + 1];
    // A negative start marks a group that took no part. The end is checked against the subject's
    // measured length so the copy stays inside the subject.
    if (start < 0 || end < start || static_cast<size_t>(end) > subject_size)
        return;
    append(out, room, md.subject + start, static_cast<size_t>(end - start));
}

} // namespace

extern "C" {

// The rule starts with one holder. From success onward it owns p, because matchrule_free frees it.
// On any failure after the mrp check, *mrp is left null and p stays with the caller.
int matchrule_new(MatchRule** mrp, pcre* p, MatchActionCallback action, void* actionarg)
{
    if (mrp == nullptr)
        return EINVAL;
    *mrp = nullptr;
    if (p == nullptr || action == nullptr)
        return EINVAL;
    auto* mr = static_cast<MatchRule*>(std::calloc(1, sizeof(MatchRule)));
    if (mr == nullptr)
        return errno != 0 ? errno : ENOMEM;
    mr->refcount = 1;
    mr->pcre_match = p;
    mr->pcre_match_extra = qxpcre::study_pattern(p);
    mr->action_function = action;
    mr->action_arg = actionarg;
    *mrp = mr;
    return 0;
}

// Each holder (the creator and every group add) drops one count, and only the last one frees the
// rule. Earlier calls return 0 and leave *mrp as it was.
int matchrule_free(MatchRule** mrp)
{
    if (mrp == nullptr || *mrp == nullptr)
        return EINVAL;
    MatchRule* mr = *mrp;
    if (--mr->refcount > 0)
        return 0;
    pcre_free_study(mr->pcre_match_extra);
    pcre_free(mr->pcre_match);
    qxpcre::free_pattern_filter(mr->match_filter);
    std::free(mr->desc);
    std::free(mr->template_str);
    free_template_list(mr->template_list);
    free_attribute_list(mr->attribute_list);
    std::free(mr);
    *mrp = nullptr;
    return 0;
}

int matchrule_set_id(MatchRule* mr, unsigned id)
{
    if (mr == nullptr)
        return EINVAL;
    mr->id = id;
    return 0;
}

int matchrule_get_id(MatchRule* mr, unsigned* idp)
{
    if (mr == nullptr || idp == nullptr)
        return EINVAL;
    *idp = mr->id;
    return 0;
}

int matchrule_set_desc(MatchRule* mr, char* desc)
{
    if (mr == nullptr || desc == nullptr)
        return EINVAL;
    // The copy is made before the old description is freed, so running out of memory keeps the old
    // description.
    char* copy = strdup(desc);
    if (copy == nullptr)
        return ENOMEM;
    std::free(mr->desc);
    mr->desc = copy;
    return 0;
}

// At most desclen - 1 bytes are copied and a zero always ends the result; a rule with no
// description gives "". With desclen 4 and "disk", the result is "dis".
int matchrule_get_desc(MatchRule* mr, char* desc, int desclen)
{
    if (mr == nullptr || desc == nullptr || desclen < 1)
        return EINVAL;
    const char* text = mr->desc != nullptr ? mr->desc : "";
    const size_t n = strnlen(text, static_cast<size_t>(desclen) - 1);
    std::memcpy(desc, text, n);
    desc[n] = '\0';
    return 0;
}

int matchrule_enable_match_interval(MatchRule* mr, unsigned intvseconds, unsigned intvmatches)
{
    if (mr == nullptr)
        return EINVAL;
    mr->intv_seconds = intvseconds;
    mr->intv_req_matches = intvmatches;
    mr->ruleflags |= MRFLAG_INTERVAL;
    return 0;
}

int matchrule_disable_match_interval(MatchRule* mr)
{
    if (mr == nullptr)
        return EINVAL;
    // Disabling clears only the flag; the stored seconds and match count stay and are still
    // reported by the getter.
    mr->ruleflags &= ~static_cast<uint32_t>(MRFLAG_INTERVAL);
    return 0;
}

int matchrule_get_match_interval(MatchRule* mr, unsigned* intvsecondsp, unsigned* intvmatchesp)
{
    if (mr == nullptr || intvsecondsp == nullptr || intvmatchesp == nullptr)
        return EINVAL;
    *intvsecondsp = mr->intv_seconds;
    *intvmatchesp = mr->intv_req_matches;
    return 0;
}

int matchrule_set_message(MatchRule* mr, char* message)
{
    if (mr == nullptr || message == nullptr)
        return EINVAL;
    // The old template is dropped before parsing. On failure, both the string and the list are
    // cleared, so the rule has no message rather than a partial one.
    std::free(mr->template_str);
    free_template_list(mr->template_list);
    mr->template_str = strdup(message);
    if (mr->template_str == nullptr || !parse_template(message, mr->template_list)) {
        std::free(mr->template_str);
        mr->template_str = nullptr;
        free_template_list(mr->template_list);
        return ENOMEM;
    }
    return 0;
}

int matchrule_set_argument(MatchRule* mr, void* arg)
{
    if (mr == nullptr)
        return EINVAL;
    mr->action_arg = arg;
    return 0;
}

int matchrule_get_argument(MatchRule* mr, void** argp)
{
    if (mr == nullptr || argp == nullptr)
        return EINVAL;
    *argp = mr->action_arg;
    return 0;
}

MatchRuleAttribute* matchrule_get_attribute(MatchRule* mr, char* name)
{
    if (mr == nullptr || name == nullptr)
        return nullptr;
    for (SList* node = mr->attribute_list; node != nullptr; node = slist_get_next(node)) {
        auto* a = static_cast<MatchRuleAttribute*>(slist_get_data(node));
        if (std::strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

char* matchrule_get_attribute_value(MatchRule* mr, char* name)
{
    MatchRuleAttribute* a = matchrule_get_attribute(mr, name);
    return a != nullptr ? a->value : nullptr;
}

int matchrule_set_attribute(MatchRule* mr, char* name, char* value)
{
    if (mr == nullptr || name == nullptr || value == nullptr)
        return EINVAL;
    // A repeated name is refused with EEXIST, so the first value set is the one that stays.
    if (matchrule_get_attribute(mr, name) != nullptr)
        return EEXIST;
    auto* a = static_cast<MatchRuleAttribute*>(std::calloc(1, sizeof(MatchRuleAttribute)));
    if (a != nullptr) {
        a->name = strdup(name);
        a->value = strdup(value);
    }
    if (a == nullptr || a->name == nullptr || a->value == nullptr || slist_item_add(&mr->attribute_list, a) != 0) {
        if (a != nullptr) {
            std::free(a->name);
            std::free(a->value);
        }
        std::free(a);
        return ENOMEM;
    }
    return 0;
}

int matchrule_delete_attribute(MatchRule* mr, char* name)
{
    if (mr == nullptr || name == nullptr)
        return EINVAL;
    MatchRuleAttribute* a = matchrule_get_attribute(mr, name);
    if (a == nullptr)
        return ENOENT;
    // The attribute is unlinked before its memory is freed, so the list never points at freed
    // data.
    slist_item_remove(&mr->attribute_list, a);
    std::free(a->name);
    std::free(a->value);
    std::free(a);
    return 0;
}

int matchrule_construct_message(MatchRule* mr, MatchData* md, char* buffer, int* buflenp)
{
    if (mr == nullptr || md == nullptr || buffer == nullptr || buflenp == nullptr || *buflenp < 1)
        return EINVAL;
    char* out = buffer;
    // One byte of the buffer is kept back for the terminating zero. With *buflenp 1, the room is 0
    // and the result is an empty string.
    size_t room = static_cast<size_t>(*buflenp) - 1;
    size_t subject_size = SIZE_MAX; // measured at the first reference
    for (SList* node = mr->template_list; node != nullptr; node = slist_get_next(node)) {
        const auto* item = static_cast<const MatchTemplate*>(slist_get_data(node));
        if (item->type == MATCHTEMPLATE_STRING) {
            append(out, room, item->value.string, std::strlen(item->value.string));
            continue;
        }
        // The subject is measured only once, and only when a reference needs it; a template with
        // only literals never reads the subject.
        if (subject_size == SIZE_MAX)
            subject_size = md->subject != nullptr ? std::strlen(md->subject) : 0;
        append_substring(out, room, *md, item->value.number, subject_size);
    }
    *out = '\0';
    *buflenp = static_cast<int>(out - buffer) + 1;
    // *buflenp becomes the written length plus the terminator. For example, "disk sda failed" in a
    // 512-byte buffer gives 16.
    return 0;
}

} // extern "C"
