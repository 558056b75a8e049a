// The steps between the YAML tree and the records, inside this unit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace filereader {

// The text a mapping key that is not text stands for: digits for numbers,
// true/false for booleans, empty for null.
std::string KeyText(const yaml::Value& key);

// Told of a key that folding to lower case drops: dropped is its value, and
// written and kept the dropped key and the key that wins, as written.
using DropObserver = std::function<void(const yaml::Value& dropped, const std::string& written,
                                        const std::string& kept)>;

// Told of a value that the rebuild drops: a null, or a mapping with no
// non-null leaf below it. path holds the folded keys down to it, its own
// dotted key split into its levels.
using VanishObserver =
    std::function<void(const std::vector<std::string>& path, const yaml::Value& value)>;

// Folds every key reached from the top through mappings only to lower case,
// then rebuilds the tree from the dotted paths of its non-null leaves.
// top is a mapping (yaml::Map or yaml::AnyMap) of storage; the mappings
// of the result are made in storage too, and take the document's values
// as they are (a mapping that needs no change is not made again). Fails
// when the dotted keys would nest mappings deeper than yaml::kMaxDepth.
// The values keep their places; a mapping that a dotted key makes takes
// the place of that key.
result::Result<yaml::Map> Rebuild(const yaml::Value& top, yaml::Storage& storage,
                                  const DropObserver& dropped = nullptr,
                                  const VanishObserver& vanished = nullptr);

// A field that cannot be decoded: where its value is, and "path: what".
struct Problem {
  yaml::Mark mark;
  std::string text;
};

// Decodes the rebuilt tree into the records; every bad field is left out
// of the records and reported in problems. The records' step mappings are
// the tree's own, and a mapping that has to be made (keys that are not
// text) is made in storage: the records hold storage (DeployConf::Storage).
models::DeployConf DecodeAll(const yaml::Map& tree, const std::shared_ptr<yaml::Storage>& storage,
                             std::vector<Problem>& problems);

// DecodeAll with every bad field reported in one error; each is named by
// its place in file first when file is given.
result::Result<models::DeployConf> Decode(const yaml::Map& tree,
                                          const std::shared_ptr<yaml::Storage>& storage,
                                          std::string_view file = {});

}  // namespace filereader
