// Directive grammar of "passive.conf".
#include "directive.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "quorix/conffile.h"

namespace qx {

namespace {

constexpr const char* kKeywordDelims = "'\" \t";
constexpr const char* kObjectDelims = "'\"\t";
constexpr const char* kAttributesDelims = " \t\r\n";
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
    out = DirectiveLine{};
    Tokenizer tok(line);
    out.keyword = tok.next(kKeywordDelims);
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

void apply_attributes(char* attributes, std::span<const AttributeSpec> specs, void* item,
                      UnknownAttributeFn unknown, void* ctx)
{
    Tokenizer tok(attributes);
    while (char* name = tok.next(kNameDelims)) {
        const AttributeSpec* spec = find_spec(specs, name);
        if (spec == nullptr) {
            if (unknown != nullptr)
                unknown(name, ctx);
            continue;
        }
        if (char* value = tok.next(kValueDelims))
            spec->apply(item, value);
    }
}

std::string line_value(char* line, const char* value_delims)
{
    Tokenizer tok(line);
    tok.next(" \t");
    const char* value = tok.next(value_delims);
    return value != nullptr ? value : "";
}

std::string first_value(ConfigFile* cf, const char* keyword, const char* value_delims)
{
    char line[1024];
    std::string value;
    configfile_search_begin(cf, keyword);
    if (configfile_search_next(cf, line, sizeof line) == 0)
        value = line_value(line, value_delims);
    configfile_search_end(cf);
    return value;
}

int read_directives(const char* path, const char* keyword, int linesize, DirectiveLineFn fn, void* ctx)
{
    if (path == nullptr)
        return 1;
    if (keyword == nullptr || fn == nullptr || linesize < 2)
        return EINVAL;
    ConfigFile* cf = nullptr;
    if (int rc = configfile_open(&cf, path); rc != 0)
        return rc;
    std::vector<char> line(static_cast<size_t>(linesize));
    configfile_search_begin(cf, keyword);
    while (configfile_search_next(cf, line.data(), linesize) == 0)
        fn(line.data(), ctx);
    configfile_search_end(cf);
    configfile_close(&cf);
    return 0;
}

} // namespace qx
