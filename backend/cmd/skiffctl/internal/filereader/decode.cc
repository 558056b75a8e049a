// Lenient decoding of the rebuilt tree into the records: field names match
// without regard to case, scalars convert into text and booleans the way the
// deploy files in use expect, and decoding goes on past a bad field so that
// one error lists them all.
#include <cstddef>
#include <memory>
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

// Where a field is ("environments.dev.services[0].api"), put into words
// only for an error: a large file has hundreds of thousands of fields.
struct Path {
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  const Path* parent = nullptr;
  std::string_view key;          // after the parent's text and a "."
  std::size_t index = kNoIndex;  // or "[index]" after the parent's text

  std::string Text() const {
    if (parent == nullptr) return std::string(key);
    std::string text = parent->Text();
    if (index != kNoIndex) return text + "[" + std::to_string(index) + "]";
    return text.empty() ? std::string(key) : text + "." + std::string(key);
  }
};

// The records take their texts as copies (short ones need no allocation of
// their own) and their step mappings as the tree's own.
class Decoder {
 public:
  explicit Decoder(yaml::Storage& storage) : storage_(storage) {}

  models::DeployConf Conf(const yaml::Map& tree) {
    models::DeployConf conf;
    const Path top;
    std::string_view key;
    if (const Value* v = Field(tree, keys::kProject, key)) Text(*v, Path{&top, key}, conf.Project);
    if (const Value* v = Field(tree, keys::kVariables, key)) {
      MapOf(*v, Path{&top, key}, conf.Variables,
            [this](const Value& e, const Path& p, std::string& out) { Text(e, p, out); });
    }
    if (const Value* v = Field(tree, keys::kEnvironments, key)) {
      MapOf(*v, Path{&top, key}, conf.Environments,
            [this](const Value& e, const Path& p, models::Environment& out) {
              Environment(e, p, out);
            });
    }
    return conf;
  }

  std::vector<Problem>& errors() { return errors_; }

 private:
  // The mapping with text keys that v holds: v's own, or when some key is
  // not text, one made in the storage where keys take their text form and
  // of two keys with the same text the later wins.
  yaml::Map TextKeys(const Value& v) {
    if (v.is_map()) return v.as_map();
    yaml::ViewMap<Value> made;
    for (const auto& [key, value] : v.as_any_map()) made.set(storage_.Copy(KeyText(key)), value);
    return storage_.MakeMap(made);
  }

  void Bad(const Value& at, const Path& path, const std::string& what) {
    errors_.push_back(Problem{at.mark(), path.Text() + ": " + what});
  }

  // The value of the key that equals name ignoring case (the last such key
  // where several do); key receives the key as written.
  static const Value* Field(const yaml::Map& m, std::string_view name, std::string_view& key) {
    const Value* found = nullptr;
    for (const auto& [k, v] : m) {
      if (textcase::EqualFoldAscii(k, name)) {
        found = &v;
        key = k;
      }
    }
    return found;
  }

  void Text(const Value& v, const Path& path, std::string& out) {
    if (v.is_string()) {
      out.assign(v.as_string());
    } else if (std::optional<std::string> text = ScalarText(v)) {
      out = std::move(*text);
    } else {
      Bad(v, path, "expected text, got " + KindName(v));
    }
  }

