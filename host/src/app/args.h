#pragma once

// The readers of a call's JSON arguments, for the host commands and the shell's own operations
// alike. Their failures are the whole answer text: "invalid args `{key}` for command `{command}`:
// {detail}".

#include "app/application.h"
#include "base/result.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::app {

// Reads the JSON string stored under `key`; the error is the whole answer text,
// "invalid args `key` for command `command`: <detail>".
[[nodiscard]] Result<std::string> read_string_arg(std::string_view command, std::string_view key,
                                                  const Payload& payload);

// What the JSON reader reports for a value of the wrong type: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// An optional argument that is an object of true/false flags. Absent or null gives an empty
// object, and a flag that is null counts as absent. A raw byte body fails with the dispatcher's
// "used a bytes payload" detail; any other value with "invalid type: {}, expected a map"; a flag
// that is not a boolean with "invalid type: {}, expected a boolean".
[[nodiscard]] Result<nlohmann::json> read_flags_arg(std::string_view command, std::string_view key,
                                                    const Payload& payload);

} // namespace quorvel::app
