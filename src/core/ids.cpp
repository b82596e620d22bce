/*
 * Makes ULIDs and version-4 UUIDs from random bytes and reads the time back out of a ULID. newUlid
 * passes the clock's milliseconds to newUlidAt, which updates the process-wide time and entropy
 * under a mutex and has encodeUlid pack both into text. ulidTime reverses the time part, and
 * newUuidV4 needs none of the shared state.
 */
#include "core/ids.h"

#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include <openssl/rand.h>

namespace core {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The time and entropy of the latest ULID, read and changed only with mu held.
struct UlidState {
    std::mutex mu;
    std::uint64_t lastMs = 0;
    std::array<std::uint8_t, 10> lastEntropy{};
};

UlidState& ulidState() {
    static UlidState s;
    return s;
}

std::string encodeUlid(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy) {
    std::array<std::uint8_t, 16> b{};
    // The low 48 bits of ms go in highest byte first, so that later times sort later as text.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    for (int i = 0; i < 10; ++i) b[6 + i] = entropy[i];
    // 128 bits as 26 base-32 digits, the first digit carrying the top 3 bits.
    std::string out(26, '0');
    out[0] = kCrockford[(b[0] & 224) >> 5];
    out[1] = kCrockford[b[0] & 31];
    // A digit that straddles two bytes joins the low bits of one to the high bits of the next:
    // here 3 bits of b[1] and 2 of b[2].
    out[2] = kCrockford[(b[1] & 248) >> 3];
    out[3] = kCrockford[((b[1] & 7) << 2) | ((b[2] & 192) >> 6)];
    out[4] = kCrockford[(b[2] & 62) >> 1];
    out[5] = kCrockford[((b[2] & 1) << 4) | ((b[3] & 240) >> 4)];
    out[6] = kCrockford[((b[3] & 15) << 1) | ((b[4] & 128) >> 7)];
    out[7] = kCrockford[(b[4] & 124) >> 2];
    out[8] = kCrockford[((b[4] & 3) << 3) | ((b[5] & 224) >> 5)];
    out[9] = kCrockford[b[5] & 31];
    out[10] = kCrockford[(b[6] & 248) >> 3];
    out[11] = kCrockford[((b[6] & 7) << 2) | ((b[7] & 192) >> 6)];
    out[12] = kCrockford[(b[7] & 62) >> 1];
    out[13] = kCrockford[((b[7] & 1) << 4) | ((b[8] & 240) >> 4)];
    out[14] = kCrockford[((b[8] & 15) << 1) | ((b[9] & 128) >> 7)];
    out[15] = kCrockford[(b[9] & 124) >> 2];
    out[16] = kCrockford[((b[9] & 3) << 3) | ((b[10] & 224) >> 5)];
    out[17] = kCrockford[b[10] & 31];
    out[18] = kCrockford[(b[11] & 248) >> 3];
    out[19] = kCrockford[((b[11] & 7) << 2) | ((b[12] & 192) >> 6)];
    out[20] = kCrockford[(b[12] & 62) >> 1];
    out[21] = kCrockford[((b[12] & 1) << 4) | ((b[13] & 240) >> 4)];
    out[22] = kCrockford[((b[13] & 15) << 1) | ((b[14] & 128) >> 7)];
    out[23] = kCrockford[(b[14] & 124) >> 2];
    out[24] = kCrockford[((b[14] & 3) << 3) | ((b[15] & 224) >> 5)];
    out[25] = kCrockford[b[15] & 31];
    return out;
}

}  // namespace

void randomBytes(void* out, std::size_t n) {
    // RAND_bytes returns 1 on success; throwing on anything else keeps callers from using an
    // unfilled buffer.
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source failed");
}

std::string newUlidAt(std::uint64_t ms) {
    auto& st = ulidState();
    std::lock_guard lock(st.mu);
    // The entropy counts as one big-endian number: the loop goes on only while a byte wraps to
    // zero, so an ending of 01 FF becomes 02 00.
    if (ms == st.lastMs) {
        // Same millisecond: increment the previous entropy so identifiers keep sorting
        // in creation order.
        for (int i = 9; i >= 0; --i)
            if (++st.lastEntropy[i] != 0) break;
    } else {
        st.lastMs = ms;
        randomBytes(st.lastEntropy.data(), st.lastEntropy.size());
    }
    return encodeUlid(ms, st.lastEntropy);
}

std::string newUlid() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return newUlidAt(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

bool ulidTime(std::string_view ulid, std::uint64_t& unixMillis) {
    if (ulid.size() != 26) return false;
    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        char c = ulid[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        // The length 32 leaves out the terminating NUL, which would otherwise match as a digit.
        const char* p = std::char_traits<char>::find(kCrockford, 32, c);
        if (!p) return false;
        ms = (ms << 5) | static_cast<std::uint64_t>(p - kCrockford);
    }
    // Ten digits hold 50 bits but the time has 48, so the first digit may be at most 7.
    if (ulid[0] > '7') return false;
    unixMillis = ms;
    return true;
}

std::string newUuidV4() {
    std::array<std::uint8_t, 16> b{};
    randomBytes(b.data(), b.size());
    // Sets the version digit to 4 and, on the next line, the top bits of b[8] to 10, so the fourth
    // group starts with 8, 9, a or b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

}  // namespace core
