// WatchProcess rules: parsing, matching and the per-rule message list.
#include "process_rules.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "directive.h"

namespace qxproc {

namespace {

// A switch that is on only when its value is the integer 1; other integers
// leave it off, a value that is no integer cannot be read.
template <uint32_t Bit>
bool set_when_one(void* item, const char* value)
{
    // The value may be any 64-bit integer; the bit is only ever set, never cleared, so on a rule
    // whose record starts zeroed "terminate=1" followed later by "terminate=0" leaves termination
    // on.
    long long v = 0;
    if (!qx::read_integer(value, INT64_MIN, INT64_MAX, v))
        return false;
    if (v == 1)
        static_cast<ProcessRule*>(item)->flags |= Bit;
    return true;
}

// The attributes a WatchProcess line may carry, each with the setter that writes it into the rule;
// an attribute left out keeps the zero the rule was allocated with, and a zero threshold or bound
// is never checked.
constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", qx::set_string<&ProcessRule::objectname>},
    {"warnmemuse", qx::set_long<&ProcessRule::warnmemuse>},
    {"critmemuse", qx::set_long<&ProcessRule::critmemuse>},
    {"cpuuseinterval", qx::set_long<&ProcessRule::cpuinterval>},
    {"warnintervalcpuuse", qx::set_long<&ProcessRule::cpuwarnuse>},
    {"critintervalcpuuse", qx::set_long<&ProcessRule::cpucrituse>},
    {"minprocs", qx::set_long<&ProcessRule::minprocs>},
    {"maxprocs", qx::set_long<&ProcessRule::maxprocs>},
    {"ruledebug", set_when_one<PROCRULE_DEBUG>},
    {"terminate", set_when_one<PROCRULE_TERMINATE>},
};

// Every item of the list must come from malloc or strdup, as the match items and messages in this
// file do.
void free_strings(SList** list)
{
    for (SList* node = *list; node != nullptr; node = slist_get_next(node))
        std::free(slist_get_data(node));
    slist_free(list);
}

// Also used on a rule whose parsing failed part way, so fields never set are still the zeroes from
// calloc.
void free_rule(ProcessRule* rule)
{
    free_strings(&rule->matchlist);
    processrule_free_messages(rule);
    std::free(rule->objectname);
    std::free(rule);
}

// The comma-separated items of list, empty ones skipped; false when out of
// memory.
bool split_match_list(const char* list, SList** items)
{
    // Example: "a,,b," gives "a" and "b"; a leading comma gives an empty first item that is
    // skipped.
    while (*list != '\0') {
        const size_t len = std::strcspn(list, ",");
        if (len > 0) {
            auto* item = static_cast<char*>(std::malloc(len + 1));
            if (item != nullptr) {
                std::memcpy(item, list, len);
                item[len] = '\0';
            }
            // Items added before a failure stay in *items and are freed by the caller through
            // free_rule.
            if (item == nullptr || slist_item_add(items, item) != 0) {
                std::free(item);
                return false;
            }
        }
        list += len;
        list += std::strspn(list, ",");
    }
    return true;
}

// Whether the items of one rule accept name: "ANY" accepts at once, "!text"
// rejects a name holding text, any other item rejects a name without it.
bool items_accept(SList* items, const char* name)
{
    // A rule without match items accepts no process.
    if (items == nullptr)
        return false;
    for (SList* node = items; node != nullptr; node = slist_get_next(node)) {
        const char* item = static_cast<const char*>(slist_get_data(node));
        // "ANY" accepts only if every item before it held: for "!init,ANY" the name "xinitd" is
        // already rejected by "!init".
        if (std::strcmp(item, "ANY") == 0)
            return true;
        const bool negated = item[0] == '!';
        const bool occurs = std::strstr(name, negated ? item + 1 : item) != nullptr;
        // Every item must hold: a plain item needs the text somewhere in the name, a negated one
        // needs it absent; strstr compares case-sensitively.
        if (occurs == negated)
            return false;
    }
    return true;
}

} // namespace

