// veldrin-soak: the whole path under faults, every message accounted for;
// see README's "Tested under faults".

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/soak/options.h"
#include "tools/soak/run.h"

namespace fs = std::filesystem;

// Returns 0 when each mode passed, 1 when a run finished with failures, and 2 when the options,
// the temporary directory or a run itself went wrong.
int main(int argc, char** argv) {
  soak::Options opts;
  if (error::Error e = soak::parseOptions(std::vector<std::string>(argv + 1, argv + argc), opts)) {
    std::cerr << "veldrin-soak: " << e.msg
              << "\nusage: veldrin-soak --service PATH [--minutes M] [--mode best-effort|at-least-once] [--seed N]"
                 " [--rate N] [--out DIR] [--work DIR] [--rss-bound-mib N]\n";
    return 2;
  }
  bool fresh = opts.workDir.empty();
  if (fresh) {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/veldrin-soak.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 2;
    }
    opts.workDir = tmpl;
  }
  fs::create_directories(opts.workDir);
  ::chmod(opts.workDir.c_str(), 0755);  // the instances may run as another user
  fs::create_directories(opts.out);
  // The service is copied where an unprivileged user can run it.
  const std::string service = opts.workDir + "/veldrin";
  // A --work directory used before may already hold a copy, which is replaced.
  fs::copy_file(opts.service, service, fs::copy_options::overwrite_existing);
  ::chmod(service.c_str(), 0755);

  bool failed = false;
  std::string tables;
  for (soak::Mode mode : opts.modes) {
    soak::RunOptions ro;
    ro.mode = mode;
    ro.seed = opts.seed;
    ro.minutes = opts.minutes;
    ro.rate = opts.rate;
    ro.service = service;
    ro.workDir = opts.workDir;
    // MiB to KiB: the default 160 becomes 163840.
    ro.rssBoundKb = opts.rssBoundMib * 1024;
    soak::Result r;
    try {
      r = soak::runMode(ro);
    } catch (const std::exception& e) {
      // A run that throws ends the program at once: the remaining modes are skipped and the work
      // directory stays.
      std::cerr << "veldrin-soak: " << soak::modeName(mode) << ": " << e.what() << "\n";
      return 2;
    }
    const auto why = soak::failures(r);
    const std::string path = opts.out + "/soak-" + std::string(soak::modeName(mode)) + "-" +
                             std::to_string(opts.seed) + ".json";
    // Written for passing and failing runs alike; the name holds mode and seed, so a rerun with
    // both the same replaces the file.
    std::ofstream(path) << soak::toJson(r).dump(1) << "\n";
    std::string t = soak::table(r);
    t += why.empty() ? "PASS\n" : "FAIL\n";
    for (const auto& w : why) t += "  - " + w + "\n";
    t += "(schedule and counts: " + path + ")\n";
    std::cout << t << std::flush;
    tables += t;
    failed = failed || !why.empty();
  }
  if (opts.modes.size() > 1) std::cout << "\n==== soak summary ====" << tables;
  // Only a directory made here is removed, and only when no mode failed; one given with --work
  // stays.
  if (fresh && !failed) fs::remove_all(opts.workDir);
  if (failed) std::cout << "instance directories kept in " << opts.workDir << "\n";
  return failed ? 1 : 0;
}
