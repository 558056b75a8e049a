// The identity of a command from outside its command line: the cookie on
// the command line is seen by every local user in ps, a cookie in a file
// that only its owner reads, or in the environment, is not.
#pragma once

#include <cstddef>
#include <string>

#include "internal/result/result.h"

namespace cmd {

// The variables that stand for -u, -c and -w when those are not given.
inline constexpr const char* kUserIDVariable = "SKIFF_USERID";
inline constexpr const char* kCookieVariable = "SKIFF_COOKIE";
inline constexpr const char* kWorkspaceVariable = "SKIFF_WORKSPACE";

// A cookie file larger than this is not a cookie file.
inline constexpr std::size_t kMaxCookieFile = 64 * 1024;

// The cookie of --cookie-file: the file's one line without its line end.
// Refused, before anything is read, when the file is not a regular file or
// when its group or others may read or write it (the cookie would be theirs
// too); refused when it is empty, larger than kMaxCookieFile or holds more
// than one line.
result::Result<std::string> ReadCookieFile(const std::string& path);

// The value of an identity variable; unset and empty are the same, as
// `SKIFF_COOKIE= skiffctl ...` is the usual way to drop one for a command.
const char* IdentityVariable(const char* name);

}  // namespace cmd
