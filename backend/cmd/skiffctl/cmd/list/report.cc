#include "cmd/skiffctl/cmd/list/report.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/rules/rules.h"
#include "proto/api/deploy/deploy.pb.h"

namespace cmd::list {
namespace {

constexpr std::chrono::seconds kQueryTimeout(30);
// Runtime values are compared byte for byte: "Ombra-Zorb" is not queried.
using rules::kQuonRuntime;
using rules::kZorbRuntime;

// Picks the API call by the service's runtime and maps both reply types onto one struct. Fields a
// reply does not fill stay empty strings.
serverDeployment QueryState(external::API& api, const std::string& env, const std::string& service,
                            const std::string& runtime) {
  serverDeployment out;
  const auto ctx = external::Context::Background();
  if (runtime == kZorbRuntime) {
    auto got = api.GetZorbDeployStatus(ctx, env, service, kQueryTimeout);
    // The error text travels in the message field, which stays empty on the other paths, and
    // version, link and timestamp are left blank.
    if (!got.ok()) return serverDeployment{"fetchError", got.error(), "", "", ""};
    out.status = StatusWord(got->Status);
    out.version = got->Version;
    out.link = got->VisitLink;
    return out;
  }
  if (runtime == kQuonRuntime) {
    auto got = api.GetQuonDeployStatus(ctx, env, service, kQueryTimeout);
    if (!got.ok()) return serverDeployment{"fetchError", got.error(), "", "", ""};
    out.status = StatusWord(got->Status);
    out.version = got->Version;
    out.link = got->Link;
    // Only this branch sets a timestamp; for the other runtime it stays empty.
    out.last_deploy_timestamp = got->LastDeployTimestamp;
    return out;
  }
  // For any other runtime no call is made, and the word is the same one StatusWord gives for
  // NotDeploy.
  out.status = "undeploy";
  return out;
}

// The table's columns, in order; the link column is the one narrowed.
constexpr std::array<std::string_view, 7> kHeads = {"ENV",      "SERVICE", "VERSION",    "STATUS",
                                                    "DEPLOYED", "LINK",    "LAST DEPLOY"};
constexpr std::size_t kLinkColumn = 5;
constexpr std::size_t kGap = 2;
constexpr std::size_t kMinLinkWidth = 10;
// Three dots rather than the one-column ellipsis character: the table is
// read in terminals and logs of every locale, and pasted into places that
// take ASCII only; an ASCII mark reads the same in all of them.
constexpr std::string_view kCutMark = "...";

using Row = std::array<std::string, kHeads.size()>;

// The columns text takes on a terminal: one per character of UTF-8.
std::size_t Columns(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A cell as shown: "-" for nothing, and a control character (a tab, an
// escape sequence from the Deploy service) as "?", which would break the
// columns or the terminal.
std::string Cell(std::string_view text) {
  if (text.empty()) return "-";
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// text cut to width columns, ending in the cut mark, at a character's start.
std::string Cut(const std::string& text, std::size_t width) {
  if (Columns(text) <= width) return text;
  const std::size_t keep = width > kCutMark.size() ? width - kCutMark.size() : 0;
  std::size_t columns = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (columns == keep) break;
    ++columns;
  }
  return text.substr(0, end) + std::string(kCutMark);
}

}  // namespace

std::string StatusWord(int status) {
  switch (status) {
    // Queued and publishing share one word, so the report does not tell waiting from running.
    case ov::proto::api::deploy::DeployQueued:
    case ov::proto::api::deploy::DeployPublishing:
      return "deploying";
    case ov::proto::api::deploy::DeployPublished:
      return "deployed";
    case ov::proto::api::deploy::DeployFailed:
      return "deployFailed";
    case ov::proto::api::deploy::NotDeploy:
      return "undeploy";
    default:
      return "";
  }
}

DeployInfo BuildReport(const models::DeployConf& conf, external::API& api) {
  DeployInfo info;
  info.project = conf.Project;
  for (const auto& [envName, env] : conf.Environments) {
    deployEnv de{envName, env.Description, {}};
    for (const auto& [serviceName, service] : env.Services) {
      de.services.push_back(deployService{serviceName, service.Version, service.Runtime,
                                          QueryState(api, envName, serviceName, service.Runtime)});
    }
    info.environments.push_back(std::move(de));
  }
  return info;
}

// Every key is written even when its value is empty, so each service object has the same shape.
// Each BeginObject and BeginArray needs its matching end before Take.
std::string RenderReport(const DeployInfo& info) {
  jsoncodec::Writer w(jsoncodec::Layout::kIndented);
  w.BeginObject().Key("project").String(info.project).Key("environments").BeginArray();
  for (const deployEnv& env : info.environments) {
    w.BeginObject().Key("name").String(env.name).Key("description").String(env.description);
    w.Key("services").BeginArray();
    for (const deployService& s : env.services) {
      w.BeginObject()
          .Key("name")
          .String(s.name)
          .Key("version")
          .String(s.version)
          .Key("runtime")
          .String(s.runtime)
          .Key("server")
          .BeginObject()
          .Key("status")
          .String(s.server.status)
          .Key("message")
          .String(s.server.message)
          .Key("version")
          .String(s.server.version)
          .Key("link")
          .String(s.server.link)
          .Key("last_deploy_timestamp")
          .String(s.server.last_deploy_timestamp)
          .EndObject()
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  std::string text = w.Take();
  text += '\n';
  return text;
}

std::string RenderTable(const DeployInfo& info, std::size_t width) {
  std::vector<Row> rows;
  Row& head = rows.emplace_back();
  for (std::size_t i = 0; i < kHeads.size(); ++i) head[i] = kHeads[i];
  for (const deployEnv& env : info.environments) {
    for (const deployService& s : env.services) {
      rows.push_back(Row{Cell(env.name), Cell(s.name), Cell(s.version), Cell(s.server.status),
                         Cell(s.server.version), Cell(s.server.link),
                         Cell(s.server.last_deploy_timestamp)});
    }
  }
  std::array<std::size_t, kHeads.size()> widths{};
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Columns(row[i]));
  }
  std::size_t others = kGap * (widths.size() - 1);
  for (std::size_t i = 0; i < widths.size(); ++i) others += i == kLinkColumn ? 0 : widths[i];
  if (others + widths[kLinkColumn] > width) {
    widths[kLinkColumn] = std::max(kMinLinkWidth, width > others ? width - others : 0);
  }
  std::string out;
  for (Row& row : rows) {
    row[kLinkColumn] = Cut(row[kLinkColumn], widths[kLinkColumn]);
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The last column is not padded: no row ends in blanks.
      if (i + 1 < row.size()) out.append(widths[i] - Columns(row[i]) + kGap, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace cmd::list
