// The PCRE compiled into qx_logpcre.dll from Debian's source, on Windows
// (Wine): 8-bit with UTF-8, and patterns studied into just-in-time compiled
// code that runs in memory the system made executable.
#include <cstring>

#include "pcrelog.h"
#include "pcrelog_engine.h"
#include "win_check.h"

int main()
{
    int jit = 0, utf8 = 0;
    CHECK_EQ(pcre_config(PCRE_CONFIG_JIT, &jit), 0);
    CHECK_EQ(jit, 1);
    CHECK_EQ(pcre_config(PCRE_CONFIG_UTF8, &utf8), 0);
    CHECK_EQ(utf8, 1);
    const char* error = nullptr;
    int offset = 0;
    pcre* code = pcre_compile("ERROR disk (\\S+) (?:is )?full", 0, &error, &offset, nullptr);
    CHECK_EQ(code != nullptr, 1);
    if (code == nullptr)
        return report();
    pcre_extra* extra = qxpcre::study_pattern(code);
    CHECK_EQ(extra != nullptr && (extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0, 1);
    pcre_jit_stack* stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    int ovector[MATCH_OFFSET_INTS];
    const char subject[] = "12:00 ERROR disk C: is full";
    CHECK_EQ(qxpcre::exec_pattern(code, extra, subject, sizeof subject - 1, ovector, stack), 2);
    CHECK_EQ(ovector[2], 17);
    CHECK_EQ(ovector[3], 19);
    CHECK_EQ(qxpcre::exec_pattern(code, extra, "INFO disk fine", 14, ovector, stack), PCRE_ERROR_NOMATCH);
    pcre_jit_stack_free(stack);
    pcre_free_study(extra);
    pcre_free(code);
    return report();
}
