// The project's YAML layer: one document read into a dynamic Value with
// core-schema scalar resolution, hardened against hostile input.
#pragma once

#include <string>
#include <string_view>

#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace yaml {

// Parses the first document of text. An empty stream gives a null Value.
// Errors carry the line and column of the fault.
result::Result<Value> Parse(std::string_view text);

// The value in Go's default text form (%v): numbers as digits, booleans as
// true/false, lists as [a b], mappings as map[k:v], null as <nil>.
std::string DefaultText(const Value& value);

// The shortest decimal text that reads back to the same number, never in
// exponent form (1.0 -> "1", 1e3 -> "1000").
std::string FloatText(double value);

}  // namespace yaml
