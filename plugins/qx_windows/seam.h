// Where a platform backend of the plug-in is reached: the platform's own,
// or a stand-in a test installed.
#ifndef QX_WINDOWS_SEAM_H
#define QX_WINDOWS_SEAM_H

#include <atomic>

namespace qxwin {

template <class Backend>
class Seam {
public:
    static Backend& get()
    {
        Backend* b = installed_.load(std::memory_order_acquire);
        return b != nullptr ? *b : platform();
    }
    // For tests, before the poll thread starts; null restores the platform's.
    static void install(Backend* b) { installed_.store(b, std::memory_order_release); }

private:
    static Backend& platform(); // defined by the platform's backend file
    static inline std::atomic<Backend*> installed_{nullptr};
};

} // namespace qxwin

#endif
