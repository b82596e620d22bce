#include "fountain/script_file.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace fountain {

PopulatedBlock::PopulatedBlock(std::size_t size) : size_(size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
}

PopulatedBlock::~PopulatedBlock() {
    if (data_) ::munmap(data_, size_);
}

core::Result<ScriptFile> ScriptFile::Read(const std::string& path) {
    // A plain file of known size is read straight into a populated block; for
    // anything else (and every failure) the general reader reads it or says why not.
    auto general = [&]() -> core::Result<ScriptFile> {
        auto text = core::readFile(path);
        if (!text) return core::fail(text.error());
        return ScriptFile(std::move(*text));
    };
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return general();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        std::uint64_t(st.st_size) > core::kStoryFileLimit)  // the general reader names the limit
        return general();
    // One byte more than the file holds shows whether it grew while being read.
    const std::size_t cap = std::size_t(st.st_size) + 1;
    std::optional<PopulatedBlock> block;
    try {
        block.emplace(cap);
    } catch (const std::bad_alloc&) {
        return general();
    }
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd.get(), block->data() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    fd.reset();
    if (got != std::size_t(st.st_size)) return general();
    return ScriptFile(std::move(*block), got);
}

}  // namespace fountain
