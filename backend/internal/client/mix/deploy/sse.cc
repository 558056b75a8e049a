#include "internal/client/mix/deploy/sse.h"

#include <algorithm>
#include <cstring>

#include "internal/client/mix/deploy/curl_shim.h"

namespace deploy {

// ---------------------------------------------------------------- SSEParser

SSEParser::SSEParser(std::string last_id) : last_id_(std::move(last_id)) {}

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
      const bool colon_seen = line_colon_;
      line_.append(piece);
      if (!colon_seen && piece.find(':') != std::string_view::npos) {
        line_colon_ = true;
        StartDataLine();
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

void SSEParser::StartDataLine() {
  const std::size_t colon = line_.find(':');
  if (colon == std::string::npos || std::string_view(line_).substr(0, colon) != "data") return;
  block_has_lines_ = true;
  // Events of one stream tend to be alike in size: one allocation of the
  // last one's size instead of a chain of doublings as the bytes come.
  if (!has_data_) data_.reserve(last_data_size_);
  if (has_data_) data_ += '\n';
  has_data_ = true;
  in_data_line_ = true;
  blank_pending_ = true;
  AppendData(std::string_view(line_).substr(colon + 1));
  line_.clear();
}

void SSEParser::AppendData(std::string_view value) {
  if (blank_pending_ && !value.empty()) {
    if (value.front() == ' ') value.remove_prefix(1);
    blank_pending_ = false;
  }
  data_.append(value);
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
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    // A NUL could not be sent back in Last-Event-ID, so such an id is void.
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (name == "event") {
    event_.assign(value);
  } else if (name == "retry") {
    retry_.assign(value);
  }
  line_.clear();
  return true;
}

bool SSEParser::EndBlock(const Emit& emit) {
  if (!block_has_lines_) return true;  // blank lines between blocks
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

// ---------------------------------------------------------------- SSEClient

namespace {

bool ValidHeaderText(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// The state of one connection attempt, shared with libcurl's callbacks, which
// run on the subscription's task inside curl_multi_perform.
struct SSEClient::Transfer {
  SSEClient* client;
  std::promise<result::Status>* outcome;
  CURL* handle;
  SSEParser parser;
  bool connected = false;  // status 200 came, the subscriber was told
  bool stopped = false;    // Unsubscribe ended it
  std::string failure;     // why the client ended the transfer itself
  std::uint64_t delivered = 0;
};

SSEClient::SSEClient(std::string url, Headers extra_headers, Configure configure,
                     SSETimings timings)
    : url_(std::move(url)),
      extra_headers_(std::move(extra_headers)),
      configure_(std::move(configure)),
      timings_(timings),
      rng_(std::random_device{}()) {}

SSEClient::~SSEClient() {
  Unsubscribe();
  // Left only by an Unsubscribe that ran on a task of this client.
  std::list<Task> rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(tasks_);
  }
  for (auto& task : rest) task.thread.join();
}

bool SSEClient::Unsubscribed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsubscribed_;
}

void SSEClient::Unsubscribe() {
  std::list<Task> ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unsubscribed_ = true;
    for (CURLM* multi : multis_) curl_multi_wakeup(multi);
    const auto self = std::this_thread::get_id();
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() != self) ending.splice(ending.end(), tasks_, it);
      it = next;
    }
  }
  wake_.notify_all();
  events_.Close();  // releases a delivery that waits for a reader gone for good
  for (auto& task : ending) task.thread.join();
}

result::Status SSEClient::Subscribe() {
  for (const auto& [name, value] : extra_headers_) {
    // No attempt could ever be sent, so waiting out the back-off is pointless.
    if (!ValidHeaderText(name) || !ValidHeaderText(value)) {
      return result::Fail("event stream: invalid header " + name);
    }
  }
  std::promise<result::Status> outcome;
  auto future = outcome.get_future();
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unsubscribed_) return result::Fail("event stream: unsubscribed");
    if (live_) return result::Fail("event stream: already subscribed");
    live_ = true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    Task& task = tasks_.emplace_back();
    task.thread = std::thread(&SSEClient::Run, this, std::move(outcome), &task);
  }
  for (auto& task : finished) task.thread.join();
  return future.get();
}

void SSEClient::Run(std::promise<result::Status> outcome, Task* self) {
  const auto began = std::chrono::steady_clock::now();
  double interval_ms = static_cast<double>(timings_.InitialInterval.count());
  Outcome end;
  for (;;) {
    end = Attempt(outcome);
    if (end.ending != Ending::kFailed) break;
    // Without libcurl no later attempt can fare better than this one.
    if (!LoadCurl()) break;
    if (std::chrono::steady_clock::now() - began > timings_.GiveUpAfter) break;
    if (!WaitBackoff(interval_ms)) {
      end = {Ending::kStopped, {}, 0, false};
      break;
    }
    interval_ms = std::min(interval_ms * timings_.Multiplier,
                           static_cast<double>(timings_.MaxInterval.count()));
  }

  bool notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_ = false;  // before anyone hears of the end, so they may subscribe again
    notify = !unsubscribed_;
  }
  switch (end.ending) {
    case Ending::kFailed:
      outcome.set_value(result::Fail(end.error));
      break;
    case Ending::kStopped:
      // A connected subscriber was told already; one still waiting learns why.
      if (!end.connected) outcome.set_value(result::Fail("event stream: unsubscribed"));
      break;
    case Ending::kBroken:
      if (notify && on_disconnect_) on_disconnect_(result::Fail(end.error));
      break;
    case Ending::kClean:
      if (notify && on_end_) on_end_(end.delivered);
      break;
  }

  std::lock_guard<std::mutex> lock(mu_);
  self->done = true;
}

