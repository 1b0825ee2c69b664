/* Match rules, match groups, the rule file and the input source of the log
 * pattern plug-in.  A group holds a pre-filter pattern and an ordered list of
 * rules; an input source follows a growing file and applies its group to
 * every new line.
 *
 * Every pattern is studied once when it is compiled (with the just-in-time
 * compiler where the library has it); the study data follows the stated
 * fields of each record, and so do the texts that every match of the
 * pattern must hold, when its text shows them: a line without them is not
 * tried. */
#ifndef QX_PCRELOG_H
#define QX_PCRELOG_H

#include <pcre.h>
#include <stdint.h>
#include <time.h>

#include "quorix/dorun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MRFLAG_INTERVAL 0x1

#define MATCHTEMPLATE_STRING 1
#define MATCHTEMPLATE_SUBSTRING 2

/* The offset vector of every match: 32 ints, room for 10 substrings. */
#define MATCH_OFFSET_INTS 32

/* inputsource_process: the same file was followed on; the file at the path
 * was replaced and the new one is now followed.  A pass ended by the stop
 * signal returns 125 (canceled); a new file at the path that cannot be
 * opened, its errno (the old file stays followed). */
#define INPUTSOURCE_SAME_FILE 11
#define INPUTSOURCE_REOPENED 10010

#define INPUTSOURCE_STATE_OPEN 0x1

typedef struct MatchRule MatchRule;

typedef struct MatchData {
    char* subject; /* the matched line, NUL-terminated */
    int* ivectab;  /* MATCH_OFFSET_INTS ints */
    int substrings;
} MatchData;

typedef int (*MatchActionCallback)(MatchRule* rule, MatchData* matchdata);

typedef struct MatchTemplate {
    int type; /* MATCHTEMPLATE_STRING or MATCHTEMPLATE_SUBSTRING */
    union {
        uint32_t number;
        char* string;
    } value;
} MatchTemplate;

typedef struct MatchRuleAttribute {
    char* name;
    char* value;
} MatchRuleAttribute;

struct MatchRule {
    int refcount;
    uint32_t id;
    char* desc;
    pcre* pcre_match;
    uint32_t ruleflags;
    uint32_t matches_total;
    time_t last_match_time;
    uint32_t intv_matches;
    time_t intv_first_match;
    uint32_t intv_seconds;
    uint32_t intv_req_matches;
    MatchActionCallback action_function;
    void* action_arg;
    char* template_str;
    SList* template_list;  /* of MatchTemplate */
    SList* attribute_list; /* of MatchRuleAttribute */
    pcre_extra* pcre_match_extra;
    struct PatternFilter* match_filter; /* texts every match holds; null: unknown */
};

typedef struct MatchGroup {
    char* name;
    pcre* pcre_prematch;
    SList* matchrule_list; /* of MatchRule */
    MatchActionCallback match_action;
    void* action_arg;
    int erroffset;
    const char* errstr;
    pcre_extra* pcre_prematch_extra;
    char* prematch_source;
    struct PatternFilter* prematch_filter; /* texts every match holds; null: unknown */
} MatchGroup;

typedef struct InputSource {
    char* name;
    char* path;
    int fd; /* low-level descriptor; -1 while closed */
    int flags;
    int state;
    uint64_t inode;  /* file index (inode number) of the followed file */
    int64_t offset;  /* bytes of the followed file consumed as lines */
    time_t last_read;
    time_t last_match;
    MatchGroup* matchgroup;
    char* buffer; /* the line handed to an action */
    int bufalloclen;
    int bufdatalen;
    uint64_t device;  /* volume of the followed file */
    struct InputSourceReader* reader;
} InputSource;

/* Rules */
int matchrule_new(MatchRule** mrp, pcre* p, MatchActionCallback action, void* actionarg);
int matchrule_free(MatchRule** mrp);
int matchrule_set_id(MatchRule* mr, unsigned id);
int matchrule_get_id(MatchRule* mr, unsigned* idp);
int matchrule_set_desc(MatchRule* mr, char* desc);
int matchrule_get_desc(MatchRule* mr, char* desc, int desclen);
int matchrule_enable_match_interval(MatchRule* mr, unsigned intvseconds, unsigned intvmatches);
int matchrule_disable_match_interval(MatchRule* mr);
int matchrule_get_match_interval(MatchRule* mr, unsigned* intvsecondsp, unsigned* intvmatchesp);
int matchrule_set_message(MatchRule* mr, char* message);
int matchrule_set_argument(MatchRule* mr, void* arg);
int matchrule_get_argument(MatchRule* mr, void** argp);
int matchrule_set_attribute(MatchRule* mr, char* name, char* value);
MatchRuleAttribute* matchrule_get_attribute(MatchRule* mr, char* name);
char* matchrule_get_attribute_value(MatchRule* mr, char* name);
int matchrule_delete_attribute(MatchRule* mr, char* name);
int matchrule_construct_message(MatchRule* mr, MatchData* md, char* buffer, int* buflenp);

/* Groups and the rule file */
int matchgroup_new(MatchGroup** mgp, char* name, char* prematch);
int matchgroup_free(MatchGroup** mgp);
int matchgroup_set_action_callback(MatchGroup* mg, MatchActionCallback maf, void* callbackarg);
int matchgroup_add_rule(MatchGroup* mg, MatchRule* mr);
int matchgroup_load_rule_file(MatchGroup* mg, char* rulefile, int filetype);

/* Input source */
int inputsource_new(InputSource** isp, char* name, char* path, int buflen);
int inputsource_free(InputSource** isp);
int inputsource_set_matchgroup(InputSource* is, MatchGroup* mg);
int inputsource_open(InputSource* is);
int inputsource_close(InputSource* is);
int inputsource_line_match(InputSource* is);
int inputsource_process(InputSource* is);

#ifdef __cplusplus
}
#endif

#endif
