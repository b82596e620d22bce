/*
 * Reads a file of bounded size into padded memory and hands out a view of it. A non-empty regular
 * file goes into an anonymous mapping; other input, and a file that grew while being read, passes
 * through a growing string into a padded copy. The object thus owns either the mapping or the
 * copy, and the view lasts until release or destruction.
 */
#include "core/json_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/beneath.h"

namespace core::json {

namespace {

// Reads all of `fd` (at most `limit` bytes) into a padded buffer.
Result<simdjson::padded_string> readAllPadded(int fd, const std::string& path, std::size_t sizeHint, std::size_t limit) {
    std::string data;
    data.reserve(std::min(sizeHint, limit));
    char chunk[1 << 16];
    for (;;) {
        // Asks for one byte beyond the remaining room, so input over the limit shows itself while
        // input of exactly that size still ends normally: with a limit of 10 and 8 bytes held, it
        // requests 3.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - data.size() + 1));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("read", path, errno));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > limit) return fail(tooLargeError(path, limit, std::nullopt));
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return simdjson::padded_string(data);
}

}  // namespace

Result<PaddedFile> PaddedFile::open(const std::string& path, std::size_t limit) {
    auto opened = openForRead(path);
    if (!opened) return fail(opened.error());
    const int fd = opened->get();  // closed when `opened` goes
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(errnoError("read", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(errnoError("read", path, EISDIR));
    }
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
        return fail(tooLargeError(path, limit, static_cast<std::uint64_t>(st.st_size)));
    }
    PaddedFile f;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages, then adds one more, so even a page-multiple size has padding:
        // with 4096-byte pages, 4096 gives 8192 and 4097 gives 12288.
        const std::size_t total = (size + page - 1) / page * page + page;
        void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return fail(errnoError("read", path, errno));
        }
        // Ownership passes to the object before reading starts, so the error returns below unmap
        // the region.
        f.map_ = base;
        f.mapLen_ = total;
        // Both are hints: older kernels or a disabled huge-page setting just fault page by page.
        ::madvise(base, total, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        ::madvise(base, total, MADV_POPULATE_WRITE);
#endif
        char* buf = static_cast<char*>(base);
        std::size_t len = 0;
        while (len < size) {
            const ssize_t n = ::read(fd, buf + len, size - len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errnoError("read", path, errno));
            }
            if (n == 0) break;  // the file shrank since it was opened
            len += static_cast<std::size_t>(n);
        }
        // One more read tells whether the file ended where expected; a byte or an error here leads
        // to a full reread.
        char probe;
        ssize_t more;
        while ((more = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
        }
        if (more == 0) {
            f.len_ = len;
            return f;
        }
        // The file grew since it was opened: read it again from the start.
        f.release();
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            return fail(errnoError("read", path, errno));
        }
    }
    // The earlier size is only a reservation hint here; the limit is checked against the bytes
    // that arrive.
    auto copy = readAllPadded(fd, path, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, limit);
    if (!copy) return fail(copy.error());
    f.len_ = copy->size();
    f.copy_ = std::move(*copy);
    return f;
}

PaddedFile::PaddedFile(PaddedFile&& o) noexcept
    : map_(o.map_), mapLen_(o.mapLen_), len_(o.len_), copy_(std::move(o.copy_)) {
    // The source must forget the mapping, or its destructor would unmap the region this object now
    // owns.
    o.map_ = nullptr;
    o.mapLen_ = o.len_ = 0;
    o.copy_.reset();
}

PaddedFile::~PaddedFile() { release(); }

std::string_view PaddedFile::text() const {
    if (map_) return {static_cast<const char*>(map_), len_};
    if (copy_) return {copy_->data(), copy_->size()};
    return {};
}

void PaddedFile::release() {
    if (map_) ::munmap(map_, mapLen_);
    map_ = nullptr;
    mapLen_ = len_ = 0;
    copy_.reset();
}

}  // namespace core::json
