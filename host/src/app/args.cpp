/*
 * Reads named arguments out of a command call's payload and turns a bad one into the answer text
 * "invalid args ...". find_arg first locates the key: a bytes body is an error, while a missing
 * key or a payload that is not an object gives null. read_string_arg and read_flags_arg then check
 * the value's type, and describe_json_value names a wrong value in the detail.
 */
#include "app/args.h"

#include "app/fill.h"

namespace quorvel::app {

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
        return "null";
    case Type::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
    case Type::number_unsigned:
        // A number carries its dumped text, so 5 gives "integer `5`"; strings and containers are
        // named only by their kind.
        return fill("integer `{}`", {value.dump()});
    case Type::number_float:
        return fill("floating point `{}`", {value.dump()});
    case Type::string:
        return "string";
    case Type::array:
        return "sequence";
    case Type::object:
        return "map";
    case Type::binary:
        return "byte array";
    case Type::discarded:
        // A discarded value leaves the switch and falls through to "unknown value".
        break;
    }
    return "unknown value";
}

namespace {

tl::unexpected<Error> invalid_arg(std::string_view command, std::string_view key, const std::string& detail) {
    // The fill arguments go key first, then command, matching the order of the placeholders.
    return fail(fill("invalid args `{}` for command `{}`: {}", {key, command, detail}));
}

// The value stored under `key`: null when the payload is not an object or has no such key; an
// error for a raw byte body, which has no keys at all.
Result<const nlohmann::json*> find_arg(std::string_view command, std::string_view key,
                                       const Payload& payload) {
    const auto* json = std::get_if<JsonPayload>(&payload);
    if (!json)
        return invalid_arg(
            command, key,
            fill("command {} expected a value for key {} but the IPC call used a bytes payload",
                 {command, key}));
    const nlohmann::json& object = json->value;
    // A payload that is not an object counts as having no key at all: the string reader reports
    // the key as missing, and the flags reader returns an empty object.
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

Result<std::string> read_string_arg(std::string_view command, std::string_view key, const Payload& payload) {
    auto found = find_arg(command, key, payload);
    if (!found)
        return tl::unexpected(std::move(found.error()));
    if (!*found)
        return invalid_arg(command, key, fill("command {} missing required key {}", {command, key}));
    if (!(*found)->is_string())
        return invalid_arg(command, key,
                           fill("invalid type: {}, expected a string", {describe_json_value(**found)}));
    return (*found)->get<std::string>();
}

Result<nlohmann::json> read_flags_arg(std::string_view command, std::string_view key,
                                      const Payload& payload) {
    auto found = find_arg(command, key, payload);
    if (!found)
        return tl::unexpected(std::move(found.error()));
    if (!*found || (*found)->is_null())
        return nlohmann::json::object();
    if (!(*found)->is_object())
        return invalid_arg(command, key,
                           fill("invalid type: {}, expected a map", {describe_json_value(**found)}));
    // The first flag that is neither boolean nor null ends the check; {"a":1} fails with "invalid
    // type: integer `1`, expected a boolean".
    for (const auto& [name, value] : (*found)->items()) {
        if (!value.is_boolean() && !value.is_null())
            return invalid_arg(command, key,
                               fill("invalid type: {}, expected a boolean", {describe_json_value(value)}));
    }
    // Null flags stay in the returned object as they are.
    return **found;
}

} // namespace quorvel::app
