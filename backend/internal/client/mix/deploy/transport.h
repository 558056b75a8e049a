// Request transport of the Deploy service: one operation per service call,
// each posting the request as JSON to the service's HTTP gateway on the
// endpoint chosen at start and decoding the response.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/mix/deploy/context.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/result/result.h"
#include "internal/rules/rules.h"
#include "proto/api/deploy/deploy.pb.h"

namespace deploy {

namespace pb = ov::proto::api::deploy;

using Duration = std::chrono::milliseconds;

// Gateway paths (shared with skiffd). They differ from the paths annotated
// in the schema.
using rules::kDestroyPublishPath;
using rules::kPipelineStatusPath;
using rules::kPublishLogPath;
using rules::kPublishPath;
using rules::kQuonStatusPath;
using rules::kStopPublishPath;
using rules::kWebsiteStatusPath;

// Transport operations. The time limit bounds the whole exchange; the context
// does not. Of the request only header.cookie is read here (the "Cookie"
// header).
result::Result<pb::PublishServiceRsp> PublishServices(const Context& ctx,
                                                      const pb::PublishServiceReq& request,
                                                      Duration timeout);
result::Result<pb::GetPipelineStatusRsp> GetPipelineStatus(const Context& ctx,
                                                           const pb::GetPipelineStatusReq& request,
                                                           Duration timeout);
result::Result<pb::GetWebsiteDeployStatusRsp> GetWebsiteDeployStatus(
    const Context& ctx, const pb::GetWebsiteDeployStatusReq& request, Duration timeout);
result::Result<pb::GetQuonServiceStatusRsp> GetQuonServerStatus(
    const Context& ctx, const pb::GetQuonServiceStatusReq& request, Duration timeout);
result::Result<pb::StopPublishRsp> StopPublish(const Context& ctx,
                                               const pb::StopPublishReq& request, Duration timeout);
result::Result<pb::DestroyPublishRsp> DestroyPublish(const Context& ctx,
                                                     const pb::DestroyPublishReq& request,
                                                     Duration timeout);

// ---- inside the package (the log stream builds on these) --------------------

// One call of the four dispatched operations.
struct deployContext {
  Context ctx;
  const google::protobuf::Message* request = nullptr;
  google::protobuf::Message* response = nullptr;  // fresh; filled by the call
  // The service method, for a gRPC transport; never invoked over HTTP.
  const google::protobuf::MethodDescriptor* grpSender = nullptr;
  std::string httpPath;
  Duration timeout{0};
  std::string cookie;
};

// Runs the call of dc on the endpoint and leaves the response in dc.response.
result::Status sendDeployRequest(deployContext& dc);

// One exchange whose response body is the message itself.
result::Status sendDeployHTTPReq(const google::protobuf::Message& request,
                                 google::protobuf::Message* response, const std::string& url,
                                 Duration timeout, const std::string& cookie);

// One exchange whose response is wrapped in the result envelope.
result::Status sendDeployHTTPReqWithResultWrapper(const google::protobuf::Message& request,
                                                  google::protobuf::Message* response,
                                                  const std::string& url, Duration timeout,
                                                  const std::string& cookie);

// One POST of a message as JSON, set up on a libcurl handle that the caller
// runs (alone or in a multi handle) before calling Finish with the outcome.
// Only a 200 response's body is read, up to bodylimit::kMaxBytes; of any
// other status only the start (kRefusalBytes), for the server's reason.
class PostExchange {
 public:
  // Fails before anything is sent: the request cannot be encoded, the URL
  // does not parse, the cookie would break the request's framing, or
  // libcurl is missing.
  static result::Result<std::unique_ptr<PostExchange>> Make(
      const HttpClient& client, const google::protobuf::Message& request, const std::string& url,
      Duration timeout, const std::string& cookie);
  ~PostExchange();
  PostExchange(const PostExchange&) = delete;
  PostExchange& operator=(const PostExchange&) = delete;

  CURL* handle() const { return curl_; }

  // The body of a 200 response, or the exchange's error: "status code: %d"
  // followed by the status line, the URL and, for a redirect, where to, for
  // an error status the server's own words (refusalWords); the
  // method, URL and cause of a failed transfer; a body over the limit; a body
  // in a content coding nobody asked for.
  result::Result<std::string> Finish(CURLcode code);

 private:
  PostExchange() = default;
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  std::string refusal(long status) const;

  CURL* curl_ = nullptr;
  struct curl_slist* headers_ = nullptr;
  std::string url_;
  std::string proxy_;  // the proxy in use, without credentials; empty: direct
  Duration timeout_{0};
  std::string request_body_;
  std::string body_;
  long refused_status_ = 0;   // a status other than 200
  std::string refusal_body_;  // the start of its body
  bool too_large_ = false;    // the body went over bodylimit::kMaxBytes
  // Of the last head received (a proxy's CONNECT answer and interim answers
  // come before the real one).
  std::string status_line_;
  std::string location_;
  std::string content_encoding_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// The HTTP exchange: posts the request as JSON with the client of
// getHttpClient() and returns the body of a 200 response.
result::Result<std::string> send(const google::protobuf::Message& request, const std::string& url,
                                 Duration timeout, const std::string& cookie);

// One poll of the publish log: a plain exchange that always uses the default
// client, whatever DEBUG and PROXY say. The log loop runs the exchange of
// newGetPublishLogHTTPReq in its multi handle and decodes the body with
// decodeGetPublishLogRsp; sendGetPublishLogHTTPReq does both at once.
result::Result<std::unique_ptr<PostExchange>> newGetPublishLogHTTPReq(
    const pb::GetPublishLogReq& request, const std::string& url, Duration timeout,
    const std::string& cookie);
result::Result<pb::GetPublishLogRsp> decodeGetPublishLogRsp(const std::string& body);
result::Result<pb::GetPublishLogRsp> sendGetPublishLogHTTPReq(const pb::GetPublishLogReq& request,
                                                              const std::string& url,
                                                              Duration timeout,
                                                              const std::string& cookie);

// Of the body of a refusal (an answer other than 200), what is read for the
// server's own words: a sentence, never a page.
inline constexpr std::size_t kRefusalBytes = 1024;

// Takes what a write callback got of a refusal's body into body, up to
// kRefusalBytes, and returns what the callback returns: short, ending the
// transfer, once the start is in.
std::size_t takeRefusal(std::string& body, const char* data, std::size_t len);

// The server's own words in the body of a refusal, fit for one line of a
// terminal: the message of a JSON answer ("msg" of the result envelope, or
// "message"), else the text; control characters become blanks, and a text
// over 200 bytes is cut at a character's start. Empty when the body says
// nothing.
std::string refusalWords(const std::string& body);

// The service method of the schema by its name, e.g. "PublishService".
const google::protobuf::MethodDescriptor* serviceMethod(std::string_view name);

}  // namespace deploy
