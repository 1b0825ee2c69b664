// The directive grammar of "passive.conf": a keyword, the watched object and
// one blank-free run of name=value attributes joined by commas.
//
// Lines are cut with the C library's tokenizer rules (runs of delimiters are
// skipped, a token ends at the next delimiter, which is overwritten), so:
//  - a keyword starting with '#' makes the line a comment;
//  - the object ends at a quote or tab, so a quoted object may hold blanks
//    and an unquoted one swallows the attributes that follow it;
//  - the attribute run ends at the first blank, tab, CR or LF;
//  - an unknown attribute name consumes no value, so its value, the comma and
//    the next name are read as one unknown name: every later attribute of the
//    line falls away.
// A known name without a value is ignored.  Nothing is read past the line's
// terminating NUL.
#ifndef QX_DIRECTIVE_H
#define QX_DIRECTIVE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "quorix/conffile.h"
#include "quorix/nmodule.h"

namespace qx {

// The C library's strtok rules, with the position held here instead of in
// hidden static state.
class Tokenizer {
public:
    explicit Tokenizer(char* text = nullptr) : next_(text) {}
    void restart(char* text) { next_ = text; }
    // The next token ended by any of delims, or null when none is left.
    char* next(const char* delims);

private:
    char* next_;
};

// One attribute a directive accepts: its exact name and how its value is
// stored into the item record.  A value that cannot be read (apply returns
// false, or valid rejects it) refuses the line: the item would otherwise
// watch something other than what the line says.
struct AttributeSpec {
    const char* name;
    // Stores value into item; false when the value cannot be read for the
    // field (nothing is stored then).
    bool (*apply)(void* item, const char* value);
    // Null: the field's own reading decides; else a narrower check first.
    bool (*valid)(const char* value) = nullptr;
};

// atol-like reading: optional sign, then digits up to the first other
// character; no digits give 0; out-of-range values saturate.  For texts that
// are not directive values (rule files); directive values are read whole.
long long read_long(const char* text);

// Reads text whole as a decimal integer in [min, max] into out.
bool read_integer(const char* text, long long min, long long max, long long& out);
// Reads text whole as a finite decimal number into out.
bool read_decimal(const char* text, double& out);

// The object name an event record can carry, in bytes without its NUL: a
// longer "objectname" is refused when its line is read.
constexpr size_t kMaxObjectName = 1023;

// Whether text reads whole as a decimal integer in [min, max].
bool is_integer_in(const char* text, long long min, long long max);
// Whether text reads whole as a finite decimal number of at least 0.
bool is_nonnegative_decimal(const char* text);

// Validators for AttributeSpec::valid.
template <long long Min, long long Max>
bool integer_in(const char* text)
{
    return is_integer_in(text, Min, Max);
}
constexpr auto valid_count = integer_in<0, 4294967295LL>;            // unsigned 32-bit fields
constexpr auto valid_size = integer_in<0, 9223372036854775807LL>;     // byte counts
constexpr auto valid_switch = integer_in<-9223372036854775807LL - 1, 9223372036854775807LL>;
constexpr auto valid_port = integer_in<1, 65535>;
inline bool valid_decimal(const char* text)
{
    return is_nonnegative_decimal(text);
}

template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using object = C;
    using field = T;
};

template <auto Member>
bool set_string(void* item, const char* value)
{
    using Tr = member_traits<decltype(Member)>;
    char*& field = static_cast<typename Tr::object*>(item)->*Member;
    std::free(field); // a repeated attribute replaces the earlier value
    field = strdup(value);
    return true;
}

// The range of integer values a field of type T holds exactly (unsigned
// 64-bit fields up to the largest signed 64-bit figure).
template <class T>
constexpr long long field_min()
{
    return std::is_signed_v<T> ? static_cast<long long>(std::numeric_limits<T>::min()) : 0;
}
template <class T>
constexpr long long field_max()
{
    return std::numeric_limits<T>::max() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(std::numeric_limits<T>::max());
}

// Integer fields: the value read whole as a decimal integer the field holds
// exactly; anything else ("2GB", "abc", "-1" for an unsigned field, a
// figure wider than the field) cannot be read.
template <auto Member>
bool set_long(void* item, const char* value)
{
    using Tr = member_traits<decltype(Member)>;
    using T = typename Tr::field;
    long long v = 0;
    if (!read_integer(value, field_min<T>(), field_max<T>(), v))
        return false;
    static_cast<typename Tr::object*>(item)->*Member = static_cast<T>(v);
    return true;
}

