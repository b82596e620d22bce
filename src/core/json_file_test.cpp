/*
 * Checks the padded file buffer alone and then together with the parser that reads it in place.
 * Files are written to a temporary directory and opened again, comparing content, trailing zeros
 * and error texts; a large and a small document then take turns on one parser, which covers buffer
 * reuse and the fallback for invalid UTF-8.
 */
#include "core/json_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "support/test_support.h"

namespace core::json {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

TEST(PaddedFile, HoldsTheWholeFileFollowedByZeros) {
    TempDir dir;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Sizes around a page boundary: the padding must be readable past the end.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, page - 1, page, page + 1, 3 * page}) {
        std::string content(size, 'x');
        // The letters cycle every 26 bytes, so a chunk shifted by a 4096-byte page would not
        // match, and no content byte can pass for zero padding.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        const std::string path = dir / ("f" + std::to_string(size));
        writeFile(path, content);
        auto f = PaddedFile::open(path);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_EQ(f->text(), content) << size;
        const char* end = f->text().data() + f->text().size();
        for (std::size_t i = 0; i < simdjson::SIMDJSON_PADDING; ++i) ASSERT_EQ(end[i], 0) << size;
    }

    auto missing = PaddedFile::open(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");
    auto directory = PaddedFile::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(PaddedFile, ParsesInPlaceLargeAndSmallDocumentsWithOneParser) {
    TempDir dir;
    // Over the size at which the parser prepares its buffers up front.
    std::string big = "[";
    for (int i = 0; i < 400000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "-0123456789\"";
    big += "]";
    // The 400000 entries come to about 7.9 million bytes, well above the 4194304 checked here.
    ASSERT_GT(big.size(), 4u << 20);
    writeFile(dir / "big.json", big);
    writeFile(dir / "small.json", "{\"a\":\"\xff\"}");  // invalid UTF-8 is read as U+FFFD

    Parser parser;
    // The second round parses with buffers that the first has already grown.
    for (int round = 0; round < 2; ++round) {
        auto f = PaddedFile::open(dir / "big.json");
        ASSERT_TRUE(f);
        auto doc = parser.parseInPlace(f->text());
        f->release();  // the parsed document does not depend on the text
        ASSERT_TRUE(doc) << doc.error().message();
        auto arr = doc->get_array().value();
        EXPECT_EQ(arr.size(), 400000u);
        EXPECT_EQ(std::string_view(arr.at(399999).get_string().value()), "399999-0123456789");

        // The large document's values are checked before this point because the next parse on the
        // same parser replaces them.
        auto s = PaddedFile::open(dir / "small.json");
        ASSERT_TRUE(s);
        auto small = parser.parseInPlace(s->text());
        ASSERT_TRUE(small) << small.error().message();
        EXPECT_EQ(std::string_view((*small)["a"].get_string().value()), "\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace core::json
