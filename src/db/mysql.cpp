#include "db/mysql.hpp"

namespace db::mysql {

Result<std::shared_ptr<Pool>> open(std::string_view) { return fail("mysql backend not available yet"); }

void inspect(const std::shared_ptr<Pool>&, Callback<std::vector<TableInfo>> done) {
  done(fail("mysql backend not available yet"));
}
void fetch(const std::shared_ptr<Pool>&, Statement, TableInfo, std::vector<std::string>,
           Callback<std::vector<json::Value>> done) {
  done(fail("mysql backend not available yet"));
}
void insert(const std::shared_ptr<Pool>&, Statement, TableInfo, Callback<MutationResult> done) {
  done(fail("mysql backend not available yet"));
}
void execute(const std::shared_ptr<Pool>&, Statement, Callback<std::uint64_t> done) {
  done(fail("mysql backend not available yet"));
}
void transaction(const std::shared_ptr<Pool>&, std::vector<Statement>,
                 Callback<std::vector<std::uint64_t>> done) {
  done(fail("mysql backend not available yet"));
}

}  // namespace db::mysql
