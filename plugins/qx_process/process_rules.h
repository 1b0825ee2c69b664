// WatchProcess rules: reading a directive line into a rule and releasing
// rules.
#ifndef QX_PROCESS_RULES_H
#define QX_PROCESS_RULES_H

#include "qx_process.h"

namespace qxproc {

// Reads one "WatchProcess" line (modified in place) into a new rule appended
// to *rules; comment lines are skipped silently, lines without a match list
// with a warning.
void add_rule_line(ModuleInfo* mi, SList** rules, char* line);

// Frees every rule of rules (match items, messages, object name, record) and
// the list itself.
void free_rules(SList** rules);

} // namespace qxproc

#endif
