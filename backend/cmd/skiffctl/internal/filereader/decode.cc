// Lenient decoding of the rebuilt tree into the records: field names match
// without regard to case, scalars convert into text and booleans the way the
// deploy files in use expect, and decoding goes on past a bad field so that
// one error lists them all.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/filereader/tree.h"
#include "cmd/skiffctl/models/keys.h"
#include "internal/textcase/textcase.h"
#include "internal/yaml/yaml.h"

namespace filereader {
namespace {

namespace keys = models::keys;

using yaml::Value;

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return "an integer";
    case Value::Kind::kFloat:
      return "a number";
    case Value::Kind::kString:
      return "text";
    case Value::Kind::kList:
      return "a list";
    default:
      return "a mapping";
  }
}

bool IsMapping(const Value& v) { return v.is_map() || v.is_any_map(); }

// A mapping with text keys, taken out of v; keys that are not text take
// their text form, and of two keys with the same text the later wins.
yaml::Map TakeTextKeys(Value& v) {
  if (v.is_map()) return std::move(v.mutable_map());
  yaml::Map out;
  for (const auto& [key, value] : v.as_any_map()) out.set(KeyText(key), value);
  return out;
}

class Decoder {
 public:
  models::DeployConf Conf(yaml::Map& tree) {
    models::DeployConf conf;
    std::string key;
    if (Value* v = Field(tree, keys::kProject, key)) Text(*v, key, conf.Project);
    if (Value* v = Field(tree, keys::kVariables, key)) {
      MapOf(*v, key, conf.Variables,
            [this](Value& e, const std::string& p, std::string& out) { Text(e, p, out); });
    }
    if (Value* v = Field(tree, keys::kEnvironments, key)) {
      MapOf(*v, key, conf.Environments,
            [this](Value& e, const std::string& p, models::Environment& out) {
              Environment(e, p, out);
            });
    }
    return conf;
  }

  std::vector<Problem>& errors() { return errors_; }

 private:
  void Bad(const Value& at, const std::string& path, const std::string& what) {
    errors_.push_back(Problem{at.mark(), path + ": " + what});
  }

  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // The value of the key that equals name ignoring case (the last such key
  // where several do); key receives the key as written.
  static Value* Field(yaml::Map& m, std::string_view name, std::string& key) {
    Value* found = nullptr;
    for (auto& [k, v] : m) {
      if (textcase::EqualFoldAscii(k, name)) {
        found = &v;
        key = k;
      }
    }
    return found;
  }

  void Text(const Value& v, const std::string& path, std::string& out) {
    if (std::optional<std::string> text = ScalarText(v)) {
      out = std::move(*text);
    } else {
      Bad(v, path, "expected text, got " + KindName(v));
    }
  }

