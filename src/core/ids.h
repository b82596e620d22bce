// Identifiers: ULIDs (26 characters of Crockford base 32: 48 bits of Unix
// milliseconds, then 80 bits of entropy from the system's cryptographic random
// source; monotonic within one millisecond in one process) and random UUIDv4.
#pragma once

#include <cstdint>
#include <string>

namespace core {

// A new ULID for the current time. Thread-safe.
std::string newUlid();
// A new ULID for the given Unix time in milliseconds (monotonic within the same millisecond).
std::string newUlidAt(std::uint64_t unixMillis);
// The Unix milliseconds encoded in a ULID; false when it is not a valid ULID.
bool ulidTime(std::string_view ulid, std::uint64_t& unixMillis);

// A random version-4 UUID in its 36-character lower-case form.
std::string newUuidV4();

// Fills `out` with cryptographically random bytes.
void randomBytes(void* out, std::size_t n);

}  // namespace core
