// Loading plug-in libraries (the platform's dynamic loader).
#ifndef QUORIXD_MODULE_LOADER_H
#define QUORIXD_MODULE_LOADER_H

#include <string>

namespace quorixd {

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

} // namespace quorixd

#endif
