// Running SQL scripts (the files in db/) and creating a database from one.
#pragma once

#include "engine/db/Firebird.h"

#include <string>
#include <vector>

namespace fb {

// Splits a script into statements. The terminator is ";" until a "SET TERM x ;" changes it (the SET
// TERM lines themselves are not statements). Comments ("--" to the end of the line, "/* */") and quoted
// texts ('...', "...") never end a statement. Statements holding nothing but comments are dropped.
std::vector<std::string> SplitSqlScript(const std::string& script);

// Runs each statement of the script in a transaction of its own, committed at once. Client commands
// that a statement-by-statement run makes needless (COMMIT, SET SQL DIALECT, SET NAMES, SET AUTODDL)
// are skipped. A failing statement raises DatabaseError naming the statement's number.
void RunSqlScript(Connection& connection, const std::string& script);

// Creates the database file (default character set ISO8859_1) and runs the script file in it.
void CreateDatabaseFromScript(const std::string& location, const std::string& user,
                              const std::string& password, const std::string& scriptPath,
                              unsigned pageSize = 8192);

} // namespace fb
