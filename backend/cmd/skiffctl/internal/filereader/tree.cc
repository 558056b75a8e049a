// Key folding and the rebuild by dotted key paths. Existing deploy files were
// written for a reader that folds keys to lower case, splits dotted keys into
// levels and forgets null values and empty mappings; ours must read them to
// the same records.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The walk takes its leaves over from the parsed document, which it owns.
using Entries = yaml::OrderedMap<Value*>;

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
// A mapping that aliases share is copied first (Value's copy on write), so
// that taking a leaf over never empties it for another holder.
Entries Folded(Value& mapping, const DropObserver& dropped) {
  Entries out;
  auto add = [&](const std::string& written, Value& value) {
    std::string folded = textcase::ToLower(written);
    if (dropped) {
      if (Value* const* earlier = out.find(folded)) {
        dropped(**earlier, WrittenKey(mapping, *earlier), written);
      }
    }
    out.set(std::move(folded), &value);
  };
  if (mapping.is_map()) {
    out.reserve(mapping.as_map().size());
    for (auto& [key, value] : mapping.mutable_map()) add(key, value);
  } else {
    out.reserve(mapping.as_any_map().size());
    for (auto& [key, value] : mapping.mutable_any_map()) {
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

// A key the rebuild would leave as it is: no dot to split at and nothing
// to fold (ASCII without capitals; other text goes the long way).
bool PlainKey(std::string_view key) {
  for (const char c : key) {
    if (c == '.' || (c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80) != 0) {
      return false;
    }
  }
  return true;
}

// Mappings known not to come out of the rebuild as they went in.
using Changed = std::unordered_set<const yaml::Map*>;

// How deep below value the rebuild would nest mappings if it took value over
// whole: a mapping with text keys that needs no folding, no splitting and
// drops nothing (no null, no mapping without a leaf) comes out of the
// rebuild as it went in. Returns 0 when value is not such a mapping. Most
// configurations are such mappings all the way, and are taken over without
// a copy. Every mapping on the way down to what disqualifies one goes into
// changed, so that the walk, which asks again at each of them, never walks
// a subtree more than twice (aliases and deep nesting would otherwise make
// it quadratic).
std::size_t SameDepth(const Value& value, Changed& changed) {
  if (!value.is_map()) return 0;
  const yaml::Map& map = value.as_map();
  if (map.empty() || changed.contains(&map)) return 0;
  std::size_t depth = 1;
  for (const auto& [key, v] : map) {
    std::size_t below = 0;
    if (v.is_null() || v.is_any_map() || !PlainKey(key) ||
        (v.is_map() && (below = SameDepth(v, changed)) == 0)) {
      changed.insert(&map);
      return 0;
    }
    depth = std::max(depth, below + 1);
  }
  return depth;
}

// Makes the result's mappings along path that are not made yet: something
// is about to be written below them.
void MakePath(std::vector<yaml::Map*>& made, const std::vector<std::string>& path,
              const std::vector<const Value*>& from) {
  while (made.size() < path.size() + 1) {
    made.push_back(Child(*made.back(), path[made.size() - 1], *from[made.size() - 1]));
  }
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

result::Result<yaml::Map> Rebuild(Value top, const DropObserver& dropped,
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
  Changed changed;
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
    Value* value = entry.second;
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
      // A mapping that would come out the same is moved in whole, where
      // nothing is below its key yet and within the same bound of depth
      // (its entries lie depth levels below its key).
      if (segments.size() == 1) {
        if (const std::size_t depth = SameDepth(*value, changed);
            depth > 0 && path.size() + depth + 1 <= yaml::kMaxDepth) {
          MakePath(made, path, from);
          if (made.back()->find(segments[0]) == nullptr) {
            made.back()->set(std::move(segments[0]), std::move(*value));
            continue;
          }
        }
      }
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
    MakePath(made, path, from);
    yaml::Map* m = made.back();
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) m = Child(*m, segments[i], *value);
    m->set(std::move(segments.back()), std::move(*value));
  }
  return root;
}

}  // namespace filereader
