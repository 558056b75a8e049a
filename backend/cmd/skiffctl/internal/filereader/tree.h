// The steps between the YAML tree and the records, inside this unit.
#pragma once

#include <string>
#include <string_view>

#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace filereader {

// The text a mapping key that is not text stands for: digits for numbers,
// true/false for booleans, empty for null.
std::string KeyText(const yaml::Value& key);


// Folds every key reached from the top through mappings only to lower case,
// then rebuilds the tree from the dotted paths of its non-null leaves.
// top is a mapping (yaml::Map or yaml::AnyMap). Fails when the dotted keys
// would nest mappings deeper than yaml::kMaxDepth.
result::Result<yaml::Map> Rebuild(const yaml::Value& top);

// Decodes the rebuilt tree into the records, moving its values out; every
// bad field is reported in one error.
result::Result<models::DeployConf> Decode(yaml::Map tree);

}  // namespace filereader
