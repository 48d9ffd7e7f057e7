#pragma once

// The tables the statement and plan tests write SQL for, as each backend's
// catalog describes them.

#include "db/types.hpp"
#include "support/columns.hpp"

namespace support {

// users(id, name, score, avatar): id the primary key; SQLite's declared
// types, PostgreSQL's native types, MySQL's data types.
inline db::TableInfo users(db::Backend backend) {
  db::TableInfo t;
  t.name = "users";
  switch (backend) {
    case db::Backend::Sqlite:
      t.schema = "main";
      t.columns = {col("id", "INTEGER", "", true), col("name", "TEXT"), col("score", "REAL"),
                   col("avatar", "BLOB")};
      break;
    case db::Backend::Postgres:
      t.schema = "public";
      t.columns = {col("id", "integer", "pg_catalog.int4", true),
                   col("name", "text", "pg_catalog.text"),
                   col("score", "double precision", "pg_catalog.float8"),
                   col("avatar", "bytea", "pg_catalog.bytea")};
      break;
    case db::Backend::MySql:
      t.schema = "app";
      t.columns = {col("id", "int", "int(11)", true), col("name", "varchar", "varchar(100)"),
                   col("score", "double", "double"), col("avatar", "blob", "blob")};
      break;
  }
  return t;
}

}  // namespace support
