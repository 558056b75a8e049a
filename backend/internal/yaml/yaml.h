// The project's YAML layer: one document read into a dynamic Value with
// core-schema scalar resolution, hardened against hostile input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace yaml {

// Deepest nesting of collections that Parse accepts. Readers that make
// further levels out of a document (dotted keys) hold to the same bound, so
// that every recursive walk over a Value stays far from the end of the stack.
inline constexpr std::size_t kMaxDepth = 1000;

// A plain scalar as written, where its value is not text (1.0, 010, true).
struct PlainScalar {
  Mark mark;
  std::string text;
};

// What Parse can tell beyond its result, for a reader that checks a file.
struct ParseDetail {
  // On failure: the place of the fault (unknown for faults of the whole
  // input) and the message without the "yaml: LINE:COLUMN: " in front.
  Mark error_mark;
  std::string error_text;
  // Every plain scalar that was read as a number, a boolean or a null.
  std::vector<PlainScalar> retyped;
};

// Reads a YAML stream and returns its first document; later documents are
// read and checked too, but dropped. An empty stream gives a null Value.
// Errors carry the line and column of the fault ("yaml: 3:7: ...").
// Every value carries the place it was read from (Value::mark). The values
// and their texts lie in the document's Storage: text is not needed once
// Parse returns.
result::Result<Document> Parse(std::string_view text, ParseDetail* detail = nullptr);

// The value in Go's default text form (%v): numbers as digits, booleans as
// true/false, lists as [a b], mappings as map[k:v] sorted by key, null as
// <nil>, floats as 1.5, 1e+06, 1e-05, +Inf, NaN.
std::string DefaultText(const Value& value);

// The shortest decimal text that reads back to the same number, never in
// exponent form (1.0 -> "1", 1e3 -> "1000").
std::string FloatText(double value);

}  // namespace yaml
