// Key folding and the rebuild by dotted key paths. Existing deploy files were
// written for a reader that folds keys to lower case, splits dotted keys into
// levels and forgets null values and empty mappings; ours must read them to
// the same records.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/internal/filereader/tree.h"
#include "internal/textcase/textcase.h"
#include "internal/yaml/yaml.h"

namespace filereader {
namespace {

using yaml::Value;

// Splits key at every "." into out (reused from call to call).
void SplitDots(const std::string& key, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      out.emplace_back(key, start);
      return;
    }
    out.emplace_back(key, start, dot - start);
    start = dot + 1;
  }
}

using Entries = yaml::OrderedMap<const Value*>;

// The key of a mapping entry as written.
std::string WrittenKey(const Value& mapping, const Value* value) {
  if (mapping.is_map()) {
    for (const auto& [key, v] : mapping.as_map()) {
      if (&v == value) return key;
    }
  } else {
    for (const auto& [key, v] : mapping.as_any_map()) {
      if (&v == value) return key.is_string() ? key.as_string() : KeyText(key);
    }
  }
  return {};
}

// The entries of a mapping with folded keys, in file order. Of two keys that
// fold alike the later one wins, at the place of the earlier.
Entries Folded(const Value& mapping, const DropObserver& dropped) {
  Entries out;
  auto add = [&](std::string written, const Value& value) {
    std::string folded = textcase::ToLower(written);
    if (dropped) {
      if (const Value* const* earlier = out.find(folded)) {
        dropped(**earlier, WrittenKey(mapping, *earlier), written);
      }
    }
    out.set(std::move(folded), &value);
  };
  if (mapping.is_map()) {
    out.reserve(mapping.as_map().size());
    for (const auto& [key, value] : mapping.as_map()) add(key, value);
  } else {
    out.reserve(mapping.as_any_map().size());
    for (const auto& [key, value] : mapping.as_any_map()) {
      add(key.is_string() ? key.as_string() : KeyText(key), value);
    }
  }
  return out;
}

// The mapping under key in m, made (or put in place of a leaf) when missing;
// a new one takes the places of from.
yaml::Map* Child(yaml::Map& m, const std::string& key, const Value& from) {
  Value* v = m.find(key);
  if (v == nullptr || !v->is_map()) {
    v = &m.set(key, Value(yaml::Map()));
    v->set_mark(from.mark());
    v->set_key_mark(from.key_mark());
  }
  return &v->mutable_map();
}

}  // namespace

std::string KeyText(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBool:
      return key.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(key.as_int());
    case Value::Kind::kUint:
      return std::to_string(key.as_uint());
    case Value::Kind::kFloat:
      return yaml::FloatText(key.as_float());
    case Value::Kind::kString:
      return key.as_string();
    default:
      return yaml::DefaultText(key);
  }
}

result::Result<yaml::Map> Rebuild(const Value& top, const DropObserver& dropped,
                                  const VanishObserver& vanished) {
  struct Level {
    Entries entries;
    std::size_t next = 0;
    std::size_t segments = 0;  // path segments this level's key added
  };
  yaml::Map root;
  // The walk keeps the path of the mapping it is in; the result's mappings
  // along that path are made only when a leaf is written below them, so a
  // mapping without non-null leaves never appears.
  std::vector<std::string> path;
  std::vector<const Value*> from;       // from[i]: the value whose key gave path[i]
  std::vector<yaml::Map*> made{&root};  // made[i] is the result mapping at path[0..i)
  std::vector<Level> stack;
  std::vector<std::string> segments;
  stack.push_back(Level{Folded(top, dropped), 0, 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      // A level below the top whose mapping was never made had no leaf.
      if (vanished && level.segments > 0 && made.size() < path.size() + 1) {
        vanished(path, *from.back());
      }
      path.resize(path.size() - level.segments);
      from.resize(path.size());
      if (made.size() > path.size() + 1) made.resize(path.size() + 1);
      stack.pop_back();
      continue;
    }
    const auto& entry = level.entries.entries()[level.next];
    const Value* value = entry.second;
    ++level.next;
    SplitDots(entry.first, segments);
    if (path.size() + segments.size() > yaml::kMaxDepth) {
      // A few kilobytes of dots would otherwise nest mappings deep enough to
      // overflow the stack of whatever walks the result.
      std::string shown;
      for (const std::string& s : path) shown += s + ".";
      shown += entry.first;
      if (shown.size() > 60) shown = shown.substr(0, 60) + "...";
      return result::Fail("key path " + shown + " is nested deeper than " +
                          std::to_string(yaml::kMaxDepth) + " levels");
    }
    if (value->is_map() || value->is_any_map()) {
      const std::size_t count = segments.size();
      for (std::string& s : segments) {
        path.push_back(std::move(s));
        from.push_back(value);
      }
      stack.push_back(Level{Folded(*value, dropped), 0, count});
      continue;
    }
    if (value->is_null()) {
      if (vanished) {
        std::vector<std::string> at = path;
        at.insert(at.end(), segments.begin(), segments.end());
        vanished(at, *value);
      }
      continue;
    }
    while (made.size() < path.size() + 1)
      made.push_back(Child(*made.back(), path[made.size() - 1], *from[made.size() - 1]));
    yaml::Map* m = made.back();
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) m = Child(*m, segments[i], *value);
    m->set(segments.back(), *value);
  }
  return root;
}

}  // namespace filereader
