#include "server/src/pg/catalog.h"

namespace tavri::pg_catalog {

Answer answer_catalog_query(pg::PgSession&, const std::string&, const std::string&) {
    return std::optional<std::vector<pg::PgOutcome>>();
}

}  // namespace tavri::pg_catalog
