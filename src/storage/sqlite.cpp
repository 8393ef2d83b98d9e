/*
 * Turns SQLite's C calls into owning objects, with failing result codes thrown as sqlite_error. A
 * statement keeps a pointer to the database that prepared it and reads the error text from there.
 * Its calls go in a fixed order: bind, step, read the row's columns while step returns true, then
 * reset before binding again. The connection is opened without SQLite's own mutex, so two threads
 * must not use one at the same time.
 */
#include "storage/sqlite.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace qel::storage {

database::database(const std::filesystem::path& file, access mode) {
    const int flags = mode == access::read_only ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc =
        sqlite3_open_v2(file.string().c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. Its message must be read
        // before it is closed, and it is closed here because a constructor that throws gets no
        // destructor call.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw sqlite_error(rc, "cannot open " + file.string() + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // The accounts share the history file through a connection of their own: a writer waits
    // for the other's transaction rather than failing.
    sqlite3_busy_timeout(db_, 5000);
}

database::database(database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

database& database::operator=(database&& other) noexcept {
    if (this != &other) {
        // The close is put off until the connection's last statement is finalized, so statements
        // still alive do not make it fail.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

database::~database() {
    if (db_ && sqlite3_close_v2(db_) != SQLITE_OK) {
        spdlog::warn("closing the data file failed: {}", sqlite3_errmsg(db_));
    }
}

void database::fail(int code, std::string_view what) const {
    throw sqlite_error(code, std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : ""));
}

void database::exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, sql.substr(0, sql.find(' ')));
}

statement database::prepare(std::string_view sql) { return statement(*this, sql); }

std::int64_t database::query_number(std::string_view sql) {
    statement s(*this, sql);
    return s.step() ? s.number(0) : 0;
}

std::string database::query_text(std::string_view sql) {
    statement s(*this, sql);
    return s.step() ? s.text(0) : std::string();
}

// Keeps the address of the database object, which must therefore neither move nor end while the
// statement is in use.
statement::statement(const database& db, std::string_view sql) : db_(&db) {
    const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) db.fail(rc, "prepare");
}

statement::statement(statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

statement::~statement() { sqlite3_finalize(stmt_); }

statement& statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_->fail(rc, "bind");
    return *this;
}

statement& statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) db_->fail(rc, "bind");
    return *this;
}

statement& statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right
    // after it.
    const int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) db_->fail(rc, "bind");
    return *this;
}

statement& statement::bind_blob(int index, std::string_view bytes) {
    // A zero-length blob, not NULL, for an empty text.
    const int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(),
                                       bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_->fail(rc, "bind");
    return *this;
}

statement& statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) db_->fail(rc, "bind");
    return *this;
}

bool statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(stmt_);
    db_->fail(rc, "step");
}

void statement::run() {
    while (step()) {
    }
    reset();
}

void statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; clearing them makes a parameter that is not bound
    // again NULL rather than the last run's value.
    sqlite3_clear_bindings(stmt_);
}

bool statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t statement::number(int column) const { return sqlite3_column_int64(stmt_, column); }

double statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// Copies the bytes, since SQLite's pointer lasts only until the next step or reset. NULL and a
// zero-length value both give an empty string; is_null tells them apart.
std::string statement::text(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

transaction::transaction(database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

transaction::~transaction() {
    // After some errors, such as a full disk, SQLite may have rolled back by itself; autocommit is
    // then on again and nothing is left to undo. The plain C call is used because exec throws,
    // which a destructor must not do.
    if (!done_ && sqlite3_get_autocommit(db_.handle()) == 0) {
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void transaction::commit() {
    db_.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back what
    // is open.
    done_ = true;
}

}  // namespace qel::storage
