// korvel_core.store.sqlite: the memory database (connection, schema, transaction scope, reader
// lock) and the turn, session, profile and episode operations.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/database_arg.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/host_lock.hpp"
#include "common/host_signals.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/row.hpp"
#include "common/sql_value.hpp"
#include "common/text.hpp"
#include "store/cursor.hpp"
#include "store/rlock.hpp"
#include "store/sqlite_store.hpp"
#include "store/transaction.hpp"

namespace py = pybind11;
namespace store = korvel::store;
using korvel::bind::as_database;
using korvel::bind::to_item_value;
using korvel::bind::to_named_value;

namespace {

std::string path_text(py::handle path) {
  return py::str(korvel::bind::call(py::module_::import("os").attr("fsdecode"), {path}));
}

// The one parameter set of execute(): the caller's object, converted once the statement says
// what it takes.
class OneSet final : public store::ParameterSource {
 public:
  explicit OneSet(py::handle parameters) : parameters_(parameters) {}

  std::optional<store::Params> next(const store::StatementParameters& wanted) override {
    if (taken_) return std::nullopt;
    taken_ = true;
    korvel::bind::WithGil gil;
    return korvel::bind::to_params(parameters_, wanted);
  }

 private:
  py::handle parameters_;  // the caller's argument, alive for the call
  bool taken_ = false;
};

// The parameter sets of executemany(), taken from the caller's iterator one at a time, as the
// statement runs.
class EachSet final : public store::ParameterSource {
 public:
  explicit EachSet(py::object iterator) : iterator_(std::move(iterator)) {}

  std::optional<store::Params> next(const store::StatementParameters& wanted) override {
    korvel::bind::WithGil gil;
    const py::object set = py::reinterpret_steal<py::object>(PyIter_Next(iterator_.ptr()));
    if (!set) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    return korvel::bind::to_params(set, wanted);
  }

 private:
  py::object iterator_;
};

// A cursor over one statement at a time (store::Cursor), whose rows become row records as they
// are fetched. What Python reads of it (description, rowcount, lastrowid) is kept here, with the
// GIL, as each call leaves it: reading it never waits for the connection.
struct Cursor {
  explicit Cursor(std::shared_ptr<store::Connection> c) : conn(std::move(c)), core(*conn) {}

  std::shared_ptr<store::Connection> conn;
  store::Cursor core;  // declared after `conn`, which it must not outlive
  std::shared_ptr<const std::vector<std::string>> columns;  // what `names` and `description` show
  py::tuple names;
  py::object description = py::none();
  py::object lastrowid = py::none();
  std::int64_t rowcount = -1;
  int arraysize = 1;

  // Runs one of the core's calls with the GIL released, then shows the state it left, or, when
  // it failed, the state it failed in.
  template <class Call>
  void run(Call&& call) {
    store::CursorState state;
    try {
      korvel::bind::WithoutGil nogil;
      state = call();
    } catch (...) {
      std::optional<store::CursorState> now;
      try {
        korvel::bind::WithoutGil nogil;
        now = core.state();
      } catch (...) {  // the call's own error is the one to raise
      }
      if (now) show(*now);
      throw;
    }
    show(state);
  }

