/*
 * Keeps appended text in blocks of fixed place and hands it out as lists of views that share
 * ownership of those blocks. growing_text fills the blocks, add_to passes their written parts to a
 * text_pieces, and that joins them or writes out a range. Nothing here locks: append and add_to on
 * one object must not overlap, but pieces already handed out can be read during later appends.
 */
#include "base/growing_text.hpp"

#include <algorithm>
#include <cstring>

namespace qel {

void text_pieces::add_static(std::string_view text) {
    if (text.empty()) return;
    pieces_.push_back(text);
    size_ += text.size();
}

void text_pieces::add_owned(std::string text) {
    // The string goes to its final place on the heap before the view is taken. A short string
    // holds its characters inside itself, so moving it afterwards would leave the view dangling.
    auto owned = std::make_shared<const std::string>(std::move(text));
    const std::string_view view = *owned;
    add_shared(view, std::move(owned));
}

void text_pieces::add_shared(std::string_view text, std::shared_ptr<const void> owner) {
    if (text.empty()) return;
    // Only the last owner is compared, which is enough to keep one entry for a run of pieces from
    // the same block.
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
    add_static(text);
}

std::string text_pieces::joined() const {
    std::string out;
    out.reserve(size_);
    for (const auto piece : pieces_) out += piece;
    return out;
}

// With pieces of 5 and 4 bytes, offset 3 and length 4 write 2 bytes from each. A range reaching
// past the end writes what there is and still returns true.
bool text_pieces::write_range(std::size_t offset, std::size_t length,
                              const std::function<bool(const char*, std::size_t)>& write) const {
    for (const auto piece : pieces_) {
        if (length == 0) break;
        if (offset >= piece.size()) {
            offset -= piece.size();
            continue;
        }
        const std::size_t n = std::min(piece.size() - offset, length);
        if (!write(piece.data() + offset, n)) return false;
        offset = 0;
        length -= n;
    }
    return true;
}

void growing_text::append(std::string_view text) {
    while (!text.empty()) {
        // Appending 5000 bytes to an empty text fills the first block with 4096 and puts 904 into
        // a second one of 8192.
        if (blocks_.empty() || last_used_ == blocks_.back().capacity) {
            const std::size_t capacity =
                blocks_.empty() ? first_block_size
                                : std::min(max_block_size, blocks_.back().capacity * 2);
            // Not make_shared: that would zero the block and make all of it resident at once.
            blocks_.push_back({std::shared_ptr<char[]>(new char[capacity]), capacity});
            last_used_ = 0;
        }
        block& last = blocks_.back();
        const std::size_t n = std::min(last.capacity - last_used_, text.size());
        std::memcpy(last.data.get() + last_used_, text.data(), n);
        last_used_ += n;
        size_ += n;
        text.remove_prefix(n);
    }
}

void growing_text::add_to(text_pieces& out) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        // A new block is opened only once the last is full, so every earlier block counts with its
        // whole capacity.
        const std::size_t n = i + 1 == blocks_.size() ? last_used_ : blocks_[i].capacity;
        out.add_shared({blocks_[i].data.get(), n}, blocks_[i].data);
    }
}

}  // namespace qel
