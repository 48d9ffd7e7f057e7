#pragma once

// The sqlite backend: opening its pool and running the database operations on
// it. Every operation takes one pooled connection on a pool thread and
// reports through `done` on that thread.

#include <memory>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/types.hpp"

namespace db::sqlite {

// Parses the URL for the client, creates the pool and takes one connection
// from it (at most the acquire timeout), so a bad URL, an unreachable server
// or a missing file fails here.
Result<std::shared_ptr<Pool>> open(std::string_view url);

void inspect(const std::shared_ptr<Pool>& pool, Callback<std::vector<TableInfo>> done);
void fetch(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo table,
           std::vector<std::string> names, Callback<std::vector<json::Value>> done);
void insert(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo table,
            Callback<MutationResult> done);
void execute(const std::shared_ptr<Pool>& pool, Statement statement, Callback<std::uint64_t> done);
void transaction(const std::shared_ptr<Pool>& pool, std::vector<Statement> statements,
                 Callback<std::vector<std::uint64_t>> done);

}  // namespace db::sqlite
