// A small JSON reader for tests that check documents the programs print:
// the whole text must be one value, or parse_json says where it is not.
#ifndef QX_TEST_JSON_VALUE_H
#define QX_TEST_JSON_VALUE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qxtest {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;

    // The member name of an object; a Null value when there is none.
    const JsonValue& operator[](const std::string& name) const;
    bool has(const std::string& name) const { return object.count(name) != 0; }
};

// false with why when text is not exactly one JSON value.
bool parse_json(const std::string& text, JsonValue& value, std::string& why);

} // namespace qxtest

#endif
