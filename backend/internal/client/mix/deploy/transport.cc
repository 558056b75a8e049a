#include "internal/client/mix/deploy/transport.h"

#include <curl/curl.h>

#include <memory>

#include "internal/client/mix/deploy/curl_shim.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  long status = 0;  // set when a response other than 200 was refused
};

// Reads the body of a 200 response only; any other status ends the transfer
// at its first byte of body, which is then never read.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    ex->status = code;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

// A header value may not break the request's framing (the peer's client
// refuses such values too). The value itself stays out of the message.
bool ValidHeaderValue(const std::string& v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

result::Result<std::string> sendWith(const HttpClient& base,
                                     const google::protobuf::Message& request,
                                     const std::string& url, Duration timeout,
                                     const std::string& cookie) {
  auto body = jsoncodec::EncodeRequest(request);
  if (!body) return body.take_error();

  HttpClient client = base;
  client.timeout = timeout;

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

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return result::Fail("Post \"" + url + "\": cannot create an HTTP client");

  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  // "Cookie;" sends the header with an empty value; "Cookie:" would drop it.
  raw = curl_slist_append(raw, cookie.empty() ? "Cookie;" : ("Cookie: " + cookie).c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip for large bodies
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  Exchange ex;
  ex.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  client.Apply(h, url);

  const CURLcode rc = curl_easy_perform(h);
  if (ex.status != 0) return result::Fail("status code: " + std::to_string(ex.status));
  if (rc != CURLE_OK) return result::Fail(requestError("Post", url, rc, errbuf, timeout));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return result::Fail("status code: " + std::to_string(code));
  return std::move(ex.body);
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

result::Result<pb::GetPublishLogRsp> sendGetPublishLogHTTPReq(const pb::GetPublishLogReq& request,
                                                              const std::string& url,
                                                              Duration timeout,
                                                              const std::string& cookie) {
  auto body = sendWith(defaultHttpClient(), request, url, timeout, cookie);
  if (!body) return body.take_error();
  pb::GetPublishLogRsp response;
  if (auto st = jsoncodec::DecodePlain(*body, &response); !st) return st.take_error();
  return response;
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
