// The records of a deploy configuration, as the configuration reader fills
// them. Mappings keep the order of the file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/yaml/value.h"

namespace models {

using Value = yaml::Value;
template <typename V>
using OrderedMap = yaml::OrderedMap<V>;

// A step entry: keys spelled as in the file, values of the kinds the reader
// gave. It views the document's Storage, which DeployConf::Storage holds.
using StepEntry = yaml::Map;

struct Job {
  std::string Needs;
  std::vector<StepEntry> Steps;
};

struct Service {
  std::string Runtime;
  std::string Version;
  std::string WorkDir;
  OrderedMap<Job> Jobs;
};

struct Environment {
  std::string Description;
  bool IsDev = false;
  OrderedMap<Service> Services;
};

struct DeployConf {
  std::string Project;
  OrderedMap<std::string> Variables;
  OrderedMap<Environment> Environments;
  // Where the step mappings live: the Storage of the document they were
  // read from, held as long as the records.
  std::shared_ptr<yaml::Storage> Storage;
};

// The arguments of one action step.
struct ActionArg {
  std::string Action;
  // Absent when the step has no `with`, or its `with` is null. It views
  // the Storage of the records it was read from, or Keep's.
  std::optional<yaml::Map> With;
  // Holds With's Storage when the arguments may outlive the records (an
  // argument read on its own); empty otherwise.
  std::shared_ptr<yaml::Storage> Keep;
};

}  // namespace models
