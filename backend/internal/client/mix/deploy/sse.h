// The server-sent event parser of the publish log stream: pure and
// incremental, so the log loop can feed it whatever chunks the network hands
// over, and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/result/result.h"

namespace deploy {

// One event of the stream. A field the block did not carry is empty; ID is
// the last id seen on the stream when the block carried none.
struct SSEEvent {
  std::string ID;
  std::string Data;   // the data lines joined with "\n"
  std::string Event;  // the event name ("close" ends a publish log)
  std::string Retry;  // the text of the retry field; kept, never acted on

  bool operator==(const SSEEvent&) const = default;
};

// Incremental event-stream parser.
//
// Lines end at CR, LF or CRLF, in any mix and split across chunks anywhere
// (a CR closing one chunk and the LF opening the next are one line end). An
// empty line ends a block. Fields: "id", "data", "event", "retry"; one blank
// after the colon is dropped; a line without a colon is a field with an empty
// value; comments (":" first) and other fields are ignored. A field counts
// only with a non-empty value (data: the joined data), and a block that
// counts for none of the four is dropped. A block without an id takes the
// last id seen, so once an id has been seen every block becomes an event,
// one holding only comments included. An id containing NUL is ignored (it
// could not travel back in a Last-Event-ID header).
//
// One event, all its lines with their line ends up to the empty line, may
// hold kMaxEventBytes; beyond that Feed fails and keeps failing, so hostile
// input never makes the parser hold more than about that much.
class SSEParser {
 public:
  static constexpr std::size_t kMaxEventBytes = 65536;

  // Receives each event; returns false to stop at once (the rest of the
  // bytes of that Feed call are then left unread).
  using Emit = std::function<bool(SSEEvent)>;

  // last_id: the id seen before these bytes (a reconnection resumes with it).
  // reserve_limit: the most room taken for an event's data before its bytes
  // come (the size of the stream's last event, up to this).
  explicit SSEParser(std::string last_id = {}, std::size_t reserve_limit = kMaxEventBytes);

  // Feeds the next bytes of the stream, emitting every event they complete.
  result::Status Feed(std::string_view bytes, const Emit& emit);

  // The last id seen, carried forward by events without one.
  const std::string& LastID() const { return last_id_; }

 private:
  // Takes one complete line (held in line_ or in the bytes being fed);
  // returns false when emit asked to stop.
  bool EndLine(std::string_view line, const Emit& emit);
  // A data line that goes on past the bytes fed so far (the data of a large
  // event) is not gathered in line_ but appended to data_ as it comes, so
  // that the event's text is held once: StartDataLine switches to that
  // when line holds the start of a data line (false when it is no data
  // line), AppendData takes its bytes.
  bool StartDataLine(std::string_view line);
  void AppendData(std::string_view value);
  void PushData(std::string_view bytes);
  void ClearLine();
  static constexpr std::size_t kKeptLineBytes = 256;
  bool EndBlock(const Emit& emit);
  result::Status Count(std::size_t n);

  std::string last_id_;
  std::string line_;            // the line read so far
  bool line_colon_ = false;     // ... holds a colon
  bool after_cr_ = false;       // the last byte was a CR that ended a line
  bool cr_ended_text_ = false;  // ... and that line was not empty
  bool failed_ = false;
  std::size_t block_bytes_ = 0;
  bool block_has_lines_ = false;
  std::string id_, data_, event_, retry_;
  bool has_data_ = false;
  bool in_data_line_ = false;       // the current line is data, its value going to data_
  bool blank_pending_ = false;      // ... and the blank after its colon may still come
  std::size_t last_data_size_ = 0;  // the data size of the last event
  std::size_t reserve_limit_;
  std::vector<std::string> parts_;  // the rest of data_, piece by piece (see PushData)
  std::size_t parts_bytes_ = 0;
};

}  // namespace deploy
