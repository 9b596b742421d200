// The transaction view installed for the running statement on this thread, and the reads
// through it or, without one, through the committed tables.
#include "sql/src/exec/table_view.h"

namespace sql {

namespace {

thread_local TransactionView* t_view = nullptr;

}  // namespace

TransactionView* active_transaction_view() { return t_view; }

bool reads_committed_rows(const std::string& table) { return t_view == nullptr || t_view->reads_committed(table); }

ActiveTransactionView::ActiveTransactionView(TransactionView* v) : outer_(t_view) { t_view = v; }
ActiveTransactionView::~ActiveTransactionView() { t_view = outer_; }

std::optional<Table> visible_table_def(TableAccess& db, const std::string& name) {
    if (t_view) return t_view->view_table_def(name);
    return db.table_def(name);
}

SqlResult<void> visible_table_scan(TableAccess& db, const std::string& table, const std::vector<size_t>& positions,
                                   const TransactionView::RowSink& sink) {
    if (t_view) return t_view->view_scan(table, positions, sink);
    return db.scan_table_chunks(table, positions, sink);
}

}  // namespace sql