// Decimal fields: the value read whole as a finite number.
template <auto Member>
bool set_double(void* item, const char* value)
{
    using Tr = member_traits<decltype(Member)>;
    double v = 0;
    if (!read_decimal(value, v))
        return false;
    static_cast<typename Tr::object*>(item)->*Member = static_cast<typename Tr::field>(v);
    return true;
}

// A 0/1 switch: a value read whole as a nonzero integer sets Bit in the
// flags field, zero leaves it; a value that is no integer cannot be read.
template <auto Member, uint32_t Bit>
bool set_flag(void* item, const char* value)
{
    using Tr = member_traits<decltype(Member)>;
    long long v = 0;
    if (!read_integer(value, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), v))
        return false;
    if (v != 0)
        static_cast<typename Tr::object*>(item)->*Member |= Bit;
    return true;
}

enum class LineKind {
    Item,     // object (and maybe attributes) found
    Comment,  // keyword starts with '#', or the line is empty
    NoObject, // a keyword and nothing (or only blanks) after it
};

struct DirectiveLine {
    char* keyword = nullptr;
    char* object = nullptr;
    char* attributes = nullptr; // null when the line has none
};

// Cuts line (modified in place) into keyword, object and attribute run.
LineKind split_directive(char* line, DirectiveLine& out);

// Called with each name that matches no spec.
using UnknownAttributeFn = void (*)(const char* name, void* ctx);

// Applies the attribute run (modified in place) to item; values that cannot
// be read are not stored.  False when there was such a value.
bool apply_attributes(char* attributes, std::span<const AttributeSpec> specs, void* item,
                      UnknownAttributeFn unknown = nullptr, void* ctx = nullptr);

// split_directive with its skips logged through mi: true for a line that
// names an object; a comment gives false silently, a line without an object
// (nothing, or only blanks, after the keyword) gives false and a log line.
bool split_directive_logged(ModuleInfo* mi, char* line, DirectiveLine& out);

// apply_attributes with every unknown name and every value that cannot be
// read logged through mi, naming the line by its object.  False when a value
// could not be read: the caller refuses the line rather than watch something
// other than what it says.
// unknown, when given, is handed every unknown name instead.
bool apply_attributes_logged(ModuleInfo* mi, const char* object, char* attributes,
                             std::span<const AttributeSpec> specs, void* item, UnknownAttributeFn unknown = nullptr,
                             void* ctx = nullptr);

// The value of a "KEYWORD value" line: the keyword ends at a blank or tab,
// the value at any of value_delims.  "" when the line has none.
std::string line_value(char* line, const char* value_delims);

// The value of the first line of keyword in an open configuration file.
std::string first_value(ConfigFile* cf, const char* keyword, const char* value_delims);

using DirectiveLineFn = void (*)(char* line, void* ctx);

// Lines of this many bytes or more are refused (with a log line) rather than
// cut: a cut line would watch a different object with its attributes lost.
constexpr int kMaxDirectiveLine = 65536;

// Hands every line of keyword in the file at path to fn, whole, in file
// order.  Through mi (may be null) it logs a file that cannot be read, a file
// with no line of keyword, and every over-long line it refuses.  Returns 1
// for a null path, the code of a failed configfile_open, else 0.
int read_directives(ModuleInfo* mi, const char* path, const char* keyword, DirectiveLineFn fn, void* ctx);

template <class Fn>
int read_directives(ModuleInfo* mi, const char* path, const char* keyword, Fn&& fn)
{
    using F = std::remove_reference_t<Fn>;
    return read_directives(
        mi, path, keyword, [](char* line, void* ctx) { (*static_cast<F*>(ctx))(line); }, &fn);
}

// As above without logging; lines are handed in a buffer of at least
// linesize bytes.
int read_directives(const char* path, const char* keyword, int linesize, DirectiveLineFn fn, void* ctx);

template <class Fn>
int read_directives(const char* path, const char* keyword, int linesize, Fn&& fn)
{
    using F = std::remove_reference_t<Fn>;
    return read_directives(
        path, keyword, linesize, [](char* line, void* ctx) { (*static_cast<F*>(ctx))(line); }, &fn);
}

} // namespace qx

#endif
