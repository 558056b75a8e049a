// The publish log of one service: a server-sent event stream of the Deploy
// service, reopened with back-off when it breaks, and a once-a-second poll of
// the log when the stream cannot be (re)opened. Either way the log arrives on
// one unbuffered channel that is closed once, when the log has ended.
//
// Threads of one pipeline: the caller's (setup), a fallback waiter that
// becomes the poller, the stream client's tasks and the stream pump. Only the
// pump (before a fallback) or the poller (after it) writes the log channel.
// The returned channel owns the pipeline: dropping the last reference to it
// joins every thread of the pipeline, so a consumer that reads the channel to
// its close and then lets it go leaves nothing running behind it. Dropping it
// earlier ends the pipeline as well.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/channel/channel.h"
#include "internal/client/mix/deploy/context.h"
#include "internal/client/mix/deploy/sse.h"
#include "internal/client/mix/deploy/transport.h"
#include "internal/result/result.h"
#include "proto/api/deploy/deploy.pb.h"

namespace deploy {

// Writes one line and its line feed to standard output with a single write,
// after flushing stdio's buffer under the stream's lock, so that lines from
// several pipelines (and from stdio writers) never tear or reorder.
void PrintLine(std::string_view line);

using PublishLogChan = std::shared_ptr<channel::Chan<pb::GetPublishLogRsp>>;

// Timing of a pipeline. The product always runs with the defaults; tests
// shorten them so that no test waits out a real back-off.
struct PublishLogOptions {
  SSETimings Timings;                            // connection attempts of the stream
  std::chrono::milliseconds PollInterval{1000};  // pause between two polls
};

// Opens the log of request's service and returns its channel once the first
// subscription to the stream has connected or given up. Fails only with
// "param stageStart invalid" when a stage start is not "<stage>_<offset>",
// and then starts nothing. timeout bounds each single poll request.
result::Result<PublishLogChan> GetPublishLog(const Context& ctx,
                                             const pb::GetPublishLogReq& request, Duration timeout);
result::Result<PublishLogChan> GetPublishLog(const Context& ctx,
                                             const pb::GetPublishLogReq& request, Duration timeout,
                                             const PublishLogOptions& options);

// The log cursor that a list of stage starts asks for: (stage, offset) pairs
// in the order the stages first appear, a later start for the same stage
// replacing the earlier one. Fails with "param stageStart invalid" unless
// every start holds exactly one "_".
result::Result<std::vector<std::pair<std::string, std::string>>> ParseStageStarts(
    const google::protobuf::RepeatedPtrField<std::string>& starts);

}  // namespace deploy
