#pragma once
// A thin owner of one SQLite connection and its prepared statements: errors become exceptions
// that carry SQLite's own code, so callers can tell a full disk from a damaged file.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::storage {

class sqlite_error : public std::runtime_error {
  public:
    sqlite_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    // The primary result code: SQLITE_FULL, SQLITE_CORRUPT, SQLITE_NOTADB, ...
    int code() const { return code_ & 0xff; }

  private:
    int code_;
};

class statement;

class database {
  public:
    enum class access { read_write, read_only };
    // Opens the file; for reading and writing, it is created when missing.
    explicit database(const std::filesystem::path& file, access mode = access::read_write);
    database(database&& other) noexcept;
    database& operator=(database&& other) noexcept;
    database(const database&) = delete;
    database& operator=(const database&) = delete;
    ~database();

    // Runs statements that return no rows.
    void exec(const std::string& sql);
    statement prepare(std::string_view sql);
    // The first column of the first row, as a number (0 without rows).
    std::int64_t query_number(std::string_view sql);
    std::string query_text(std::string_view sql);

    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail(int code, std::string_view what) const;

  private:
    sqlite3* db_ = nullptr;
};

class statement {
  public:
    statement(const database& db, std::string_view sql);
    statement(statement&& other) noexcept;
    statement& operator=(statement&&) = delete;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement();

    // Parameters count from 1, as in SQL.
    statement& bind(int index, std::int64_t value);
    statement& bind(int index, double value);
    statement& bind_text(int index, std::string_view text);
    statement& bind_blob(int index, std::string_view bytes);
    statement& bind_null(int index);

    // True while a row is there; false once done.
    bool step();
    // Runs a statement that returns no rows, then resets it for the next use.
    void run();
    void reset();

    bool is_null(int column) const;
    std::int64_t number(int column) const;
    double real(int column) const;
    std::string text(int column) const;  // also for blobs: the bytes as they are

  private:
    const database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without commit().
class transaction {
  public:
    explicit transaction(database& db);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    void commit();

  private:
    database& db_;
    bool done_ = false;
};

}  // namespace qel::storage
