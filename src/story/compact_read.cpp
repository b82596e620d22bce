#include "story/compact_read.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace story {

namespace {

constexpr std::size_t kPadding = 64;  // readable bytes the parser may look at past the end

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first quote or backslash in [p, end), or end. Strings make up most of a
// story: sixteen bytes at a time where the processor allows it.
const char* findQuoteOrSlash(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
        if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// The first byte in [p, end) that is not white space, or end (indentation runs).
const char* skipSpace(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i sp = _mm_set1_epi8(' '), nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), tab = _mm_set1_epi8('\t');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, nl)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
        const int other = ~_mm_movemask_epi8(space) & 0xFFFF;
        if (other) return p + __builtin_ctz(static_cast<unsigned>(other));
    }
#endif
    while (p < end && isSpace(*p)) ++p;
    return p;
}

bool isStructural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

core::Error errnoText(const char* op, const std::string& path, int e) {
    return core::Error(std::string(op) + " " + path + ": " + std::strerror(e));
}

}  // namespace

char* CompactText::compact(std::string_view in, char* out, State& st) {
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p < end) {
        if (st.inString) {
            // Copy up to and including the closing quote; a backslash escapes the next byte.
            const char* start = p;
            if (st.escaped) {
                st.escaped = false;
                ++p;
            }
            for (;;) {
                const char* hit = findQuoteOrSlash(p, end);
                if (hit == end) {
                    p = end;
                    break;
                }
                p = hit + 1;
                if (*hit == '"') {
                    st.inString = false;
                    break;
                }
                if (p == end) {
                    st.escaped = true;
                    break;
                }
                ++p;  // the escaped byte
            }
            std::memcpy(out, start, static_cast<std::size_t>(p - start));
            out += p - start;
            continue;
        }
        const char c = *p;
        if (isSpace(c)) {
            // Runs of indentation are the common case: skip them whole.
            const char* start = p;
            p = skipSpace(p, end);
            if (!st.afterStructural) st.pending.append(start, static_cast<std::size_t>(p - start));
            continue;
        }
        if (c == '\\') return nullptr;  // never valid JSON: the caller reads the file as it is
        ++p;
        if (isStructural(c)) {
            st.pending.clear();  // white space before a structural character
            st.afterStructural = true;
        } else {
            // Between two other tokens the white space separates them: keep it.
            std::memcpy(out, st.pending.data(), st.pending.size());
            out += st.pending.size();
            st.pending.clear();
            st.afterStructural = false;
            if (c == '"') st.inString = true;
        }
        *out++ = c;
    }
    return out;
}

core::Result<CompactText> CompactText::read(const std::string& path) {
    auto opened = core::openForRead(path);
    if (!opened) return core::fail(opened.error());
    const int fd = opened->get();  // closed when `opened` goes
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::fail(errnoText("read", path, errno));
    if (!S_ISREG(st.st_mode)) return core::fail(errnoText("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > core::kStoryFileLimit)
        return core::fail(core::tooLargeError(path, core::kStoryFileLimit, static_cast<std::uint64_t>(st.st_size)));

    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    CompactText t;
    t.mapLen_ = (size + kPadding + page - 1) / page * page;
    t.map_ = ::mmap(nullptr, t.mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (t.map_ == MAP_FAILED) {
        t.map_ = nullptr;
        return core::fail(errnoText("read", path, errno));
    }
    // Only the kept bytes are ever touched; huge pages make that a few faults.
    ::madvise(t.map_, t.mapLen_, MADV_HUGEPAGE);

    constexpr std::size_t kChunk = 1 << 18;
    auto chunk = std::make_unique<char[]>(kChunk);
    char* const base = static_cast<char*>(t.map_);
    char* out = base;
    State state;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(errnoText("read", path, errno));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        // The file grew since it was measured: there is no room for more.
        if (total > size) return core::fail(errnoText("read", path, EFBIG));
        out = compact({chunk.get(), static_cast<std::size_t>(n)}, out, state);
        if (!out) return core::fail(errnoText("read", path, EINVAL));
    }
    t.len_ = static_cast<std::size_t>(out - base);
    return t;
}

CompactText::CompactText(CompactText&& o) noexcept : map_(o.map_), mapLen_(o.mapLen_), len_(o.len_) {
    o.map_ = nullptr;
    o.mapLen_ = o.len_ = 0;
}

CompactText::~CompactText() { release(); }

void CompactText::release() {
    if (map_) ::munmap(map_, mapLen_);
    map_ = nullptr;
    mapLen_ = len_ = 0;
}

}  // namespace story
