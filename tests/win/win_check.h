// A minimal check harness for the tests that run under Wine (GoogleTest is
// not built for the Windows target).
#ifndef QX_WIN_CHECK_H
#define QX_WIN_CHECK_H

#include <cstdio>

// Count of failed checks, shared by every file that includes this header; CHECK_EQ adds to it and
// report reads it.
inline int failures = 0;

// Both sides become long long so mixed integer types compare and print with one format; a mismatch
// is printed and counted but does not stop the test.
#define CHECK_EQ(actual, expected)                                                                   \
    do {                                                                                             \
        long long a_ = static_cast<long long>(actual), e_ = static_cast<long long>(expected);        \
        if (a_ != e_) {                                                                              \
            std::printf("%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
            ++failures;                                                                              \
        }                                                                                            \
    } while (0)

// Gives 0 with no failures and 1 with any, such as 3.
inline int report()
{
    std::printf("%s (%d failures)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}

#endif