void add_rule_line(ModuleInfo* mi, SList** rules, char* line)
{
    qx::DirectiveLine d;
    const qx::LineKind kind = qx::split_directive(line, d);
    if (kind == qx::LineKind::Comment)
        return;
    if (kind == qx::LineKind::NoObject) {
        vector_log_entry(mi, "WARNING: invalid 'WatchProcess' line in configuration file. Line will be skipped.");
        return;
    }
    // calloc zeroes every threshold, bound and flag, which is what leaves an unset one inactive.
    auto* rule = static_cast<ProcessRule*>(std::calloc(1, sizeof(ProcessRule)));
    if (rule == nullptr) {
        vector_log_entry(mi, "Out of memory reading process rule %s\n", d.object);
        return;
    }
    if (!qx::apply_attributes_logged(mi, d.object, d.attributes, kAttributes, rule)) {
        free_rule(rule);
        return;
    }
    // check_cpu reports only when its consecutive count equals cpuinterval, and the count is at
    // least 1 by then, so 0 would mean no CPU message ever.
    if (rule->cpuinterval == 0)
        rule->cpuinterval = 1;
    // The match items come from the object text of the line, not from the objectname attribute.
    if (!split_match_list(d.object, &rule->matchlist)) {
        vector_log_entry(mi, "Out of memory reading process rule %s\n", d.object);
        free_rule(rule);
        return;
    }
    vector_log_entry(mi,
                     "Process watch: object='%s' warnmem=%lu critmem=%lu cpualertinterval=%lu warncpu=%lu critcpu=%lu "
                     "terminate=%d\n",
                     rule->objectname != nullptr ? rule->objectname : "", static_cast<unsigned long>(rule->warnmemuse),
                     static_cast<unsigned long>(rule->critmemuse), static_cast<unsigned long>(rule->cpuinterval),
                     static_cast<unsigned long>(rule->cpuwarnuse), static_cast<unsigned long>(rule->cpucrituse),
                     static_cast<int>(rule->flags & PROCRULE_TERMINATE));
    // A rule the list cannot take is dropped after it has already been logged as read.
    if (slist_item_add(rules, rule) != 0)
        free_rule(rule);
}

void free_rules(SList** rules)
{
    for (SList* node = *rules; node != nullptr; node = slist_get_next(node))
        free_rule(static_cast<ProcessRule*>(slist_get_data(node)));
    slist_free(rules);
}

} // namespace qxproc

extern "C" {

// The first rule in configuration order that accepts the name wins, so a process counts toward one
// rule only.
ProcessRule* rulelist_find_process_match(SList* rulelist, char* processname)
{
    if (processname == nullptr)
        return nullptr;
    for (SList* node = rulelist; node != nullptr; node = slist_get_next(node)) {
        auto* rule = static_cast<ProcessRule*>(slist_get_data(node));
        if (qxproc::items_accept(rule->matchlist, processname))
            return rule;
    }
    return nullptr;
}

// Returns 0 when the message is kept, 1 for a null rule or message, 12 when copying or adding
// fails; add_message moves the new node only on 0.
int processrule_add_message(ProcessRule* pr, int returncode, char* message, int)
{
    if (pr == nullptr || message == nullptr)
        return 1;
    // The state is raised even when the text cannot be kept.
    if (returncode > pr->rulestat.eventrc)
        pr->rulestat.eventrc = returncode;
    char* copy = strdup(message);
    if (copy == nullptr || slist_item_add(&pr->rulestat.msglist, copy) != 0) {
        std::free(copy);
        return 12;
    }
    return 0;
}

int processrule_free_messages(ProcessRule* pr)
{
    if (pr == nullptr)
        return 1;
    qxproc::free_strings(&pr->rulestat.msglist);
    // The count of head messages must go back to 0 with the list, or the next cycle's critical
    // messages would be placed after nodes that no longer exist.
    pr->rulestat.res1 = 0;
    return 0;
}

} // extern "C"