  void show(const store::CursorState& state) {
    if (state.lastrowid) lastrowid = py::int_(*state.lastrowid);
    rowcount = state.rowcount;
    if (state.columns == columns) return;
    columns = state.columns;
    names = columns ? korvel::bind::column_names(*columns) : py::tuple();
    if (!columns) {
      description = py::none();
      return;
    }
    py::tuple out(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      out[i] = py::make_tuple(names[i], py::none(), py::none(), py::none(), py::none(), py::none(), py::none());
    description = out;
  }

  void execute(const py::str& sql, py::handle parameters) {
    const std::string_view text = korvel::bind::utf8(sql);
    OneSet set(parameters);
    run([&] { return core.execute(text, set); });
  }

  void execute_many(const py::str& sql, py::handle seq_of_parameters) {
    const std::string_view text = korvel::bind::utf8(sql);
    EachSet sets(py::iter(seq_of_parameters));
    run([&] { return core.execute_many(text, sets); });
  }

  // The cursor's own statement and rows stay as they were, as sqlite3's do.
  void execute_script(const py::str& sql) {
    const std::string_view text = korvel::bind::utf8(sql);
    if (text.find('\0') != std::string_view::npos) korvel::bind::raise_error(PyExc_ValueError, "embedded null character");
    korvel::bind::WithoutGil nogil;
    core.execute_script(text);
  }

  // Up to `n` rows, read from the statement a batch at a time, so that the lock is taken once per
  // batch and held no longer than a batch takes.
  py::list fetch_many(std::size_t n) {
    py::list out;
    while (n > 0) {
      const std::size_t batch = std::min<std::size_t>(n, kFetchBatch);
      store::ResultSet rows;
      {
        korvel::bind::WithoutGil nogil;
        rows = core.fetch(batch);
      }
      rowcount = rows.rowcount;
      for (std::size_t r = 0; r < rows.size(); ++r) out.append(make_row(rows, r));
      if (rows.size() < batch) break;
      n -= batch;
    }
    return out;
  }

  py::object fetch_one() {
    store::ResultSet rows;
    {
      korvel::bind::WithoutGil nogil;
      rows = core.fetch(1);
    }
    rowcount = rows.rowcount;
    return rows.size() ? make_row(rows, 0) : py::none();
  }

  py::list fetch_all() { return fetch_many(std::numeric_limits<std::size_t>::max()); }

  // The rows of a fetch have the columns that the execute showed.
  py::object make_row(const store::ResultSet& rows, std::size_t r) {
    return korvel::bind::make_row(rows, r, rows.columns == columns ? names : korvel::bind::column_names(rows));
  }

  // The description stays, as sqlite3's closed cursors keep it.
  void close() {
    korvel::bind::WithoutGil nogil;
    core.close();
  }

  static constexpr std::size_t kFetchBatch = 256;
};

std::shared_ptr<Cursor> new_cursor(const std::shared_ptr<store::Connection>& conn) {
  conn->check_open();
  return std::make_shared<Cursor>(conn);
}

// How the block of a `with` ended, from the exception type __exit__ received. An interrupt or
// exit request is no ordinary error: `tx` lets it pass without a rollback.
store::BlockEnd block_end(py::handle exc_type) {
  if (exc_type.is_none()) return store::BlockEnd::kNormal;
  return PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception) == 1 ? store::BlockEnd::kError
                                                                     : store::BlockEnd::kInterrupt;
}

// The scope of `with tx(conn):`, on this library's connection or any other. Each `with` of it
// is a scope of its own, so one object may be entered again inside itself.
struct Transaction {
  py::object conn;
  std::shared_ptr<store::Database> db;
  std::vector<std::shared_ptr<store::TransactionScope>> scopes;

  py::object enter() {
    std::shared_ptr<store::TransactionScope> scope;
    {
      korvel::bind::WithoutGil nogil;
      scope = std::make_shared<store::TransactionScope>(*db);
    }
    scopes.push_back(std::move(scope));
    return conn;
  }

  bool exit(py::handle exc_type, py::handle, py::handle) {
    const store::BlockEnd end = block_end(exc_type);
    if (scopes.empty()) return false;  // __exit__ called without its __enter__
    std::shared_ptr<store::TransactionScope> scope = std::move(scopes.back());
    scopes.pop_back();
    korvel::bind::WithoutGil nogil;
    scope->end(end);
    return false;
  }
};

}  // namespace

