// The JSON of log answers, which carry nearly every byte skiffd sends: the
// same text the generic request encoder writes (snake-case keys, defaults
// left out), produced by copying runs of plain bytes at once instead of one
// byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/result/result.h"
#include "proto/api/deploy/deploy.pb.h"

namespace localdeploy {

// Appends text as a quoted JSON string, byte for byte as
// jsoncodec::AppendQuoted does.
void AppendLogText(std::string* out, std::string_view text);

// How much of text AppendLogText writes within room bytes, the quotes left
// out: the length of the longest prefix that fits, never cut inside a UTF-8
// sequence; *weight receives the length of its quoted form. A sequence cut
// short at the end of text weighs as the broken bytes it is there, so the
// weight of text written in parts is never less than that of the whole.
std::size_t FitLogText(std::string_view text, std::size_t room, std::size_t* weight);

// The JSON of a log answer.
result::Result<std::string> EncodeLogResponse(const ov::proto::api::deploy::GetPublishLogRsp& rsp);

}  // namespace localdeploy
