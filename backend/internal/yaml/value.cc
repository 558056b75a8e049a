/*
 * Gives a value its own list or mapping before a change, and compares values by kind, then by
 * content, recursing through containers.
 */
#include "internal/yaml/value.h"

namespace yaml {

List& Value::mutable_list() {
  auto& p = std::get<std::shared_ptr<List>>(v_);
  // The copy is one level deep: nested containers stay shared until mutable access reaches them in
  // turn.
  if (p.use_count() > 1) p = std::make_shared<List>(*p);
  return *p;
}

Map& Value::mutable_map() {
  auto& p = std::get<std::shared_ptr<Map>>(v_);
  if (p.use_count() > 1) p = std::make_shared<Map>(*p);
  return *p;
}

bool operator==(const Value& a, const Value& b) {
  // No numeric conversion: int 1, uint 1 and float 1.0 are all unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kUint: return a.as_uint() == b.as_uint();
    case Value::Kind::kFloat: return a.as_float() == b.as_float();
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kList: return a.as_list() == b.as_list();
    // Entries compare in stored order, so {a, b} differs from {b, a}.
    case Value::Kind::kMap: return a.as_map() == b.as_map();
    case Value::Kind::kAnyMap: return a.as_any_map() == b.as_any_map();
  }
  return false;
}

}  // namespace yaml
