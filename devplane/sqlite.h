#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/errors.h"

namespace vorlik::devplane {

// A value bound to a statement parameter or read from a result column.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;

// One result row; columns in the order the query names them.
struct SqlRow {
  std::vector<SqlValue> cols;
  // The columns' names as the query gives them, shared by every row of one result.
  std::shared_ptr<const std::vector<std::string>> names;

  // Column `i` as text ("" for NULL, digits for an integer).
  std::string text(size_t i) const;
  // Column `i` as an integer (0 for NULL or text).
  int64_t integer(size_t i) const;
  // The column called `name` as text, as an integer, or as text that may be NULL; a name the
  // query does not give reads as NULL.
  std::string text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  std::optional<std::string> optionalText(std::string_view name) const;

 private:
  // The position of the column called `name`, or cols.size() when there is none.
  size_t indexOf(std::string_view name) const;
};

// One SQLite database file opened in WAL mode. Every statement takes its input
// through bound parameters only; the connection is shared by all threads and
// serialised by the object's own lock.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating) `path` with mode 0600, switches to WAL and runs `schema`.
  Status open(const std::string& path, std::string_view schema);

  // Runs one statement with `params` bound to ?1, ?2 …; returns the rows it gave.
  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // As query, for statements whose rows are not wanted; returns the number of rows changed.
  Result<int64_t> exec(std::string_view sql, const std::vector<SqlValue>& params = {});

  // Runs `work` inside one transaction holding the lock; commits when it returns no error.
  template <typename F>
  Status transaction(F&& work) {
    std::lock_guard lock(mu_);
    if (auto e = rawExec("BEGIN IMMEDIATE")) {
      return e;
    }
    Status s = work();
    if (s) {
      rawExec("ROLLBACK");
      return s;
    }
    return rawExec("COMMIT");
  }

  // One statement of `execAll`, with its parameters.
  struct Statement {
    std::string_view sql;
    std::vector<SqlValue> params;
  };
  // Runs `statements` in order inside one transaction; the first failure rolls all back.
  Status execAll(const std::vector<Statement>& statements) {
    return transaction([&]() -> Status {
      for (const Statement& st : statements) {
        if (auto r = queryLocked(st.sql, st.params); !r) {
          return r.error();
        }
      }
      return std::nullopt;
    });
  }

  // Unlocked forms for use inside `transaction`.
  Result<std::vector<SqlRow>> queryLocked(std::string_view sql,
                                          const std::vector<SqlValue>& params);

 private:
  Status rawExec(const char* sql);
  std::string errorText() const;

  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace vorlik::devplane
