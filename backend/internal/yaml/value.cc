#include "internal/yaml/value.h"

namespace yaml {

namespace {

// A list or mapping that another Value still holds is copied before it
// changes.
template <typename T>
T& Own(std::shared_ptr<T>& p) {
  if (p.use_count() > 1) p = std::make_shared<T>(*p);
  return *p;
}

}  // namespace

List& Value::mutable_list() { return Own(std::get<std::shared_ptr<List>>(v_)); }
Map& Value::mutable_map() { return Own(std::get<std::shared_ptr<Map>>(v_)); }
AnyMap& Value::mutable_any_map() { return Own(std::get<std::shared_ptr<AnyMap>>(v_)); }

bool operator==(const Value& a, const Value& b) {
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
      return a.as_float() == b.as_float();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kList:
      return a.as_list() == b.as_list();
    case Value::Kind::kMap:
      return a.as_map() == b.as_map();
    case Value::Kind::kAnyMap:
      return a.as_any_map() == b.as_any_map();
  }
  return false;
}

}  // namespace yaml
