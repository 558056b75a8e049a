// Reading the deploy configuration file into its records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"
#include "internal/yaml/value.h"
#include "internal/yaml/yaml.h"

namespace filereader {

// Reads the configuration at path (made absolute against the working
// directory). A file that cannot be read gives the file system's error naming
// the absolute path; text that is not YAML, or whose top level is not a
// mapping, gives "While parsing config: " and the reader's error; fields that
// cannot be decoded are listed together in one error.
result::Result<models::DeployConf> ReadDeployConf(const std::string& path);

// The bytes of the configuration at path, made absolute as ReadDeployConf
// does, with the errors of ReadFile.
result::Result<std::string> ReadConfFile(const std::string& path);

// The file's bytes exactly as they lie on disk; errors read "open PATH: ..."
// or "read PATH: ..." with the system's text in lower case. A file, device or
// pipe that holds more than bodylimit::kMaxBytes fails with "read PATH:
// larger than the limit of 64 MiB", without reading more than the limit. A
// FIFO that no writer opens within 5 s fails with "read PATH: no writer
// opened this FIFO within 5 s".
result::Result<std::string> ReadFile(const std::string& path);
// Whether ReadFile would succeed, with its errors, without keeping the bytes.
result::Status CheckReadable(const std::string& path);

// The same from the file's bytes, without touching the disk. Errors name
// their place in file ("While parsing config: deploy.yml:7:8: ...") when a
// file name is given. The text is let go as soon as it is read (a large
// file is not held beside its records): hand it over when it is not needed
// after.
result::Result<models::DeployConf> ParseDeployConf(std::string text, std::string_view file = {});

// The text a text field of the records takes from a scalar: booleans as 1
// or 0, numbers as their digits (floating-point ones in their shortest form,
// 1.0 as 1), null as empty. A list or mapping has none.
std::optional<std::string> ScalarText(const yaml::Value& v);

// "FILE:LINE:COLUMN", or FILE alone for an unknown place.
std::string Place(std::string_view file, yaml::Mark mark);

// One thing a check of a configuration found.
struct Finding {
  enum class Severity { kError, kWarning };
  yaml::Mark mark;
  Severity severity;
  std::string message;
};

// A configuration read as far as it can be, for a check that reports every
// fault instead of the first.
struct Checked {
  // False when the text is not YAML or its top level is not a mapping; then
  // findings holds that one error and nothing else is filled.
  bool parsed = false;
  // The records, without the fields that could not be decoded.
  models::DeployConf conf;
  // The tree the records were decoded from (keys folded, dotted keys made
  // levels), with the place of every value, and the Storage it lies in.
  yaml::Map tree;
  std::shared_ptr<yaml::Storage> storage;
  // Values the rebuild dropped (nulls, mappings without a non-null leaf):
  // the folded keys down to each, and its place.
  struct Vanished {
    std::vector<std::string> path;
    yaml::Mark key_mark;
  };
  std::vector<Vanished> vanished;
  // Plain scalars the reader took for numbers, booleans or nulls, as written.
  std::vector<yaml::PlainScalar> retyped;
  // The YAML error, every field that cannot be decoded (errors) and every
  // key dropped because another one differs from it only in letter case
  // (warnings).
  std::vector<Finding> findings;
};
// The text is let go as soon as it is read, as by ParseDeployConf.
Checked CheckDeployConf(std::string text);

}  // namespace filereader
