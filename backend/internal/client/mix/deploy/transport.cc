#include "internal/client/mix/deploy/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "internal/bodylimit/bodylimit.h"
#include "internal/client/mix/deploy/curl_shim.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "internal/utf8/utf8.h"

namespace deploy {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A header value may not break the request's framing (the peer's client
// refuses such values too). The value itself stays out of the message.
// Header text from the peer as it may be shown: without the line end, and
// with control characters replaced, so that it cannot garble a terminal.
std::string Printable(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  constexpr std::size_t kMaxShown = 200;
  std::string out;
  for (const char c : text.substr(0, kMaxShown)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

// The value of the header line when its name is name (ignoring case).
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return std::nullopt;
    }
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

bool ValidHeaderValue(const std::string& v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

result::Result<std::string> sendWith(const HttpClient& client,
                                     const google::protobuf::Message& request,
                                     const std::string& url, Duration timeout,
                                     const std::string& cookie) {
  auto exchange = PostExchange::Make(client, request, url, timeout, cookie);
  if (!exchange) return exchange.take_error();
  return (*exchange)->Finish(curl_easy_perform((*exchange)->handle()));
}

// The four dispatched operations share everything but their types.
template <typename Rsp, typename Req>
result::Result<Rsp> dispatch(const Context& ctx, const Req& request, std::string_view path,
                             std::string_view method, Duration timeout) {
  Rsp response;
  deployContext dc{ctx,
                   &request,
                   &response,
                   serviceMethod(method),
                   std::string(path),
                   timeout,
                   request.header().cookie()};
  if (auto st = sendDeployRequest(dc); !st) return st.take_error();
  return response;
}

template <typename Rsp, typename Req>
result::Result<Rsp> wrapped(const Req& request, std::string_view path, Duration timeout) {
  Rsp response;
  if (auto st = sendDeployHTTPReqWithResultWrapper(request, &response, defaultMode().httpURL(path),
                                                   timeout, request.header().cookie());
      !st) {
    return st.take_error();
  }
  return response;
}

}  // namespace

result::Result<std::unique_ptr<PostExchange>> PostExchange::Make(
    const HttpClient& base, const google::protobuf::Message& request, const std::string& url,
    Duration timeout, const std::string& cookie) {
  auto body = jsoncodec::EncodeRequest(request);
  if (!body) return body.take_error();

  // libcurl is opened on first use; when that fails, say why instead of
  // reporting the handles it could not make.
  if (auto loaded = LoadCurl(); !loaded) {
    return result::Fail("Post \"" + url + "\": " + loaded.error());
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      uc != CURLUE_OK) {
    return result::Fail("parse \"" + url + "\": " + curl_url_strerror(uc));
  }
  if (!ValidHeaderValue(cookie)) {
    return result::Fail("Post \"" + url + "\": invalid header field value for \"Cookie\"");
  }

  std::unique_ptr<PostExchange> ex(new PostExchange());
  ex->curl_ = curl_easy_init();
  if (ex->curl_ == nullptr)
    return result::Fail("Post \"" + url + "\": cannot create an HTTP client");
  ex->url_ = url;
  ex->timeout_ = timeout;
  ex->request_body_ = std::move(*body);
  curl_slist* headers = nullptr;
  for (const std::string& line :
       {std::string("Content-Type: application/json"),
        // "Cookie;" sends the header with an empty value; "Cookie:" would drop it.
        cookie.empty() ? std::string("Cookie;") : "Cookie: " + cookie,
        // No 100-continue round trip for large bodies.
        std::string("Expect:")}) {
    curl_slist* longer = curl_slist_append(headers, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(headers);
      return result::Fail("Post \"" + url + "\": cannot create an HTTP client");
    }
    headers = longer;
  }
  ex->headers_ = headers;

  HttpClient client = base;
  client.timeout = timeout;
  CURL* h = ex->curl_;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex->request_body_.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(ex->request_body_.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->headers_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &PostExchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
  // A Content-Length over the limit is refused before any of the body comes;
  // a body without one is counted as it comes (OnBody).
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodylimit::kMaxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &PostExchange::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->errbuf_);
  client.Apply(h, url);
  ex->proxy_ = proxyForDisplay(client.ProxyFor(url));
  return ex;
}

PostExchange::~PostExchange() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

std::size_t PostExchange::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<PostExchange*>(self);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new head: a proxy's answer to CONNECT, or an interim answer, came
    // before; only the last head describes the response.
    ex->status_line_ = Printable(line);
    ex->location_.clear();
    ex->content_encoding_.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head. Any final answer but 200 is refused. An error
    // status may give its reason in the body, whose start OnBody reads; any
    // other is refused here, before its body: the connection then closes
    // instead of going back to the shared cache with a body (or a body a
    // 204 should not have) unread.
    long code = 0;
    curl_easy_getinfo(ex->curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code != 200) {
      ex->refused_status_ = code;
      if (code < 400) return 0;
    }
  } else if (auto location = HeaderValue(line, "Location")) {
    ex->location_ = Printable(*location);
  } else if (auto coding = HeaderValue(line, "Content-Encoding")) {
    ex->content_encoding_ = Printable(*coding);
  }
  return size * n;
}

