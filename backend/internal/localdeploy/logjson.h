// The JSON of log answers, which carry nearly every byte skiffd sends: the
// same text the generic request encoder writes (snake-case keys, defaults
// left out), produced by copying runs of plain bytes at once instead of one
// byte at a time.
#pragma once

#include <string>
#include <string_view>

#include "internal/result/result.h"
#include "proto/api/deploy/deploy.pb.h"

namespace localdeploy {

// Appends text as a quoted JSON string, byte for byte as
// jsoncodec::AppendQuoted does.
void AppendLogText(std::string* out, std::string_view text);

// The JSON of a log answer.
result::Result<std::string> EncodeLogResponse(const ov::proto::api::deploy::GetPublishLogRsp& rsp);

}  // namespace localdeploy
