// Directive grammar of "passive.conf".
#include "directive.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/conffile.h"

namespace qx {

namespace {

constexpr const char* kKeywordDelims = "'\" \t";
// The object may contain blanks, because only quotes and tabs end it: "LogFile '/var/log/my
// app.log' level=3" yields the object "/var/log/my app.log".
constexpr const char* kObjectDelims = "'\"\t";
// The attribute run ends at the first blank, so its attributes are joined by commas, as in
// "level=3,objectname=disk".
constexpr const char* kAttributesDelims = " \t\r\n";
// A name ends at '=' and a value at ','; in "a=1,b=2" the names are "a" and "b" and the values are
// "1" and "2".
constexpr const char* kNameDelims = "= \t\r\n";
constexpr const char* kValueDelims = ", \t\r\n";

const AttributeSpec* find_spec(std::span<const AttributeSpec> specs, const char* name)
{
    for (const AttributeSpec& spec : specs) {
        if (std::strcmp(spec.name, name) == 0)
            return &spec;
    }
    return nullptr;
}

} // namespace

// Skips leading delimiters, then cuts the token in place with a NUL and moves past it; at the
// text's end next_ rests on the NUL, so later calls return null.
char* Tokenizer::next(const char* delims)
{
    if (next_ == nullptr)
        return nullptr;
    char* start = next_ + std::strspn(next_, delims);
    if (*start == '\0') {
        next_ = start;
        return nullptr;
    }
    char* end = start + std::strcspn(start, delims);
    if (*end != '\0')
        *end++ = '\0';
    next_ = end;
    return start;
}

long long read_long(const char* text)
{
    return std::strtoll(text, nullptr, 10);
}

LineKind split_directive(char* line, DirectiveLine& out)
{
    // Resetting out first leaves object and attributes null on the early returns.
    out = DirectiveLine{};
    Tokenizer tok(line);
    out.keyword = tok.next(kKeywordDelims);
    // An empty line and a keyword that starts with '#' both count as comments.
    if (out.keyword == nullptr || out.keyword[0] == '#')
        return LineKind::Comment;
    out.object = tok.next(kObjectDelims);
    // Blanks alone (a keyword followed by trailing blanks) name no object.
    if (out.object == nullptr || out.object[std::strspn(out.object, " ")] == '\0') {
        out.object = nullptr;
        return LineKind::NoObject;
    }
    out.attributes = tok.next(kAttributesDelims);
    return LineKind::Item;
}

namespace {

// Whether value passes the attribute's own check, and, for the event's object
// name, fits the event record.
bool fits_field(const AttributeSpec& spec, const char* value)
{
    if (spec.valid != nullptr && !spec.valid(value))
        return false;
    // Only objectname is bounded here, by kMaxObjectName bytes.
    return std::strcmp(spec.name, "objectname") != 0 || std::strlen(value) <= kMaxObjectName;
}

// Walks the attribute run: applies every readable value of a known name;
// hands unknown names to unknown(name) and unreadable values to
// unreadable(spec, value).
template <class Unknown, class Unreadable>
void walk_attributes(char* attributes, std::span<const AttributeSpec> specs, void* item, Unknown&& unknown,
                     Unreadable&& unreadable)
{
    Tokenizer tok(attributes);
    // Names and values share one tokenizer, so an unknown name's value is left to be read as the
    // next name: "x=5,a=1" gives the names "x", "5,a" and "1".
    while (char* name = tok.next(kNameDelims)) {
        const AttributeSpec* spec = find_spec(specs, name);
        if (spec == nullptr) {
            unknown(name);
            continue;
        }
        char* value = tok.next(kValueDelims);
        // A name at the end of the run with no value is dropped without a report.
        if (value == nullptr)
            continue;
        // A failed value does not stop the walk; the values before and after it are still applied
        // to item.
        if (!fits_field(*spec, value) || !spec->apply(item, value))
            unreadable(*spec, value);
    }
}

} // namespace

bool apply_attributes(char* attributes, std::span<const AttributeSpec> specs, void* item,
                      UnknownAttributeFn unknown, void* ctx)
{
    // Unknown names leave the result true; only an unreadable value makes it false.
    bool readable = true;
    walk_attributes(
        attributes, specs, item,
        [&](const char* name) {
            // Without a handler, unknown names are passed over in silence.
            if (unknown != nullptr)
                unknown(name, ctx);
        },
        [&](const AttributeSpec&, const char*) { readable = false; });
    return readable;
}

// True only for a line with an object; comments are skipped without a word.
bool split_directive_logged(ModuleInfo* mi, char* line, DirectiveLine& out)
{
    // Copied first, because splitting writes NULs into line.
    const std::string original(line);
    switch (split_directive(line, out)) {
    case LineKind::Item:
        return true;
    case LineKind::NoObject:
        vector_log_entry(mi, "Skipped a line without an object: %s\n", original.c_str());
        return false;
    case LineKind::Comment:
        break;
    }
    return false;
}

bool apply_attributes_logged(ModuleInfo* mi, const char* object, char* attributes,
                             std::span<const AttributeSpec> specs, void* item, UnknownAttributeFn unknown, void* ctx)
{
    bool readable = true;
    bool unknown_logged = false;
    walk_attributes(
        attributes, specs, item,
        [&](const char* name) {
            // With a caller's handler, only the handler hears of unknown names.
            if (unknown != nullptr) {
                unknown(name, ctx);
                return;
            }
            // Its value and the names after it read as unknown names too: one
            // line says so.
            if (!unknown_logged)
                vector_log_entry(mi, "Line for '%s': unknown attribute '%s'; it and the attributes after it are "
                                     "ignored\n",
                                 object, name);
            unknown_logged = true;
        },
        [&](const AttributeSpec& spec, const char* value) {
            // A value too long for its field is named by its start.
            const bool long_value = std::strlen(value) > 64;
            vector_log_entry(mi, "Line for '%s': %s=%.64s%s cannot be read; the line is skipped\n", object,
                             spec.name, value, long_value ? "..." : "");
            readable = false;
        });
    return readable;
}

bool read_integer(const char* text, long long min, long long max, long long& out)
{
    // Digits with an optional sign only: strtoll alone would also take
    // leading blanks.
    if (text == nullptr || (*text != '-' && *text != '+' && (*text < '0' || *text > '9')))
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // Both bounds are inclusive; overflow (ERANGE), trailing text such as "5x" and a sign alone
    // all fail.
    if (errno != 0 || *end != '\0' || end == text || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool read_decimal(const char* text, double& out)
{
    // A plain decimal figure (digits, point, exponent): strtod would also
    // take blanks, "inf", "nan" and hexadecimal.
    if (text == nullptr || *text == '\0' || text[std::strspn(text, "0123456789+-.eE")] != '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // Rejects "1e", where strtod stops at 'e', ".", where nothing is read, and "1e400", which is
    // out of range.
    if (*end != '\0' || end == text || !std::isfinite(v) || errno == ERANGE)
        return false;
    out = v;
    return true;
}

bool is_integer_in(const char* text, long long min, long long max)
{
    long long v = 0;
    return read_integer(text, min, max, v);
}

bool is_nonnegative_decimal(const char* text)
{
    double v = 0;
    return read_decimal(text, v) && v >= 0;
}

std::string line_value(char* line, const char* value_delims)
{
    Tokenizer tok(line);
    // Skips the keyword: "Interval 30" with blank delimiters yields "30", and a line with no value
    // gives an empty string.
    tok.next(" \t");
    const char* value = tok.next(value_delims);
    return value != nullptr ? value : "";
}

std::string first_value(ConfigFile* cf, const char* keyword, const char* value_delims)
{
    std::vector<char> line(kMaxDirectiveLine);
    std::string value;
    // Only the first matching line is read; later ones are ignored.
    configfile_search_begin(cf, keyword);
    // A line that fills the buffer may have been cut: no value rather than
    // a cut one.
    if (configfile_search_next(cf, line.data(), kMaxDirectiveLine) == 0 &&
        std::strlen(line.data()) < static_cast<size_t>(kMaxDirectiveLine) - 1)
        value = line_value(line.data(), value_delims);
    configfile_search_end(cf);
    return value;
}

namespace {

int read_lines(ModuleInfo* mi, const char* path, const char* keyword, int linesize, DirectiveLineFn fn, void* ctx)
{
    // A null path returns 1, a value kept apart from the errno results, without opening anything.
    if (path == nullptr)
        return 1;
    if (keyword == nullptr || fn == nullptr)
        return EINVAL;
    ConfigFile* cf = nullptr;
    if (int rc = configfile_open(&cf, path); rc != 0) {
        // ENODEV: a FIFO, a device or a socket, refused before any read.
        vector_log_entry(mi, "Cannot read configuration file %s: %s\n", path,
                         rc == ENODEV ? "not a regular file" : std::strerror(rc));
        return rc;
    }
    // linesize only raises the size: the buffer is never smaller than kMaxDirectiveLine.
    const int size = std::max(linesize, kMaxDirectiveLine);
    std::vector<char> line(static_cast<size_t>(size));
    int lines = 0;
    configfile_search_begin(cf, keyword);
    while (configfile_search_next(cf, line.data(), size) == 0) {
        // Counted before the length check, so lines skipped as too long still count and suppress
        // the "No line" notice; a line of exactly size - 1 bytes is skipped too, since it cannot
        // be told from a cut one.
        ++lines;
        // A line that fills the buffer may have been cut.
        if (std::strlen(line.data()) >= static_cast<size_t>(size) - 1)
            vector_log_entry(mi, "Skipped a %s line of %d bytes or more: %.64s...\n", keyword, size - 1,
                             line.data());
        else
            fn(line.data(), ctx);
    }
    configfile_search_end(cf);
    configfile_close(&cf);
    if (lines == 0)
        vector_log_entry(mi, "No %s line in %s: nothing to watch\n", keyword, path);
    // Skipped lines and a file without matches still return 0.
    return 0;
}

} // namespace

int read_directives(ModuleInfo* mi, const char* path, const char* keyword, DirectiveLineFn fn, void* ctx)
{
    return read_lines(mi, path, keyword, kMaxDirectiveLine, fn, ctx);
}

int read_directives(const char* path, const char* keyword, int linesize, DirectiveLineFn fn, void* ctx)
{
    // One byte holds only the NUL; a null path still returns 1 first, as in read_lines.
    if (linesize < 2)
        return path == nullptr ? 1 : EINVAL;
    // Without mi, vector_log_entry returns 22 as its header states, so this form reads without
    // logging.
    return read_lines(nullptr, path, keyword, linesize, fn, ctx);
}

} // namespace qx
