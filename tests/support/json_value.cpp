/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Reader. The Reader walks one
 * string by position, and each syntax rule is a method that advances pos_ on success and returns
 * false at the first error. document accepts one value followed only by whitespace and reports the
 * byte where parsing stopped. parse_json resets the output first. operator[] hands back a shared
 * static Null for members that are absent.
 */
#include "json_value.h"

#include <cstdlib>

namespace qxtest {

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool document(JsonValue& v, std::string& why)
    {
        // The comma operator runs skip before pos_ is compared, so trailing whitespace is accepted
        // but any other trailing text fails.
        if (!value(v, 0) || (skip(), pos_ != s_.size())) {
            why = "not JSON at byte " + std::to_string(pos_) + ": " + s_.substr(pos_, 40);
            return false;
        }
        return true;
    }

private:
    void skip()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool take(char c)
    {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Matches at pos_ without skipping whitespace or checking what follows, so "trueish" reads
    // true and then fails on the leftover text.
    bool word(const char* w)
    {
        const std::string text(w);
        if (s_.compare(pos_, text.size(), text) != 0)
            return false;
        pos_ += text.size();
        return true;
    }
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            const char c = s_[pos_++];
            // Raw control characters below 0x20 are rejected inside strings, as JSON requires.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            const char e = s_[pos_++];
            const std::string plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (const size_t i = plain.find(e); i != std::string::npos) {
                out.push_back(meant[i]);
            } else if (e == 'u' && pos_ + 4 <= s_.size()) {
                const unsigned long cp = std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
                pos_ += 4;
                out += cp < 0x80 ? std::string(1, static_cast<char>(cp)) : "?"; // enough for tests
            } else {
                return false;
            }
        }
        return take('"');
    }
    bool value(JsonValue& v, int depth)
    {
        skip();
        // Nesting deeper than 64 levels fails instead of recursing further, so deeply nested input
        // cannot exhaust the stack.
        if (depth > 64 || pos_ >= s_.size())
            return false;
        const char c = s_[pos_];
        if (c == '{')
            return object(v, depth);
        if (c == '[')
            return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return string(v.string);
        }
        if (word("true") || word("false")) {
            v.kind = JsonValue::Kind::Bool;
            // c was read before word advanced, so 't' means "true" matched.
            v.boolean = c == 't';
            return true;
        }
        // v is already Null here, because every caller passes a default-constructed or freshly
        // reset value.
        if (word("null"))
            return true;
        const char* start = s_.c_str() + pos_;
        char* end = nullptr;
        // strtod reads the longest number prefix it accepts; end == start means there is no number
        // at all.
        v.number = std::strtod(start, &end);
        if (end == start)
            return false;
        v.kind = JsonValue::Kind::Number;
        pos_ += static_cast<size_t>(end - start);
        return true;
    }
    bool object(JsonValue& v, int depth)
    {
        v.kind = JsonValue::Kind::Object;
        // Only consumes the brace that value already saw.
        take('{');
        if (take('}'))
            return true;
        do {
            std::string name;
            JsonValue member;
            // A repeated member name fails the whole parse rather than keeping one of the two
            // values.
            if (!string(name) || !take(':') || !value(member, depth + 1) || v.object.count(name) != 0)
                return false;
            v.object.emplace(name, std::move(member));
        } while (take(','));
        return take('}');
    }
    bool array(JsonValue& v, int depth)
    {
        v.kind = JsonValue::Kind::Array;
        take('[');
        if (take(']'))
            return true;
        do {
            v.array.emplace_back();
            if (!value(v.array.back(), depth + 1))
                return false;
        } while (take(','));
        return take(']');
    }

    const std::string& s_;
    size_t pos_ = 0;
};

} // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const
{
    // A function-local static, so the returned reference stays valid after the call.
    static const JsonValue none;
    const auto it = object.find(name);
    return it != object.end() ? it->second : none;
}

bool parse_json(const std::string& text, JsonValue& value, std::string& why)
{
    // Resets value, so nothing from an earlier parse survives, including when this parse fails.
    value = JsonValue{};
    return Reader(text).document(value, why);
}

} // namespace qxtest
