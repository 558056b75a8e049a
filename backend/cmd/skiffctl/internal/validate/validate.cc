/*
 * Turns a configuration text into a sorted list of findings and prints such a list. Check lets the
 * reader go first and starts from its findings; only a text that parsed goes on to a Checker,
 * which makes two passes. File walks the YAML tree and so sees keys that the records do not keep,
 * while Selected works on the decoded records through the executor and the actions and uses the
 * tree to find places. Both passes append to one vector in the order they meet things, so sorting
 * and dropping repeats come last.
 */
#include "cmd/skiffctl/internal/validate/validate.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "cmd/skiffctl/actions/steps.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "internal/textcase/textcase.h"
#include "internal/yaml/yaml.h"

namespace validate {
namespace {

using Severity = Finding::Severity;
using yaml::Mark;
using yaml::Value;

// The keys the reader knows at each level; steps read theirs spelled exactly.
constexpr std::array<std::string_view, 3> kFileKeys = {"project", "variables", "environments"};
// Spelled in lower case because the reader folds the keys of nested mappings: isDev in the text
// arrives as isdev.
constexpr std::array<std::string_view, 3> kEnvironmentKeys = {"description", "isdev", "services"};
constexpr std::array<std::string_view, 4> kServiceKeys = {"runtime", "version", "workdir", "jobs"};
constexpr std::array<std::string_view, 2> kJobKeys = {"needs", "steps"};
// Folding stops at a list, so the keys of listed steps arrive as written and Run does not match
// run here.
constexpr std::array<std::string_view, 3> kStepKeys = {"run", "action", "with"};

// A known key this close to an unknown one is offered as what was meant.
constexpr std::size_t kMaxSuggestEdits = 2;

// The jobs checked when no job is named: the two that commands run.
constexpr std::array<std::string_view, 2> kCommandJobs = {"build", "deploy"};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Compares without regard to case and keeps the nearest known key; on a tie the earlier one in
// known stays, since only a smaller distance replaces it.
std::string UnknownKey(std::string_view key, std::span<const std::string_view> known,
                       std::string_view where) {
  std::string message = "unknown key " + Quoted(key) + " in " + std::string(where) + " is ignored";
  std::string_view closest;
  // One more than the limit, so the first candidate must already be within two edits.
  std::size_t best = kMaxSuggestEdits + 1;
  for (std::string_view k : known) {
    const std::size_t d = textcase::EditDistanceFoldAscii(key, k);
    // The second test refuses a match in which as many edits are needed as the longer key has
    // characters.
    if (d < best && d < std::max(k.size(), key.size())) {
      best = d;
      closest = k;
    }
  }
  if (closest.empty()) return message;
  message += "; did you mean " + Quoted(closest) + "?";
  // Callers come here only after an exact comparison failed, so a distance of 0 means that letter
  // case alone differs, as with Run and run.
  if (best == 0) message += " (keys of a step are read only as spelled)";
  return message;
}

// Lower-case letters are refused on purpose: Variable passes the name after turning it to upper
// case. OK-NAME fails at the hyphen, and a leading digit or an empty name fails at once.
bool IsShellIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The entries of a level of records: a mapping, or a list of mappings that
// the reader merges in order.
template <typename Fn>
void ForEachEntry(const Value& v, Fn fn) {
  // A name that stands in two items of a list is visited twice, so faults in an entry that a later
  // item replaces are still found. Items that are not mappings are passed over.
  if (v.is_map()) {
    for (const auto& [key, value] : v.as_map()) fn(key, value);
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) {
      if (!item.is_map()) continue;
      for (const auto& [key, value] : item.as_map()) fn(key, value);
    }
  }
}

// The value under key at a level of records, in either form ForEachEntry reads.
const Value* Child(const Value* v, std::string_view key) {
  // Null in gives null out, which lets ValueAt walk a whole path without testing each level.
  if (v == nullptr) return nullptr;
  if (v->is_map()) return v->as_map().find(key);
  const Value* found = nullptr;
  if (v->is_list()) {
    for (const Value& item : v->as_list()) {
      // The search goes on after a hit so that the last item wins, in step with the merge order:
      // for [{api: A}, {api: B}] the answer is B.
      if (const Value* c = item.get(key)) found = c;
    }
  }
  return found;
}

// Strips spaces only, not tabs or line breaks. Add passes each message through it, so messages
// that differ only in trailing spaces become equal and Check can list them once.
std::string TrimEnd(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Holds references to the reader's result and to the caller's vector, so both must outlive it. The
// tree is copied into a Value of its own, which lets a path walk start at the top with the same
// type as at the levels below.
class Checker {
 public:
  Checker(const filereader::Checked& checked, std::vector<Finding>& out)
      : checked_(checked), out_(out), top_(yaml::Map(checked.tree)) {
    // The tree keeps the typed value and not its spelling; the place in the text is what links the
    // two again. If a place came twice, the first text would stay.
    for (const yaml::PlainScalar& p : checked.retyped) written_.emplace(p.mark, p.text);
  }

  // Keys, scalars and variable names of the whole file, whatever is selected.
  void File() {
    const yaml::Map& top = top_.as_map();
    Keys(top, kFileKeys, "the file");
    if (const Value* v = top.find("project")) TextScalar(*v);
    if (const Value* vars = top.find("variables"); vars != nullptr && vars->is_map()) {
      for (const auto& [name, value] : vars->as_map()) {
        // A bad name is shown at the key, a changed value at the value itself.
        Variable(name, value.key_mark());
        TextScalar(value);
      }
    }
    if (const Value* envs = top.find("environments")) {
      // The entry's name is ignored in this pass; SelectedEnvironment judges it, and only for
      // environments that are selected.
      ForEachEntry(*envs, [&](const std::string&, const Value& env) { Environment(env); });
    }
  }

  // Everything a build or deploy of the selection would fail on.
  void Selected(const Selection& selection) {
    const auto& envs = checked_.conf.Environments;
    // An unknown environment leaves nothing to check, so this one error ends the pass. It is shown
    // at the environments key, or at 1:1 when there is none.
    if (!selection.env.empty() && !envs.contains(selection.env)) {
      Error(PlaceOf({"environments"}), "environment " + Quoted(selection.env) + " not found");
      return;
    }
    // Comparing names inside the loop lets one named environment and all of them share the same
    // path.
    for (const auto& [name, env] : envs) {
      if (selection.env.empty() || name == selection.env) SelectedEnvironment(name, env, selection);
    }
  }

 private:
  void Add(Mark mark, Severity severity, std::string message) {
    out_.push_back(Finding{mark, severity, TrimEnd(std::move(message))});
  }
  void Error(Mark mark, std::string message) { Add(mark, Severity::kError, std::move(message)); }
  void Warning(Mark mark, std::string message) {
    Add(mark, Severity::kWarning, std::move(message));
  }

  // The value at path from the top, when every level of it exists.
  const Value* ValueAt(std::initializer_list<std::string_view> path) const {
    const Value* v = &top_;
    for (std::string_view key : path) v = Child(v, key);
    return v;
  }

  // The place of the key at path from the top, or of the nearest level
  // above it that exists.
  Mark PlaceOf(std::initializer_list<std::string_view> path) const {
    // Each level found moves the mark down and the first missing one stops the walk. With services
    // at 3:5 and no zz below it, the path environments, dev, services, zz yields 3:5.
    const Value* v = &top_;
    Mark mark{1, 1};
    for (std::string_view key : path) {
      v = Child(v, key);
      if (v == nullptr) break;
      mark = v->key_mark();
    }
    return mark;
  }

  void Keys(const yaml::Map& m, std::span<const std::string_view> known, std::string_view where) {
    for (const auto& [key, value] : m) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        Warning(value.key_mark(), UnknownKey(key, known, where));
      }
    }
  }

