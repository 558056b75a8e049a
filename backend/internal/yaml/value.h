// The dynamic value read from a YAML file: the kind the reader resolved is
// kept (text, integers, floating-point, boolean, null, list, mapping), and
// mappings keep the order of the file so that everything derived from a
// configuration comes out the same way every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace yaml {

// A mapping that remembers insertion order and finds keys in constant time.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  const V* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts at the end, or replaces the value in place when the key exists.
  V& set(std::string key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return entries_[it->second].second;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }
  // Returns the value for key, inserting a default-constructed one at the end.
  V& operator[](const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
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
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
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

  // The value under key when this is a mapping with text keys, else nullptr.
  const Value* get(std::string_view key) const {
    return is_map() ? as_map().find(key) : nullptr;
  }
  // The text under key when it is a non-empty text, else nullptr. "Missing",
  // null, empty and other kinds all read alike for the step handlers.
  const std::string* get_text(std::string_view key) const {
    const Value* v = get(key);
    return v != nullptr && v->is_string() && !v->as_string().empty() ? &v->as_string()
                                                                      : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<List>, std::shared_ptr<Map>, std::shared_ptr<AnyMap>>
      v_;
};

}  // namespace yaml
