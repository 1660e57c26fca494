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
        break;
    }
    return "unknown value";
}

Result<nlohmann::json> read_flags_arg(std::string_view command, std::string_view key,
                                      const Payload& payload) {
    auto invalid = [&](const std::string& detail) {
        return fail(fill("invalid args `{}` for command `{}`: {}", {key, command, detail}));
    };
    const auto* json = std::get_if<JsonPayload>(&payload);
    if (!json)
        return invalid(fill("command {} expected a value for key {} but the IPC call used a bytes payload",
                            {command, key}));
    const nlohmann::json& object = json->value;
    auto found = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || found == object.end() || found->is_null())
        return nlohmann::json::object();
    if (!found->is_object())
        return invalid(fill("invalid type: {}, expected a map", {describe_json_value(*found)}));
    for (const auto& [name, value] : found->items()) {
        if (!value.is_boolean() && !value.is_null())
            return invalid(fill("invalid type: {}, expected a boolean", {describe_json_value(value)}));
    }
    return *found;
}

} // namespace quorvel::app