  void Bool(const Value& v, const Path& path, bool& out) {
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
        const std::string_view s = v.as_string();
        if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
          out = true;
        } else if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
                   s == "False") {
          out = false;
        } else {
          Bad(v, path, "expected a boolean, got text \"" + std::string(s) + "\"");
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
  void MapOf(const Value& v, const Path& path, yaml::OrderedMap<T>& out, Fn element) {
    if (v.is_null()) return;
    if (v.is_list()) {
      const yaml::List list = v.as_list();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Path item_path{&path, {}, i};
        if (IsMapping(list[i])) {
          Entries(TextKeys(list[i]), item_path, out, element);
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
    Entries(TextKeys(v), path, out, element);
  }

  template <typename T, typename Fn>
  void Entries(const yaml::Map& m, const Path& path, yaml::OrderedMap<T>& out, Fn element) {
    // Every key of a mapping is different: the first mapping of a name
    // fills the records without looking each key up.
    const bool fresh = out.empty();
    if (fresh) out.reserve(m.size());
    for (const auto& [key, value] : m) {
      T item{};
      element(value, Path{&path, key}, item);
      if (fresh) {
        out.append(std::string(key), std::move(item));
      } else {
        out.set(std::string(key), std::move(item));
      }
    }
  }

  // Calls fill with the mapping of a record; null leaves the record empty.
  template <typename Fn>
  void Record(const Value& v, const Path& path, Fn fill) {
    if (v.is_null()) return;
    if (!IsMapping(v)) {
      Bad(v, path, "expected a mapping, got " + KindName(v));
      return;
    }
    fill(TextKeys(v));
  }

  void Environment(const Value& v, const Path& path, models::Environment& out) {
    Record(v, path, [&](const yaml::Map& m) {
      std::string_view key;
      if (const Value* f = Field(m, keys::kDescription, key)) {
        Text(*f, Path{&path, key}, out.Description);
      }
      if (const Value* f = Field(m, keys::kIsDev, key)) Bool(*f, Path{&path, key}, out.IsDev);
      if (const Value* f = Field(m, keys::kServices, key)) {
        MapOf(*f, Path{&path, key}, out.Services,
              [this](const Value& e, const Path& p, models::Service& s) { Service(e, p, s); });
      }
    });
  }

  void Service(const Value& v, const Path& path, models::Service& out) {
    Record(v, path, [&](const yaml::Map& m) {
      std::string_view key;
      if (const Value* f = Field(m, keys::kRuntime, key)) Text(*f, Path{&path, key}, out.Runtime);
      if (const Value* f = Field(m, keys::kVersion, key)) Text(*f, Path{&path, key}, out.Version);
      if (const Value* f = Field(m, keys::kWorkDir, key)) Text(*f, Path{&path, key}, out.WorkDir);
      if (const Value* f = Field(m, keys::kJobs, key)) {
        MapOf(*f, Path{&path, key}, out.Jobs,
              [this](const Value& e, const Path& p, models::Job& j) { Job(e, p, j); });
      }
    });
  }

  void Job(const Value& v, const Path& path, models::Job& out) {
    Record(v, path, [&](const yaml::Map& m) {
      std::string_view key;
      if (const Value* f = Field(m, keys::kNeeds, key)) Text(*f, Path{&path, key}, out.Needs);
      if (const Value* f = Field(m, keys::kSteps, key)) Steps(*f, Path{&path, key}, out.Steps);
    });
  }

  // A list of step mappings. A single mapping stands for a list of one step;
  // an empty text for no steps (the reader our files were written for splits
  // text into a list, and empty text into an empty one).
  void Steps(const Value& v, const Path& path, std::vector<models::StepEntry>& out) {
    if (v.is_null() || (v.is_string() && v.as_string().empty())) return;
    if (IsMapping(v)) {
      out.push_back(TextKeys(v));
      return;
    }
    if (!v.is_list()) {
      Bad(v, path, "expected a list of mappings, got " + KindName(v));
      return;
    }
    const yaml::List list = v.as_list();
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (IsMapping(list[i])) {
        out.push_back(TextKeys(list[i]));
      } else {
        Bad(list[i], Path{&path, {}, i}, "expected a mapping, got " + KindName(list[i]));
      }
    }
  }

  yaml::Storage& storage_;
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
      return std::string(v.as_string());
    default:
      return std::nullopt;
  }
}

models::DeployConf DecodeAll(const yaml::Map& tree, const std::shared_ptr<yaml::Storage>& storage,
                             std::vector<Problem>& problems) {
  Decoder decoder(*storage);
  models::DeployConf conf = decoder.Conf(tree);
  conf.Storage = storage;
  problems = std::move(decoder.errors());
  return conf;
}

result::Result<models::DeployConf> Decode(const yaml::Map& tree,
                                          const std::shared_ptr<yaml::Storage>& storage,
                                          std::string_view file) {
  std::vector<Problem> problems;
  models::DeployConf conf = DecodeAll(tree, storage, problems);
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
