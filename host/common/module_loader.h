// Finding and loading module libraries (the platform's dynamic loader).
#ifndef QXHOST_MODULE_LOADER_H
#define QXHOST_MODULE_LOADER_H

#include <string>

namespace qxhost {

// Extension of plug-in libraries on this platform (".so", ".dll").
extern const char* const kLibraryExtension;
// Separator of QUORIX_MODULE_PATH entries (':' or ';').
extern const char kPathListSeparator;

// Opens the library at path with its symbols kept local; null on failure,
// with the loader's message in error.
void* library_open(const std::string& path, std::string& error);
void* library_symbol(void* lib, const char* name);
void library_close(void* lib);

bool file_exists(const std::string& path);
bool is_path(const std::string& name); // holds a directory separator
// The directory of the running program, "" when unknown.
std::string program_directory();

// This machine's host name, "" when unknown.
std::string local_host_name();

// The library of module name: name itself when it is a path, else
// name + kLibraryExtension in the directories of QUORIX_MODULE_PATH, next to
// the running program, then in the installed module directory beside it.  "" with a
// message in error when not found.
std::string find_module(const std::string& name, std::string& error);

} // namespace qxhost

#endif
