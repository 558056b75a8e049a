// Checks shared by the JSON fuzz targets: a message that came out of a
// decoder must survive being written as a request body and read back.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/jsoncodec/jsoncodec.h"

namespace jsoncodec::fuzz {

[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

inline void ExpectSame(const char* what, const google::protobuf::Message& want,
                       const google::protobuf::Message& got) {
  if (google::protobuf::util::MessageDifferencer::Equals(want, got)) return;
  Fail(what, "want:\n" + want.DebugString() + "got:\n" + got.DebugString());
}

// Whatever a decoder accepted, the encoder must write (the peer's schema has
// no field kind the encoder refuses), and the body must decode to the same
// message by the rules of every reader that accepts schema names: the plain
// mapping, the stream events and, re-indented like the reports, again the
// plain mapping. Returns the body.
inline std::string CheckRoundTrip(const google::protobuf::Message& decoded) {
  auto body = EncodeRequest(decoded);
  if (!body) Fail("EncodeRequest failed on a decoded message", body.error());
  if (auto st = Validate(*body); !st) Fail("EncodeRequest wrote invalid JSON", *body);

  std::unique_ptr<google::protobuf::Message> again(decoded.New());
  if (auto st = DecodePlain(*body, again.get()); !st) {
    Fail("DecodePlain rejected an encoded message", st.error() + "\n" + *body);
  }
  ExpectSame("DecodePlain(EncodeRequest(m)) != m", decoded, *again);

  if (auto st = DecodeStreamEvent(*body, again.get()); !st) {
    Fail("DecodeStreamEvent rejected an encoded message", st.error() + "\n" + *body);
  }
  ExpectSame("DecodeStreamEvent(EncodeRequest(m)) != m", decoded, *again);

  const std::string indented = Indent(*body);
  auto written = EncodeRequest(decoded, Layout::kIndented);
  if (!written || *written != indented) {
    Fail("EncodeRequest(m, kIndented) != Indent(EncodeRequest(m))", indented);
  }
  if (auto st = DecodePlain(indented, again.get()); !st) {
    Fail("DecodePlain rejected an indented encoded message", st.error() + "\n" + indented);
  }
  ExpectSame("DecodePlain(Indent(EncodeRequest(m))) != m", decoded, *again);
  return *body;
}

}  // namespace jsoncodec::fuzz
