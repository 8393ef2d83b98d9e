#pragma once
// A reply body, whatever its shape, as the writer sends it: text held whole, pieces stored
// elsewhere and sent from where they lie, or a body made part by part as it is sent. A body is
// sized when its length is known before it is sent (then a range of it may be asked for), else
// unsized.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/growing_text.hpp"

namespace qel::api {

// Makes a body part by part as it is sent, for bodies too large to hold: each call gives the
// next part, an empty one at the end. Called off the I/O thread, one call at a time; throwing
// ends the reply cut short, which the client sees as a broken transfer.
using body_producer = std::function<std::string()>;
// Makes a sized body from its middle: a producer whose first part begins at byte `start`, at or
// before `offset`, so that a range far into the body is not made from its beginning.
using body_seeker = std::function<body_producer(std::size_t offset, std::size_t& start)>;

class body_source {
  public:
    body_source() = default;  // empty text
    explicit body_source(std::string text);
    explicit body_source(std::shared_ptr<const text_pieces> pieces);
    // `size` when known in advance.
    body_source(body_producer make, std::optional<std::size_t> size, body_seeker seek = {});

    // The bytes it sends (the range chosen, if any), or nullopt when unsized.
    std::optional<std::size_t> length() const;
    // Held whole as one text: only such a body is compressed.
    bool is_text() const { return shape_ == shape::text; }
    // The whole text of a body held whole.
    const std::string& text() const { return text_; }

    // Only the bytes [offset, offset + length) are sent; a sized body only.
    void select(std::size_t offset, std::size_t length);

    // The whole body as one text: pieces joined, a made body made at once. Throws what making
    // throws.
    std::string joined();

    // For the writer, in order: the next bytes to send, ready now; an empty view once all is
    // sent; nullopt when the next part must be made first (`make_next`). A view stays valid
    // until the next call.
    std::optional<std::string_view> next();
    // Makes the next part, off the I/O thread. Throws when making fails or a sized body ends
    // before its length.
    void make_next();

  private:
    enum class shape { text, pieces, made };

    shape shape_ = shape::text;
    std::string text_;
    std::shared_ptr<const text_pieces> pieces_;
    body_producer make_;
    body_seeker seek_;
    std::optional<std::size_t> size_;  // before any range; none when unsized
    std::size_t from_ = 0;             // the range sent, of a sized body
    std::size_t length_ = 0;

    // Sending: what has gone to the writer so far.
    std::size_t handed_ = 0;                  // bytes of the range, of text or a made body
    std::vector<std::string_view> in_range_;  // pieces within the range, found once
    std::size_t next_piece_ = 0;
    std::string part_;         // the part last made
    bool part_ready_ = false;  // made and not yet handed out
    std::size_t made_ = 0;     // bytes made from the start, before the range's cut
    bool ended_ = false;       // an unsized body gave its empty part
};

}  // namespace qel::api
