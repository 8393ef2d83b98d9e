/*
 * Checks that text kept in blocks reads back exactly, both whole and in ranges, and that pieces
 * taken from it do not change while it grows. The tests append known text, hand it to a
 * text_pieces and compare joined and write_range with a plain std::string built alongside. Sizes
 * are chosen around the block limits, where a wrong offset would show.
 */
#include "base/growing_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel;

namespace {

// Text of `size` bytes that differs at every offset within a block, so a piece read from the
// wrong place shows.
std::string sample(std::size_t size, std::size_t seed) {
    std::string text(size, '\0');
    // 7 and 26 share no factor, so 26 neighbouring bytes are all different letters. The seed
    // shifts the pattern from one append to the next.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

std::string written(const text_pieces& pieces, std::size_t offset, std::size_t length) {
    std::string out;
    EXPECT_TRUE(pieces.write_range(offset, length, [&](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
    }));
    return out;
}

}  // namespace

TEST(growing_text_test, appends_across_blocks_read_back_whole_and_in_ranges) {
    constexpr std::size_t first = growing_text::first_block_size;
    constexpr std::size_t block = growing_text::max_block_size;
    growing_text text;
    std::string expected;
    // Small appends, one that ends exactly on a block's end, and one longer than a block.
    for (std::size_t size : {std::size_t{1}, std::size_t{25}, first - 26, std::size_t{3},
                             block * 2 + 5, std::size_t{40}}) {
        // The first three sizes add up to 1 + 25 + (first - 26) = first, which fills the first
        // block to its last byte.
        const std::string part = sample(size, expected.size());
        text.append(part);
        expected += part;
    }
    ASSERT_EQ(text.size(), expected.size());

    text_pieces pieces;
    pieces.add_static("[");
    text.add_to(pieces);
    pieces.add_owned("]");
    expected = "[" + expected + "]";
    EXPECT_EQ(pieces.size(), expected.size());
    EXPECT_EQ(pieces.joined(), expected);

    const struct {
        std::size_t offset, length;
    } ranges[] = {
        {0, 0},
        {0, 1},
        {first - 2, 5},
        {3 * first - 1, 4},
        {block - 2, 5},
        {block, block},
        {7, 3 * block},
        {expected.size() - 1, 1},
        {expected.size() - 10, 100},
        {expected.size(), 5},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        // Ranges follow substr: 100 bytes asked for 10 before the end give 10, and a range
        // starting at the end gives none and still succeeds.
        EXPECT_EQ(written(pieces, r.offset, r.length), expected.substr(r.offset, r.length));
    }
}

TEST(growing_text_test, pieces_keep_the_text_as_it_stood_while_it_grows) {
    growing_text text;
    text.append(sample(growing_text::max_block_size - 4, 0));
    text_pieces before;
    text.add_to(before);
    const std::string then = before.joined();
    text.append(sample(growing_text::max_block_size, 1));
    EXPECT_EQ(before.size(), then.size());
    EXPECT_EQ(before.joined(), then);

    // A writer that fails (a closed connection) stops the copy at once.
    text_pieces after;
    text.add_to(after);
    int calls = 0;
    // The text is longer than one block can hold, so a copy that went on after the refusal would
    // call the writer more than once.
    EXPECT_FALSE(after.write_range(0, after.size(), [&](const char*, std::size_t) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}
