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
#include "cmd/skiffctl/models/keys.h"
#include "internal/rules/rules.h"
#include "internal/textcase/textcase.h"
#include "internal/yaml/yaml.h"

namespace validate {
namespace {

using Severity = Finding::Severity;
using yaml::Mark;
using yaml::Value;

namespace keys = models::keys;

// The name rule as it is: lower-case letters first, then lower-case letters,
// digits and underscores.
constexpr char kNameRule[] =
    " is invalid: a name is a lowercase letter, then lowercase letters, digits and underscores";

// A known key this close to an unknown one is offered as what was meant.
constexpr std::size_t kMaxSuggestEdits = 2;

// The jobs checked when no job is named: the two that commands run.
constexpr std::array<std::string_view, 2> kCommandJobs = {"build", "deploy"};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The names of a level's keys, for the closest-key search.
std::vector<std::string_view> Names(std::span<const keys::Key> known) {
  std::vector<std::string_view> out;
  for (const keys::Key& k : known) out.push_back(k.name);
  return out;
}

std::string UnknownKey(std::string_view key, const std::vector<std::string_view>& known,
                       std::string_view where) {
  std::string message = "unknown key " + Quoted(key) + " in " + std::string(where) + " is ignored";
  const std::string_view closest = textcase::Closest(key, known, kMaxSuggestEdits);
  if (closest.empty()) return message;
  message += "; did you mean " + Quoted(closest) + "?";
  if (textcase::EqualFoldAscii(closest, key))
    message += " (keys of a step are read only as spelled)";
  return message;
}

std::string Listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// A known name that ends with what was typed, letter case ignored: the word
// people shorten a prefixed argument to ("context" for "dockerContext").
std::string_view EndingWith(const std::vector<std::string_view>& names, std::string_view typed) {
  if (typed.size() < 4) return {};
  for (std::string_view n : names) {
    if (n.size() > typed.size() &&
        textcase::EqualFoldAscii(n.substr(n.size() - typed.size()), typed)) {
      return n;
    }
  }
  return {};
}

// The entries of a level of records: a mapping, or a list of mappings that
// the reader merges in order.
template <typename Fn>
void ForEachEntry(const Value& v, Fn fn) {
  if (v.is_map()) {
    for (const auto& [key, value] : v.as_map()) fn(std::string(key), value);
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) {
      if (!item.is_map()) continue;
      for (const auto& [key, value] : item.as_map()) fn(std::string(key), value);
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

class Checker {
 public:
  struct Fault_ {
    Located located;
    std::string runError;
  };

  Checker(const filereader::Checked& checked, std::vector<Finding>& out,
          std::vector<Fault_>* faults = nullptr)
      : checked_(checked), out_(out), top_(yaml::Map(checked.tree)), faults_(faults) {
    for (const yaml::PlainScalar& p : checked.retyped) written_.emplace(p.mark, p.text);
  }

  // Keys, scalars and variable names of the whole file, whatever is selected.
  void File() {
    const yaml::Map& top = top_.as_map();
    Keys(top, keys::kFile, "the file");
    if (const Value* v = top.find("project")) TextScalar(*v);
    if (const Value* vars = top.find("variables"); vars != nullptr && vars->is_map()) {
      for (const auto& [name, value] : vars->as_map()) {
        Variable(std::string(name), value.key_mark());
        TextScalar(value);
      }
    }
    if (const Value* envs = top.find("environments")) {
      ForEachEntry(*envs,
                   [&](const std::string& name, const Value& env) { Environment(name, env); });
    }
    for (const filereader::Checked::Vanished& v : checked_.vanished) Vanished(v);
  }

  // Everything a build or deploy of the selection would fail on.
  void Selected(const Selection& selection) {
    const auto& envs = checked_.conf.Environments;
    if (!selection.env.empty() && !envs.contains(selection.env)) {
      const std::string runError = "environment " + selection.env + " not found";
      if (std::optional<Located> why =
              VanishedBelow({std::string(keys::kEnvironments), selection.env})) {
        // Told where the file is read; the run's error is traced to it.
        Traced(why->mark, why->context, why->message, runError);
      } else {
        // A name that is simply not there: the run's caller offers the
        // names that are, rather than a place.
        Error(PlaceOf({keys::kEnvironments}),
              "environment " + Quoted(selection.env) + " not found");
      }
      return;
    }
    for (const auto& [name, env] : envs) {
      if (selection.env.empty() || name == selection.env) SelectedEnvironment(name, env, selection);
    }
  }

 private:
  void Add(Mark mark, Severity severity, std::string message) {
    out_.push_back(Finding{mark, severity, TrimEnd(std::move(message))});
  }
  void Error(Mark mark, std::string message) { Add(mark, Severity::kError, std::move(message)); }
  // An error a build or deploy of the selection stops at: what it is about
  // ("service api, job deploy, step 2") and the words the run reports it
  // with, when they are not the message's own.
  void Fault(Mark mark, std::string context, std::string message, std::string runError = {}) {
    if (faults_ != nullptr) {
      faults_->push_back(Fault_{Located{mark, std::move(context), TrimEnd(message)},
                                TrimEnd(runError.empty() ? message : std::move(runError))});
    }
    Error(mark, std::move(message));
  }
  // The same for a fault already reported under its own words.
  void Traced(Mark mark, std::string context, std::string message, std::string runError) {
    if (faults_ != nullptr) {
      faults_->push_back(Fault_{Located{mark, std::move(context), TrimEnd(std::move(message))},
                                TrimEnd(std::move(runError))});
    }
  }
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

  void Keys(const yaml::Map& m, std::span<const keys::Key> known, std::string_view where) {
    const std::vector<std::string_view> names = Names(known);
    for (const auto& [key, value] : m) {
      if (std::find(names.begin(), names.end(), key) == names.end()) {
        Warning(value.key_mark(), UnknownKey(key, names, where));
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

  void Variable(const std::string& name, Mark mark) {
    if (result::Status st = executor::validateVarName(name); !st) {
      Fault(mark, "variable " + name, st.error());
      return;
    }
    const std::string upper = textcase::ToUpper(name);
    if (!rules::IsShellName(upper)) {
      Warning(mark, "variable name " + Quoted(name) + " becomes " + upper +
                        ", which is no shell variable name ([A-Z_][A-Z0-9_]*): the shell takes " +
                        upper + "=... for a command, not an assignment");
    }
  }

  void Environment(const std::string& name, const Value& env) {
    if (!env.is_map()) return;
    const yaml::Map& m = env.as_map();
    Keys(m, keys::kEnvironment, "an environment");
    if (const Value* v = m.find(keys::kDescription)) TextScalar(*v);
    if (const Value* services = m.find(keys::kServices)) {
      ForEachEntry(*services, [&](const std::string& svcName, const Value& svc) {
        Service(name, svcName, svc);
      });
    }
  }

  void Service(const std::string& envName, const std::string& name, const Value& svc) {
    if (!svc.is_map()) return;
    const yaml::Map& m = svc.as_map();
    const std::vector<std::string_view> known = Names(keys::kService);
    const bool anyKnown = std::any_of(m.begin(), m.end(), [&](const auto& entry) {
      return std::find(known.begin(), known.end(), entry.first) != known.end();
    });
    if (!anyKnown) {
      // Most often a level indented one step too far or too little: the
      // `jobs` of a service read as a service of its own.
      Error(svc.key_mark(), "service " + Quoted(name) + " of environment " + envName +
                                " has none of the keys of a service (" + Listed(known) +
                                "): is a level of the file indented wrong?");
    } else if (m.find(keys::kJobs) == nullptr) {
      Error(svc.key_mark(), NoJobs(name, envName));
    }
    Keys(m, keys::kService, "a service");
    for (std::string_view field : {keys::kRuntime, keys::kVersion, keys::kWorkDir}) {
      if (const Value* v = m.find(field)) TextScalar(*v);
    }
    if (const Value* jobs = m.find(keys::kJobs)) {
      ForEachEntry(*jobs,
                   [&](const std::string& jobName, const Value& job) { Job(name, jobName, job); });
    }
  }

  void Job(const std::string& service, const std::string& name, const Value& job) {
    if (!job.is_map()) return;
    const yaml::Map& m = job.as_map();
    Keys(m, keys::kJob, "a job");
    if (const Value* v = m.find(keys::kNeeds)) TextScalar(*v);
    const Value* steps = m.find(keys::kSteps);
    if (steps == nullptr) return;
    if (steps->is_map()) Step(steps->as_map());
    if (steps->is_list()) {
      if (steps->as_list().empty()) {
        Error(steps->key_mark(), "job " + name + " of service " + service +
                                     " has an empty list of steps: it runs nothing");
      }
      for (const Value& step : steps->as_list()) {
        if (step.is_map()) Step(step.as_map());
      }
    }
  }

  // A level that the reader drops because nothing is under it: the job,
  // service or environment the user wrote does not exist for a build. Only
  // the deepest of a chain of such levels is told: the one to fill.
  void Vanished(const filereader::Checked::Vanished& v) {
    for (const filereader::Checked::Vanished& other : checked_.vanished) {
      if (other.path.size() > v.path.size() &&
          std::equal(v.path.begin(), v.path.end(), other.path.begin())) {
        return;
      }
    }
    std::optional<Finding> told = VanishedFinding(v);
    if (told) Add(told->mark, told->severity, std::move(told->message));
  }

  std::optional<Finding> VanishedFinding(const filereader::Checked::Vanished& v) const {
    const std::vector<std::string>& p = v.path;
    auto at = [&](std::size_t i, std::string_view key) { return p.size() > i && p[i] == key; };
    if (!at(0, keys::kEnvironments)) return std::nullopt;
    if (p.size() == 2) {
      return Finding{v.key_mark, Severity::kWarning,
                     "environment " + Quoted(p[1]) +
                         " has nothing under it, so it does not exist for the reader"};
    }
    if (p.size() == 4 && at(2, keys::kServices)) {
      return Finding{v.key_mark, Severity::kError,
                     "service " + Quoted(p[3]) + " of environment " + p[1] +
                         " has nothing under it, so it does not exist for the reader"};
    }
    if (p.size() == 6 && at(2, keys::kServices) && at(4, keys::kJobs)) {
      return Finding{v.key_mark, Severity::kError,
                     "job " + Quoted(p[5]) + " of service " + p[3] +
                         " is empty, so the service has no job " + p[5] +
                         " for the reader; give it steps"};
    }
    // (A job with nothing but an empty `steps` is dropped whole: told above.)
    if (p.size() == 7 && at(2, keys::kServices) && at(4, keys::kJobs) && at(6, keys::kSteps) &&
        ValueAt({keys::kEnvironments, p[1], keys::kServices, p[3], keys::kJobs, p[5]})) {
      return Finding{v.key_mark, Severity::kError,
                     "job " + p[5] + " of service " + p[3] + " has no steps: it runs nothing"};
    }
    return std::nullopt;
  }

  // Why a level the run looks for is missing, when the file has it with
  // nothing under it: the deepest dropped level below path.
  // Its context names the level dropped: "service api, job deploy".
  std::optional<Located> VanishedBelow(const std::vector<std::string>& path) const {
    std::optional<Located> deepest;
    std::size_t depth = 0;
    for (const filereader::Checked::Vanished& v : checked_.vanished) {
      if (v.path.size() < path.size() || v.path.size() <= depth ||
          !std::equal(path.begin(), path.end(), v.path.begin())) {
        continue;
      }
      if (std::optional<Finding> f = VanishedFinding(v)) {
        const std::vector<std::string>& p = v.path;
        std::string context = p.size() < 4 ? "environment " + p[1] : "service " + p[3];
        if (p.size() >= 6) context += ", job " + p[5];
        deepest = Located{f->mark, std::move(context), std::move(f->message)};
        depth = v.path.size();
      }
    }
    return deepest;
  }

  void Step(const yaml::Map& step) {
    static const std::vector<std::string_view> stepKeys = Names(keys::kStep);
    for (const auto& [key, value] : step) {
      // `with` is an argument record field, matched without regard to case.
      if (textcase::EqualFoldAscii(key, keys::kWith)) {
        ActionArguments(value);
      } else if (std::find(stepKeys.begin(), stepKeys.end(), key) == stepKeys.end()) {
        Warning(value.key_mark(), UnknownKey(key, stepKeys, "a step"));
      }
    }
    const Value* action = step.find(keys::kAction);
    const Value* with = step.find(keys::kWith);
    if (step.find(keys::kRun) != nullptr || action == nullptr || !action->is_string() ||
        with == nullptr || !with->is_map()) {
      return;
    }
    for (const actions::ActionInfo& info : actions::BuiltInActions()) {
      if (info.name == action->as_string()) ActionKeys(info, with->as_map());
    }
  }

  // The arguments of a built-in action are read only as spelled: any other
  // key is silently no argument at all.
  void ActionKeys(const actions::ActionInfo& info, const yaml::Map& with) {
    std::vector<std::string_view> known;
    for (const actions::ActionArgument& a : info.with) known.push_back(a.key);
    for (const auto& [key, value] : with) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      std::string message = "unknown argument " + Quoted(key) + " of action " +
                            std::string(info.name) + " is ignored";
      std::string_view closest = textcase::Closest(key, known, kMaxSuggestEdits);
      if (closest.empty()) closest = EndingWith(known, key);
      if (!closest.empty()) {
        message += "; did you mean " + Quoted(closest) + "?";
      } else if (!known.empty()) {
        message += "; its arguments: " + Listed(known);
      } else {
        message += "; it takes no arguments";
      }
      Warning(value.key_mark(), message);
    }
    if (info.name != actions::kQuonMultiHelmDeployTask) return;
    const Value* repository = with.find("repository");
    const Value* release = with.find("release");
    if (repository == nullptr || release == nullptr || !repository->is_string() ||
        !release->is_string() || repository->as_string().empty() || release->as_string().empty()) {
      return;
    }
    Warning(release->mark(),
            "with repository and release the release line is \"helm3 upgrade --install charts " +
                std::string(release->as_string()) +
                "\": the chart tool reads \"charts\" as the release name and " +
                Quoted(release->as_string()) +
                " as the chart, so every service released this way is the release \"charts\"");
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
    if (result::Status st = executor::validateReg("environment", envName); !st) {
      Fault(PlaceOf({"environments", envName}), "environment " + envName,
            "environment name " + Quoted(envName) + kNameRule, st.error());
    }
    std::vector<std::string> services = selection.services;
    if (services.empty()) {
      for (const auto& [name, svc] : env.Services) services.push_back(name);
    }
    std::unordered_set<std::string> seen;
    for (const std::string& name : services) {
      if (!seen.insert(name).second) {
        Fault(PlaceOf({"environments", envName, "services", name}), "service " + name,
              "service " + Quoted(name) + " is given twice in --services",
              "service " + name + " is given twice in --services");
        continue;
      }
      const models::Service* svc = env.Services.find(name);
      if (svc == nullptr) {
        const std::string runError = "service " + executor::ListText(selection.services) +
                                     " not found in environment " + envName;
        if (std::optional<Located> why = VanishedBelow(
                {std::string(keys::kEnvironments), envName, std::string(keys::kServices), name})) {
          Traced(why->mark, why->context, why->message, runError);
          continue;
        }
        Error(PlaceOf({keys::kEnvironments, envName, keys::kServices}),
              "service " + Quoted(name) + " not found in environment " + envName);
        continue;
      }
      SelectedService(envName, name, *svc, selection);
    }
  }

  void SelectedService(const std::string& envName, const std::string& name,
                       const models::Service& svc, const Selection& selection) {
    const std::string& job = selection.job;
    const Mark at = PlaceOf({"environments", envName, "services", name});
    if (result::Status st = executor::validateReg("service", name); !st) {
      Fault(at, "service " + name, "service name " + Quoted(name) + kNameRule, st.error());
    }
    if (!job.empty()) {
      if (!svc.Jobs.contains(job)) {
        const std::string runError =
            "job " + job + " not found in service " + executor::ListText(selection.services);
        // A job written with nothing under it is what the user sees there.
        if (std::optional<Located> why = VanishedBelow({std::string(keys::kEnvironments), envName,
                                                        std::string(keys::kServices), name,
                                                        std::string(keys::kJobs), job})) {
          Traced(why->mark, why->context, why->message, runError);
          return;
        }
        if (svc.Jobs.empty()) {
          Traced(at, "service " + name, NoJobs(name, envName), runError);
          return;
        }
        Fault(at, "service " + name, "job " + Quoted(job) + " not found in service " + name,
              runError);
        return;
      }
      SelectedJob(envName, name, svc, job);
      return;
    }
    for (std::string_view j : kCommandJobs) {
      if (svc.Jobs.contains(std::string(j))) SelectedJob(envName, name, svc, std::string(j));
    }
  }

  void SelectedJob(const std::string& envName, const std::string& service,
                   const models::Service& svc, const std::string& job) {
    std::string failedAt;
    auto chain = executor::jobChain(svc, job, &failedAt);
    if (!chain) {
      Fault(failedAt.empty() ? PlaceOf({"environments", envName, "services", service, "jobs", job})
                             : NeedsPlace(envName, service, failedAt),
            "service " + service + ", job " + (failedAt.empty() ? job : failedAt), chain.error());
    }
    // The steps of every job the chain reaches are checked even when the
    // chain is broken further on: each fault is one the run would meet.
    std::vector<const models::Job*> reached;
    if (chain) {
      reached = std::move(*chain);
    } else {
      std::unordered_set<std::string> seen;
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
      const std::string context = "service " + service + ", job " + JobName(svc, j) + ", step ";
      for (std::size_t i = 0; i < j->Steps.size(); ++i) {
        const models::StepEntry& entry = j->Steps[i];
        auto step = executor::resolveStep(entry, "");
        if (!step) {
          Fault(StepPlace(entry), context + std::to_string(i + 1), step.error());
          faulty = true;
          continue;
        }
        if (!*step) continue;
        ++steps;
        if ((*step)->Type != "action") continue;
        const actions::ServiceStep one{service, svc.Version, svc.Runtime, svc.WorkDir, {*step}};
        if (auto lines = actions::GetJenkinsSteps(envName, one); !lines) {
          Fault(StepPlace(entry), context + std::to_string(i + 1), lines.error());
        }
      }
    }
    // An empty list of steps is told once, where the file is read.
    const Value* written = ValueAt(
        {keys::kEnvironments, envName, keys::kServices, service, keys::kJobs, job, keys::kSteps});
    const bool emptyList = written != nullptr && written->is_list() && written->as_list().empty();
    if (chain.ok() && steps == 0 && !faulty && !(emptyList && reached.size() == 1)) {
      Error(PlaceOf({"environments", envName, "services", service, "jobs", job}),
            "job " + job + " of service " + service +
                " resolves to no step: a publish of it would run nothing");
    }
  }

  static std::string NoJobs(const std::string& service, const std::string& env) {
    return "service " + Quoted(service) + " of environment " + env +
           " has no jobs: a build or deploy of it fails";
  }

  static std::string JobName(const models::Service& svc, const models::Job* job) {
    for (const auto& [name, j] : svc.Jobs) {
      if (&j == job) return name;
    }
    return {};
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
  std::map<Mark, std::string> written_;
  std::vector<Fault_>* faults_;
};

}  // namespace

std::vector<Finding> Check(std::string text, const Selection& selection) {
  filereader::Checked checked = filereader::CheckDeployConf(std::move(text));
  std::vector<Finding> findings = std::move(checked.findings);
  if (checked.parsed) {
    Checker checker(checked, findings);
    checker.File();
    checker.Selected(selection);
  }
  for (Finding& f : findings) {
    if (!f.mark.known()) f.mark = Mark{1, 1};
  }
  auto key = [](const Finding& f) { return std::tie(f.mark, f.severity, f.message); };
  std::sort(findings.begin(), findings.end(),
            [&](const Finding& a, const Finding& b) { return key(a) < key(b); });
  findings.erase(std::unique(findings.begin(), findings.end(),
                             [&](const Finding& a, const Finding& b) { return key(a) == key(b); }),
                 findings.end());
  return findings;
}

std::optional<Located> Locate(std::string_view text, const Selection& selection,
                              std::string_view error) {
  filereader::Checked checked = filereader::CheckDeployConf(std::string(text));
  if (!checked.parsed) return std::nullopt;
  std::vector<Finding> findings;
  std::vector<Checker::Fault_> faults;
  Checker checker(checked, findings, &faults);
  checker.File();
  checker.Selected(selection);
  const std::string wanted = TrimEnd(std::string(error));
  for (Checker::Fault_& f : faults) {
    if (f.runError == wanted) return std::move(f.located);
  }
  return std::nullopt;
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
