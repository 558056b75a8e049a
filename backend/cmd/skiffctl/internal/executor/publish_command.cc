#include "cmd/skiffctl/internal/executor/publish_command.h"

#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace executor {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// The body form escapes "<" and ">", which would hide the marker from anyone
// reading or grepping the output; the marker is ours, so it is shown plain.
void ShowMarkerPlain(std::string& json) {
  std::string escaped;
  jsoncodec::AppendQuoted(&escaped, kRedacted);
  std::string plain = "\"";
  plain.append(kRedacted);
  plain += '"';
  for (std::size_t at = json.find(escaped); at != std::string::npos;
       at = json.find(escaped, at + plain.size())) {
    json.replace(at, escaped.size(), plain);
  }
}

}  // namespace

std::string DryRunText(const external::PublishInfo& info) {
  auto request =
      external::BuildPublishServiceReq(info, vars::UserID, vars::Cookie, vars::Workspace);
  // Secrets never reach the output, not even in a dry run.
  if (!request.ssh_key_base64().empty()) request.set_ssh_key_base64(std::string(kRedacted));
  if (request.has_header() && !request.header().cookie().empty()) {
    request.mutable_header()->set_cookie(std::string(kRedacted));
  }
  auto body = jsoncodec::EncodeRequest(request, jsoncodec::Layout::kIndented);
  if (!body.ok()) return "";
  std::string text = std::move(*body);
  ShowMarkerPlain(text);
  text += '\n';
  return text;
}

result::Status RunPublishCommand(const std::string& word) {
  Options options;
  if (vars::DryRun) {
    options.dryRun = true;
    options.printDryRun = [](const external::PublishInfo& info) {
      console::WriteOut(DryRunText(info));
    };
  }
  result::Status status = RunCommand(word, options);
  if (!status.ok() && !IsStageFailure(status.error())) console::ErrorFailed(status.error());
  return status;
}

}  // namespace executor
