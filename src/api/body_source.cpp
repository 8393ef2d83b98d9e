/*
 * Hands a body to its writer chunk by chunk, in whichever of three ways it is held. The writer
 * asks next, which makes nothing itself, and calls make_next only after next gave nullopt; select
 * must come before the first of either. For a made body, made_ counts from the body's start, while
 * handed_ counts only bytes given out.
 */
#include "api/body_source.hpp"

#include <algorithm>
#include <stdexcept>

namespace qel::api {

body_source::body_source(std::string text)
    : text_(std::move(text)), size_(text_.size()), length_(text_.size()) {}

body_source::body_source(std::shared_ptr<const text_pieces> pieces)
    : shape_(shape::pieces),
      pieces_(std::move(pieces)),
      size_(pieces_->size()),
      length_(pieces_->size()) {}

body_source::body_source(body_producer make, std::optional<std::size_t> size, body_seeker seek)
    : shape_(shape::made),
      make_(std::move(make)),
      seek_(std::move(seek)),
      size_(size),
      length_(size.value_or(0)) {}

std::optional<std::size_t> body_source::length() const {
    if (!size_) return std::nullopt;
    return length_;
}

void body_source::select(std::size_t offset, std::size_t length) {
    from_ = offset;
    length_ = length;
}

// Ignores any chosen range. A made body is used up by this, as its producer has run to the end, so
// the object cannot be sent afterwards.
std::string body_source::joined() {
    switch (shape_) {
        case shape::text:
            return text_;
        case shape::pieces:
            return pieces_->joined();
        case shape::made:
            break;
    }
    std::string whole;
    for (std::string part = make_(); !part.empty(); part = make_()) whole += part;
    return whole;
}

std::optional<std::string_view> body_source::next() {
    switch (shape_) {
        case shape::text:
            if (handed_ == length_) return std::string_view();
            handed_ = length_;
            return std::string_view(text_).substr(from_, length_);
        case shape::pieces:
            // The range is cut into views once; they point into the stored pieces, which pieces_
            // keeps alive.
            if (next_piece_ == 0 && in_range_.empty()) {
                pieces_->write_range(from_, length_, [this](const char* bytes, std::size_t n) {
                    in_range_.emplace_back(bytes, n);
                    return true;
                });
            }
            if (next_piece_ == in_range_.size()) return std::string_view();
            return in_range_[next_piece_++];
        case shape::made:
            break;
    }
    if (part_ready_) {
        part_ready_ = false;
        handed_ += part_.size();
        return std::string_view(part_);
    }
    if (ended_ || (size_ && handed_ >= length_)) return std::string_view();
    return std::nullopt;
}

void body_source::make_next() {
    // Possible only before anything is made. made_ then begins at the new producer's start, so the
    // cut below still works in positions of the whole body.
    if (seek_ && size_ && from_ > 0 && made_ == 0) {
        std::size_t start = 0;
        make_ = seek_(from_, start);
        made_ = start;
        seek_ = nullptr;
    }
    seek_ = nullptr;
    while (true) {
        std::string part = make_();
        if (part.empty()) {
            if (size_) throw std::runtime_error("the body ended before its length");
            ended_ = true;
            return;
        }
        if (!size_) {
            part_ = std::move(part);
            part_ready_ = true;
            return;
        }
        // Only the bytes of the range asked for.
        const std::size_t begin = made_;
        made_ += part.size();
        if (made_ <= from_) continue;
        // With from_ 10, length_ 5 and parts of 8 bytes, the first part ends at 8 and is dropped;
        // the second spans 8 to 16, so skip is 2, end is 15 and 5 bytes are kept.
        const std::size_t skip = from_ > begin ? from_ - begin : 0;
        const std::size_t end = std::min(made_, from_ + length_);
        part_ = part.substr(skip, end - begin - skip);
        part_ready_ = true;
        return;
    }
}

}  // namespace qel::api
