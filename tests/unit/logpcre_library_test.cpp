// The PCRE the log pattern plug-in links, the system's or one compiled from
// Debian's source: 8-bit with UTF-8 and Unicode properties, and patterns
// studied into just-in-time compiled code that matches.
#include <gtest/gtest.h>

#include <cstring>

#include "pcrelog.h"
#include "pcrelog_engine.h"

namespace {

TEST(LogPcreLibrary, IsBuiltAsDebianBuildsIt)
{
    struct Option {
        int what;
        const char* name;
    };
    // Each feature must be reported as present: `pcre_config` returns 0 for an option it knows and
    // writes 1 into `on` when the feature is built in.
    for (const Option& o : {Option{PCRE_CONFIG_JIT, "JIT"}, Option{PCRE_CONFIG_UTF8, "UTF-8"},
                            Option{PCRE_CONFIG_UNICODE_PROPERTIES, "Unicode properties"}}) {
        int on = 0;
        EXPECT_EQ(pcre_config(o.what, &on), 0) << o.name;
        EXPECT_EQ(on, 1) << o.name;
    }
    // The default newline convention must be a bare line feed.
    int newline = 0;
    pcre_config(PCRE_CONFIG_NEWLINE, &newline);
    EXPECT_EQ(newline, '\n');
    // Only the major series is pinned: the version text must begin with "8.".
    EXPECT_EQ(std::strncmp(pcre_version(), "8.", 2), 0) << pcre_version();
}

TEST(LogPcreLibrary, StudiedPatternsRunCompiled)
{
    const char* error = nullptr;
    int offset = 0;
    pcre* code = pcre_compile("ERROR disk (\\S+) (?:is )?full", 0, &error, &offset, nullptr);
    ASSERT_NE(code, nullptr) << error;
    pcre_extra* extra = qxpcre::study_pattern(code);
    ASSERT_NE(extra, nullptr);
    // The study result must carry the JIT flag, which shows the pattern was compiled to machine
    // code and not left to the interpreter.
    EXPECT_NE(extra->flags & PCRE_EXTRA_EXECUTABLE_JIT, 0u);
    // One JIT stack, starting at 32 KiB and allowed to grow to 1 MiB, serves both calls to
    // `exec_pattern` below.
    pcre_jit_stack* stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    int ovector[MATCH_OFFSET_INTS];
    const char subject[] = "12:00 ERROR disk /var is full";
    // A return of 2 is the whole match plus one group; `ovector[2]` and `ovector[3]` are group 1's
    // start and end, and "/var" runs from byte 17 up to byte 21 of the subject.
    EXPECT_EQ(qxpcre::exec_pattern(code, extra, subject, sizeof subject - 1, ovector, stack), 2);
    EXPECT_EQ(ovector[2], 17);
    EXPECT_EQ(ovector[3], 21);
    EXPECT_EQ(qxpcre::exec_pattern(code, extra, "INFO disk fine", 14, ovector, stack), PCRE_ERROR_NOMATCH);
    // The stack, the study data and the compiled pattern are each released with their own library
    // call.
    pcre_jit_stack_free(stack);
    pcre_free_study(extra);
    pcre_free(code);
}

} // namespace