std::size_t PostExchange::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<PostExchange*>(self);
  const std::size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(ex->curl_, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    // A refusal's reason is a sentence: the rest is not read, and the
    // connection closes.
    ex->refused_status_ = code;
    return takeRefusal(ex->refusal_body_, data, len);
  }
  // Nothing asked for a compressed answer, and the decoder would only see
  // binary noise: say what came instead.
  if (!ex->content_encoding_.empty() && ex->content_encoding_ != "identity") return 0;
  if (len > bodylimit::kMaxBytes - ex->body_.size()) {
    ex->too_large_ = true;
    return 0;
  }
  ex->body_.reserve(bodylimit::GrowTo(ex->body_.capacity(), ex->body_.size(), len));
  ex->body_.append(data, len);
  return len;
}

std::string PostExchange::refusal(long status) const {
  std::string text = "status code: ";
  text.append(std::to_string(status)).append(" (Post \"").append(url_).append("\" answered");
  if (status_line_.empty()) {
    text.append(" ").append(std::to_string(status));
  } else {
    text.append(" \"").append(status_line_).append("\"");
  }
  if (status == 407 && !proxy_.empty()) {
    text += " by the proxy " + proxy_;
  } else if (!proxy_.empty()) {
    text += " through the proxy " + proxy_;
  }
  if (status >= 300 && status < 400) {
    text += location_.empty() ? ", with no Location" : ", Location \"" + location_ + "\"";
    // Following it would send the cookie wherever the answer says.
    text += "; redirects are not followed";
  }
  // An error status may say why in its body ("request body too large").
  if (const std::string words = refusalWords(refusal_body_); !words.empty()) text += ": " + words;
  return text + ")";
}

result::Result<std::string> PostExchange::Finish(CURLcode code) {
  if (refused_status_ != 0) return result::Fail(refusal(refused_status_));
  const std::string where = "Post \"" + url_ + "\": ";
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    return result::Fail(where + "response body larger than the limit of " +
                        std::string(bodylimit::kText));
  }
  if (!content_encoding_.empty() && content_encoding_ != "identity") {
    return result::Fail(where + "response in Content-Encoding \"" + content_encoding_ +
                        "\", which was not asked for");
  }
  if (code != CURLE_OK) {
    if (proxy_.empty()) noteConnectFailure(code);
    return result::Fail(requestError("Post", url_, code, errbuf_, timeout_, proxy_));
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return result::Fail(refusal(status));
  return std::move(body_);
}

std::size_t takeRefusal(std::string& body, const char* data, std::size_t len) {
  body.append(data, std::min(len, kRefusalBytes - body.size()));
  return body.size() < kRefusalBytes ? len : 0;
}

