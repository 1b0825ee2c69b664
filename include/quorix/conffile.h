/* Configuration search.
 *
 * configfile_open reads the whole file.  A search hands out, one by one, the
 * lines whose first word (leading blanks and tabs skipped; the word ends at a
 * blank, tab, quote or the line's end) equals the keyword exactly.  A line is
 * handed out whole, keyword first, without its line end (LF or CR LF).  A line
 * longer than the caller's buffer is cut to size - 1 bytes and NUL-terminated.
 *
 * The text is UTF-8, and so are the names it hands out: a leading byte-order
 * mark is dropped; on Windows a file that is not UTF-8 is read in the ANSI
 * code page, with one notice per file.
 *
 * Results: 0; configfile_open gives the system's error number (2 missing,
 * 13 no access, 27 larger than 16 MiB, 12 no memory); configfile_search_next
 * gives 2 when no line is left; every call gives 22 for a null argument.
 */
#ifndef QUORIX_CONFFILE_H
#define QUORIX_CONFFILE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConfigFile ConfigFile;

int configfile_open(ConfigFile** cf, const char* path);
int configfile_search_begin(ConfigFile* cf, const char* keyword);
int configfile_search_next(ConfigFile* cf, char* buffer, int size);
int configfile_search_end(ConfigFile* cf);
int configfile_close(ConfigFile** cf);

/* Where the library's notices go (one line each, without a line end); null,
 * the default, writes them to standard error. */
typedef void (*configfile_notice_fn)(const char* line);
void configfile_set_notice_handler(configfile_notice_fn handler);

#ifdef __cplusplus
}
#endif

#endif
