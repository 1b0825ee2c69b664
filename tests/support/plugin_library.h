// A plug-in library loaded with dlopen, as the agent loads it.
#ifndef QX_TEST_PLUGIN_LIBRARY_H
#define QX_TEST_PLUGIN_LIBRARY_H

#include <dlfcn.h>

#include <string>

namespace qxtest {

class PluginLibrary {
public:
    // name: the library's file name in the build's bin directory.
    explicit PluginLibrary(const std::string& name)
        : lib_(dlopen((std::string(QX_BIN_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL))
    {
    }
    ~PluginLibrary()
    {
        if (lib_ != nullptr)
            dlclose(lib_);
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return lib_ != nullptr; }
    // The exported name as a function (or object) of type F.
    template <class F = void>
    F* fn(const char* name) const
    {
        return lib_ != nullptr ? reinterpret_cast<F*>(dlsym(lib_, name)) : nullptr;
    }

private:
    void* lib_;
};

} // namespace qxtest

#endif
