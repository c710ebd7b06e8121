// Checks the lines `ferrylink serve` wrote against the host protocol's JSON
// Schema (docs/protocol.schema.json), through scripts/validate-protocol.py.
// Header-only; no GoogleTest. Used by the end-to-end tests for every serve
// they run and by the serve transcripts.
//
// The script needs Python's jsonschema package (scripts/install-deps.sh
// installs python3-jsonschema). The python3 first on PATH may be another
// installation than the system's, so the system's is preferred when it has
// the package.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace ferrylink::testing {

// A python3 that can import jsonschema; empty when none can.
inline const std::string& PythonWithJsonSchema() {
  static const std::string found = [] {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      std::string probe = std::string(python) + " -c 'import jsonschema' >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return std::string(python);
    }
    return std::string();
  }();
  return found;
}

// The faults the validator found in `output` (the helper's standard output),
// one per line; empty when every line fits. `requests` (the lines the host
// wrote) lets it check each ok reply against its request's reply. Only
// whole lines count: a helper killed mid-line leaves its last line out.
// `sourceDir` is the repository's root.
inline std::string ProtocolFaults(const std::string& sourceDir, const std::string& output,
                                  const std::string& requests) {
  const std::string& python = PythonWithJsonSchema();
  if (python.empty()) return "no python3 with the jsonschema package (scripts/install-deps.sh installs it)";
  std::string whole = output.substr(0, output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);

  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrylink-protocol-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return "cannot make a directory for the protocol check";
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "out.jsonl", std::ios::binary) << whole;
  std::ofstream(dir / "in.jsonl", std::ios::binary) << requests;
  std::string cmd = python + " '" + sourceDir + "/scripts/validate-protocol.py' --requests '" +
                    (dir / "in.jsonl").string() + "' '" + (dir / "out.jsonl").string() + "' 2>&1";
  std::string faults;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) faults.append(buf, n);
    int status = ::pclose(p);
    if (status != 0 && faults.empty()) faults = "validate-protocol.py failed without a word";
    if (status == 0) faults.clear();
  } else {
    faults = "cannot run validate-protocol.py";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return faults;
}

}  // namespace ferrylink::testing
