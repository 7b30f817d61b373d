#pragma once

// The Prometheus ecosystem's own readers of the text format, as test peers:
// promtool's linter and the Python client's parser. Missing tools fail the
// test that needs them.

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/tempdir.h"

// Runs command with its standard output and error into one string; the
// exit status in status.
inline std::string runCommand(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// promtool check metrics on text: empty when it finds nothing wrong,
// otherwise what it says (or that it could not run).
inline std::string promtoolProblems(const TempDir& dir, const std::string& text) {
  writeFile(dir / "exposition.txt", text);
  int status = 0;
  std::string out = runCommand("promtool check metrics < '" + dir / "exposition.txt" + "'", status);
  return status == 0 ? "" : "promtool (status " + std::to_string(status) + "): " + out;
}

// Every sample as prometheus_client's parser reads it, keyed
// name{label="value",...} with labels in name order; a parse failure
// throws. Debian's python3: the client comes from its package.
inline std::map<std::string, double> parsedSamples(const TempDir& dir, const std::string& text) {
  writeFile(dir / "exposition.txt", text);
  writeFile(dir / "parse.py", R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        out[s.name + "{" + labels + "}"] = s.value
print(json.dumps(out))
)");
  int status = 0;
  std::string out = runCommand("/usr/bin/python3 '" + dir / "parse.py" + "' '" + dir / "exposition.txt" + "'", status);
  if (status != 0) throw std::runtime_error("prometheus_client parser: " + out);
  std::map<std::string, double> samples;
  const nlohmann::json j = nlohmann::json::parse(out);
  for (const auto& [k, v] : j.items()) samples[k] = v.get<double>();
  return samples;
}
