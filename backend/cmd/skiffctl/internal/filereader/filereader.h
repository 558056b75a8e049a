// Reading the deploy configuration file into its records.
#pragma once

#include <string>
#include <string_view>

#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"

namespace filereader {

// Reads the configuration at path (made absolute against the working
// directory). A file that cannot be read gives the file system's error naming
// the absolute path; text that is not YAML, or whose top level is not a
// mapping, gives "While parsing config: " and the reader's error; fields that
// cannot be decoded are listed together in one error.
result::Result<models::DeployConf> ReadDeployConf(const std::string& path);

// The file's bytes exactly as they lie on disk; errors read "open PATH: ..."
// or "read PATH: ..." with the system's text in lower case. A file, device or
// pipe that holds more than bodylimit::kMaxBytes fails with "read PATH:
// larger than the limit of 64 MiB", without reading more than the limit.
result::Result<std::string> ReadFile(const std::string& path);

// The same from the file's bytes, without touching the disk.
result::Result<models::DeployConf> ParseDeployConf(std::string_view text);

}  // namespace filereader
