// TRY: the value of a Result, or an early return of its error from the
// enclosing function (which returns any Result or Status).
//
//     auto text = TRY(core::readFile(path));       // text is the std::string
//     TRY(core::writeFileAtomic(path, text));      // a Status: nothing to take
//
// Written as a GNU statement expression (g++ and clang both have it); the
// error is moved into std::unexpected, so it converts to the caller's result.
#pragma once

#include <expected>
#include <utility>

#define TRY(...)                                                      \
    ({                                                                \
        auto&& zarno_try_result_ = (__VA_ARGS__);                     \
        if (!zarno_try_result_)                                       \
            return std::unexpected(std::move(zarno_try_result_).error()); \
        std::move(zarno_try_result_).value();                         \
    })
