// Stage starts come from callers and, through the cursor, from the service's
// answers. Invariants: a list is accepted exactly when every start holds one
// "_"; the cursor keeps the last offset per stage; writing the cursor back out
// as starts and reading it again gives the same cursor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/client/mix/deploy/publish_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  google::protobuf::RepeatedPtrField<std::string> starts;
  // Starts are separated by newlines in the input.
  std::string current;
  bool allValid = true;
  auto finish = [&] {
    std::size_t n = 0;
    for (char c : current) n += c == '_';
    allValid = allValid && n == 1;
    *starts.Add() = current;
    current.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      finish();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) finish();

  auto parsed = deploy::ParseStageStarts(starts);
  if (parsed.ok() != allValid) std::abort();
  if (!parsed.ok()) {
    if (parsed.error() != "param stageStart invalid") std::abort();
    return 0;
  }
  google::protobuf::RepeatedPtrField<std::string> again;
  for (const auto& [stage, offset] : *parsed) *again.Add() = stage + "_" + offset;
  auto reparsed = deploy::ParseStageStarts(again);
  if (!reparsed.ok() || *reparsed != *parsed) std::abort();
  // The last start of a stage wins.
  for (const std::string& s : starts) {
    const std::string stage = s.substr(0, s.find('_'));
    std::string last;
    for (const std::string& t : starts) {
      if (t.substr(0, t.find('_')) == stage) last = t.substr(t.find('_') + 1);
    }
    bool found = false;
    for (const auto& [st, off] : *parsed) {
      if (st == stage) {
        found = true;
        if (off != last) std::abort();
      }
    }
    if (!found) std::abort();
  }
  return 0;
}
