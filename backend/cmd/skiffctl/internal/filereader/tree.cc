// Key folding and the rebuild by dotted key paths. Existing deploy files were
// written for a reader that folds keys to lower case, splits dotted keys into
// levels and forgets null values and empty mappings; ours must read them to
// the same records.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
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

// Splits key at every "." into out (reused from call to call); the pieces
// view key.
void SplitDots(std::string_view key, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(key.substr(start));
      return;
    }
    out.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// The entries of a mapping of the parsed document under their folded keys.
using Entries = yaml::ViewMap<const Value*>;

// The key of a mapping entry as written.
std::string WrittenKey(const Value& mapping, const Value* value) {
  if (mapping.is_map()) {
    for (const auto& [key, v] : mapping.as_map()) {
      if (&v == value) return std::string(key);
    }
  } else {
    for (const auto& [key, v] : mapping.as_any_map()) {
      if (&v == value) return key.is_string() ? std::string(key.as_string()) : KeyText(key);
    }
  }
  return {};
}

// Whether text is ASCII without capitals, which folding leaves as it is.
bool FoldedAlready(std::string_view text) {
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80) != 0) return false;
  }
  return true;
}

// The entries of a mapping with folded keys, in file order. Of two keys that
// fold alike the later one wins, at the place of the earlier. A folded key
// that differs from the key as written is made in storage.
Entries Folded(const Value& mapping, yaml::Storage& storage, const DropObserver& dropped) {
  Entries out;
  auto add = [&](std::string_view written, const Value& value) {
    std::string_view folded = written;
    if (!FoldedAlready(written)) folded = storage.Copy(textcase::ToLower(written));
    if (dropped) {
      if (const Value* const* earlier = out.find(folded)) {
        dropped(**earlier, WrittenKey(mapping, *earlier), std::string(written));
      }
    }
    out.set(folded, &value);
  };
  if (mapping.is_map()) {
    out.reserve(mapping.as_map().size());
    for (const auto& [key, value] : mapping.as_map()) add(key, value);
  } else {
    out.reserve(mapping.as_any_map().size());
    for (const auto& [key, value] : mapping.as_any_map()) {
      add(key.is_string() ? key.as_string() : storage.Copy(KeyText(key)), value);
    }
  }
  return out;
}

// A mapping of the result while it is made: each entry a value of the
// parsed document taken as it is, or a mapping still being made.
struct Made;
struct Slot {
  Value value;                 // the value, or the places of the mapping being made
  std::unique_ptr<Made> made;  // set for a mapping being made
};
struct Made {
  yaml::ViewMap<Slot> entries;
};

// The mapping being made under key in m, made (or put in place of a leaf)
// when missing; a new one takes the places of from. A mapping of the
// document that is there already is opened up to take more keys.
Made* Child(Made& m, std::string_view key, const Value& from) {
  Slot* slot = m.entries.find(key);
  if (slot != nullptr && slot->made) return slot->made.get();
  auto made = std::make_unique<Made>();
  Value places = from;
  if (slot != nullptr && slot->value.is_map()) {
    for (const auto& [k, v] : slot->value.as_map()) made->entries.set(k, Slot{v, nullptr});
    places = slot->value;
  }
  Made* out = made.get();
  if (slot == nullptr) slot = &m.entries.set(key, Slot{});
  slot->value = Value();
  slot->value.set_mark(places.mark());
  slot->value.set_key_mark(places.key_mark());
  slot->made = std::move(made);
  return out;
}

// The mapping m in storage, with the places of at. Nesting is bounded by
// yaml::kMaxDepth, which the rebuild holds to.
Value Freeze(Made& m, const Value& at, yaml::Storage& storage) {
  std::vector<yaml::Map::Entry> entries;
  entries.reserve(m.entries.size());
  for (auto& [key, slot] : m.entries) {
    entries.emplace_back(key, slot.made ? Freeze(*slot.made, slot.value, storage) : slot.value);
  }
  Value out(storage.MakeMap(entries));
  out.set_mark(at.mark());
  out.set_key_mark(at.key_mark());
  return out;
}

// A key the rebuild would leave as it is: no dot to split at and nothing
// to fold (ASCII without capitals; other text goes the long way).
bool PlainKey(std::string_view key) {
  return key.find('.') == std::string_view::npos && FoldedAlready(key);
}

