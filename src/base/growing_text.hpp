#pragma once
// Text that only grows, kept in blocks that never move. A reply can then send the text as it
// stood when it was asked for, straight from where it is stored and outside the store's lock,
// while the reader goes on appending behind it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// A reply body as a list of pieces, sent one after another. Each piece stays valid while this
// lives: it is static text or text this shares ownership of.
class text_pieces {
  public:
    // `text` must outlive every copy of this (string literals).
    void add_static(std::string_view text);
    void add_owned(std::string text);
    // A piece of a block that `owner` keeps alive.
    void add_shared(std::string_view text, std::shared_ptr<const void> owner);

    std::size_t size() const { return size_; }
    std::string joined() const;
    // Hands the bytes [offset, offset + length) to `write`, piece by piece; stops and returns
    // false as soon as `write` does.
    bool write_range(std::size_t offset, std::size_t length,
                     const std::function<bool(const char*, std::size_t)>& write) const;

  private:
    std::vector<std::string_view> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    std::size_t size_ = 0;
};

class growing_text {
  public:
    void append(std::string_view text);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The whole text as it stands now. Later appends never touch the bytes it names.
    void add_to(text_pieces& out) const;

    // Blocks double from the first size to the last, so that a short text stays small and a
    // long one is a few hundred pieces.
    static constexpr std::size_t first_block_size = 4096;
    static constexpr std::size_t max_block_size = std::size_t{1} << 20;

  private:
    struct block {
        std::shared_ptr<char[]> data;
        std::size_t capacity;
    };
    std::vector<block> blocks_;
    std::size_t size_ = 0;
    std::size_t last_used_ = 0;  // bytes written into the last block
};

}  // namespace qel