  // A scalar read into a text field: the reader takes the text of its YAML
  // type, which is not always the text written (1.0 becomes 1, 010 becomes 8).
  void TextScalar(const Value& v) {
    // Text, null, mappings and lists leave here without a finding.
    if (!v.is_bool() && !v.is_int() && !v.is_uint() && !v.is_float()) return;
    auto written = written_.find(v.mark());
    if (written == written_.end()) return;  // tagged, or read through an alias
    const std::optional<std::string> read = filereader::ScalarText(v);
    // Only a changed text matters: 8080 reads back as 8080 and passes, while true reads back as 1
    // and is reported.
    if (!read || *read == written->second) return;
    Warning(v.mark(), Quoted(written->second) + " is read as " +
                          (v.is_bool() ? "a boolean" : "a number") + " and becomes " +
                          Quoted(*read) + "; quote it to keep it as written");
  }

  // Gives at most one finding per name: a name the executor refuses is an error and returns early,
  // and only an accepted one is tested in its upper-case form, where a failure is a warning.
  void Variable(const std::string& name, Mark mark) {
    if (result::Status st = executor::validateVarName(name); !st) {
      Error(mark, st.error());
      return;
    }
    const std::string upper = textcase::ToUpper(name);
    if (!IsShellIdentifier(upper)) {
      Warning(mark, "variable name " + Quoted(name) + " becomes " + upper +
                        ", which is no shell variable name ([A-Z_][A-Z0-9_]*): the shell takes " +
                        upper + "=... for a command, not an assignment");
    }
  }

