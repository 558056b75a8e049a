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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/result/result.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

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

// Where a writer hands its text on as it goes; false refuses the piece and
// every later one.
using Sink = std::function<bool(std::string_view piece)>;

// Builds JSON. Callers are trusted to nest calls correctly.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : indented_(layout == Layout::kIndented) {}
  // Hands the text to sink as it is written, whenever about chunk bytes
  // have gathered, so that a large document is never held whole; Flush
  // hands on the rest.
  Writer(Layout layout, Sink sink, std::size_t chunk = kChunk)
      : sink_(std::move(sink)), chunk_(chunk), indented_(layout == Layout::kIndented) {}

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
  // With a sink: hands on what is not handed on yet. False when the sink
  // refused a piece.
  bool Flush();

  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  // Hands the text on once a chunk has gathered.
  void Spill() {
    if (sink_ && out_.size() >= chunk_) Flush();
  }

  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine(std::size_t depth);

  std::string out_;
  Sink sink_;
  std::size_t chunk_ = kChunk;
  bool refused_ = false;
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
// The same text handed to sink as it is written (see Writer); fails when the
// sink refuses a piece.
result::Status EncodeRequest(const google::protobuf::Message& message, Layout layout,
                             const Sink& sink);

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

// A JSON string as it stands between its quotes, checked to be a well-formed
// one: its raw bytes are well-formed UTF-8 without control characters, and
// it escapes no UTF-16 surrogate, so decoding it cannot fail.
struct RawString {
  std::string_view escaped;
  std::size_t size = 0;  // of the decoded text
};

// Decodes the escape at the start of escaped (a backslash and what follows
// it in a RawString) into out, which has room for three bytes; returns the
// number of bytes written and takes the escape off escaped.
std::size_t DecodeEscape(std::string_view& escaped, char* out);

// Calls part(std::string_view) with the decoded text of raw from its byte
// `from` on, in order: runs of escaped that stand for themselves, and each
// decoded escape on its own. A line feed can only be written "\n" in JSON,
// so it always arrives as a part of its own and no part holds one besides:
// whoever splits lines finds their ends here, in the one scan that decodes.
template <typename F>
void ForEachPart(const RawString& raw, std::size_t from, F&& part) {
  std::string_view s = raw.escaped;
  const auto emit = [&](std::string_view p) {
    if (from >= p.size()) {
      from -= p.size();
      return;
    }
    part(p.substr(from));
    from = 0;
  };
  while (!s.empty()) {
    const std::size_t slash = s.find('\\');
    if (slash != 0) {
      emit(s.substr(0, slash));
      if (slash == std::string_view::npos) return;
      s.remove_prefix(slash);
    }
    if (s.size() >= 2 && s[1] == 'n') {  // by far the most common one
      s.remove_prefix(2);
      emit("\n");
      continue;
    }
    char buf[3];
    const std::size_t n = DecodeEscape(s, buf);
    emit(std::string_view(buf, n));
  }
}

// A string value of a stream event left undecoded (see below).
struct RawField {
  const google::protobuf::Message* holder;  // the message whose field it is
  RawString text;
};

// DecodeStreamEvent, except that the value of raw_field (a singular string
// field) is not copied into the message: the field is left empty and the
// string is added to *raws with the message that holds it, to be decoded as
// it is read. A log event is mostly one such string, tens of kilobytes of
// escaped text; it is checked here and decoded once, where it is printed.
// Everything else, and every error, is as DecodeStreamEvent has it.
result::Status DecodeStreamEvent(std::string_view text, google::protobuf::Message* message,
                                 const google::protobuf::FieldDescriptor* raw_field,
                                 std::vector<RawField>* raws);

}  // namespace jsoncodec
