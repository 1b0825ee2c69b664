// What a pattern's text says every match of it must hold, read
// conservatively: literal text, alternatives, small character classes,
// optional parts, groups, anchors and a leading (?i).  Anything else the
// reader is not sure of (option settings, \Q, recursion, verbs, ...) gives
// nothing, and every line is then tried with the pattern itself.
//
// The texts found are a necessary condition: a line holding none of them
// cannot match.  When the pattern is no more than a choice of such texts
// (ERROR|WARN, (?i)error|warn, [EW](RROR|ARN)) the condition is exact: a
// line matches when, and only when, it holds one of them.
#ifndef QX_PCRELOG_FILTER_H
#define QX_PCRELOG_FILTER_H

#include <string>
#include <vector>

#include "literal_search.h"

namespace qxpcre {

struct PatternTexts {
    bool caseless = false;          // the texts' letters match either case
    bool exact = false;             // holding one of the texts is matching
    std::vector<std::string> texts; // empty: nothing known
    // Further conditions that hold as well: a match also holds one text of
    // each (ERROR disk (\\w+) failed: "ERROR disk " and " failed").
    std::vector<std::vector<std::string>> also;
};

// The texts that every match of the pattern source holds (compile options 0).
PatternTexts pattern_texts(const char* source);

} // namespace qxpcre

// The texts of a pattern, ready to be searched for.
struct PatternFilter {
    qx::LiteralSearch search; // the texts
    bool exact = false;
    bool caseless = false;
    std::vector<std::vector<std::string>> also;
};

namespace qxpcre {

// A filter for the pattern source; null when nothing can be derived (or
// memory runs out), in which case every line must be tried.
PatternFilter* new_pattern_filter(const char* source);
void free_pattern_filter(PatternFilter* filter);

} // namespace qxpcre

#endif
