// The event-stream parser reads whatever chunks the network hands over, so
// the events it yields must not depend on where the chunks were cut. The
// input is the stream (taken from the front) and the chunk lengths (taken
// from the back); the stream is fed whole, byte by byte and in those chunks,
// and all three must give the same events, the same last id and the same
// failure. A one-pass reading of the whole stream by the rules of the format
// is the reference for all three.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/mix/deploy/sse.h"

namespace {

using deploy::SSEEvent;
using deploy::SSEParser;

struct Outcome {
  std::vector<SSEEvent> events;
  std::string last_id;
  bool failed = false;
};

// The reference: splits the whole stream into lines first, then reads the
// blocks. An event may hold kMaxEventBytes of non-empty lines with their line
// ends; the block that goes over fails the stream, even unfinished.
Outcome Reference(std::string_view s) {
  Outcome out;
  std::string id, data, event, retry;
  bool has_data = false, has_lines = false;
  std::size_t bytes = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = s.find_first_of("\r\n", i);
    const bool complete = end != std::string_view::npos;
    if (!complete) end = s.size();
    const std::string_view line = s.substr(i, end - i);
    std::size_t next = end;
    if (complete) next += (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n') ? 2 : 1;
    if (!line.empty()) bytes += (complete ? next : end) - i;
    if (bytes > SSEParser::kMaxEventBytes) {
      out.failed = true;
      return out;
    }
    i = next;
    if (!complete) break;  // an unfinished line belongs to no event yet
    if (line.empty()) {
      if (!has_lines) continue;
      SSEEvent ev{id, data, event, retry};
      id.clear(), data.clear(), event.clear(), retry.clear();
      has_data = has_lines = false;
      bytes = 0;
      if (ev.ID.empty()) {
        ev.ID = out.last_id;
      } else {
        out.last_id = ev.ID;
      }
      if (!ev.ID.empty() || !ev.Data.empty() || !ev.Event.empty() || !ev.Retry.empty()) {
        out.events.push_back(std::move(ev));
      }
      continue;
    }
    has_lines = true;
    std::string_view name = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) id = value;
    } else if (name == "event") {
      event = value;
    } else if (name == "retry") {
      retry = value;
    }
  }
  return out;
}

void Print(const char* label, const SSEEvent& ev) {
  std::fprintf(stderr, "  %s: id %zu bytes \"%s\", event \"%s\", retry \"%s\", data %zu bytes\n",
               label, ev.ID.size(), ev.ID.c_str(), ev.Event.c_str(), ev.Retry.c_str(),
               ev.Data.size());
}

// Feeds the chunks in order and compares every event with the reference as
// it comes; a failed Feed ends the stream, as it ends the connection in the
// client. stop_after > 0 makes the emitter ask to stop at that event; the
// parser must then emit nothing more in that call, and the events so far
// must be the reference's first ones.
void Check(const char* what, const std::vector<std::string_view>& chunks, const Outcome& want,
           std::size_t stop_after = 0, std::size_t room = SSEParser::kMaxEventBytes) {
  SSEParser parser("", room);
  std::size_t n = 0;
  bool stopped = false;
  const SSEParser::Emit emit = [&](SSEEvent ev) {
    if (stopped) {
      std::fprintf(stderr, "%s: an event was emitted after the emitter asked to stop\n", what);
      std::abort();
    }
    if (n >= want.events.size() || !(ev == want.events[n])) {
      std::fprintf(stderr, "%s: event %zu differs from the reference (%zu events)\n", what, n,
                   want.events.size());
      if (n < want.events.size()) Print("want", want.events[n]);
      Print("got", ev);
      std::abort();
    }
    ++n;
    stopped = stop_after != 0 && n == stop_after;
    return !stopped;
  };
  bool failed = false;
  for (std::string_view chunk : chunks) {
    if (!parser.Feed(chunk, emit)) {
      failed = true;
      break;
    }
    if (stopped) break;
  }
  if (stopped) return;
  if (n != want.events.size() || failed != want.failed || parser.LastID() != want.last_id) {
    std::fprintf(stderr,
                 "%s: %zu events (failed %d, last id \"%s\"), the reference has %zu (failed %d, "
                 "last id \"%s\")\n",
                 what, n, failed, parser.LastID().c_str(), want.events.size(), want.failed,
                 want.last_id.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto mode = fdp.ConsumeIntegral<std::uint8_t>();
  const auto aux = fdp.ConsumeIntegral<std::uint8_t>();

  std::vector<std::string> pieces;
  while (fdp.remaining_bytes() > 0) {
    const auto n = fdp.ConsumeIntegralInRange<std::size_t>(
        1, std::clamp<std::size_t>(fdp.remaining_bytes(), 1, 64));
    std::string piece = fdp.ConsumeBytesAsString(n);
    if (piece.empty()) break;
    pieces.push_back(std::move(piece));
  }

  // One value of the last byte puts a data line in the middle of the stream
  // that brings its block to within a few hundred bytes of the size limit of
  // an event, on either side, which inputs of libFuzzer's default length
  // cannot reach. Such runs are slow, so the value is kept rare.
  const bool big = mode == 0xF8;
  std::string filler;
  if (big) {
    filler = "data: " + std::string(SSEParser::kMaxEventBytes - 256 + 2 * aux, 'x') + "\n";
  }
  const std::size_t middle = big ? pieces.size() / 2 : pieces.size();

  std::string stream;
  std::vector<std::size_t> sizes;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k == middle) {
      // The filler is cut like the pieces around it.
      for (std::size_t at = 0, j = 0; at < filler.size(); ++j) {
        const std::size_t n = std::min(pieces[j % pieces.size()].size(), filler.size() - at);
        sizes.push_back(n);
        at += n;
      }
      stream += filler;
    }
    sizes.push_back(pieces[k].size());
    stream += pieces[k];
  }
  std::vector<std::string_view> chunks;
  chunks.reserve(sizes.size());
  for (std::size_t at = 0; const std::size_t n : sizes) {
    chunks.emplace_back(stream.data() + at, n);
    at += n;
  }

  const Outcome want = Reference(stream);
  Check("whole stream", {std::string_view(stream)}, want);
  Check("chunked stream", chunks, want);
  // As the log loop makes it for many streams: little room up front, the
  // rest of an event's data kept piece by piece.
  Check("chunked stream, little room", chunks, want, 0, aux % 64);
  if (big) return 0;

  std::vector<std::string_view> bytes;
  bytes.reserve(stream.size());
  for (std::size_t k = 0; k < stream.size(); ++k) bytes.emplace_back(stream.data() + k, 1);
  Check("byte-by-byte stream", bytes, want);
  if (const std::size_t stop_after = aux % 8; stop_after != 0) {
    Check("stream stopped by the emitter", chunks, want, stop_after);
  }
  return 0;
}