std::string refusalWords(const std::string& body) {
  constexpr std::size_t kShown = 200;
  std::string text = body;
  if (!body.empty() && body.front() == '{') {
    // A log answer has the "message" of a stream's refusal, and serves the
    // envelope as any message would.
    pb::GetPublishLogRsp scratch;
    // JSON without a message says nothing, however it is framed.
    auto env = jsoncodec::DecodeEnvelope(body, &scratch);
    if (env.ok() && !env->msg.empty()) {
      text = env->msg;
    } else if (jsoncodec::DecodeStreamEvent(body, &scratch).ok()) {
      text = scratch.message();
    } else if (env.ok()) {
      text.clear();
    }
  }
  text.resize(utf8::ValidLength(text));
  std::string out;
  for (const char c : text) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kShown) {
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

const google::protobuf::MethodDescriptor* serviceMethod(std::string_view name) {
  const auto* service = pb::PublishServiceReq::descriptor()->file()->FindServiceByName("Deploy");
  return service == nullptr ? nullptr : service->FindMethodByName(std::string(name));
}

result::Result<std::string> send(const google::protobuf::Message& request, const std::string& url,
                                 Duration timeout, const std::string& cookie) {
  return sendWith(getHttpClient(), request, url, timeout, cookie);
}

result::Status sendDeployHTTPReq(const google::protobuf::Message& request,
                                 google::protobuf::Message* response, const std::string& url,
                                 Duration timeout, const std::string& cookie) {
  auto body = send(request, url, timeout, cookie);
  if (!body) return body.take_error();
  return jsoncodec::DecodePlain(*body, response);
}

result::Status sendDeployHTTPReqWithResultWrapper(const google::protobuf::Message& request,
                                                  google::protobuf::Message* response,
                                                  const std::string& url, Duration timeout,
                                                  const std::string& cookie) {
  auto body = send(request, url, timeout, cookie);
  if (!body) return body.take_error();
  if (auto env = jsoncodec::DecodeEnvelope(*body, response); !env) return env.take_error();
  return {};
}

result::Status sendDeployRequest(deployContext& dc) {
  const requestMode& mode = defaultMode();
  if (mode.GRPC) {
    // No preset turns the switch on; there is no gRPC channel to call through.
    return result::Fail("grpc transport is not available");
  }
  return sendDeployHTTPReq(*dc.request, dc.response, mode.httpURL(dc.httpPath), dc.timeout,
                           dc.cookie);
}

result::Result<std::unique_ptr<PostExchange>> newGetPublishLogHTTPReq(
    const pb::GetPublishLogReq& request, const std::string& url, Duration timeout,
    const std::string& cookie) {
  return PostExchange::Make(defaultHttpClient(), request, url, timeout, cookie);
}

result::Result<pb::GetPublishLogRsp> decodeGetPublishLogRsp(const std::string& body) {
  pb::GetPublishLogRsp response;
  if (auto st = jsoncodec::DecodePlain(body, &response); !st) return st.take_error();
  return response;
}

result::Result<pb::GetPublishLogRsp> sendGetPublishLogHTTPReq(const pb::GetPublishLogReq& request,
                                                              const std::string& url,
                                                              Duration timeout,
                                                              const std::string& cookie) {
  auto body = sendWith(defaultHttpClient(), request, url, timeout, cookie);
  if (!body) return body.take_error();
  return decodeGetPublishLogRsp(*body);
}

result::Result<pb::PublishServiceRsp> PublishServices(const Context& ctx,
                                                      const pb::PublishServiceReq& request,
                                                      Duration timeout) {
  return dispatch<pb::PublishServiceRsp>(ctx, request, kPublishPath, "PublishService", timeout);
}

result::Result<pb::GetPipelineStatusRsp> GetPipelineStatus(const Context& ctx,
                                                           const pb::GetPipelineStatusReq& request,
                                                           Duration timeout) {
  return dispatch<pb::GetPipelineStatusRsp>(ctx, request, kPipelineStatusPath, "GetPipelineStatus",
                                            timeout);
}

result::Result<pb::GetWebsiteDeployStatusRsp> GetWebsiteDeployStatus(
    const Context& ctx, const pb::GetWebsiteDeployStatusReq& request, Duration timeout) {
  return dispatch<pb::GetWebsiteDeployStatusRsp>(ctx, request, kWebsiteStatusPath,
                                                 "GetZORBDeployStatus", timeout);
}

result::Result<pb::GetQuonServiceStatusRsp> GetQuonServerStatus(
    const Context& ctx, const pb::GetQuonServiceStatusReq& request, Duration timeout) {
  return dispatch<pb::GetQuonServiceStatusRsp>(ctx, request, kQuonStatusPath,
                                               "GetQuonServiceStatus", timeout);
}

result::Result<pb::StopPublishRsp> StopPublish(const Context&, const pb::StopPublishReq& request,
                                               Duration timeout) {
  return wrapped<pb::StopPublishRsp>(request, kStopPublishPath, timeout);
}

result::Result<pb::DestroyPublishRsp> DestroyPublish(const Context&,
                                                     const pb::DestroyPublishReq& request,
                                                     Duration timeout) {
  return wrapped<pb::DestroyPublishRsp>(request, kDestroyPublishPath, timeout);
}

}  // namespace deploy