  void Environment(const Value& env) {
    if (!env.is_map()) return;
    const yaml::Map& m = env.as_map();
    Keys(m, kEnvironmentKeys, "an environment");
    // isdev is not tested this way because it is read as a boolean; a value such as yes there is
    // already an error of the reader.
    if (const Value* v = m.find("description")) TextScalar(*v);
    if (const Value* services = m.find("services")) {
      ForEachEntry(*services, [&](const std::string&, const Value& svc) { Service(svc); });
    }
  }

  void Service(const Value& svc) {
    if (!svc.is_map()) return;
    const yaml::Map& m = svc.as_map();
    Keys(m, kServiceKeys, "a service");
    for (std::string_view field : {"runtime", "version", "workdir"}) {
      if (const Value* v = m.find(field)) TextScalar(*v);
    }
    if (const Value* jobs = m.find("jobs")) {
      ForEachEntry(*jobs, [&](const std::string&, const Value& job) { Job(job); });
    }
  }

  void Job(const Value& job) {
    if (!job.is_map()) return;
    const yaml::Map& m = job.as_map();
    Keys(m, kJobKeys, "a job");
    if (const Value* v = m.find("needs")) TextScalar(*v);
    const Value* steps = m.find("steps");
    if (steps == nullptr) return;
    // A single step may stand as a mapping without a list around it.
    if (steps->is_map()) Step(steps->as_map());
    if (steps->is_list()) {
      for (const Value& step : steps->as_list()) {
        if (step.is_map()) Step(step.as_map());
      }
    }
  }

  // The value of run is not examined here: a number there is an error from resolveStep, which
  // SelectedJob reports for the jobs it reaches.
  void Step(const yaml::Map& step) {
    for (const auto& [key, value] : step) {
      // `with` is an argument record field, matched without regard to case.
      if (textcase::EqualFoldAscii(key, "with")) {
        ActionArguments(value);
      } else if (std::find(kStepKeys.begin(), kStepKeys.end(), key) == kStepKeys.end()) {
        Warning(value.key_mark(), UnknownKey(key, kStepKeys, "a step"));
      }
    }
  }

  // The actions read their arguments as text only; a number or boolean
  // counts as missing.
  void ActionArguments(const Value& v) {
    // Descends through nested mappings and lists to the scalars; text and null match no branch and
    // give nothing.
    if (v.is_map()) {
      for (const auto& [key, value] : v.as_map()) ActionArguments(value);
    } else if (v.is_list()) {
      for (const Value& item : v.as_list()) ActionArguments(item);
    } else if (v.is_bool() || v.is_int() || v.is_uint() || v.is_float()) {
      auto written = written_.find(v.mark());
      // Unlike TextScalar, this warns even when no spelling was recorded, because the type alone
      // makes the argument count as missing; the default text then stands in for the message.
      const std::string shown = written != written_.end() ? written->second : yaml::DefaultText(v);
      Warning(v.mark(), Quoted(shown) + " is read as " + (v.is_bool() ? "a boolean" : "a number") +
                            ", and actions take only text: it counts as missing; quote it");
    }
  }

