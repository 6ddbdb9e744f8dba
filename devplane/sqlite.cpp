#include "devplane/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlik::devplane {

std::string SqlRow::text(size_t i) const {
  // Out-of-range positions, which indexOf returns for unknown names, read as "" here and 0 in
  // integer.
  if (i >= cols.size()) {
    return "";
  }
  if (auto* s = std::get_if<std::string>(&cols[i])) {
    return *s;
  }
  if (auto* n = std::get_if<int64_t>(&cols[i])) {
    return std::to_string(*n);
  }
  return "";
}

int64_t SqlRow::integer(size_t i) const {
  if (i < cols.size()) {
    if (auto* n = std::get_if<int64_t>(&cols[i])) {
      return *n;
    }
  }
  return 0;
}

size_t SqlRow::indexOf(std::string_view name) const {
  if (names) {
    for (size_t i = 0; i < names->size() && i < cols.size(); ++i) {
      if ((*names)[i] == name) {
        return i;
      }
    }
  }
  return cols.size();
}

std::string SqlRow::text(std::string_view name) const {
  return text(indexOf(name));
}

int64_t SqlRow::integer(std::string_view name) const {
  return integer(indexOf(name));
}

std::optional<std::string> SqlRow::optionalText(std::string_view name) const {
  size_t i = indexOf(name);
  // NULL and an unknown name both give nullopt; any other value goes through text, so an integer
  // becomes its digits.
  if (i >= cols.size() || std::holds_alternative<std::nullptr_t>(cols[i])) {
    return std::nullopt;
  }
  return text(i);
}

Database::~Database() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
  }
}

std::string Database::errorText() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "database not open";
}

Status Database::rawExec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // sqlite3_exec's own message is preferred and must be freed with sqlite3_free; the
    // connection's last error stands in when there is none.
    std::string text = msg != nullptr ? msg : errorText();
    sqlite3_free(msg);
    return Error("sqlite: " + text);
  }
  return std::nullopt;
}

Status Database::open(const std::string& path, std::string_view schema) {
  std::lock_guard lock(mu_);
  // Create the file ourselves so that it never exists with a wider mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error("open " + path + ": " + std::string(strerror(errno)));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    return Error("sqlite open " + path + ": " + errorText());
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with NORMAL sync survives a killed process; only a power cut can lose the last commit.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto e = rawExec(pragma)) {
      return e;
    }
  }
  std::string text(schema);
  // sqlite3_exec runs every statement in the schema text, not only the first.
  return rawExec(text.c_str());
}

Result<std::vector<SqlRow>> Database::query(std::string_view sql,
                                            const std::vector<SqlValue>& params) {
  std::lock_guard lock(mu_);
  return queryLocked(sql, params);
}

Result<std::vector<SqlRow>> Database::queryLocked(std::string_view sql,
                                                  const std::vector<SqlValue>& params) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so sql need not end in a NUL; text after the first statement is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return errorf("sqlite prepare: " + errorText());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else if (auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the parameter vector need not outlive the
      // statement.
      rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st, idx);
    }
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return errorf("sqlite bind: " + errorText());
    }
  }
  std::vector<SqlRow> rows;
  // Names are read once and shared by every row, which is what SqlRow's by-name readers look up.
  auto names = std::make_shared<std::vector<std::string>>();
  for (int c = 0; c < sqlite3_column_count(st); ++c) {
    const char* name = sqlite3_column_name(st, c);
    names->emplace_back(name != nullptr ? name : "");
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      break;
    }
    if (rc != SQLITE_ROW) {
      std::string text = errorText();
      sqlite3_finalize(st);
      return errorf("sqlite: " + text);
    }
    SqlRow row;
    row.names = names;
    int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.cols.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_NULL:
          row.cols.emplace_back(nullptr);
          break;
        // Floats and blobs land here and are kept as text.
        default: {
          const unsigned char* t = sqlite3_column_text(st, c);
          int len = sqlite3_column_bytes(st, c);
          row.cols.emplace_back(std::string(reinterpret_cast<const char*>(t), len));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

Result<int64_t> Database::exec(std::string_view sql, const std::vector<SqlValue>& params) {
  std::lock_guard lock(mu_);
  auto rows = queryLocked(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // Read while still holding the lock, so the count belongs to this statement and not to another
  // thread's.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

}  // namespace vorlik::devplane
