/*
 * Checks the lab book's rules by calling them with fixed values and comparing what comes back.
 * Refusals are checked by exception: the checks return nothing when input is accepted and throw a
 * refusal naming the field otherwise. The other tests cover the texts written into exports and the
 * calibration rules, where times are plain seconds, so results do not depend on the clock of the
 * machine.
 */
#include "store/lab_book.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/refusal.hpp"
#include "storage/history.hpp"

using namespace qel;

TEST(lab_book_test, run_metadata_out_of_range_or_unreadable_is_refused_naming_its_field) {
    const auto text = [](std::size_t n) { return std::string(n, 'x'); };
    // One member set, as a form would send it.
    const auto with = [](auto member, auto value) {
        // Works on a fresh run_details each time, so a refusal can come from no other member than
        // the one set here.
        run_details d;
        d.*member = value;
        return d;
    };
    using d = run_details;
    // Limits are tested in pairs, the last accepted value beside one just outside it: latitude 90
    // passes and -90.0001 does not, a name of 200 characters passes and one of 201 does not.
    const struct {
        run_details details;
        const char* field;  // none: accepted
    } cases[] = {
        {with(&d::latitude, std::optional<double>(90)), nullptr},
        {with(&d::latitude, std::optional<double>(-90.0001)), "latitude"},
        {with(&d::latitude, std::optional<double>(NAN)), "latitude"},
        {with(&d::longitude, std::optional<double>(-180)), nullptr},
        {with(&d::longitude, std::optional<double>(180.5)), "longitude"},
        {with(&d::depth, std::optional<double>(0)), nullptr},
        {with(&d::depth, std::optional<double>(-0.1)), "depth"},
        {with(&d::name, std::optional<std::string>(text(200))), nullptr},
        {with(&d::name, std::optional<std::string>(text(201))), "name"},
        {with(&d::name, std::optional<std::string>("Bucht von Kiel – 3 m, 12 °C")), nullptr},
        {with(&d::site, std::optional<std::string>("a\nb")), "site"},
        {with(&d::site, std::optional<std::string>(std::string("\xff"))), "site"},
        {with(&d::operator_name, std::optional<std::string>("x\x7fy")), "operator"},
        {with(&d::description, std::optional<std::string>("one\r\ntwo\nthree")), nullptr},
        {with(&d::description, std::optional<std::string>("tab\t")), "description"},
        {with(&d::description, std::optional<std::string>(text(2000))), nullptr},
        {with(&d::description, std::optional<std::string>(text(2001))), "description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field ? c.field : "accepted");
        try {
            check_details(c.details);
            EXPECT_EQ(c.field, nullptr) << "not refused";
        } catch (const refusal& e) {
            // An accepted row that throws must stop here, because the comparison of field names
            // below would otherwise run against a null pointer.
            ASSERT_NE(c.field, nullptr) << e.what();
            EXPECT_EQ(e.kind(), refusal_kind::invalid);
            EXPECT_EQ(e.field(), c.field);
        }
    }
    // Units: 0 to 16 characters, counted as characters.
    EXPECT_NO_THROW(check_unit("temperature", ""));
    // Eight letters and eight degree signs are 16 characters but 24 bytes in UTF-8, so a limit
    // counted in bytes would refuse this unit.
    EXPECT_NO_THROW(check_unit("temperature", std::string(8, 'x') + "°°°°°°°°"));
    EXPECT_THROW(check_unit("temperature", std::string(17, 'x')), refusal);
}

TEST(lab_book_test, headings_flags_and_cells_read_as_a_spreadsheet_should) {
    run_units units;
    EXPECT_EQ(quantity_heading(0, units), "pH");
    EXPECT_EQ(quantity_heading(1, units), "Temperature (°C)");
    // Index 1 is temperature, the same number that quantity_heading takes. The change text lists
    // what differs between the two sets, and equal sets give nullopt, not an empty string.
    units.of[1] = "K";
    EXPECT_EQ(units_change_text(run_units{}, units), "Temperature unit: °C -> K");
    EXPECT_EQ(units_change_text(units, units), std::nullopt);

    EXPECT_EQ(flags_text(0), "ok");
    EXPECT_EQ(flags_text(record_flag::health | record_flag::gap), "health|gap");
    // 15 has the four lowest bits set, so all four names appear, in a fixed order joined by a bar;
    // zero gives "ok" instead of an empty cell.
    EXPECT_EQ(flags_text(15), "health|uncalibrated|alarm|gap");
    EXPECT_FALSE(code_is_bad("0"));
    EXPECT_TRUE(code_is_bad("2"));
    // Text that is not a number counts as bad, so an unreadable code cannot pass for a good one.
    EXPECT_TRUE(code_is_bad("=HYPERLINK(1)"));

    const struct {
        const char* text;
        const char* cell;
    } cells[] = {{"Good", "Good"},
                 {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
                 {"+1", "'+1"},
                 {"-1", "'-1"},
                 {"@SUM(A1)", "'@SUM(A1)"},
                 {"\tx", "'\tx"},
                 {"\rx", "\"'\rx\""},
                 {"a,b", "\"a,b\""}};
    for (const auto& c : cells) {
        SCOPED_TRACE(c.text);
        // Two rules meet here. A cell starting with =, +, -, @, tab or carriage return gets an
        // apostrophe so that a spreadsheet takes it as text, and a cell with a comma, quote or
        // carriage return is quoted. The apostrophe ends up inside the quotes, as the "\rx" row
        // shows.
        EXPECT_EQ(storage::csv_text_cell(c.text), c.cell);
    }
    EXPECT_EQ(storage::export_file_name(3, std::nullopt, ".csv"), "qel-run-3.csv");
    EXPECT_EQ(storage::export_file_name(3, storage::export_window{120, 150}, ".xlsx"),
              "qel-run-3-window-120-150.xlsx");
}

TEST(lab_book_test, a_record_is_calibrated_only_within_the_period_of_a_passing_latest_check) {
    EXPECT_TRUE(check_passes(7.00, 7.05, 0.05));
    EXPECT_FALSE(check_passes(7.00, 7.06, 0.05));
    EXPECT_TRUE(check_passes(4.00, 3.95, 0.05));

    calibration_due due;  // pH every 30 days
    const std::int64_t day = 86'400;
    // Marks are given for the first quantity alone. The other three lists are empty, and the rows
    // expecting false show that quantities without a check period do not count against a record.
    const calibration_timeline timeline(due,
                                        {std::vector<calibration_timeline::mark>{
                                             {10 * day, true}, {20 * day, false}, {21 * day, true}},
                                         {},
                                         {},
                                         {}});
    const struct {
        std::int64_t time;
        bool uncalibrated;
    } cases[] = {
        {5 * day, true},       // before any check
        {10 * day, false},     // at the passing check
        {19 * day, false},     // within its period
        {20 * day + 1, true},  // after a failed check
        {21 * day, false},     // passed again
        {51 * day, false},     // the last second of its 30 days
        {51 * day + 1, true},  // overdue
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(timeline.uncalibrated(local_time{c.time}), c.uncalibrated);
    }
    // A quantity that is not checked never makes a record uncalibrated.
    due.days = {};
    EXPECT_FALSE(calibration_timeline(due, {}).uncalibrated(local_time{0}));

    calibration_standing standing;
    EXPECT_FALSE(due_of(standing, 30, local_time{0}).overdue) << "never checked: not due";
    standing.add(local_time{10 * day}, true);
    // Passed on day 10 with a period of 30 days, so due on day 40. Here the due second itself
    // already counts as overdue, while the timeline above still covers the last second of its
    // period.
    EXPECT_EQ(due_of(standing, 30, local_time{39 * day}).due, local_time{40 * day});
    EXPECT_FALSE(due_of(standing, 30, local_time{39 * day}).overdue);
    EXPECT_TRUE(due_of(standing, 30, local_time{40 * day}).overdue);
    standing.add(local_time{5 * day}, false);  // typed later, older: the latest still passed
    EXPECT_FALSE(due_of(standing, 30, local_time{11 * day}).overdue);
    standing.add(local_time{12 * day}, false);
    EXPECT_TRUE(due_of(standing, 30, local_time{12 * day}).overdue) << "due at once";

    // A gap: more than three intervals and at least 10 s.
    EXPECT_FALSE(after_gap(local_time{0}, local_time{9}, 1));
    // At an interval of 1 s three intervals are only 3 s, so the 10 s minimum decides; at 5 s the
    // three intervals decide, and 15 s is not yet more than them.
    EXPECT_TRUE(after_gap(local_time{0}, local_time{10}, 1));
    EXPECT_FALSE(after_gap(local_time{0}, local_time{15}, 5));
    EXPECT_TRUE(after_gap(local_time{0}, local_time{16}, 5));
    EXPECT_FALSE(after_gap(local_time{10}, local_time{0}, 1)) << "a clock set back";
}
