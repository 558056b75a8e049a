// The dynamic value read from a YAML file: the kind the reader resolved is
// kept (text, integers, floating-point, boolean, null, list, mapping), and
// mappings keep the order of the file so that everything derived from a
// configuration comes out the same way every time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace yaml {

// A mapping that remembers insertion order and finds keys in constant time.
// Small mappings (most of a configuration) are searched linearly and carry
// no hash index: a large file holds hundreds of thousands of them.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) {
    if (other.index_) index_ = std::make_unique<Index>(*other.index_);
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) *this = OrderedMap(other);
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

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
  V& set(std::string key, V value) {
    const std::size_t i = position(key);
    if (i != kNone) {
      entries_[i].second = std::move(value);
      return entries_[i].second;
    }
    return append(std::move(key), std::move(value));
  }
  // Inserts at the end a key the caller knows is not there yet (a reader
  // that has checked its keys already), without looking for it again.
  V& append(std::string key, V value) {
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
  V& operator[](const std::string& key) {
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

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLinearLimit = 8;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;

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

class Value;
using List = std::vector<Value>;
using Map = OrderedMap<Value>;
// A mapping with at least one key that is not text (a number, a boolean, a
// null, a list or a mapping). Consumers that want a mapping with text keys
// treat it as "not a mapping".
using AnyMap = std::vector<std::pair<Value, Value>>;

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

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kAnyMap };

  Value() : v_(Null{}) {}
  Value(Null) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(AnyMap m) : v_(std::make_shared<AnyMap>(std::move(m))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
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

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const AnyMap& as_any_map() const { return *std::get<std::shared_ptr<AnyMap>>(v_); }
  // Mutable access copies a shared list or mapping first, so values can be
  // copied cheaply and still never change behind another holder's back.
  List& mutable_list();
  Map& mutable_map();
  AnyMap& mutable_any_map();
  // The text itself, for a reader that takes it over instead of copying it.
  std::string& mutable_string() { return std::get<std::string>(v_); }

  // The value under key when this is a mapping with text keys, else nullptr.
  const Value* get(std::string_view key) const { return is_map() ? as_map().find(key) : nullptr; }
  // The text under key when it is a non-empty text, else nullptr. "Missing",
  // null, empty and other kinds all read alike for the step handlers.
  const std::string* get_text(std::string_view key) const {
    const Value* v = get(key);
    return v != nullptr && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
  }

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
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<AnyMap>>
      v_;
  Mark mark_;
  Mark key_mark_;
};

}  // namespace yaml
