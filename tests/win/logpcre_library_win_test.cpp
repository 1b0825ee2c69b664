// The PCRE compiled into qx_logpcre.dll from Debian's source, on Windows
// (Wine): 8-bit with UTF-8, and patterns studied into just-in-time compiled
// code that runs in memory the system made executable.  A match left to the
// interpreter on a long line ends at its recursion limit in a thread of the
// default 1 MB of stack instead of overflowing it.
#include <windows.h>

#include <cstring>

#include "pcrelog.h"
#include "pcrelog_engine.h"
#include "win_check.h"

namespace {

pcre* compile(const char* pattern)
{
    const char* error = nullptr;
    int offset = 0;
    return pcre_compile(pattern, 0, &error, &offset, nullptr);
}

void check_compiled_matching()
{
    pcre* code = compile("ERROR disk (\\S+) (?:is )?full");
    CHECK_EQ(code != nullptr, 1);
    if (code == nullptr)
        return;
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
}

struct DeepMatch {
    const char* pattern;
    int rc = 0;
};

DWORD WINAPI interpret_long_line(void* arg)
{
    auto* m = static_cast<DeepMatch*>(arg);
    static char line[8191];
    std::memset(line, 'a', sizeof line);
    pcre* code = compile(m->pattern);
    int ovector[MATCH_OFFSET_INTS];
    m->rc = qxpcre::exec_pattern(code, nullptr, line, sizeof line, ovector, nullptr);
    pcre_free(code);
    return 0;
}

void check_deep_interpretation()
{
    for (const char* pattern : {"^(a|b)*c", "^((((a)))|b)*c", "^(a|ab)*c"}) {
        DeepMatch m{pattern};
        HANDLE t = CreateThread(nullptr, 1 << 20, interpret_long_line, &m, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        if (m.rc != PCRE_ERROR_RECURSIONLIMIT)
            std::printf("%s: ", pattern);
        CHECK_EQ(m.rc, PCRE_ERROR_RECURSIONLIMIT);
    }
}

} // namespace

int main()
{
    int jit = 0, utf8 = 0;
    CHECK_EQ(pcre_config(PCRE_CONFIG_JIT, &jit), 0);
    CHECK_EQ(jit, 1);
    CHECK_EQ(pcre_config(PCRE_CONFIG_UTF8, &utf8), 0);
    CHECK_EQ(utf8, 1);
    check_compiled_matching();
    check_deep_interpretation();
    return report();
}
