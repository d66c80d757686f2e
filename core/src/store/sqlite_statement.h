#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quintrel::store {

[[noreturn]] inline void throwSqlite(sqlite3* db, const std::string& what) {
    throw std::runtime_error("Project store error: " + what + ": " +
                             (db ? sqlite3_errmsg(db) : "no database"));
}

// A prepared statement; every value goes in through a bound parameter.
class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) throwSqlite(db, "prepare");
    }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() { sqlite3_finalize(_stmt); }

    SqliteStatement& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    SqliteStatement& bind(int i, int64_t v) {
        check(sqlite3_bind_int64(_stmt, i, v));
        return *this;
    }
    SqliteStatement& bind(int i, double v) {
        check(sqlite3_bind_double(_stmt, i, v));
        return *this;
    }
    SqliteStatement& bindBlob(int i, const std::vector<uint8_t>& v) {
        check(sqlite3_bind_blob64(_stmt, i, v.data(), v.size(), SQLITE_TRANSIENT));
        return *this;
    }
    SqliteStatement& bindNull(int i) {
        check(sqlite3_bind_null(_stmt, i));
        return *this;
    }
    template <class T>
    SqliteStatement& bindOpt(int i, const std::optional<T>& v) {
        if (!v) return bindNull(i);
        if constexpr (std::is_same_v<T, std::string>)
            return bind(i, *v);
        else if constexpr (std::is_floating_point_v<T>)
            return bind(i, static_cast<double>(*v));
        else
            return bind(i, static_cast<int64_t>(*v));
    }

    // Answers true while a row is available.
    bool step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throwSqlite(_db, "step");
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }

    bool isNull(int c) const { return sqlite3_column_type(_stmt, c) == SQLITE_NULL; }
    int64_t int64(int c) const { return sqlite3_column_int64(_stmt, c); }
    double real(int c) const { return sqlite3_column_double(_stmt, c); }
    std::string text(int c) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(_stmt, c))) : std::string();
    }
    std::optional<std::string> optText(int c) const {
        if (isNull(c)) return std::nullopt;
        return text(c);
    }
    std::optional<int64_t> optInt64(int c) const {
        if (isNull(c)) return std::nullopt;
        return int64(c);
    }
    std::vector<uint8_t> blob(int c) const {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(_stmt, c));
        int n = sqlite3_column_bytes(_stmt, c);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throwSqlite(_db, "bind");
    }
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Commits on commit(), rolls back otherwise.
class SqliteTransaction {
  public:
    explicit SqliteTransaction(sqlite3* db) : _db(db) { exec("BEGIN IMMEDIATE"); }
    ~SqliteTransaction() {
        if (!_done) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec("COMMIT");
        _done = true;
    }

  private:
    void exec(const char* sql) {
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throwSqlite(_db, sql);
    }
    sqlite3* _db;
    bool _done = false;
};

}  // namespace quintrel::store
