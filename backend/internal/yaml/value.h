// The dynamic value read from a YAML file: the kind the reader resolved is
// kept (text, integers, floating-point, boolean, null, list, mapping), and
// mappings keep the order of the file so that everything derived from a
// configuration comes out the same way every time.
//
// A large configuration holds hundreds of thousands of values, so a value is
// a small handle (32 bytes, its places included) that owns nothing: its
// texts and collections lie in the document's Storage, an arena that is let
// go at once. A value stays valid as long as the Storage it was read into;
// the text it was read from can go as soon as it is read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yaml {

// A mapping that remembers insertion order and finds keys in constant time.
// Small mappings are searched linearly and carry no hash index. Key is
// std::string (the records), or std::string_view for a mapping being made
// of keys whose characters outlive it (keys of a document's text or
// Storage). (The YAML tree's own mappings are Map, below.)
template <typename Key, typename V>
class KeyedMap {
 public:
  using Entry = std::pair<Key, V>;

  KeyedMap() = default;
  KeyedMap(const KeyedMap& other) : entries_(other.entries_) {
    if (other.index_) index_ = std::make_unique<Index>(*other.index_);
  }
  KeyedMap(KeyedMap&&) noexcept = default;
  KeyedMap& operator=(const KeyedMap& other) {
    if (this != &other) *this = KeyedMap(other);
    return *this;
  }
  KeyedMap& operator=(KeyedMap&&) noexcept = default;

  const V* find(std::string_view key) const {
    const std::size_t i = position(key);
    return i == kNone ? nullptr : &entries_[i].second;
  }
  V* find(std::string_view key) {
    const std::size_t i = position(key);
    return i == kNone ? nullptr : &entries_[i].second;
  }
  bool contains(std::string_view key) const { return position(key) != kNone; }

  // Inserts at the end, or replaces the value in place when the key exists.
  V& set(Key key, V value) {
    const std::size_t i = position(key);
    if (i != kNone) {
      entries_[i].second = std::move(value);
      return entries_[i].second;
    }
    return append(std::move(key), std::move(value));
  }
  // Inserts at the end a key the caller knows is not there yet (a reader
  // that has checked its keys already), without looking for it again.
  V& append(Key key, V value) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_) {
      index_->emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() > kLinearLimit) {
      index_ = std::make_unique<Index>();
      for (std::size_t k = 0; k < entries_.size(); ++k) index_->emplace(entries_[k].first, k);
    }
    return entries_.back().second;
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Returns the value for key, inserting a default-constructed one at the end.
  V& operator[](const Key& key) {
    if (V* v = find(key)) return *v;
    return set(key, V{});
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const KeyedMap& a, const KeyedMap& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLinearLimit = 8;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  using Index = std::unordered_map<Key, std::size_t, Hash, std::equal_to<>>;

  std::size_t position(std::string_view key) const {
    if (!index_) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
      }
      return kNone;
    }
    auto it = index_->find(key);
    return it == index_->end() ? kNone : it->second;
  }

  std::vector<Entry> entries_;
  // Made once the mapping outgrows kLinearLimit entries.
  std::unique_ptr<Index> index_;
};

template <typename V>
using OrderedMap = KeyedMap<std::string, V>;
template <typename V>
using ViewMap = KeyedMap<std::string_view, V>;

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A place in the text a value was read from: line and column count from 1,
// columns in characters. Line 0 stands for a value not read from a text.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(Mark, Mark) = default;
  friend auto operator<=>(Mark, Mark) = default;
};

class Value;
class Map;
class Storage;
// A sequence, as a view of the values in its Storage.
using List = std::span<const Value>;
// A mapping with at least one key that is not text (a number, a boolean, a
// null, a list or a mapping). Consumers that want a mapping with text keys
// treat it as "not a mapping".
using AnyMap = std::span<const std::pair<Value, Value>>;