  void Bool(const Value& v, const std::string& path, bool& out) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out = false;
        return;
      case Value::Kind::kBool:
        out = v.as_bool();
        return;
      case Value::Kind::kInt:
        out = v.as_int() != 0;
        return;
      case Value::Kind::kUint:
        out = v.as_uint() != 0;
        return;
      case Value::Kind::kFloat:
        out = v.as_float() != 0;
        return;  // NaN counts as non-zero
      case Value::Kind::kString: {
        const std::string& s = v.as_string();
        if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
          out = true;
        } else if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
                   s == "False") {
          out = false;
        } else {
          Bad(v, path, "expected a boolean, got text \"" + s + "\"");
        }
        return;
      }
      default:
        Bad(v, path, "expected a boolean, got " + KindName(v));
        return;
    }
  }

  // A mapping from name to T. A list of mappings is read as all of them
  // merged in order, as the reader the deploy files were written for does.
  template <typename T, typename Fn>
  void MapOf(Value& v, const std::string& path, yaml::OrderedMap<T>& out, Fn element) {
    if (v.is_null()) return;
    if (v.is_list()) {
      yaml::List& list = v.mutable_list();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string item_path = path + "[" + std::to_string(i) + "]";
        if (IsMapping(list[i])) {
          yaml::Map m = TakeTextKeys(list[i]);
          Entries(m, item_path, out, element);
        } else if (!list[i].is_null()) {
          Bad(list[i], item_path, "expected a mapping, got " + KindName(list[i]));
        }
      }
      return;
    }
    if (!IsMapping(v)) {
      Bad(v, path, "expected a mapping, got " + KindName(v));
      return;
    }
    yaml::Map m = TakeTextKeys(v);
    Entries(m, path, out, element);
  }

  template <typename T, typename Fn>
  void Entries(yaml::Map& m, const std::string& path, yaml::OrderedMap<T>& out, Fn element) {
    for (auto& [key, value] : m) {
      T item{};
      element(value, Join(path, key), item);
      out.set(key, std::move(item));
    }
  }

  // Calls fill with the mapping of a record; null leaves the record empty.
  template <typename Fn>
  void Record(Value& v, const std::string& path, Fn fill) {
    if (v.is_null()) return;
    if (!IsMapping(v)) {
      Bad(v, path, "expected a mapping, got " + KindName(v));
      return;
    }
    yaml::Map m = TakeTextKeys(v);
    fill(m);
  }

  void Environment(Value& v, const std::string& path, models::Environment& out) {
    Record(v, path, [&](yaml::Map& m) {
      std::string key;
      if (Value* f = Field(m, keys::kDescription, key)) Text(*f, Join(path, key), out.Description);
      if (Value* f = Field(m, keys::kIsDev, key)) Bool(*f, Join(path, key), out.IsDev);
      if (Value* f = Field(m, keys::kServices, key)) {
        MapOf(*f, Join(path, key), out.Services,
              [this](Value& e, const std::string& p, models::Service& s) { Service(e, p, s); });
      }
    });
  }

  void Service(Value& v, const std::string& path, models::Service& out) {
    Record(v, path, [&](yaml::Map& m) {
      std::string key;
      if (Value* f = Field(m, keys::kRuntime, key)) Text(*f, Join(path, key), out.Runtime);
      if (Value* f = Field(m, keys::kVersion, key)) Text(*f, Join(path, key), out.Version);
      if (Value* f = Field(m, keys::kWorkDir, key)) Text(*f, Join(path, key), out.WorkDir);
      if (Value* f = Field(m, keys::kJobs, key)) {
        MapOf(*f, Join(path, key), out.Jobs,
              [this](Value& e, const std::string& p, models::Job& j) { Job(e, p, j); });
      }
    });
  }

  void Job(Value& v, const std::string& path, models::Job& out) {
    Record(v, path, [&](yaml::Map& m) {
      std::string key;
      if (Value* f = Field(m, keys::kNeeds, key)) Text(*f, Join(path, key), out.Needs);
      if (Value* f = Field(m, keys::kSteps, key)) Steps(*f, Join(path, key), out.Steps);
    });
  }

  // A list of step mappings. A single mapping stands for a list of one step;
  // an empty text for no steps (the reader our files were written for splits
  // text into a list, and empty text into an empty one).
  void Steps(Value& v, const std::string& path, std::vector<models::StepEntry>& out) {
    if (v.is_null() || (v.is_string() && v.as_string().empty())) return;
    if (IsMapping(v)) {
      out.push_back(TakeTextKeys(v));
      return;
    }
    if (!v.is_list()) {
      Bad(v, path, "expected a list of mappings, got " + KindName(v));
      return;
    }
    yaml::List& list = v.mutable_list();
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (IsMapping(list[i])) {
        out.push_back(TakeTextKeys(list[i]));
      } else {
        Bad(list[i], path + "[" + std::to_string(i) + "]",
            "expected a mapping, got " + KindName(list[i]));
      }
    }
  }

  std::vector<Problem> errors_;
};

}  // namespace

std::optional<std::string> ScalarText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kBool:
      return v.as_bool() ? "1" : "0";
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kFloat:
      return yaml::FloatText(v.as_float());
    case Value::Kind::kString:
      return v.as_string();
    default:
      return std::nullopt;
  }
}

models::DeployConf DecodeAll(yaml::Map tree, std::vector<Problem>& problems) {
  Decoder decoder;
  models::DeployConf conf = decoder.Conf(tree);
  problems = std::move(decoder.errors());
  return conf;
}

result::Result<models::DeployConf> Decode(yaml::Map tree, std::string_view file) {
  std::vector<Problem> problems;
  models::DeployConf conf = DecodeAll(std::move(tree), problems);
  if (problems.empty()) return conf;
  std::string message = "cannot decode config: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) message += "; ";
    if (!file.empty()) message += Place(file, problems[i].mark) + ": ";
    message += problems[i].text;
  }
  return result::Fail(std::move(message));
}

}  // namespace filereader
