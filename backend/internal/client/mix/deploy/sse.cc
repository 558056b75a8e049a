#include "internal/client/mix/deploy/sse.h"

#include <algorithm>
#include <cstring>

namespace deploy {

SSEParser::SSEParser(std::string last_id, std::size_t reserve_limit)
    : last_id_(std::move(last_id)), reserve_limit_(reserve_limit) {}

result::Status SSEParser::Count(std::size_t n) {
  block_bytes_ += n;
  if (block_bytes_ <= kMaxEventBytes) return {};
  failed_ = true;
  return result::Fail("event stream: an event exceeds " + std::to_string(kMaxEventBytes) +
                      " bytes");
}

namespace {

// Finds the first CR or LF at or after a position of one chunk. Two memchr
// scans (LF over the rest, CR only up to that LF) run at memory speed; a
// search for either byte at every position would cost a call per byte of the
// stream. The LF found is kept until the position passes it, so that lines
// ended by CR alone do not each search the rest of the chunk again.
class LineEnds {
 public:
  explicit LineEnds(std::string_view bytes) : bytes_(bytes) {}

  std::size_t Find(std::size_t from) {
    if (!lf_known_ || (lf_ != std::string_view::npos && lf_ < from)) {
      lf_ = bytes_.find('\n', from);
      lf_known_ = true;
    }
    const std::size_t limit = lf_ == std::string_view::npos ? bytes_.size() : lf_;
    const auto* cr =
        static_cast<const char*>(std::memchr(bytes_.data() + from, '\r', limit - from));
    return cr != nullptr ? static_cast<std::size_t>(cr - bytes_.data()) : lf_;
  }

 private:
  std::string_view bytes_;
  std::size_t lf_ = std::string_view::npos;
  bool lf_known_ = false;
};

}  // namespace

result::Status SSEParser::Feed(std::string_view bytes, const Emit& emit) {
  if (failed_) {
    return result::Fail("event stream: an event exceeds " + std::to_string(kMaxEventBytes) +
                        " bytes");
  }
  LineEnds line_ends(bytes);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        // The LF of a CRLF: it belongs to the line the CR ended, and only a
        // line with text is part of the block being counted.
        if (cr_ended_text_) {
          if (auto st = Count(1); !st) return st;
        }
        ++i;
        continue;
      }
    }
    const std::size_t end = line_ends.Find(i);
    const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
    const std::string_view piece = bytes.substr(i, stop - i);
    if (!piece.empty()) {
      if (auto st = Count(piece.size()); !st) return st;
    }
    if (in_data_line_) {
      AppendData(piece);
    } else if (end == std::string_view::npos) {
      // Only the piece that brings the line's first colon can make it a data
      // line, so each byte is looked at once however the stream is split.
      // A data line that starts in this piece goes to data_ straight away.
      const bool colon_seen = line_colon_;
      const bool has_colon = !colon_seen && piece.find(':') != std::string_view::npos;
      if (has_colon && line_.empty()) {
        line_colon_ = true;
        if (!StartDataLine(piece)) line_.append(piece);
      } else {
        line_.append(piece);
        if (has_colon) {
          line_colon_ = true;
          if (StartDataLine(line_)) ClearLine();
        }
      }
    }
    if (end == std::string_view::npos) break;
    // A line that lies whole in these bytes is read in place, uncopied.
    std::string_view line = piece;
    if (!line_.empty()) {
      line_.append(piece);
      line = line_;
    }
    const bool had_text = in_data_line_ || !line.empty();
    if (had_text) {
      if (auto st = Count(1); !st) return st;
    }
    if (bytes[end] == '\r') {
      after_cr_ = true;
      cr_ended_text_ = had_text;
    }
    i = end + 1;
    line_colon_ = false;
    if (in_data_line_) {
      in_data_line_ = false;  // its value is in data_ already
      continue;
    }
    if (!EndLine(line, emit)) return {};
  }
  return {};
}

bool SSEParser::StartDataLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || line.substr(0, colon) != "data") return false;
  block_has_lines_ = true;
  // Events of one stream tend to be alike in size: one allocation of the
  // last one's size instead of a chain of doublings as the bytes come, as
  // far as the room the log loop gives each stream goes.
  if (!has_data_) data_.reserve(std::min(last_data_size_, reserve_limit_));
  if (has_data_) PushData("\n");
  has_data_ = true;
  in_data_line_ = true;
  blank_pending_ = true;
  AppendData(line.substr(colon + 1));
  return true;
}

void SSEParser::ClearLine() {
  // A line that was long leaves no room behind: with many streams, each
  // would keep a read's worth.
  if (line_.capacity() > kKeptLineBytes) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

void SSEParser::AppendData(std::string_view value) {
  if (blank_pending_ && !value.empty()) {
    if (value.front() == ' ') value.remove_prefix(1);
    blank_pending_ = false;
  }
  PushData(value);
}

void SSEParser::PushData(std::string_view bytes) {
  // With room taken up front, or no limit on it, the bytes join the rest;
  // past that, each piece is kept at its size until the event is whole, so
  // that a log in the middle of an event holds what it read and no more.
  if (parts_.empty() &&
      (data_.capacity() - data_.size() >= bytes.size() || reserve_limit_ >= kMaxEventBytes)) {
    data_.append(bytes);
  } else if (!bytes.empty()) {
    parts_.emplace_back(bytes);
    parts_bytes_ += bytes.size();
  }
}

bool SSEParser::EndLine(std::string_view line, const Emit& emit) {
  if (line.empty()) return EndBlock(emit);
  block_has_lines_ = true;
  std::string_view name = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  // A line starting with ':' has an empty name: a comment, ignored below.
  if (name == "data") {
    if (has_data_) PushData("\n");
    PushData(value);
    has_data_ = true;
  } else if (name == "id") {
    // A NUL could not be sent back in Last-Event-ID, so such an id is void.
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (name == "event") {
    event_.assign(value);
  } else if (name == "retry") {
    retry_.assign(value);
  }
  ClearLine();
  return true;
}

bool SSEParser::EndBlock(const Emit& emit) {
  if (!block_has_lines_) return true;  // blank lines between blocks
  if (!parts_.empty()) {
    data_.reserve(data_.size() + parts_bytes_);
    for (const std::string& part : parts_) data_.append(part);
    parts_.clear();
    parts_bytes_ = 0;
  }
  last_data_size_ = std::min(data_.size(), kMaxEventBytes);
  SSEEvent ev{std::move(id_), std::move(data_), std::move(event_), std::move(retry_)};
  block_has_lines_ = false;
  block_bytes_ = 0;
  has_data_ = false;
  id_.clear();
  data_.clear();
  event_.clear();
  retry_.clear();
  if (ev.ID.empty()) {
    ev.ID = last_id_;
  } else {
    last_id_ = ev.ID;
  }
  if (ev.ID.empty() && ev.Data.empty() && ev.Event.empty() && ev.Retry.empty()) return true;
  return emit(std::move(ev));
}

}  // namespace deploy