class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kList,
    kMap,
    kAnyMap
  };

  Value() : Value(Kind::kNull) {}
  Value(Null) : Value(Kind::kNull) {}
  Value(bool b) : Value(Kind::kBool) { u_.b = b; }
  Value(std::int64_t i) : Value(Kind::kInt) { u_.i = i; }
  Value(std::uint64_t u) : Value(Kind::kUint) { u_.u = u; }
  Value(double d) : Value(Kind::kFloat) { u_.d = d; }
  // A text value views its characters: they must outlive it (a document's
  // Storage holds those of a parsed document).
  Value(std::string_view s) : Value(Kind::kString) {
    u_.p = s.data();
    n_ = static_cast<std::uint32_t>(s.size());
  }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  // A temporary's characters would be gone before the value is read.
  Value(std::string&&) = delete;
  Value(List l) : Value(Kind::kList) {
    u_.p = l.data();
    n_ = static_cast<std::uint32_t>(l.size());
  }
  Value(AnyMap m) : Value(Kind::kAnyMap) {
    u_.p = m.data();
    n_ = static_cast<std::uint32_t>(m.size());
  }
  Value(const Map& m);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_uint() const { return kind() == Kind::kUint; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  // A mapping whose keys are all text.
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_any_map() const { return kind() == Kind::kAnyMap; }

  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_float() const { return u_.d; }
  std::string_view as_string() const {
    return is_string() ? std::string_view(static_cast<const char*>(u_.p), n_) : std::string_view();
  }
  List as_list() const { return is_list() ? List(static_cast<const Value*>(u_.p), n_) : List(); }
  inline Map as_map() const;
  AnyMap as_any_map() const {
    using Pair = std::pair<Value, Value>;
    return is_any_map() ? AnyMap(static_cast<const Pair*>(u_.p), n_) : AnyMap();
  }

  // The value under key when this is a mapping with text keys, else nullptr.
  inline const Value* get(std::string_view key) const;

  // Where the value starts in the text it was read from, and where the key
  // that holds it starts when it is a value of a mapping (a finding about a
  // key is shown at the key, one about a scalar at the scalar). Copies keep
  // them; equality ignores them.
  Mark mark() const { return mark_; }
  Mark key_mark() const { return key_mark_.known() ? key_mark_ : mark_; }
  void set_mark(Mark m) { mark_ = m; }
  void set_key_mark(Mark m) { key_mark_ = m; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Kind kind) : kind_(kind) { u_.p = nullptr; }

  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const void* p;  // text, list, any-map: the first element; map: its body
  } u_;
  std::uint32_t n_ = 0;  // text: length; list, any-map: size
  Kind kind_;
  Mark mark_;
  Mark key_mark_;
};

// A mapping with text keys, as a view of its body in a Storage: its entries
// in file order, and for a large one a hash index, made with it.
class Map {
 public:
  using Entry = std::pair<std::string_view, Value>;

  Map() = default;

  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return body_ == nullptr ? 0 : body_->size; }
  bool empty() const { return size() == 0; }
  const Entry* begin() const { return data(); }
  const Entry* end() const { return data() + size(); }
  std::span<const Entry> entries() const { return {data(), size()}; }

  friend bool operator==(const Map& a, const Map& b);

 private:
  friend class Storage;
  friend class Value;

  // The entries follow the body in memory.
  struct Body {
    std::uint32_t size;
    std::uint32_t mask;          // index slots - 1, when there is an index
    const std::uint32_t* index;  // entry + 1 per slot, 0 for a free slot; or nullptr
  };
  explicit Map(const Body* body) : body_(body) {}
  const Entry* data() const {
    return body_ == nullptr ? nullptr : reinterpret_cast<const Entry*>(body_ + 1);
  }

  const Body* body_ = nullptr;
};

inline Value::Value(const Map& m) : Value(Kind::kMap) { u_.p = m.body_; }
inline Map Value::as_map() const {
  return is_map() ? Map(static_cast<const Map::Body*>(u_.p)) : Map();
}
inline const Value* Value::get(std::string_view key) const {
  return is_map() ? as_map().find(key) : nullptr;
}

// Where the values of a document live: an arena, let go at once with the
// Storage. Not safe to add to from several threads at once; reading is.
class Storage {
 public:
  Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // A copy of s in the arena.
  std::string_view Copy(std::string_view s);
  // A mapping of these entries (keys that are all different), in this
  // order; keys and values are copied as handles.
  Map MakeMap(std::span<const Map::Entry> entries);
  Map MakeMap(const ViewMap<Value>& made) { return MakeMap(made.entries()); }
  List MakeList(std::span<const Value> values);
  AnyMap MakeAnyMap(std::span<const std::pair<Value, Value>> entries);

 private:
  void* Allocate(std::size_t bytes, std::size_t align);

  std::pmr::monotonic_buffer_resource arena_;
};

// A value together with the Storage it lives in: what a reader hands over.
// Copies share the Storage.
class Document : public Value {
 public:
  Document() = default;
  Document(std::shared_ptr<Storage> storage, Value value)
      : Value(value), storage_(std::move(storage)) {}
  // Another value of the same Storage, held by it as well.
  Document Sub(const Value& value) const { return Document(storage_, value); }
  const std::shared_ptr<Storage>& storage() const { return storage_; }

 private:
  std::shared_ptr<Storage> storage_;
};

}  // namespace yaml
