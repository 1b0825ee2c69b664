// Configuration search over a file read whole at open.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "config_text.h"
#include "quorix/conffile.h"

namespace {

// A file over 16 MiB is refused with EFBIG instead of being read whole.
constexpr long kMaxConfigBytes = 16L * 1024 * 1024;

// First word of a line: leading blanks and tabs skipped, ended by a blank,
// tab or quote.
std::string_view first_word(std::string_view line)
{
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    // A quote also ends the word, so a line such as keyword"value" is found under keyword.
    return line.substr(0, line.find_first_of(" \t'\""));
}

} // namespace

// text holds the whole decoded file; pos is the offset of the next line to scan; searching is set
// by search_begin and cleared by search_end.
struct ConfigFile {
    std::string text;
    std::string keyword;
    size_t pos = 0;
    bool searching = false;
};

extern "C" {

int configfile_open(ConfigFile** cf, const char* path)
{
    if (cf == nullptr || path == nullptr)
        return EINVAL;
    *cf = nullptr;
    FILE* f = qxconf::open_config_file(path);
    if (f == nullptr)
        return errno != 0 ? errno : ENOENT;
    auto* h = new (std::nothrow) ConfigFile;
    int rc = h != nullptr ? 0 : ENOMEM;
    char chunk[8192];
    size_t n = 0;
    // errno is cleared so that a read error which sets no errno is reported as EIO.
    errno = 0;
    while (rc == 0 && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // The limit is checked before appending, so the text never exceeds it: a file of exactly
        // 16 MiB is still kept.
        if (static_cast<long>(h->text.size() + n) > kMaxConfigBytes)
            rc = EFBIG;
        else
            h->text.append(chunk, n);
    }
    if (rc == 0 && std::ferror(f))
        rc = errno != 0 ? errno : EIO; // a directory gives EISDIR
    std::fclose(f);
    if (rc != 0) {
        delete h;
        return rc;
    }
    // Decoding comes after reading, so the size limit applies to the raw bytes.
    qxconf::decode_config_text(h->text, path);
    *cf = h;
    return 0;
}

int configfile_search_begin(ConfigFile* cf, const char* keyword)
{
    if (cf == nullptr || keyword == nullptr)
        return EINVAL;
    cf->keyword = keyword;
    cf->pos = 0;
    cf->searching = true;
    return 0;
}

int configfile_search_next(ConfigFile* cf, char* buffer, int size)
{
    if (cf == nullptr || buffer == nullptr || size < 1)
        return EINVAL;
    buffer[0] = '\0';
    if (!cf->searching)
        return ENOENT;
    const std::string_view text(cf->text);
    while (cf->pos < text.size()) {
        size_t end = text.find('\n', cf->pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(cf->pos, end - cf->pos);
        // pos moves past the line before the match test, so the next call resumes after a found
        // line; a last line without a newline leaves pos past the end.
        cf->pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view word = first_word(line);
        if (word.empty() || word != cf->keyword) // a blank line has no word
            continue;
        // find_first_not_of cannot return npos here, since the line holds a nonempty word.
        line.remove_prefix(line.find_first_not_of(" \t"));
        // The copy is the line from the keyword on, with any CR already removed; a longer line is
        // cut to size - 1 bytes and still returns 0.
        size_t n = std::min(line.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, line.data(), n);
        buffer[n] = '\0';
        return 0;
    }
    return ENOENT;
}

int configfile_search_end(ConfigFile* cf)
{
    if (cf == nullptr)
        return EINVAL;
    // Only stops the search; pos is reset by the next configfile_search_begin.
    cf->searching = false;
    return 0;
}

int configfile_close(ConfigFile** cf)
{
    if (cf == nullptr || *cf == nullptr)
        return EINVAL;
    delete *cf;
    *cf = nullptr;
    return 0;
}

} // extern "C"