  void SelectedEnvironment(const std::string& envName, const models::Environment& env,
                           const Selection& selection) {
    // A bad name does not end the check: the services below are still examined, so one run shows
    // their faults too.
    if (!executor::validateReg("environment", envName)) {
      Error(PlaceOf({"environments", envName}),
            "environment name " + Quoted(envName) +
                " is invalid, only lowercase letters and numbers are allowed");
    }
    // A copy, because an empty selection is filled up with the services of this environment.
    std::vector<std::string> services = selection.services;
    if (services.empty()) {
      for (const auto& [name, svc] : env.Services) services.push_back(name);
    }
    std::unordered_set<std::string> seen;
    for (const std::string& name : services) {
      // Comes before the lookup, so a repeated name is checked once. For zz,zz with no such
      // service, the first gives "not found" and the second "given twice".
      if (!seen.insert(name).second) {
        Error(PlaceOf({"environments", envName, "services", name}),
              "service " + Quoted(name) + " is given twice in --services");
        continue;
      }
      const models::Service* svc = env.Services.find(name);
      if (svc == nullptr) {
        Error(PlaceOf({"environments", envName, "services"}),
              "service " + Quoted(name) + " not found in environment " + envName);
        continue;
      }
      SelectedService(envName, name, *svc, selection.job);
    }
  }

  void SelectedService(const std::string& envName, const std::string& name,
                       const models::Service& svc, const std::string& job) {
    const Mark at = PlaceOf({"environments", envName, "services", name});
    // The name is the folded one: Bad-Svc in the text is reported as bad-svc, and the hyphen is
    // what fails.
    if (!executor::validateReg("service", name)) {
      Error(at, "service name " + Quoted(name) +
                    " is invalid, only lowercase letters and numbers are allowed");
    }
    // A job asked for by name must exist, while the default build and deploy are skipped where
    // absent; a service with neither gives no finding here.
    if (!job.empty()) {
      if (!svc.Jobs.contains(job)) {
        Error(at, "job " + Quoted(job) + " not found in service " + name);
        return;
      }
      SelectedJob(envName, name, svc, job);
      return;
    }
    for (std::string_view j : kCommandJobs) {
      if (svc.Jobs.contains(std::string(j))) SelectedJob(envName, name, svc, std::string(j));
    }
  }

  // Checks the chain of needs first, then each step of the jobs in it. Order within reached does
  // not matter, since Check sorts the findings.
  void SelectedJob(const std::string& envName, const std::string& service,
                   const models::Service& svc, const std::string& job) {
    std::string failedAt;
    auto chain = executor::jobChain(svc, job, &failedAt);
    if (!chain) {
      // failedAt names the job whose needs could not be followed, which may lie further along the
      // chain than the selected one; when it is empty, the selected job itself is shown.
      Error(failedAt.empty() ? PlaceOf({"environments", envName, "services", service, "jobs", job})
                             : NeedsPlace(envName, service, failedAt),
            chain.error());
    }
    // The steps of every job the chain reaches are checked even when the
    // chain is broken further on: each fault is one the run would meet.
    std::vector<const models::Job*> reached;
    if (chain) {
      reached = std::move(*chain);
    } else {
      std::unordered_set<std::string> seen;
      // Follows Needs by hand until it is empty, names no job or repeats. For a deploy that needs
      // deploy, the job is collected once and the second insert ends the loop.
      for (std::string name = job; !name.empty() && seen.insert(name).second;) {
        const models::Job* j = svc.Jobs.find(name);
        if (j == nullptr) break;
        reached.push_back(j);
        name = j->Needs;
      }
    }
    std::size_t steps = 0;
    bool faulty = false;  // a step that fails is not "no step at all"
    for (const models::Job* j : reached) {
      for (const models::StepEntry& entry : j->Steps) {
        auto step = executor::resolveStep(entry, "");
        if (!step) {
          Error(StepPlace(entry), step.error());
          faulty = true;
          continue;
        }
        // An entry that resolves to no step, such as one with only Run, is neither counted nor
        // faulty.
        if (!*step) continue;
        ++steps;
        if ((*step)->Type != "action") continue;
        // One step at a time, so that an error can be tied to the entry that caused it. The
        // generated lines are discarded; only success or failure counts.
        const actions::ServiceStep one{service, svc.Version, svc.Runtime, svc.WorkDir, {*step}};
        if (auto lines = actions::GetJenkinsSteps(envName, one); !lines) {
          Error(StepPlace(entry), lines.error());
        }
      }
    }
    // All three conditions are needed. With the single step run: 2, steps stays 0 but faulty is
    // set, so the user sees the step's own error and not a second one claiming that there is no
    // step.
    if (chain.ok() && steps == 0 && !faulty) {
      Error(PlaceOf({"environments", envName, "services", service, "jobs", job}),
            "job " + job + " of service " + service +
                " resolves to no step: a publish of it would run nothing");
    }
  }

