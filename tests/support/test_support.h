// Shared test fixtures: a temporary directory removed at the end of the test,
// small file helpers, and running the built program with captured output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Writes `content` to `path`, creating parent directories.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Copies a directory tree.
void copyTree(const std::string& from, const std::string& to);

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) in `cwd` with optional extra environment and stdin.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              const std::map<std::string, std::string>& env = {}, const std::string& stdinText = "");

// The built zarno-oru and zarno-tools programs and the source tree.
std::string programPath();
std::string toolsProgramPath();
std::string sourcePath(const std::string& rel);

// Whether `s` has the form of a ULID: 26 characters of Crockford's Base32.
bool isUlid(const std::string& s);

}  // namespace testsupport
