// JSON for the Deploy service: request bodies, the three response forms and
// small documents that are not messages. Everything works on the protobuf
// descriptors, so new messages need no code here.
//
// The peer is strict about the form of request bodies (snake-case keys, no
// default values, HTML-safe escapes), and its responses come in three
// dialects: plain messages by the Protocol Buffers JSON mapping, the same
// wrapped in a result envelope, and stream events keyed by snake-case names
// in any letter case. Each has its own decoder below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"

namespace google::protobuf {
class Message;
}

namespace jsoncodec {

// Nesting deeper than this fails cleanly instead of exhausting the stack.
inline constexpr int kMaxDepth = 100;

// Appends text as a quoted JSON string. Besides the mandatory escapes, "<",
// ">" and "&" become \u003c \u003e \u0026, U+2028 and U+2029 are escaped,
// other control characters become \u00XX and each byte that is not part of
// valid UTF-8 becomes \ufffd: the exact form the peer's own encoder writes.
void AppendQuoted(std::string* out, std::string_view text);

// How a document is laid out: compact, or indented the way Indent does it.
enum class Layout { kCompact, kIndented };

// Builds JSON. Callers are trusted to nest calls correctly.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : indented_(layout == Layout::kIndented) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  const std::string& str() const { return out_; }
  // Hands the text over; the writer is left empty.
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine(std::size_t depth);

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool after_key_ = false;
  bool indented_ = false;
};

// Re-indents compact JSON with four blanks per level, ": " after keys and
// empty containers kept as "{}" and "[]", like the indenter of the peer's
// tools, so reports look the same whichever side printed them.
std::string Indent(std::string_view compact);

// Checks that text is exactly one JSON document, with nothing but white space
// after it.
result::Status Validate(std::string_view text);

// A request body: keys are the schema field names, members in field-number
// order, fields at their default left out (explicit-presence fields are
// written whenever set), 64-bit integers and enumerations as bare numbers.
// Indented, the text equals Indent of the compact one, written in one pass.
result::Result<std::string> EncodeRequest(const google::protobuf::Message& message,
                                          Layout layout = Layout::kCompact);

// A plain response by the Protocol Buffers JSON mapping: each field under its
// schema name or its JSON name, an unknown key fails with
// `unknown field "KEY" in full.Name`, enumerations by name or number, 64-bit
// integers as numbers or quoted decimal text. A body that is null leaves the
// message empty. Only the first JSON value is read. The message is cleared
// first.
result::Status DecodePlain(std::string_view text, google::protobuf::Message* message);

// The result envelope of the stop and destroy responses. Its code and texts
// are returned for completeness; the message itself comes from "data".
struct Envelope {
  int64_t code = 0;
  std::string semanticization;
  std::string msg;
};

// Decodes {"code": int, "semanticization": text, "msg": text, "data": any},
// keys in any letter case, other keys ignored, then decodes "data" into
// message by the rules of DecodePlain. Absent or null "data" leaves the
// message empty.
result::Result<Envelope> DecodeEnvelope(std::string_view text, google::protobuf::Message* message);

// A server-sent event of the log stream: keys are the schema field names
// matched without regard to letter case, other keys (the JSON names among
// them) are ignored, integers must be JSON numbers. The message is cleared
// first.
result::Status DecodeStreamEvent(std::string_view text, google::protobuf::Message* message);

}  // namespace jsoncodec
