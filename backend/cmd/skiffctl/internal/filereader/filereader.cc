#include "cmd/skiffctl/internal/filereader/filereader.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "cmd/skiffctl/internal/filereader/tree.h"
#include "internal/bodylimit/bodylimit.h"
#include "internal/boundedread/boundedread.h"
#include "internal/yaml/yaml.h"

namespace filereader {
namespace {

// Lexical clean-up of a slash-separated path: no empty, "." or resolvable
// ".." elements, no trailing slash.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size() so that the last element is handled too: there slash becomes
  // the size and start moves one past it, which ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Works on the text alone, without asking the disk about links. "a/../../b" becomes "../b",
      // while in a rooted path a ".." with nothing left to remove is dropped, so "/../a" becomes
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

result::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return result::Fail("getwd: " + boundedread::ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + path);
}

// The default branch stands for both integer kinds. Null and mappings would land there as well, so
// callers must rule them out first, as the null tests before CheckTop and its own first line do.
const char* KindWord(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::kList:
      return "a list";
    case yaml::Value::Kind::kString:
      return "text";
    case yaml::Value::Kind::kBool:
      return "a boolean";
    case yaml::Value::Kind::kFloat:
      return "a number";
    default:
      return "an integer";
  }
}

}  // namespace

// The configuration's limit. A FIFO that no writer opens within a few
// seconds is an error rather than a wait with a message: a FIFO's writer
// normally starts with the tool (a shell's <(...), the other end of a
// pipeline), and a script or CI job must not hang on a name nobody writes to.
constexpr boundedread::Limit kFileLimit{bodylimit::kMaxBytes, bodylimit::kText};

result::Result<std::string> ReadFile(const std::string& path) {
  return boundedread::ReadFile(path, kFileLimit);
}

result::Status CheckReadable(const std::string& path) {
  return boundedread::CheckReadable(path, kFileLimit);
}

std::string Place(std::string_view file, yaml::Mark mark) {
  std::string out(file);
  if (mark.known()) {
    out.append(":")
        .append(std::to_string(mark.line))
        .append(":")
        .append(std::to_string(mark.column));
  }
  return out;
}

namespace {

// The top of a document that can be rebuilt, or the message of why not.
result::Status CheckTop(const yaml::Value& doc) {
  if (doc.is_map() || doc.is_any_map()) return {};
  return result::Fail(std::string("the document is ") + KindWord(doc) + ", not a mapping");
}

}  // namespace

result::Result<models::DeployConf> ParseDeployConf(std::string text, std::string_view file) {
  const std::string prefix = "While parsing config: ";
  yaml::ParseDetail detail;
  result::Result<yaml::Document> doc = yaml::Parse(text, file.empty() ? nullptr : &detail);
  // Everything read lies in the document's Storage: the text goes at once,
  // so that it and the records are never held together.
  std::string().swap(text);
  if (!doc) {
    if (file.empty()) return result::Fail(prefix + doc.error());
    return result::Fail(prefix + Place(file, detail.error_mark) + ": " + detail.error_text);
  }
  if (doc->is_null()) return models::DeployConf{};
  if (result::Status top = CheckTop(*doc); !top) {
    return result::Fail(prefix + (file.empty() ? "yaml" : Place(file, doc->mark())) + ": " +
                        top.error());
  }
  // The rebuilt tree, and the records' step mappings, lie in the document's
  // Storage, which the records hold.
  result::Result<yaml::Map> rebuilt = Rebuild(*doc, *doc->storage());
  if (!rebuilt) return result::Fail(prefix + rebuilt.error());
  return Decode(*rebuilt, doc->storage(), file);
}

Checked CheckDeployConf(std::string text) {
  using Severity = Finding::Severity;
  Checked out;
  yaml::ParseDetail detail;
  result::Result<yaml::Document> doc = yaml::Parse(text, &detail);
  std::string().swap(text);
  if (!doc) {
    out.findings.push_back(Finding{detail.error_mark, Severity::kError, detail.error_text});
    return out;
  }
  out.retyped = std::move(detail.retyped);
  if (doc->is_null()) {
    out.parsed = true;
    return out;
  }
  if (result::Status top = CheckTop(*doc); !top) {
    out.findings.push_back(Finding{doc->mark(), Severity::kError, top.error()});
    return out;
  }
  const yaml::Mark top = doc->mark();
  out.storage = doc->storage();
  result::Result<yaml::Map> rebuilt = Rebuild(
      *doc, *out.storage,
      [&](const yaml::Value& dropped, const std::string& written, const std::string& kept) {
        out.findings.push_back(
            Finding{dropped.key_mark(), Severity::kWarning,
                    "key \"" + written + "\" is dropped: \"" + kept +
                        "\" later in the same mapping differs from it only in letter case"});
      },
      [&](const std::vector<std::string>& path, const yaml::Value& value) {
        out.vanished.push_back(Checked::Vanished{path, value.key_mark()});
      });
  if (!rebuilt) {
    out.findings.push_back(Finding{top, Severity::kError, rebuilt.error()});
    return out;
  }
  out.parsed = true;
  out.tree = *rebuilt;
  std::vector<Problem> problems;
  out.conf = DecodeAll(out.tree, out.storage, problems);
  for (Problem& p : problems) {
    out.findings.push_back(Finding{p.mark, Severity::kError, std::move(p.text)});
  }
  return out;
}

result::Result<std::string> ReadConfFile(const std::string& path) {
  result::Result<std::string> abs = AbsolutePath(path);
  if (!abs) return abs.take_error();
  return ReadFile(*abs);
}

result::Result<models::DeployConf> ReadDeployConf(const std::string& path) {
  result::Result<std::string> text = ReadConfFile(path);
  if (!text) return text.take_error();
  return ParseDeployConf(std::move(*text), path);
}

}  // namespace filereader