  // Points at the value of needs, the name that could not be followed, and falls back to the key
  // of the job.
  Mark NeedsPlace(const std::string& envName, const std::string& service,
                  const std::string& job) const {
    if (const Value* v =
            ValueAt({"environments", envName, "services", service, "jobs", job, "needs"})) {
      return v->mark();
    }
    return PlaceOf({"environments", envName, "services", service, "jobs", job});
  }

  // A step is shown at the key that makes it a step: its `run`, else its
  // `action`, else its first key.
  static Mark StepPlace(const models::StepEntry& entry) {
    for (std::string_view key : {"run", "action"}) {
      // A null run is passed over, so a step with an empty run and an action is shown at its
      // action.
      if (const Value* v = entry.find(key); v != nullptr && !v->is_null()) {
        return key == "run" ? v->mark() : v->key_mark();
      }
    }
    // Starts unknown and takes the smallest key mark, so the result does not depend on the order
    // of iteration. An empty entry keeps the unknown mark, which Check turns into 1:1.
    Mark first;
    for (const auto& [key, value] : entry) {
      if (!first.known() || value.key_mark() < first) first = value.key_mark();
    }
    return first;
  }

  const filereader::Checked& checked_;
  std::vector<Finding>& out_;
  const Value top_;
  // Spelling of retyped scalars by place, filled in the constructor and only read afterwards.
  std::map<Mark, std::string> written_;
};

}  // namespace

std::vector<Finding> Check(std::string_view text, const Selection& selection) {
  filereader::Checked checked = filereader::CheckDeployConf(text);
  std::vector<Finding> findings = std::move(checked.findings);
  // A field that failed to decode does not prevent this: it is missing from the records and
  // reported, and the rest is still checked.
  if (checked.parsed) {
    Checker checker(checked, findings);
    checker.File();
    checker.Selected(selection);
  }
  for (Finding& f : findings) {
    // Must precede the sort, so that findings without a place are ordered as 1:1, where they are
    // shown.
    if (!f.mark.known()) f.mark = Mark{1, 1};
  }
  // The whole finding is the key: at one place the order is by severity, then message, which keeps
  // the output stable, and only findings equal in all three parts are merged.
  auto key = [](const Finding& f) { return std::tie(f.mark, f.severity, f.message); };
  std::sort(findings.begin(), findings.end(),
            [&](const Finding& a, const Finding& b) { return key(a) < key(b); });
  // std::unique compares neighbours only, so it relies on the sort above with the same key.
  findings.erase(std::unique(findings.begin(), findings.end(),
                             [&](const Finding& a, const Finding& b) { return key(a) == key(b); }),
                 findings.end());
  return findings;
}

// Keeps the order it is given and counts only errors; the warnings are the remainder. An empty
// list still yields the closing line with two zeros.
std::string Report(std::string_view file, const std::vector<Finding>& findings) {
  std::string out;
  std::size_t errors = 0;
  for (const Finding& f : findings) {
    const bool error = f.severity == Severity::kError;
    errors += error ? 1 : 0;
    out +=
        filereader::Place(file, f.mark) + (error ? ": error: " : ": warning: ") + f.message + "\n";
  }
  out += std::to_string(errors) + " errors, " + std::to_string(findings.size() - errors) +
         " warnings\n";
  return out;
}

// Warnings alone, or an empty list, answer false.
bool HasErrors(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

}  // namespace validate