// Mappings known not to come out of the rebuild as they went in, by their
// first entry.
using Changed = std::unordered_set<const yaml::Map::Entry*>;

// How deep below value the rebuild would nest mappings if it took value over
// whole: a mapping with text keys that needs no folding, no splitting and
// drops nothing (no null, no mapping without a leaf) comes out of the
// rebuild as it went in. Returns 0 when value is not such a mapping. Most
// configurations are such mappings all the way, and are taken as they are.
// Every mapping on the way down to what disqualifies one goes into
// changed, so that the walk, which asks again at each of them, never walks
// a subtree more than twice (aliases and deep nesting would otherwise make
// it quadratic).
std::size_t SameDepth(const Value& value, Changed& changed) {
  if (!value.is_map()) return 0;
  const yaml::Map map = value.as_map();
  if (map.empty() || (!changed.empty() && changed.contains(map.begin()))) return 0;
  std::size_t depth = 1;
  for (const auto& [key, v] : map) {
    std::size_t below = 0;
    if (v.is_null() || v.is_any_map() || !PlainKey(key) ||
        (v.is_map() && (below = SameDepth(v, changed)) == 0)) {
      changed.insert(map.begin());
      return 0;
    }
    depth = std::max(depth, below + 1);
  }
  return depth;
}

// Makes the result's mappings along path that are not made yet: something
// is about to be written below them.
void MakePath(std::vector<Made*>& made, const std::vector<std::string_view>& path,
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
      return std::string(key.as_string());
    default:
      return yaml::DefaultText(key);
  }
}

result::Result<yaml::Map> Rebuild(const Value& top, yaml::Storage& storage,
                                  const DropObserver& dropped, const VanishObserver& vanished) {
  struct Level {
    Entries entries;
    std::size_t next = 0;
    std::size_t segments = 0;  // path segments this level's key added
  };
  Made root;
  // The walk keeps the path of the mapping it is in; the result's mappings
  // along that path are made only when a leaf is written below them, so a
  // mapping without non-null leaves never appears.
  std::vector<std::string_view> path;
  std::vector<const Value*> from;  // from[i]: the value whose key gave path[i]
  std::vector<Made*> made{&root};  // made[i] is the result mapping at path[0..i)
  std::vector<Level> stack;
  std::vector<std::string_view> segments;
  Changed changed;
  // For an observer, which gets the path as text.
  auto pathText = [&path](std::span<const std::string_view> more) {
    std::vector<std::string> out(path.begin(), path.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  stack.push_back(Level{Folded(top, storage, dropped), 0, 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      // A level below the top whose mapping was never made had no leaf.
      if (vanished && level.segments > 0 && made.size() < path.size() + 1) {
        vanished(pathText({}), *from.back());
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
      for (const std::string_view s : path) shown.append(s).append(".");
      shown += entry.first;
      if (shown.size() > 60) shown = shown.substr(0, 60) + "...";
      return result::Fail("key path " + shown + " is nested deeper than " +
                          std::to_string(yaml::kMaxDepth) + " levels");
    }
    if (value->is_map() || value->is_any_map()) {
      // A mapping that would come out the same is taken as it is, where
      // nothing is below its key yet and within the same bound of depth
      // (its entries lie depth levels below its key).
      if (segments.size() == 1) {
        if (const std::size_t depth = SameDepth(*value, changed);
            depth > 0 && path.size() + depth + 1 <= yaml::kMaxDepth) {
          MakePath(made, path, from);
          if (!made.back()->entries.contains(segments[0])) {
            made.back()->entries.set(segments[0], Slot{*value, nullptr});
            continue;
          }
        }
      }
      const std::size_t count = segments.size();
      for (const std::string_view s : segments) {
        path.push_back(s);
        from.push_back(value);
      }
      stack.push_back(Level{Folded(*value, storage, dropped), 0, count});
      continue;
    }
    if (value->is_null()) {
      if (vanished) vanished(pathText(segments), *value);
      continue;
    }
    MakePath(made, path, from);
    Made* m = made.back();
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) m = Child(*m, segments[i], *value);
    m->entries.set(segments.back(), Slot{*value, nullptr});
  }
  return Freeze(root, Value(), storage).as_map();
}

}  // namespace filereader
