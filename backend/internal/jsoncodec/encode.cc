/*
 * Turns a protobuf message into JSON text by walking its descriptor through reflection, with no
 * code per message type. Both public functions start WriteMessage at depth 0; it picks the fields
 * to write and hands each value to WriteValue, which calls back into WriteMessage for a
 * sub-message. They share one Writer, and the first failed Status ends the walk and is returned to
 * the caller.
 */
#include "internal/jsoncodec/jsoncodec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace jsoncodec {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

result::Status Unsupported(const FieldDescriptor* f) {
  return result::Fail("json: unsupported type " + std::string(f->type_name()) + " of field " +
                      f->full_name());
}

result::Status WriteMessage(const Message& m, Writer* w, int depth);

// The fields of a message type in field-number order, sorted once per type:
// a request repeats the same few types thousands of times.
const std::vector<const FieldDescriptor*>& FieldsByNumber(const Descriptor* d) {
  // One cache per thread, so no lock is needed. WriteMessage keeps iterating over the returned
  // vector while nested messages add their own types; that works because unordered_map never moves
  // its elements on a rehash.
  thread_local std::unordered_map<const Descriptor*, std::vector<const FieldDescriptor*>> cache;
  auto [it, added] = cache.try_emplace(d);
  if (added) {
    auto& fields = it->second;
    fields.reserve(d->field_count());
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
      return a->number() < b->number();
    });
  }
  return it->second;
}

// One value of a field; index is used for repeated fields only.
result::Status WriteValue(const Message& m, const FieldDescriptor* f, int index, Writer* w,
                          int depth) {
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w->Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      w->Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      w->Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      w->Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      w->Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_ENUM:
      // Read as a number, so a value without a name in the schema can still be written.
      w->Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes fields share CPPTYPE_STRING with text, so only the declared type tells them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Unsupported(f);
      // Has to outlive s, which may refer to it when the field is not stored as a std::string.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      w->String(s);
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Depth grows here only: it counts nested messages, not arrays.
      return WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), w,
                          depth + 1);
    default:  // floating point: the peer never sends or expects it
      return Unsupported(f);
  }
}

result::Status WriteMessage(const Message& m, Writer* w, int depth) {
  // The root has depth 0, so with a limit of 100 a chain of 101 messages passes and the 102nd
  // fails.
  if (depth > kMaxDepth) return result::Fail("json: message nesting exceeds the depth limit");
  const Reflection* r = m.GetReflection();
  w->BeginObject();
  for (const FieldDescriptor* f : FieldsByNumber(m.GetDescriptor())) {
    // Map fields also count as repeated, so this test comes first. It fails even for an empty map.
    if (f->is_map()) return Unsupported(f);
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      w->Key(f->name()).BeginArray();
      for (int i = 0; i < n; ++i) {
        if (auto st = WriteValue(m, f, i, w, depth); !st) return st;
      }
      w->EndArray();
      continue;
    }
    // For implicit-presence fields HasField means "differs from the default";
    // for sub-messages and optional fields it means "was set".
    if (!r->HasField(m, f)) continue;
    w->Key(f->name());
    // The field is singular here, so the index is not read.
    if (auto st = WriteValue(m, f, -1, w, depth); !st) return st;
  }
  w->EndObject();
  return {};
}

}  // namespace

result::Result<std::string> EncodeRequest(const Message& message, Layout layout) {
  Writer w(layout);
  if (auto st = WriteMessage(message, &w, 0); !st) return st.take_error();
  return w.Take();
}

result::Status EncodeRequest(const Message& message, Layout layout, const Sink& sink) {
  Writer w(layout, sink);
  // After an error the sink may already hold the start of the document. A refusal by the sink does
  // not stop the walk; it surfaces in Flush below.
  if (auto st = WriteMessage(message, &w, 0); !st) return st;
  if (!w.Flush()) return result::Fail("the JSON text could not be written");
  return {};
}

}  // namespace jsoncodec
