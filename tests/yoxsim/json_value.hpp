// A strict reader of JSON text for the timeline tests: the whole grammar, no extensions, and an
// error with its offset for anything else.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace yox::test {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        v;

    const JsonObject* Object() const;
    const JsonArray* Array() const;
    const std::string* String() const;
    std::optional<double> Number() const;
    // A member of an object, or null.
    const JsonValue* operator[](const std::string& key) const;
};

// The value, or nullopt with the reason in *error.
std::optional<JsonValue> ParseJson(const std::string& text, std::string* error);

}  // namespace yox::test