KORVEL_MODULE(sqlite, m) {
  korvel::bind::bind_row(m);

  py::class_<Cursor, std::shared_ptr<Cursor>>(m, "Cursor")
      .def("execute", [](std::shared_ptr<Cursor> c, const py::str& sql, py::object parameters) {
             c->execute(sql, parameters);
             return c;
           }, py::arg("sql"), py::arg("parameters") = py::tuple())
      .def("executemany", [](std::shared_ptr<Cursor> c, const py::str& sql, py::object seq) {
             c->execute_many(sql, seq);
             return c;
           }, py::arg("sql"), py::arg("parameters"))
      .def("executescript", [](std::shared_ptr<Cursor> c, const py::str& sql) {
             c->execute_script(sql);
             return c;
           }, py::arg("sql_script"))
      .def("fetchone", &Cursor::fetch_one)
      .def("fetchmany", [](Cursor& c, py::object size) {
             const std::int64_t n = size.is_none() ? c.arraysize : korvel::bind::index_int64(size, "size");
             // Zero or less takes every remaining row, as the host's cursors do.
             return n > 0 ? c.fetch_many(static_cast<std::size_t>(n)) : c.fetch_all();
           }, py::arg("size") = py::none())
      .def("fetchall", &Cursor::fetch_all)
      .def("__iter__", [](std::shared_ptr<Cursor> c) { return c; })
      .def("__next__", [](Cursor& c) {
        py::object row = c.fetch_one();
        if (row.is_none()) throw py::stop_iteration();
        return row;
      })
      .def("close", &Cursor::close)
      .def_property_readonly("description", [](const Cursor& c) { return c.description; })
      .def_property_readonly("lastrowid", [](const Cursor& c) { return c.lastrowid; })
      .def_property_readonly("rowcount", [](const Cursor& c) { return c.rowcount; })
      .def_property_readonly("connection", [](const Cursor& c) { return c.conn; })
      .def_readwrite("arraysize", &Cursor::arraysize);

  py::class_<store::Connection, std::shared_ptr<store::Connection>>(m, "Connection")
      .def("cursor", &new_cursor)
      .def("execute", [](const std::shared_ptr<store::Connection>& conn, const py::str& sql, py::object parameters) {
             auto c = new_cursor(conn);
             c->execute(sql, parameters);
             return c;
           }, py::arg("sql"), py::arg("parameters") = py::tuple())
      .def("executemany", [](const std::shared_ptr<store::Connection>& conn, const py::str& sql, py::object seq) {
             auto c = new_cursor(conn);
             c->execute_many(sql, seq);
             return c;
           }, py::arg("sql"), py::arg("parameters"))
      .def("executescript", [](const std::shared_ptr<store::Connection>& conn, const py::str& sql) {
             auto c = new_cursor(conn);
             c->execute_script(sql);
             return c;
           }, py::arg("sql_script"))
      .def("commit", &store::Connection::commit, py::call_guard<korvel::bind::WithoutGil>())
      .def("rollback", &store::Connection::rollback, py::call_guard<korvel::bind::WithoutGil>())
      .def("close", &store::Connection::close, py::call_guard<korvel::bind::WithoutGil>())
      // Both wait for the statement another thread may be running, so not with the GIL held.
      .def_property_readonly("in_transaction", [](store::Connection& conn) {
        korvel::bind::WithoutGil nogil;
        return conn.in_transaction();
      })
      .def_property_readonly("total_changes", [](store::Connection& conn) {
        korvel::bind::WithoutGil nogil;
        return conn.total_changes();
      })
      .def("__enter__", [](py::object self) {
        self.cast<store::Connection&>().check_open();
        return self;
      })
      // Unlike `tx`, the connection's own scope rolls back after any exception, interrupts too.
      .def("__exit__", [](store::Connection& conn, py::handle exc_type, py::handle, py::handle) {
        const store::BlockEnd end = exc_type.is_none() ? store::BlockEnd::kNormal : store::BlockEnd::kError;
        korvel::bind::WithoutGil nogil;
        store::end_transaction(conn, end);
        return false;
      });

  py::class_<Transaction>(m, "_Transaction")
      .def("__enter__", &Transaction::enter)
      .def("__exit__", &Transaction::exit);

  korvel::bind::bind_lock<store::RLock>(m, "RLock", "A re-entrant lock with the interface of threading.RLock.");

  m.attr("SCHEMA") = py::str(store::kSchema.data(), store::kSchema.size());
  m.attr("EMBED_PREFIX_EPISODE") = store::kEmbedPrefixEpisode;
  m.attr("EMBED_PREFIX_ATOMIC_FACT") = store::kEmbedPrefixAtomicFact;
  m.attr("EMBED_PREFIX_KNOWLEDGE_TOPIC") = store::kEmbedPrefixKnowledgeTopic;
  m.attr("EMBED_PREFIX_AGENT_CASE") = store::kEmbedPrefixAgentCase;
  m.attr("EMBED_PREFIX_AGENT_SKILL") = store::kEmbedPrefixAgentSkill;
  m.attr("EMBED_PREFIX_EPISODE_SUBJECT") = store::kEmbedPrefixEpisodeSubject;
  m.attr("READ_LOCK") = korvel::bind::HostLock<store::RLock>();

  m.def("connect", [](py::object db_path) {
    std::string path = path_text(db_path);
    korvel::bind::WithoutGil nogil;
    return store::connect(path);
  }, py::arg("db_path"));

  m.def("tx", [](py::object conn) { return Transaction{conn, as_database(conn), {}}; }, py::arg("conn"));

  m.def("insert_turn", [](py::object conn, py::object session_id, py::object session_date, py::object turn_idx,
                          py::object role, py::object content) {
    auto db = as_database(conn);
    store::Value a, b, c, d, e;
    const char* at = "";  // the argument being converted
    try {
      a = to_named_value(session_id, at = "session_id"), b = to_named_value(session_date, at = "session_date"),
      c = to_named_value(turn_idx, at = "turn_idx"), d = to_named_value(role, at = "role"),
      e = to_named_value(content, at = "content");
    } catch (const py::error_already_set& error) {
      korvel::bind::raise_placing_encode_error(error, [&] {
        return std::string(at) + " of turn " + std::string(py::repr(turn_idx)) + " of session " +
               std::string(py::repr(session_id));
      });
    }
    korvel::bind::WithoutGil nogil;
    return store::insert_turn(*db, a, b, c, d, e);
  }, py::arg("conn"), py::arg("session_id"), py::arg("session_date"), py::arg("turn_idx"), py::arg("role"),
     py::arg("content"));

  m.def("upsert_session", [](py::object conn, py::object session_id, py::object session_date, py::object full_text) {
    auto db = as_database(conn);
    auto a = to_named_value(session_id, "session_id"), b = to_named_value(session_date, "session_date"),
         c = to_named_value(full_text, "full_text");
    korvel::bind::WithoutGil nogil;
    store::upsert_session(*db, a, b, c);
  }, py::arg("conn"), py::arg("session_id"), py::arg("session_date"), py::arg("full_text"));

  m.def("upsert_profile_item", [](py::object conn, py::object subject, py::object category, py::object trait,
                                  py::object description, py::object basis, py::object evidence, py::object kind,
                                  py::object updated_at) {
    auto db = as_database(conn);
    store::ProfileItem item{to_named_value(subject, "subject"),         to_named_value(category, "category"),
                            to_named_value(trait, "trait"),             to_named_value(description, "description"),
                            to_named_value(basis, "basis"),             to_named_value(evidence, "evidence"),
                            to_named_value(kind, "kind"),               to_named_value(updated_at, "updated_at")};
    korvel::bind::WithoutGil nogil;
    store::upsert_profile_item(*db, item);
  }, py::arg("conn"), py::kw_only(), py::arg("subject"), py::arg("category"), py::arg("trait"),
     py::arg("description"), py::arg("basis"), py::arg("evidence"), py::arg("kind"), py::arg("updated_at"));

  m.def("get_profile", [](py::object conn, py::object subject) {
    auto db = as_database(conn);
    auto s = to_named_value(subject, "subject");
    store::ResultSet rows;
    {
      korvel::bind::WithoutGil nogil;
      rows = store::get_profile(*db, s);
    }
    return korvel::bind::rows_to_list(rows);
  }, py::arg("conn"), py::arg("subject"));

  m.def("upsert_episode", [](py::object conn, py::object title, py::object content, py::object subject,
                             py::object session_id, py::object session_date, py::object created_at,
                             py::object content_hash, py::object speaker, py::object cell_idx) -> py::object {
    auto db = as_database(conn);
    store::EpisodeInput e{.title = to_named_value(title, "title"),
                          .content = to_named_value(content, "content"),
                          .subject = to_named_value(subject, "subject"),
                          .speaker = to_named_value(speaker, "speaker"),
                          .cell_idx = to_named_value(cell_idx, "cell_idx"),
                          .session_id = to_named_value(session_id, "session_id"),
                          .session_date = to_named_value(session_date, "session_date"),
                          .created_at = to_named_value(created_at, "created_at"),
                          .content_hash = to_named_value(content_hash, "content_hash")};
    std::optional<std::int64_t> id;
    {
      korvel::bind::WithoutGil nogil;
      id = store::upsert_episode(*db, std::move(e));
    }
    return id ? py::object(py::int_(*id)) : py::object(py::none());
  }, py::arg("conn"), py::kw_only(), py::arg("title"), py::arg("content"), py::arg("subject"), py::arg("session_id"),
     py::arg("session_date"), py::arg("created_at"), py::arg("content_hash"), py::arg("speaker") = py::none(),
     py::arg("cell_idx") = 0);

  m.def("set_episode_embedding", [](py::object conn, py::object episode_id, py::object embedding_id) {
    auto db = as_database(conn);
    auto a = to_named_value(episode_id, "episode_id"), b = to_named_value(embedding_id, "embedding_id");
    korvel::bind::WithoutGil nogil;
    store::set_episode_embedding(*db, a, b);
  }, py::arg("conn"), py::arg("episode_id"), py::arg("embedding_id"));

  m.def("get_episodes", [](py::object conn, py::iterable ids) {
    auto db = as_database(conn);
    std::vector<store::Value> values;
    for (py::handle id : ids) values.push_back(to_item_value(id, "ids", values.size()));
    store::ResultSet rows;
    {
      korvel::bind::WithoutGil nogil;
      rows = store::get_episodes(*db, values);
    }
    return korvel::bind::rows_to_list(rows);
  }, py::arg("conn"), py::arg("ids"));

  m.def("recent_episodes", [](py::object conn, py::object limit, const std::string& owner) {
    auto db = as_database(conn);
    store::Value l{korvel::bind::index_int64(limit, {"recent_episodes", "limit"})};
    store::ResultSet rows;
    {
      korvel::bind::WithoutGil nogil;
      rows = store::recent_episodes(*db, l, owner);
    }
    return korvel::bind::rows_to_list(rows);
  }, py::arg("conn"), py::arg("limit"), py::arg("owner") = "");

  m.def("episode_embedding_ids", [](py::object conn, py::object owner) {
    auto db = as_database(conn);
    auto o = to_named_value(owner, "owner");
    korvel::bind::WithoutGil nogil;
    return store::episode_embedding_ids(*db, o);
  }, py::arg("conn"), py::arg("owner"));

  m.def("_episode_owner", [](const std::string& alias) { return store::episode_owner_sql(alias); },
        py::arg("alias") = "");

  // Works on any row records (ours, sqlite3.Row, dicts) whose values under `key` are SQL values.
  m.def("_order_by_ids", [](py::list rows, py::list ids, py::object key) {
    // Both lists are read whole first: a row's __getitem__ or a key's __index__ may change them.
    const std::vector<py::object> records = korvel::bind::elements(rows), id_objects = korvel::bind::elements(ids);
    std::vector<store::Value> keys, id_values;
    for (std::size_t r = 0; r < records.size(); ++r) keys.push_back(to_item_value(records[r][key], "rows", r));
    for (std::size_t i = 0; i < id_objects.size(); ++i) id_values.push_back(to_item_value(id_objects[i], "ids", i));
    py::list out;
    for (std::size_t r : store::order_by_ids(keys, id_values)) out.append(records[r]);
    return out;
  }, py::arg("rows"), py::arg("ids"), py::arg("key"));

  // Queries are read with their lone surrogates passed through (they can come from json.loads),
  // so that sanitising drops them like any other character that is no letter or digit.
  m.def("_fts_sanitize", [](py::str query) {
    return store::fts_sanitize(korvel::bind::StrUtf8(query).view());
  }, py::arg("query"));

  m.def("fts_search_episodes", [](py::object conn, py::str query, py::object k, py::str owner) {
    auto db = as_database(conn);
    std::string q(korvel::bind::StrUtf8(query).view()), o = owner;
    store::Value limit{korvel::bind::index_int64(k, {"fts_search_episodes", "k"})};
    auto signals = korvel::bind::host_signals();
    korvel::bind::WithoutGil nogil;
    return store::fts_search_episodes(*db, q, limit, o, signals.get());
  }, py::arg("conn"), py::arg("query"), py::arg("k"), py::arg("owner") = "");

  m.def("_has_table", [](py::object conn, py::object name) {
    auto db = as_database(conn);
    auto n = to_named_value(name, "name");
    korvel::bind::WithoutGil nogil;
    return store::has_table(*db, n);
  }, py::arg("conn"), py::arg("name"));

  m.def("delete_episode", [](py::object conn, py::object episode_id) {
    auto db = as_database(conn);
    auto id = to_named_value(episode_id, "episode_id");
    korvel::bind::WithoutGil nogil;
    return store::delete_episode(*db, id);
  }, py::arg("conn"), py::arg("episode_id"));
}
