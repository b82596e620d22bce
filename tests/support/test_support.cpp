#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "core/process.h"

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zarno-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // A program the test started may still write into the directory while it
    // is being removed; a few more passes take what it wrote.
    for (int pass = 0; pass < 5 && fs::exists(path_, ec); ++pass) fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void copyTree(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::map<std::string, std::string>& env, const std::string& stdinText) {
    // The product's own runner: close-on-exec pipes, so a grandchild never holds
    // the test's pipes open, and no SIGPIPE when the child stops reading early.
    core::ProcessOptions opts;
    opts.cwd = cwd;
    opts.env = env;
    if (!stdinText.empty()) opts.stdinText = stdinText;
    auto r = core::runProcess(argv, opts);
    if (!r) return RunResult{127, "", r.error().message()};
    return RunResult{r->shellStatus(), std::move(r->out), std::move(r->err)};
}

std::string programPath() { return std::string(ZARNO_BINARY_DIR) + "/src/zarno-oru"; }
std::string toolsProgramPath() { return std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools"; }
std::string sourcePath(const std::string& rel) { return std::string(ZARNO_SOURCE_DIR) + "/" + rel; }

bool isUlid(const std::string& s) {
    return s.size() == 26 && s.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

}  // namespace testsupport
