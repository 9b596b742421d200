// TransactionView: how the SELECT runner reads tables while a statement of an open transaction
// runs. The transaction installs itself for the length of one statement on its thread
// (ActiveTransactionView); the runner's table lookups and scans, and the subqueries and views it
// runs on that thread, then see the committed tables with the transaction's own writes laid
// over them. Outside a transaction no view is installed and the runner reads committed data
// through the database's TableAccess (table_access.h).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/exec/table_access.h"
#include "sql/src/value/error.h"

namespace sql {

class TransactionView {
  public:
    using RowSink = std::function<SqlResult<bool>(std::span<const Value> row)>;
    virtual ~TransactionView() = default;
    // The table as the transaction sees it (committed, created or absent when dropped).
    virtual std::optional<Table> view_table_def(const std::string& name) = 0;
    // Every visible row of the table in ascending row id, live columns; the sink answers true to
    // go on.
    virtual SqlResult<void> view_scan(const std::string& table, const std::vector<size_t>& positions,
                                      const RowSink& sink) = 0;
    // The visible rows (row id, live columns) matching every (column, value) equality through a
    // key the view can look up; nothing when it cannot (the caller scans).
    virtual SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> view_rows_by_keys(
        const std::string& table, const std::vector<std::pair<std::string, Value>>& keys) {
        (void)table;
        (void)keys;
        return std::optional<std::vector<std::pair<uint64_t, Row>>>();
    }
    // True when the view's rows of the table are the committed rows as they stand (nothing of
    // the transaction's own lies over them): the committed reads (index ranges) then serve it.
    virtual bool reads_committed(const std::string& table) {
        (void)table;
        return false;
    }
};

// The view installed on this thread, or null.
TransactionView* active_transaction_view();
// Whether the running statement reads the table's committed rows as they stand: outside a
// transaction, or through a view whose rows of the table are the committed ones.
bool reads_committed_rows(const std::string& table);

class ActiveTransactionView {
  public:
    explicit ActiveTransactionView(TransactionView* v);
    ~ActiveTransactionView();
    ActiveTransactionView(const ActiveTransactionView&) = delete;
    ActiveTransactionView& operator=(const ActiveTransactionView&) = delete;

  private:
    TransactionView* outer_;
};

// A table definition as the running statement sees it: through the installed view, else the
// committed catalog.
std::optional<Table> visible_table_def(TableAccess& db, const std::string& name);
// A scan of the running statement's view of a table (the committed chunked scan outside a
// transaction, every live column).
SqlResult<void> visible_table_scan(TableAccess& db, const std::string& table, const std::vector<size_t>& positions,
                                   const TransactionView::RowSink& sink);

}  // namespace sql
