// The engine's face for statements before and while they run: the planner's statements of one
// SQL text (StatementList, Statement, parse_sql), what a front end learns of a text without
// running it (classification, command tags, the types of `$n` placeholders), the recognisers of
// the database and user statements the server runs itself, and the cancellation of a running
// statement (CancelToken, CancelScope). Code outside sql/ includes this header, not the
// planner's or the executor's own files.
#pragma once

#include "sql/src/exec/cancel.h"
#include "sql/src/plan/admin.h"
#include "sql/src/plan/classify.h"
#include "sql/src/plan/param_types.h"
#include "sql/src/plan/statement.h"
#include "sql/src/plan/statement_list.h"