bool SSEClient::WaitBackoff(double interval_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const double wait_ms = interval_ms * std::uniform_real_distribution<double>(0.5, 1.5)(rng_);
  const auto wait = std::chrono::duration<double, std::milli>(wait_ms);
  return !wake_.wait_for(lock, wait, [&] { return unsubscribed_; });
}

bool SSEClient::Connected(std::promise<result::Status>& outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unsubscribed_) return false;
  }
  outcome.set_value(result::Status());
  return true;
}

void SSEClient::SawID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  last_id_ = id;
}

struct curl_slist* SSEClient::RequestHeaders() const {
  std::vector<std::string> lines = {"Cache-Control: no-cache", "Accept: text/event-stream",
                                    "Connection: keep-alive"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!last_id_.empty()) lines.push_back("Last-Event-ID: " + last_id_);
  }
  for (const auto& [name, value] : extra_headers_) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  struct curl_slist* list = nullptr;
  for (const auto& line : lines) {
    struct curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

std::size_t SSEClient::OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  // Only the blank line that closes a head matters; trailers after the body
  // end the same way and are ignored.
  if (t->connected || (line != "\r\n" && line != "\n")) return len;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim answer; the real one follows
  if (status != 200) {
    // Returning short makes libcurl drop the response unread.
    t->failure = "event stream: status code " + std::to_string(status);
    return 0;
  }
  if (!t->client->Connected(*t->outcome)) {
    t->stopped = true;
    return 0;
  }
  t->connected = true;
  return len;
}

std::size_t SSEClient::OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->connected) return 0;
  SSEClient* client = t->client;
  auto st = t->parser.Feed(std::string_view(data, len), [t, client](SSEEvent ev) {
    if (!ev.ID.empty()) client->SawID(ev.ID);
    // Waits for the reader: this is what keeps the connection at its pace.
    if (!client->events_.Send(std::move(ev))) {
      t->stopped = true;
      return false;
    }
    ++t->delivered;
    ++client->delivered_;
    return true;
  });
  if (t->stopped) return 0;
  if (!st) {
    t->failure = st.error();
    return 0;
  }
  return len;
}

SSEClient::Outcome SSEClient::Attempt(std::promise<result::Status>& outcome) {
  Transfer t{this, &outcome, nullptr, SSEParser(), false, false, {}, 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unsubscribed_) return {Ending::kStopped, {}, 0, false};
    t.parser = SSEParser(last_id_);
  }
  CURL* handle = curl_easy_init();
  CURLM* multi = curl_multi_init();
  struct curl_slist* headers = RequestHeaders();
  if (handle == nullptr || multi == nullptr || headers == nullptr) {
    curl_slist_free_all(headers);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (auto loaded = LoadCurl(); !loaded) {
      return {Ending::kFailed, "event stream: " + loaded.error(), 0, false};
    }
    return {Ending::kFailed, "event stream: could not set up a connection", 0, false};
  }
  t.handle = handle;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // No overall time limit and no low-speed limit: a publish may stay quiet
  // for a long time on a healthy stream. Only connecting is bounded, and TCP
  // keep-alive probes (answered by any live peer) find a vanished one.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timings_.ConnectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  // A proxy tunnel's own head must not be taken for the stream's answer.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &SSEClient::OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &SSEClient::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  if (configure_) configure_(handle, url_);

  bool registered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    registered = !unsubscribed_;
    if (registered) multis_.insert(multi);
  }
  CURLcode code = CURLE_OK;
  std::string multi_error;
  if (registered) {
    curl_multi_add_handle(multi, handle);
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (Unsubscribed()) {
        t.stopped = true;
        break;
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      multis_.erase(multi);
    }
    curl_multi_remove_handle(multi, handle);
  } else {
    t.stopped = true;
  }
  curl_easy_cleanup(handle);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (t.stopped || Unsubscribed()) return {Ending::kStopped, {}, 0, t.connected};
  std::string error = t.failure;
  if (error.empty() && !multi_error.empty()) error = "event stream: " + multi_error;
  if (error.empty() && code != CURLE_OK) {
    error = std::string("event stream: ") + curl_easy_strerror(code);
    if (error_text[0] != '\0') error += std::string(": ") + error_text;
  }
  if (!t.connected) {
    if (error.empty()) error = "event stream: the connection ended before an answer";
    return {Ending::kFailed, error, 0, false};
  }
  if (!error.empty()) return {Ending::kBroken, error, t.delivered, true};
  return {Ending::kClean, {}, t.delivered, true};
}

}  // namespace deploy
