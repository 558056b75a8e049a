/*
 * Reads the configuration file, checks the selected part of it, prints the report and turns the
 * findings into a status.
 */
#include <string>
#include <utility>

#include "cmd/skiffctl/cmd/validate/validate.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/validate/validate.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::validate {

result::Status RunValidate(const Command&) {
  auto text = filereader::ReadConfFile(vars::DeployConf);
  if (!text) {
    console::ErrorFailed(text.error());
    return text.take_error();
  }
  const ::validate::Selection selection{vars::Env, executor::splitServices(vars::Services),
                                        vars::Job};
  const auto findings = ::validate::Check(std::move(*text), selection);
  // The report goes out before the verdict, so the user sees the findings even when the check
  // fails. It needs only the path and the findings, as the text was moved into Check.
  if (!console::WriteOut(::validate::Report(vars::DeployConf, findings))) {
    return result::Fail("the report could not be written");
  }
  if (::validate::HasErrors(findings)) return result::Fail("the configuration has errors");
  // Findings without an error reach this line; they fail the check only under Strict.
  if (vars::Strict && !findings.empty()) return result::Fail("the configuration has warnings");
  return {};
}

}  // namespace cmd::validate
