/*
 * Checks the HTTP message helpers with tables of cases: splitting a request target, reading a byte
 * range, judging an Accept-Encoding header and shaping a reply. The first three are called as
 * plain functions on strings. The last builds a request and a response and lets shape_reply change
 * the response in place. SCOPED_TRACE names the failing row.
 */
#include "api/message.hpp"

#include <gtest/gtest.h>

using namespace qel::api;

// A plus becomes a space in parameters but stays in the path. An empty piece between two
// ampersands is dropped, a name without a value gets an empty one, and the incomplete escape %4
// stays as text.
TEST(message_test, targets_split_into_a_decoded_path_and_parameters) {
    struct {
        std::string target;
        std::string path;
        field_list params;
    } cases[] = {
        {"/", "/", {}},
        {"/a%20b/%2e%2e", "/a b/..", {}},
        {"/x?f=DATA07.CSV%20512", "/x", {{"f", "DATA07.CSV 512"}}},
        {"/x?a=1+2&&b&c=%41%4", "/x", {{"a", "1 2"}, {"b", ""}, {"c", "A%4"}}},
        {"/a+b?", "/a+b", {}},
        {"/%00x", std::string("/\0x", 3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string path;
        field_list params;
        split_target(c.target, path, params);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(params, c.params);
    }
}

// Positions are inclusive and the body is 100 bytes long, so 90-200 is cut to offset 90, length
// 10, and -4 starts at 96. A start at 100 is unsatisfiable, while reversed, multiple or
// overflowing numbers fall back to the whole.
TEST(message_test, one_range_gives_a_part_and_anything_else_the_whole) {
    struct {
        std::string header;
        range_ask::kind what;
        std::size_t offset;
        std::size_t length;
    } cases[] = {
        {"bytes=0-9", range_ask::part, 0, 10},
        {"bytes=5-", range_ask::part, 5, 95},
        {"bytes=-4", range_ask::part, 96, 4},
        {"bytes=90-200", range_ask::part, 90, 10},
        {"bytes=-500", range_ask::part, 0, 100},
        {"bytes=100-", range_ask::unsatisfiable, 0, 0},
        {"bytes=-0", range_ask::unsatisfiable, 0, 0},
        {"bytes=0-0,5-9", range_ask::whole, 0, 0},
        {"bytes=9-5", range_ask::whole, 0, 0},
        {"bytes=a-b", range_ask::whole, 0, 0},
        {"items=0-9", range_ask::whole, 0, 0},
        {"bytes=99999999999999999999999-", range_ask::whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto ask = read_range(c.header, 100);
        EXPECT_EQ(ask.what, c.what);
        // The offset and length have a meaning for a part alone; the zeros in the other rows are
        // filler.
        if (c.what == range_ask::part) {
            EXPECT_EQ(ask.range.offset, c.offset);
            EXPECT_EQ(ask.range.length, c.length);
        }
    }
}

TEST(message_test, gzip_is_taken_only_when_asked_with_a_q_above_zero) {
    struct {
        std::string header;
        bool gzip;
    } cases[] = {
        {"gzip", true},         {"br, gzip;q=0.5", true}, {"GZIP", true},
        {"gzip;q=0", false},    {"gzip; q=0.000", false}, {"br", false},
        {"deflate, br", false}, {"x-gzip", false},        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(accepts_gzip(c.header), c.gzip);
    }
}

TEST(message_test, replies_are_compressed_only_where_it_pays) {
    const std::string text(4000, 'a');
    struct {
        std::string body;
        std::string type;
        std::string accept;
        bool compressed;
    } cases[] = {
        {text, "application/json", "gzip, br", true},
        {text, "text/html; charset=utf-8", "gzip", true},
        {text, "application/json", "br", false},
        {text, "image/png", "gzip", false},
        {std::string(min_gzip_size - 1, 'a'), "application/json", "gzip", false},
        {std::string(max_gzip_size + 1, 'a'), "application/json", "gzip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.accept + " " + std::to_string(c.body.size()));
        request req;
        req.method = "GET";
        req.headers = {{"accept-encoding", c.accept}};
        response res;
        res.body = body_source(c.body);
        res.content_type = c.type;
        shape_reply(req, res);
        // Comparing the whole list also catches an extra header on a compressed reply.
        const field_list gzipped = {{"Content-Encoding", "gzip"}};
        EXPECT_EQ(res.headers == gzipped, c.compressed);
        EXPECT_EQ(res.body.length(), res.body.text().size());
        if (c.compressed) {
            // 4000 equal letters must shrink below 400 bytes, which shows the body really was
            // replaced and not just labelled.
            EXPECT_LT(res.body.text().size(), c.body.size() / 10);
        }
    }
}
