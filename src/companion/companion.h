// zarno-tools, the companion program of zarno-oru: it parses screenplays into
// projects, keeps the story graph, resolves voice profiles and analyses
// entities. Commands:
//
//   parser parse  [--json] [--format fountain] [--threshold X] [--no-consolidate] <input> <project>
//   parser query  [--json|--format json|text] --type T [--scene-id ID] [--sort F] [--limit N] [--offset N] <project>
//   graph ingest|query|write|update|delete ... <project>
//   voice resolve <profile> | voice list
//   composition build [--json] [--wpm N] <project>
//   cast set|narrator|auto|show [--json] [--force] <project> [<character>] [<profile>]
//   bot <operation> [--json] [--save] [--force] [--provider P] [--model M] ... <project> [entity]
//   --version
//
// Answers go to standard output (JSON with --json), progress and errors to
// standard error. Exit codes: 0 success, 1 failure, 2 bad arguments or input,
// 3 a file or database could not be read or written, 4 partial success.
#pragma once

#include <string>
#include <vector>

namespace companion {

int Main(const std::vector<std::string>& args);

}  // namespace companion
