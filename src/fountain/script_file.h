// Memory for the large buffers of a screenplay parse, and the screenplay
// file's text read into such memory.
//
// Large buffers that are written from end to end (the script's text, the read
// elements) are mapped with their pages present from the start: one system
// call instead of one page fault per 4 KiB page when each is first touched,
// which on virtual machines is a good part of a parse's time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fountain {

// A block of `size` bytes mapped with its pages present; contents undefined.
// Throws std::bad_alloc when the system has no memory for it.
class PopulatedBlock {
public:
    explicit PopulatedBlock(std::size_t size);
    PopulatedBlock(PopulatedBlock&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    PopulatedBlock& operator=(PopulatedBlock&&) = delete;
    ~PopulatedBlock();
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A screenplay file's whole text.
class ScriptFile {
public:
    // Errors as core::readFile's ("open <path>: <reason>", "read <path>: <reason>").
    static core::Result<ScriptFile> Read(const std::string& path);
    std::string_view text() const { return block_.size() ? std::string_view(block_.data(), size_) : std::string_view(copy_); }

private:
    ScriptFile(PopulatedBlock block, std::size_t size) : block_(std::move(block)), size_(size) {}
    explicit ScriptFile(std::string copy) : block_(0), copy_(std::move(copy)) {}
    PopulatedBlock block_;
    std::size_t size_ = 0;
    std::string copy_;  // what core::readFile read, for files that are not plain files
};

}  // namespace fountain
