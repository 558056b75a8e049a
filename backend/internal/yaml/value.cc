/*
 * Builds lists and mappings of values in an arena, looks up keys and compares values. The Make
 * functions copy the caller's array of handles and return a view of the copy, so the array can go
 * afterwards, but the texts and nested collections behind the handles are not copied and must live
 * on. Lookup relies on the layout MakeMap writes: a body, its entries right behind it and, for
 * larger mappings, a separate hash index.
 */
#include "internal/yaml/value.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace yaml {

namespace {

// Above this many entries a mapping is found through its hash index.
constexpr std::uint32_t kLinearLimit = 8;

std::size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

const Value* Map::find(std::string_view key) const {
  if (body_ == nullptr) return nullptr;
  const Entry* entries = data();
  if (body_->index == nullptr) {
    for (std::uint32_t i = 0; i < body_->size; ++i) {
      if (entries[i].first == key) return &entries[i].second;
    }
    return nullptr;
  }
  // Linear probing, wrapping through the mask. It ends because MakeMap leaves at least half the
  // slots free, so an absent key reaches a 0.
  for (std::size_t slot = HashKey(key) & body_->mask;; slot = (slot + 1) & body_->mask) {
    const std::uint32_t at = body_->index[slot];
    if (at == 0) return nullptr;
    if (entries[at - 1].first == key) return &entries[at - 1].second;
  }
}

// Order counts: {a: 1, b: 2} differs from {b: 2, a: 1}.
bool operator==(const Map& a, const Map& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const Value& a, const Value& b) {
  // Must come first, since as_int and its like read the union unchecked. It also makes a signed 1
  // differ from an unsigned 1.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    case Value::Kind::kUint:
      return a.as_uint() == b.as_uint();
    case Value::Kind::kFloat:
      // NaN equals nothing, so a list holding one is unequal even to itself.
      return a.as_float() == b.as_float();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kList: {
      const List x = a.as_list();
      const List y = b.as_list();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Value::Kind::kMap:
      return a.as_map() == b.as_map();
    case Value::Kind::kAnyMap: {
      const AnyMap x = a.as_any_map();
      const AnyMap y = b.as_any_map();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  }
  return false;
}

// The arena's first block is small: most documents are. It grows
// geometrically from there, and pages it never touches cost nothing.
Storage::Storage() : arena_(4096) {}

void* Storage::Allocate(std::size_t bytes, std::size_t align) {
  return arena_.allocate(bytes == 0 ? 1 : bytes, align);
}

std::string_view Storage::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* copy = static_cast<char*>(Allocate(s.size(), 1));
  std::memcpy(copy, s.data(), s.size());
  return {copy, s.size()};
}

Map Storage::MakeMap(std::span<const Map::Entry> entries) {
  if (entries.empty()) {
    static const Map::Body kEmpty{0, 0, nullptr};
    return Map(&kEmpty);
  }
  const auto n = static_cast<std::uint32_t>(entries.size());
  // One block for both, because Map::data looks for the entries at body + 1.
  void* raw = Allocate(sizeof(Map::Body) + n * sizeof(Map::Entry), alignof(Map::Entry));
  auto* body = new (raw) Map::Body{n, 0, nullptr};
  auto* out = reinterpret_cast<Map::Entry*>(body + 1);
  std::uninitialized_copy(entries.begin(), entries.end(), out);
  if (n > kLinearLimit) {
    // A power of two, so that the mask can replace a modulo, and at least twice n: 9 entries need
    // 18, so 16 doubles to 32 and the mask is 31.
    std::uint32_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    auto* index = static_cast<std::uint32_t*>(Allocate(slots * sizeof(std::uint32_t), 4));
    std::memset(index, 0, slots * sizeof(std::uint32_t));
    const std::uint32_t mask = slots - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t slot = HashKey(out[i].first) & mask;
      while (index[slot] != 0) slot = (slot + 1) & mask;
      // Stored plus one, as 0 marks a free slot: entry 0 is written as 1.
      index[slot] = i + 1;
    }
    body->mask = mask;
    body->index = index;
  }
  return Map(body);
}

List Storage::MakeList(std::span<const Value> values) {
  if (values.empty()) return {};
  auto* out = static_cast<Value*>(Allocate(values.size() * sizeof(Value), alignof(Value)));
  std::uninitialized_copy(values.begin(), values.end(), out);
  return {out, values.size()};
}

AnyMap Storage::MakeAnyMap(std::span<const std::pair<Value, Value>> entries) {
  using Pair = std::pair<Value, Value>;
  auto* out = static_cast<Pair*>(Allocate(entries.size() * sizeof(Pair), alignof(Pair)));
  std::uninitialized_copy(entries.begin(), entries.end(), out);
  return {out, entries.size()};
}

}  // namespace yaml
