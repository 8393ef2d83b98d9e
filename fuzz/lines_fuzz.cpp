// The reader's text handling: only ASCII bytes reach a chunk, lines never hold a boundary,
// splitting loses nothing but the boundaries, and a stream fed in random cuts loses nothing and
// gives the parser every data sentence whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "driver/reader.hpp"

namespace {

constexpr std::string_view sentence_start = "$QEL,";

bool is_boundary(char c) {
    return c == '\r' || c == '\n' || c == '\x0b' || c == '\x0c' || c == '\x1c' || c == '\x1d' ||
           c == '\x1e';
}

void check_split(std::string_view chunk) {
    bool last_ended = false;
    const auto lines = qel::split_lines(chunk, &last_ended);
    QEL_FUZZ_CHECK(last_ended == (!chunk.empty() && is_boundary(chunk.back())));
    std::string kept;
    std::size_t boundaries = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (!is_boundary(chunk[i])) {
            kept += chunk[i];
        } else if (!(chunk[i] == '\n' && i > 0 && chunk[i - 1] == '\r')) {
            ++boundaries;  // CR LF counts once
        }
    }
    std::string joined;
    for (const auto line : qel::split_lines(chunk)) {
        for (char c : line) QEL_FUZZ_CHECK(!is_boundary(c));
        // The views point into the chunk, in order.
        QEL_FUZZ_CHECK(line.data() >= chunk.data() &&
                       line.data() + line.size() <= chunk.data() + chunk.size());
        joined += line;
    }
    QEL_FUZZ_CHECK(joined == kept);
    // Every boundary ends one line; a piece after the last boundary is one more.
    QEL_FUZZ_CHECK(lines.size() == boundaries + (chunk.empty() || last_ended ? 0 : 1));
}

std::vector<std::string> feed_all(qel::line_assembler& assembler,
                                  const std::vector<std::string_view>& chunks) {
    std::vector<std::string> lines;
    for (const auto chunk : chunks) {
        assembler.feed(chunk, [&](std::string_view line) {
            QEL_FUZZ_CHECK(!line.empty());
            lines.emplace_back(line);
        });
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // The first bytes choose the cuts, the rest is the stream.
    const std::size_t cut_count = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> cut_seeds;
    for (std::size_t i = 0; i < cut_count; ++i) {
        cut_seeds.push_back(provider.ConsumeIntegral<std::uint16_t>());
    }
    const std::string raw = provider.ConsumeRemainingBytesAsString();
    std::string stream = "kept";
    qel::append_ascii(stream, raw);
    std::string ascii = "kept";
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    QEL_FUZZ_CHECK(stream == ascii);
    stream.erase(0, 4);
    check_split(stream);

    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    for (const std::size_t seed : cut_seeds) {
        const std::size_t length = stream.size() - pos == 0 ? 0 : seed % (stream.size() - pos + 1);
        pieces.push_back(std::string_view(stream).substr(pos, length));
        pos += length;
    }
    pieces.push_back(std::string_view(stream).substr(pos));
    for (const auto piece : pieces) check_split(piece);

    qel::line_assembler whole;
    qel::line_assembler cut;
    const auto whole_lines = feed_all(whole, {stream});
    const auto cut_lines = feed_all(cut, pieces);

    // Nothing is lost or doubled by the cuts: the lines and the held piece hold every character
    // of the stream but its boundaries, in order.
    std::string kept;
    for (char c : stream) {
        if (!is_boundary(c)) kept += c;
    }
    for (const auto* fed : {&whole_lines, &cut_lines}) {
        std::string joined;
        for (const auto& line : *fed) joined += line;
        joined += fed == &whole_lines ? whole.held() : cut.held();
        QEL_FUZZ_CHECK(joined == kept);
    }

    // The non-empty lines of the stream; an unfinished last one is held back only when it can
    // begin a data sentence.
    std::vector<std::string> expected;
    bool last_ended = false;
    const auto lines = qel::split_lines(stream, &last_ended);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool held =
            i + 1 == lines.size() && !last_ended &&
            lines[i].size() <= qel::line_assembler::max_held &&
            (lines[i].starts_with(sentence_start) || sentence_start.starts_with(lines[i]));
        if (held) {
            QEL_FUZZ_CHECK(whole.held() == lines[i]);
        } else if (!lines[i].empty()) {
            expected.emplace_back(lines[i]);
        }
        // A data sentence cut anywhere still reaches the parser whole.
        if (!held && lines[i].starts_with(sentence_start) &&
            lines[i].find('$', 1) == std::string_view::npos &&
            lines[i].size() <= qel::line_assembler::max_held) {
            QEL_FUZZ_CHECK(std::find(cut_lines.begin(), cut_lines.end(), lines[i]) !=
                           cut_lines.end());
        }
    }
    if (last_ended || lines.empty()) QEL_FUZZ_CHECK(whole.held().empty());
    QEL_FUZZ_CHECK(whole_lines == expected);
    return 0;
}
