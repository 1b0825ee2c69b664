// Finding a module's library by name.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "install_paths.h"
#include "module_loader.h"

namespace qxhost {

namespace {

// Search order: each QUORIX_MODULE_PATH entry in turn, then the program's own directory, then the
// installed module directory relative to it.
std::vector<std::string> module_directories()
{
    std::vector<std::string> dirs;
    if (const std::string s = environment_value("QUORIX_MODULE_PATH"); !s.empty()) {
        // Empty entries are skipped; "a::b:" yields "a" and "b", and the last pass starts at
        // s.size().
        for (size_t start = 0; start <= s.size();) {
            size_t end = s.find(kPathListSeparator, start);
            if (end == std::string::npos)
                end = s.size();
            if (end > start)
                dirs.push_back(s.substr(start, end - start));
            start = end + 1;
        }
    }
    if (std::string own = program_directory(); !own.empty()) {
        dirs.push_back(own);
        if (std::string installed = module_dir_from_program_dir(); !installed.empty())
            dirs.push_back(std::filesystem::path(own + "/" + installed).lexically_normal().string());
    }
    return dirs;
}

} // namespace

std::string find_module(const std::string& name, std::string& error)
{
    // A name with a separator is used as given, without the extension.
    if (is_path(name)) {
        if (file_exists(name))
            return name;
        error = "no library at " + name;
        return {};
    }
    std::string searched;
    for (const std::string& dir : module_directories()) {
        std::string candidate = dir + "/" + name + kLibraryExtension;
        if (file_exists(candidate))
            return candidate;
        // The directories tried are listed in the error.
        searched += (searched.empty() ? "" : ", ") + dir;
    }
    error = "unknown module: no " + name + kLibraryExtension + " in " + (searched.empty() ? "(no directory)" : searched);
    return {};
}

} // namespace qxhost
